// The upgrade's workers: their number, the one BLAS thread, and the ordered
// spreading of tasks over threads.
#include "engine/workers.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/blas_lapack.h"
#include "foundation/context.h"

namespace enk {

namespace {

int configured_workers = 1;
int forced_workers = 0;

// Digits only, at least 1, no more than fit: the value's number, else -1.
int whole_number(const char* value) {
    const std::size_t length = std::strlen(value);
    if (length == 0 || length > 9) return -1;
    int n = 0;
    for (std::size_t k = 0; k < length; ++k) {
        if (value[k] < '0' || value[k] > '9') return -1;
        n = n * 10 + (value[k] - '0');
    }
    return n >= 1 ? n : -1;
}

}  // namespace

int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n >= 1) return n;
    }
    // A mask wider than cpu_set_t, or no answer: every CPU the system has.
    const unsigned n = std::thread::hardware_concurrency();
    return n >= 1 ? static_cast<int>(n) : 1;
}

int workers_from_setting(const char* value, int cpus, int& workers) {
    cpus = std::max(1, cpus);
    if (value == nullptr || value[0] == '\0') {
        workers = cpus;
        return 0;
    }
    const int n = whole_number(value);
    if (n < 0) {
        // A mistyped value would otherwise quietly give every core or one.
        set_message("Environment variable " + std::string(WORKERS_VARIABLE) +
                    " must be a whole number of at least 1; it is \"" + std::string(value) + "\".");
        return 1;
    }
    workers = std::min(n, cpus);
    return 0;
}

int configure_workers() {
    if (forced_workers > 0) {
        configured_workers = forced_workers;
        return 0;
    }
    int workers = 1;
    if (workers_from_setting(std::getenv(WORKERS_VARIABLE), available_cpus(), workers) != 0) return 1;
    configured_workers = workers;
    return 0;
}

void force_worker_count(int workers) { forced_workers = std::max(0, workers); }

int worker_count() { return configured_workers; }

void set_worker_count(int workers) { configured_workers = std::max(1, workers); }

void use_one_blas_thread() {
    if (openblas_set_num_threads == nullptr) return;
    if (openblas_get_num_threads != nullptr && openblas_get_num_threads() == 1) return;
    openblas_set_num_threads(1);
}

int run_in_order(int count, int workers, int window, const std::function<int(int task, int worker)>& work,
                 const std::function<int(int task, int status)>& done) {
    if (count <= 0) return 0;
    window = std::max(1, window);
    const int wanted = std::min(std::max(1, workers), count);
    if (wanted == 1) {
        for (int k = 1; k <= count; ++k) {
            if (const int stop = done(k, work(k, 0)); stop != 0) return stop;
        }
        return 0;
    }

    // Shared between the main thread and the workers, under `lock`.
    std::mutex lock;
    std::condition_variable task_finished;   // a worker to the main thread
    std::condition_variable room;            // the main thread to the workers
    int next = 1;                            // the next task to hand out
    int taken = 0;                           // the last task done() has seen
    bool stopping = false;
    std::vector<char> finished(static_cast<std::size_t>(count) + 1, 0);
    std::vector<int> status(static_cast<std::size_t>(count) + 1, 0);
    // What a task threw. An exception must not leave its thread (that ends
    // the process): it is kept with its task, no further task is started,
    // and the main thread rethrows it when it reaches that task in order, as
    // one worker alone would have met it.
    std::vector<std::exception_ptr> thrown(static_cast<std::size_t>(count) + 1);

    auto serve = [&](int w) {
        for (;;) {
            int k = 0;
            {
                std::unique_lock<std::mutex> hold(lock);
                room.wait(hold, [&] { return stopping || next > count || next <= taken + window; });
                if (stopping || next > count) return;
                k = next++;
            }
            int s = 0;
            std::exception_ptr e;
            try {
                s = work(k, w);
            } catch (...) {
                e = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                status[k] = s;
                thrown[k] = e;
                finished[k] = 1;
                if (e) stopping = true;
            }
            task_finished.notify_one();
        }
    };

    std::vector<std::thread> threads;
    // Every way out of this call, an exception from done() included, stops
    // the workers and waits for them: a thread still joinable when the vector
    // is destroyed would end the process.
    struct Joiner {
        std::vector<std::thread>& threads;
        std::mutex& lock;
        std::condition_variable& room;
        bool& stopping;
        ~Joiner() {
            {
                std::lock_guard<std::mutex> hold(lock);
                stopping = true;
            }
            room.notify_all();
            for (std::thread& t : threads) {
                if (t.joinable()) t.join();
            }
        }
    } joiner{threads, lock, room, stopping};
    for (int w = 0; w < wanted; ++w) {
        // A thread (or room to keep it) that cannot be had: the threads
        // already started share the tasks.
        try {
            threads.emplace_back(serve, w);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    if (threads.empty()) return run_in_order(count, 1, window, work, done);

    int result = 0;
    for (int k = 1; k <= count; ++k) {
        int s = 0;
        std::exception_ptr e;
        {
            std::unique_lock<std::mutex> hold(lock);
            task_finished.wait(hold, [&] { return finished[k] != 0; });
            s = status[k];
            e = thrown[k];
        }
        if (e) std::rethrow_exception(e);  // the joiner stops the workers on the way out
        result = done(k, s);
        {
            std::lock_guard<std::mutex> hold(lock);
            taken = k;
            if (result != 0) stopping = true;
        }
        room.notify_all();
        if (result != 0) break;
    }
    return result;
}

}  // namespace enk
