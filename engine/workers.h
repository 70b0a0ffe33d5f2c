// The workers of the upgrade: how many there are, the one BLAS thread, and
// the routine that spreads numbered tasks over them while the calling (main)
// thread takes the results in order.
//
// The program is single-threaded except for the upgrade's per-realization
// work: the main thread does everything the user sees (screen, records,
// files, the agents) and the shared message; a task touches only its own
// worker's scratch and its own outputs. Each realization's arithmetic is the
// same whichever worker does it and however many there are, so results do
// not depend on the number of workers.
#pragma once

#include <functional>
#include <string>

namespace enk {

// The environment variable that lowers the number of workers.
constexpr const char* WORKERS_VARIABLE = "ENK_WORKERS";

// The CPUs the process may run on (its affinity mask, so that a cluster's
// allocation or taskset is respected); at least 1.
int available_cpus();

// The number of workers from the value of ENK_WORKERS (nullptr or empty:
// unset) and the CPUs available: the CPUs when unset, else the smaller of
// the value and the CPUs. The value must be a whole number of at least 1,
// digits only. Returns 0 and sets workers; 1 with the message
//   Environment variable ENK_WORKERS must be a whole number of at least 1;
//   it is "VALUE".
// (one line) when it is not.
int workers_from_setting(const char* value, int cpus, int& workers);

// At start-up: the process-wide number of workers from ENK_WORKERS and the
// affinity mask (workers_from_setting). Status 1 with its message.
int configure_workers();

// For test programs: configure_workers then sets this number of workers,
// whatever ENK_WORKERS and the CPUs say, so that a test on a machine with
// few CPUs still runs the number it means (0, the default: as they say).
void force_worker_count(int workers);

// The process-wide number of workers (1 until configured). Setting it is for
// tests; values below 1 count as 1.
int worker_count();
void set_worker_count(int workers);

// Makes every BLAS/LAPACK call run on the calling thread alone (OpenBLAS's
// own threads otherwise split a call, in an order that changes the last bits
// of its results with the core count, and oversubscribe the workers). Does
// nothing when the library has no such control.
void use_one_blas_thread();

// Runs work(k, w) for the tasks k = 1..count on up to `workers` threads, w
// (0..threads-1) naming the worker, so that each worker uses its own
// scratch; the calling thread calls done(k, status) for k = 1, 2, ... in
// order, each once work(k) has returned status. A task starts only when
// k <= (the last task done) + window, so that results may be kept in
// `window` slots, slot (k - 1) % window. done returning non-zero stops:
// no later task is started, those running are waited for, and that value is
// returned; 0 when every task is done. With workers 1 (or count 1) every
// task runs on the calling thread, one after the other, with done after each.
// When threads cannot be started, the tasks run on fewer (down to the
// calling thread alone). work must not touch the shared message or anything
// the main thread reads before done is called for its task.
// An exception thrown by work(k) or by done(k) leaves the call on the
// calling thread, whatever the number of workers, as it would with one: no
// later task is started, those running are waited for, done has been called
// for every task before k (unless one of them stopped the call, which then
// returns as above and the exception is dropped), and the exception is
// rethrown once every thread has been joined.
int run_in_order(int count, int workers, int window, const std::function<int(int task, int worker)>& work,
                 const std::function<int(int task, int status)>& done);

}  // namespace enk
