// Upgrade benchmark: one iteration's ensemble-space upgrade numerics (the
// lambda trials of the tested realizations through upgrade_trials, then the
// final upgrades of every other realization through apply_upgrades) on a
// random ensemble, with the direct construction (one realization after the
// other, one worker) and with the Gram matrix on one worker and on the
// default workers, against this machine's DGEMM rate and one DSYRK of the
// K x NREAL output matrix measured in the same run.
//
// Usage: bench_upgrade [--gram-only] [--rounds R] [CASE...]   CASE is
// NREAL,K,A (observations K, adjustable parameters A); default 50,1000,100
// 100,10000,1000 300,100000,10000. --gram-only skips the direct form (about
// 100 s at the largest case). R rounds (default 3) of the timings below.
// The default workers are the program's: the CPUs of the process's affinity
// mask, lowered by ENK_WORKERS. Every BLAS call runs on one thread, as in
// the program.
//
// Each case comes in two problems: "nearly rank-2" (outputs two smooth
// directions of the parameters plus small noise) and "well-conditioned"
// (outputs mostly independent noise): the line naming the problem says how
// many of the first system's directions EIGTHRESH truncates.
//
// Per problem it prints the direct form's time, operation count and rate as
// a fraction of the DGEMM rate (once); then R rounds, each timing in turn
// the DSYRK, the two other products of the floor, the Gram form's upgrade
// with 1 worker and with the default workers, and prints the medians over
// the rounds, so that a busy moment of the machine weighs on every figure
// alike: the Gram form's times (with the first system less its
// decomposition, the trials and the final upgrades less their
// decompositions, and the decompositions, summed over the workers), the
// DSYRK time, the Gram form's memory (its arrays, the scratch of every
// worker and the trials' slots) against the ensemble arrays the upgrade
// reads and each worker's part of it, `upgrade/dsyrk = R` (R the 1-worker time less its decompositions
// over the DSYRK's), the floor: the DSYRK with the two other products any
// form must make (the residual products, a DGEMM of NREAL x NREAL over K
// rows, and the changes, a DGEMM of A x NREAL x NREAL), each one call, over
// the DSYRK's time, `= F x dsyrk`; and the whole upgrade of an iteration
// (decompositions included) with 1 worker and with the default workers,
// `upgrade speed-up = S` the first time over the second, after how much
// faster plain arithmetic ran on that many threads than on one in the same
// rounds (the machine's share for this process: S can be no better).
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/blas_lapack.h"
#include "engine/tests/upgrade_problem.h"
#include "engine/upgrade.h"
#include "engine/workers.h"
#include "foundation/context.h"
#include "foundation/format.h"

using namespace enk;

namespace {

// Nanoseconds spent in DGESVD since last reset, summed over the threads
// (see dgesvd_ below).
std::atomic<long long> g_decomposition_ns{0};

double decomposition_seconds() { return static_cast<double>(g_decomposition_ns.load()) * 1e-9; }

constexpr int kTested = 4;   // NUMREALLAM
constexpr int kLambdas = 5;  // NUMLAMTEST

struct Case {
    int nreal;
    int rows;
    int adjustable;
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mean seconds per call of fn, repeated until at least min_seconds passed.
double timed(const std::function<void()>& fn, double min_seconds = 0.3) {
    int calls = 0;
    const double start = now();
    double elapsed = 0.0;
    do {
        fn();
        ++calls;
        elapsed = now() - start;
    } while (elapsed < min_seconds);
    return elapsed / calls;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

std::string trimmed(const std::string& field) { return field.substr(std::min(field.find_first_not_of(' '), field.size())); }

void print(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); std::fflush(stdout); }

// Seconds and rate in GFLOP/s of one square DGEMM of order 1500.
double dgemm_rate() {
    const int m = 1500;
    std::vector<double> a(static_cast<std::size_t>(m) * m, 0.5), b(a), c(a);
    const double one = 1.0, zero = 0.0;
    const double seconds = timed([&] {
        dgemm_("N", "N", &m, &m, &m, &one, a.data(), &m, b.data(), &m, &zero, c.data(), &m, 1, 1);
    });
    return 2.0 * m * m * static_cast<double>(m) / seconds / 1e9;
}

std::size_t bytes_of(const UpgradeSystem& s) {
    std::size_t n = 0;
    for (const std::vector<double>* v : {&s.S, &s.Y, &s.r, &s.G, &s.H, &s.block, &s.residual_block, &s.partial, &s.batch_weights,
                                         &s.batch_secondary, &s.batch_delta, &s.bound_low, &s.bound_high})
        n += v->capacity() * sizeof(double);
    for (const UpgradeScratch& sc : s.scratch) n += sc.bytes;
    return n;
}

using Ensemble = enk_test::Problem;

enum class Conditioning { NEARLY_RANK_2, WELL_CONDITIONED };

// A random problem of the case's size; unit weights, wide bounds, no
// transformation. NEARLY_RANK_2: the outputs are two smooth directions of
// the parameters plus small noise, so that the system has the structure of a
// real one with few informative directions; WELL_CONDITIONED: mostly
// independent noise with a faint trace of the same directions, so that
// every direction is kept.
Ensemble random_ensemble(const Case& c, Conditioning kind) {
    Ensemble e(c.adjustable, c.rows, c.nreal);
    const int A = e.A, R = e.R, N = e.N;
    std::mt19937_64 gen(12345);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (double& x : e.previous_parameters) x = normal(gen);
    e.parameters = e.previous_parameters;
    const bool rank2 = kind == Conditioning::NEARLY_RANK_2;
    const double signal = rank2 ? 1.0 : 1.0e-3;
    const double noise = rank2 ? 0.1 : 1.0;
    for (int j = 1; j <= N; ++j) {
        double m1 = 0.0, m2 = 0.0;
        for (int a = 1; a <= A; ++a) {
            m1 += e.par(a, j);
            m2 += (a % 2 ? -1.0 : 1.0) * e.par(a, j);
        }
        for (int r = 1; r <= R; ++r) {
            e.sim(r, j) = 10.0 + signal * (m1 * std::sin(0.001 * (r - 1)) + m2 * std::cos(0.003 * (r - 1))) +
                          noise * normal(gen);
            e.obs(r, j) = 10.0 + normal(gen);
        }
    }
    e.previous_phi.assign(N + 1, 1000.0);
    return e;
}

// How many of the n directions of realization 1's system EIGTHRESH drops
// at lambda: those whose damped factor 1 / (lambda + s(k)) exceeds the
// largest one's over EIGTHRESH (as the solve drops them).
int truncated_directions(UpgradeSystem& sys, const Ensemble& ens, const UpgradeSettings& set, double lambda) {
    begin_upgrade_iteration(sys, ens.N);
    if (assemble_upgrade_system(sys, ens.view(), set, 1) != 0) return -1;
    const double* s = sys.scratch[0].s;
    const double threshold = (1.0 / (lambda + s[1])) / set.EIGTHRESH;
    int dropped = 0;
    for (int k = 1; k <= sys.n; ++k) dropped += 1.0 / (lambda + s[k]) > threshold ? 1 : 0;
    return dropped;
}

// Seconds of one iteration's upgrade numerics (total < 0 on failure): the
// Gram form's products (the direct form has none), the tested realizations'
// trials (upgrade_trials) and the final upgrades (apply_upgrades), and the
// decompositions among them, summed over the workers.
struct IterationTimes {
    double total = -1.0;
    double products = 0.0;
    double trials = 0.0;
    double finals = 0.0;
    double decompositions = 0.0;
};

IterationTimes one_iteration(UpgradeSystem& sys, const Ensemble& ens, const UpgradeSettings& set) {
    IterationTimes t;
    // The final upgrades write their columns: a copy of the parameters takes
    // them, so that every run starts from the same ensemble.
    std::vector<double> parameters = ens.parameters;
    UpgradeEnsemble e = ens.view();
    e.parameters = &parameters;
    std::vector<double> lambdas(kLambdas + 1);
    make_lambda_list(kLambdas, 10.0, lambdas);
    std::vector<int> tested{0};
    for (int i = 1; i <= kTested; ++i) tested.push_back(i);
    std::vector<double> kept(static_cast<std::size_t>(ens.A) * kLambdas);
    auto take = [&](int, const double* changes) {
        std::copy(changes, changes + kept.size(), kept.begin());
        return 0;
    };
    g_decomposition_ns = 0;
    const double start = now();
    begin_upgrade_iteration(sys, ens.N);
    // No trial: the products alone.
    if (upgrade_trials(sys, e, set, 0, tested, kLambdas, lambdas, take) != 0) return t;
    const double products_end = now();
    if (upgrade_trials(sys, e, set, kTested, tested, kLambdas, lambdas, take) != 0) return t;
    const double trials_end = now();
    // Every other realization with the chosen lambda.
    std::vector<int> finals{0};
    for (int j = kTested + 1; j <= ens.N; ++j) finals.push_back(j);
    if (apply_upgrades(sys, e, set, ens.N - kTested, finals, 10.0, parameters, {}) != 0) return t;
    const double end = now();
    t.products = products_end - start;
    t.trials = trials_end - products_end;
    t.finals = end - trials_end;
    t.decompositions = decomposition_seconds();
    t.total = end - start;
    return t;
}

double flops_direct(const Case& c, int n) {
    const double K = c.rows, A = c.adjustable, N = c.nreal, nn = n;
    const double solves = kTested * kLambdas + (N - kTested);
    return N * (nn * (nn + 1) * K + 2.0 * K * nn + 21.0 * nn * nn * nn) +
           solves * (2.0 * nn * nn * nn + 2.0 * nn * nn + 2.0 * A * nn);
}

double flops_gram(const Case& c, int n) {
    const double K = c.rows, A = c.adjustable, N = c.nreal, nn = n;
    const double solves = kTested * kLambdas + (N - kTested);
    return N * (N + 1) * K + 2.0 * N * N * K + N * (21.0 * nn * nn * nn) + solves * (4.0 * nn * nn + 2.0 * A * N);
}

// Seconds of one DSYRK of the K x NREAL matrix (upper triangle of AᵀA).
double dsyrk_seconds(const Ensemble& ens) {
    const int N = ens.N, K = ens.R;
    std::vector<double> c(static_cast<std::size_t>(N) * N);
    const double one = 1.0, zero = 0.0;
    return timed([&] {
        dsyrk_("U", "T", &N, &K, &one, ens.simulated.data(), &K, &zero, c.data(), &N, 1, 1);
    });
}

// Seconds of the two other products every form of the upgrade must make,
// each as one call on matrices already in memory: the residual products
// (each realization's residual against every realization's outputs, one
// DGEMM of NREAL x NREAL over K rows) and the changes (one DGEMM of A x
// NREAL x NREAL). With the DSYRK they are the upgrade's arithmetic floor.
struct FloorTimes {
    double residual = 0.0;
    double changes = 0.0;
};

FloorTimes floor_seconds(const Ensemble& ens) {
    const int N = ens.N, K = ens.R, A = ens.A;
    const double one = 1.0, zero = 0.0;
    FloorTimes t;
    std::vector<double> h(static_cast<std::size_t>(N) * N);
    t.residual = timed([&] {
        dgemm_("T", "N", &N, &N, &K, &one, ens.simulated.data(), &K, ens.observations.data(), &K, &zero, h.data(),
               &N, 1, 1);
    });
    std::vector<double> weights(static_cast<std::size_t>(N) * N, 1.0 / N);
    std::vector<double> changes(static_cast<std::size_t>(A) * N);
    t.changes = timed([&] {
        dgemm_("N", "N", &A, &N, &N, &one, ens.previous_parameters.data(), &A, weights.data(), &N, &zero,
               changes.data(), &A, 1, 1);
    });
    return t;
}

// What the machine gives this process at the moment: the same arithmetic
// on `workers` threads at once against one thread, work per second over
// work per second (workers on an idle machine; less when others share it).
double available_parallelism(int workers) {
    auto spin = [] {
        volatile double x = 0.0;
        for (long k = 0; k < 50000000; ++k) x = x + 1e-9 * static_cast<double>(k);
    };
    const double start = now();
    spin();
    const double one = now() - start;
    const double together = now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) threads.emplace_back(spin);
    for (std::thread& t : threads) t.join();
    return workers * one / (now() - together);
}

std::vector<Case> parse_cases(int argc, char** argv) {
    std::vector<Case> cases;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--rounds") {
            ++k;
            continue;
        }
        std::stringstream in(arg);
        std::string item;
        std::vector<double> v;
        while (std::getline(in, item, ',')) v.push_back(std::atof(item.c_str()));
        if (v.size() == 3 && v[0] >= 2 && v[1] >= 1 && v[2] >= 1)
            cases.push_back({static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])});
    }
    if (cases.empty()) cases = {{50, 1000, 100}, {100, 10000, 1000}, {300, 100000, 10000}};
    return cases;
}

}  // namespace

// Every DGESVD call of the upgrade passes through here (this program's own
// definition wins over the library's), so that the time of the
// decompositions is measured inside the very run it is taken from.
namespace {
using dgesvd_fn = void (*)(const char*, const char*, const int*, const int*, double*, const int*, double*, double*,
                           const int*, double*, const int*, double*, const int*, int*, std::size_t, std::size_t);
}  // namespace

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info, std::size_t jobu_len, std::size_t jobvt_len) {
    static const dgesvd_fn real = reinterpret_cast<dgesvd_fn>(dlsym(RTLD_NEXT, "dgesvd_"));
    if (real == nullptr) {
        std::fputs("bench_upgrade: the library's dgesvd_ cannot be found\n", stderr);
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    real(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info, jobu_len, jobvt_len);
    g_decomposition_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                              .count();
}

int main(int argc, char** argv) {
    use_one_blas_thread();
    if (configure_workers() != 0) {
        print("bench_upgrade: " + ctx().message);
        return 1;
    }
    const int workers = worker_count();
    const std::vector<Case> cases = parse_cases(argc, argv);
    bool gram_only = false;
    int rounds = 3;
    for (int k = 1; k < argc; ++k) {
        gram_only = gram_only || std::string(argv[k]) == "--gram-only";
        if (std::string(argv[k]) == "--rounds" && k + 1 < argc) rounds = std::max(1, std::atoi(argv[k + 1]));
    }
    const double gemm = dgemm_rate();
    print("DGEMM rate " + fmt_f(gemm, 8, 2) + " GFLOP/s; " + std::to_string(kTested) + " tested realizations x " +
          std::to_string(kLambdas) + " lambdas, final upgrades of the rest; default workers " +
          std::to_string(workers) + "; medians of " + std::to_string(rounds) + " rounds");
    UpgradeSettings set;
    set.EIGTHRESH = 5.0e-7;
    set.SUPPARMAX = 1e30;
    set.relative_change_limit = 1e30;
    set.factor_change_limit = 1e30;
    for (const Case& c : cases) {
        for (Conditioning kind : {Conditioning::NEARLY_RANK_2, Conditioning::WELL_CONDITIONED}) {
            const Ensemble ens = random_ensemble(c, kind);
            const int n = c.nreal - 1;
            UpgradeSystem one, many;
            if (allocate_upgrade_system(one, c.nreal, 0, c.rows, c.adjustable, 0, UpgradeForm::GRAM, 1) != 0 ||
                allocate_upgrade_system(many, c.nreal, 0, c.rows, c.adjustable, 0, UpgradeForm::GRAM, workers) != 0) {
                print("  " + ctx().message);
                continue;
            }
            print("NREAL " + std::to_string(c.nreal) + "  K " + std::to_string(c.rows) + "  A " +
                  std::to_string(c.adjustable) + "  " +
                  (kind == Conditioning::NEARLY_RANK_2 ? "nearly rank-2" : "well-conditioned") +
                  ": EIGTHRESH truncates " + std::to_string(truncated_directions(one, ens, set, 10.0)) + " of " +
                  std::to_string(n) + " directions");
            if (!gram_only) {
                UpgradeSystem direct;
                if (allocate_upgrade_system(direct, c.nreal, 0, c.rows, c.adjustable, 0, UpgradeForm::DIRECT) != 0) {
                    print("  " + ctx().message);
                } else {
                    const IterationTimes times = one_iteration(direct, ens, set);
                    if (times.total < 0.0) {
                        print("  " + ctx().message);
                    } else {
                        const double rate = flops_direct(c, n) / times.total / 1e9;
                        print("  direct, 1 worker     time " + fmt_f(times.total, 10, 4) + " s  flops " +
                              fmt_e(flops_direct(c, n), 11, 3) + "  rate " + fmt_f(rate, 8, 2) + " GFLOP/s = " +
                              fmt_f(rate / gemm, 6, 3) + " of DGEMM  decompositions " +
                              fmt_f(times.decompositions, 10, 4) + " s");
                    }
                }
            }
            // The rounds: each figure once per round, in turn.
            std::vector<double> syrk, residual, changes, parallelism;
            std::vector<IterationTimes> by_one, by_many;
            bool failed = false;
            for (int round = 0; round < rounds && !failed; ++round) {
                syrk.push_back(dsyrk_seconds(ens));
                const FloorTimes floor = floor_seconds(ens);
                residual.push_back(floor.residual);
                changes.push_back(floor.changes);
                by_one.push_back(one_iteration(one, ens, set));
                by_many.push_back(one_iteration(many, ens, set));
                parallelism.push_back(available_parallelism(workers));
                failed = by_one.back().total < 0.0 || by_many.back().total < 0.0;
            }
            if (failed) {
                print("  " + ctx().message);
                continue;
            }
            auto med = [](const std::vector<IterationTimes>& v, double IterationTimes::*field) {
                std::vector<double> x;
                for (const IterationTimes& t : v) x.push_back(t.*field);
                return median(x);
            };
            const double flops = flops_gram(c, n);
            for (const auto* runs : {&by_one, &by_many}) {
                const double total = med(*runs, &IterationTimes::total);
                const double rate = flops / total / 1e9;
                const int w = runs == &by_one ? 1 : workers;
                print("  gram, " + std::to_string(w) + (w == 1 ? " worker " : " workers") + "  time " +
                      fmt_f(total, 10, 4) + " s  flops " + fmt_e(flops, 11, 3) + "  rate " + fmt_f(rate, 8, 2) +
                      " GFLOP/s = " + fmt_f(rate / gemm, 6, 3) + " of DGEMM");
                print("          products " + fmt_f(med(*runs, &IterationTimes::products), 8, 4) + " s  trials " +
                      fmt_f(med(*runs, &IterationTimes::trials), 8, 4) + " s  final upgrades " +
                      fmt_f(med(*runs, &IterationTimes::finals), 8, 4) + " s  decompositions (summed) " +
                      fmt_f(med(*runs, &IterationTimes::decompositions), 10, 4) + " s");
            }
            // R from the 1-worker runs: the time that is not decompositions,
            // on one core as the floor's calls are.
            std::vector<double> rest;
            for (const IterationTimes& t : by_one) rest.push_back(t.total - t.decompositions);
            const double dsyrk = median(syrk);
            const double ratio = median(rest) / dsyrk;
            const double ensemble_bytes =
                8.0 * (2.0 * c.adjustable * static_cast<double>(c.nreal) + 2.0 * c.rows * static_cast<double>(c.nreal));
            const double trial_slots = 8.0 * 2.0 * workers * kLambdas * static_cast<double>(c.adjustable);
            print("  decompositions " + fmt_f(med(by_one, &IterationTimes::decompositions), 10, 4) + " s  dsyrk " +
                  fmt_f(dsyrk, 10, 4) + " s  memory gram/ensemble = " +
                  fmt_f((bytes_of(many) + trial_slots) / ensemble_bytes, 6, 3) + "  upgrade/dsyrk = " +
                  trimmed(fmt_f(ratio, 10, 2)));
            const double per_worker_blocks =
                8.0 * static_cast<double>(many.block.size() + many.residual_block.size()) / many.scratch.size();
            print("  memory per worker: system " + trimmed(fmt_f(many.scratch[0].bytes / 1048576.0, 10, 2)) +
                  " MB, row blocks " + trimmed(fmt_f(per_worker_blocks / 1048576.0, 10, 2)) +
                  " MB; row blocks' products waiting " +
                  trimmed(fmt_f(8.0 * static_cast<double>(many.partial.size()) / 1048576.0, 10, 2)) + " MB");
            const double residual_s = median(residual);
            const double changes_s = median(changes);
            print("  floor: dsyrk + residual products " + fmt_f(residual_s, 8, 4) + " s + changes " +
                  fmt_f(changes_s, 8, 4) + " s = " + trimmed(fmt_f((dsyrk + residual_s + changes_s) / dsyrk, 10, 2)) +
                  " x dsyrk");
            const double t1 = med(by_one, &IterationTimes::total);
            const double tw = med(by_many, &IterationTimes::total);
            print("  the machine meanwhile: arithmetic on " + std::to_string(workers) + " threads went " +
                  trimmed(fmt_f(median(parallelism), 10, 2)) + " x as fast as on 1");
            print("  whole upgrade: 1 worker " + fmt_f(t1, 10, 4) + " s, " + std::to_string(workers) + " workers " +
                  fmt_f(tw, 10, 4) + " s  upgrade speed-up = " + trimmed(fmt_f(t1 / tw, 10, 2)));
        }
    }
    return 0;
}
