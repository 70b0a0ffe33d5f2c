// Upgrade benchmark: one iteration's ensemble-space upgrade numerics (the
// lambda trials of the tested realizations, then the final upgrades of every
// other realization through apply_upgrades) on a random ensemble, with the
// direct construction (one realization after the other) and with the Gram
// matrix (the final upgrades' changes in one batch), against this machine's
// DGEMM rate and one DSYRK of the K x NREAL output matrix measured in the
// same run.
//
// Usage: bench_upgrade [--gram-only] [CASE...]   CASE is NREAL,K,A
// (observations K, adjustable parameters A); default 50,1000,100
// 100,10000,1000 300,100000,10000. --gram-only skips the direct form (about
// 100 s at the largest case). Set OPENBLAS_NUM_THREADS=1 for single-core
// figures.
//
// Per case it prints, for each form: the time, the floating-point
// operations done (BLAS-level counts; the decompositions counted as 21 n³
// each) and their rate as a fraction of the DGEMM rate, with the time of the
// first system (less its decomposition), of the trials' solves and changes
// and of the final upgrades (less their decompositions); then the time of the
// NREAL decompositions of n x n matrices on their own, the DSYRK time and
// `upgrade/dsyrk = R`, R being the Gram form's time less the decompositions
// over the DSYRK's; the Gram form's memory against the ensemble arrays the
// upgrade reads; and the floor: the DSYRK with the two other products any
// form must make (the residual products, a DGEMM of NREAL x NREAL over K
// rows, and the changes, a DGEMM of A x NREAL x NREAL), each timed as one
// call, over the DSYRK's time.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/blas_lapack.h"
#include "engine/tests/upgrade_problem.h"
#include "engine/upgrade.h"
#include "foundation/context.h"
#include "foundation/format.h"

using namespace enk;

namespace {

// Seconds spent in DGESVD since last reset (see dgesvd_ below).
double g_decomposition_seconds = 0.0;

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
    for (const std::vector<double>* v : {&s.S, &s.Y, &s.r, &s.G, &s.H, &s.block, &s.residual_block, &s.batch_weights,
                                         &s.batch_secondary, &s.batch_delta, &s.bound_low, &s.bound_high})
        n += v->capacity() * sizeof(double);
    for (const UpgradeScratch& sc : s.scratch) n += sc.bytes;
    return n;
}

using Ensemble = enk_test::Problem;

// A random problem of the case's size: outputs are a few smooth directions
// of the parameters plus noise, so that the system has the structure of a
// real one; unit weights, wide bounds, no transformation.
Ensemble random_ensemble(const Case& c) {
    Ensemble e(c.adjustable, c.rows, c.nreal);
    const int A = e.A, R = e.R, N = e.N;
    std::mt19937_64 gen(12345);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (double& x : e.previous_parameters) x = normal(gen);
    e.parameters = e.previous_parameters;
    for (int j = 1; j <= N; ++j) {
        double m1 = 0.0, m2 = 0.0;
        for (int a = 1; a <= A; ++a) {
            m1 += e.par(a, j);
            m2 += (a % 2 ? -1.0 : 1.0) * e.par(a, j);
        }
        for (int r = 1; r <= R; ++r) {
            e.sim(r, j) = 10.0 + m1 * std::sin(0.001 * (r - 1)) + m2 * std::cos(0.003 * (r - 1)) + 0.1 * normal(gen);
            e.obs(r, j) = 10.0 + normal(gen);
        }
    }
    e.previous_phi.assign(N + 1, 1000.0);
    return e;
}

// Seconds of one iteration's upgrade numerics (total < 0 on failure), of
// its first system (which carries the Gram form's products) less its
// decomposition, of the tested realizations' solves with their parameter
// changes, and of the final upgrades (apply_upgrades: the Gram form's batch)
// less their decompositions.
struct IterationTimes {
    double total = -1.0;
    double first_system = 0.0;
    double solves = 0.0;
    double finals = 0.0;
};

IterationTimes one_iteration(UpgradeSystem& sys, const Ensemble& ens, const UpgradeSettings& set) {
    IterationTimes t;
    // The final upgrades write their columns: a copy of the parameters takes
    // them, so that every form starts from the same ensemble.
    std::vector<double> parameters = ens.parameters;
    UpgradeEnsemble e = ens.view();
    e.parameters = &parameters;
    std::vector<double> lambdas(kLambdas + 1);
    make_lambda_list(kLambdas, 10.0, lambdas);
    std::vector<double> delta(ens.A + 1);
    const double start = now();
    begin_upgrade_iteration(sys, ens.N);
    // The tested realizations: each lambda's trial on its own.
    for (int i = 1; i <= kTested; ++i) {
        const double svd_before = g_decomposition_seconds;
        const double assembly_start = now();
        if (assemble_upgrade_system(sys, e, set, i) != 0) return t;
        if (i == 1) t.first_system = now() - assembly_start - (g_decomposition_seconds - svd_before);
        const double solve_start = now();
        for (int l = 1; l <= kLambdas; ++l) {
            solve_upgrade_coefficients(sys, e, set, i, lambdas[l]);
            upgrade_parameter_change(sys, e, i, delta);
        }
        t.solves += now() - solve_start;
    }
    // Every other realization with the chosen lambda.
    std::vector<int> finals{0};
    for (int j = kTested + 1; j <= ens.N; ++j) finals.push_back(j);
    const double svd_before = g_decomposition_seconds;
    const double finals_start = now();
    if (apply_upgrades(sys, e, set, ens.N - kTested, finals, 10.0, parameters, {}) != 0) return t;
    t.finals = now() - finals_start - (g_decomposition_seconds - svd_before);
    t.total = now() - start;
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

std::vector<Case> parse_cases(int argc, char** argv) {
    std::vector<Case> cases;
    for (int k = 1; k < argc; ++k) {
        std::stringstream in(argv[k]);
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
    const double start = now();
    real(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info, jobu_len, jobvt_len);
    g_decomposition_seconds += now() - start;
}

int main(int argc, char** argv) {
    const std::vector<Case> cases = parse_cases(argc, argv);
    bool gram_only = false;
    for (int k = 1; k < argc; ++k) gram_only = gram_only || std::string(argv[k]) == "--gram-only";
    const double gemm = dgemm_rate();
    print("DGEMM rate " + fmt_f(gemm, 8, 2) + " GFLOP/s; " + std::to_string(kTested) + " tested realizations x " +
          std::to_string(kLambdas) + " lambdas, final upgrades of the rest");
    UpgradeSettings set;
    set.EIGTHRESH = 5.0e-7;
    set.SUPPARMAX = 1e30;
    set.relative_change_limit = 1e30;
    set.factor_change_limit = 1e30;
    for (const Case& c : cases) {
        const Ensemble ens = random_ensemble(c);
        const int n = c.nreal - 1;
        print("NREAL " + std::to_string(c.nreal) + "  K " + std::to_string(c.rows) + "  A " +
              std::to_string(c.adjustable));
        double gram_seconds = 0.0;
        double svd = 0.0;
        std::size_t gram_bytes = 0;
        for (UpgradeForm form : {UpgradeForm::DIRECT, UpgradeForm::GRAM}) {
            if (gram_only && form == UpgradeForm::DIRECT) continue;
            UpgradeSystem sys;
            if (allocate_upgrade_system(sys, c.nreal, 0, c.rows, c.adjustable, 0, form) != 0) {
                print("  " + ctx().message);
                continue;
            }
            g_decomposition_seconds = 0.0;
            const IterationTimes times = one_iteration(sys, ens, set);
            const double seconds = times.total;
            if (seconds < 0.0) {
                print("  " + ctx().message);
                continue;
            }
            const double flops = form == UpgradeForm::DIRECT ? flops_direct(c, n) : flops_gram(c, n);
            const double rate = flops / seconds / 1e9;
            print(std::string(form == UpgradeForm::DIRECT ? "  direct" : "  gram  ") + "  time " +
                  fmt_f(seconds, 10, 4) + " s  flops " + fmt_e(flops, 11, 3) + "  rate " + fmt_f(rate, 8, 2) +
                  " GFLOP/s = " + fmt_f(rate / gemm, 6, 3) + " of DGEMM");
            print("          first system " + fmt_f(times.first_system, 8, 4) + " s  trials " +
                  fmt_f(times.solves, 8, 4) + " s  final upgrades " + fmt_f(times.finals, 8, 4) +
                  " s  decompositions " + fmt_f(g_decomposition_seconds, 10, 4) + " s");
            if (form == UpgradeForm::GRAM) {
                gram_seconds = seconds;
                svd = g_decomposition_seconds;
                gram_bytes = bytes_of(sys);
            }
        }
        const double syrk = dsyrk_seconds(ens);
        const double ratio = (gram_seconds - svd) / syrk;
        const FloorTimes floor = floor_seconds(ens);
        const double ensemble_bytes =
            8.0 * (2.0 * c.adjustable * static_cast<double>(c.nreal) + 2.0 * c.rows * static_cast<double>(c.nreal));
        print("  decompositions " + fmt_f(svd, 10, 4) + " s  dsyrk " + fmt_f(syrk, 10, 4) +
              " s  memory gram/ensemble = " + fmt_f(gram_bytes / ensemble_bytes, 6, 3) + "  upgrade/dsyrk = " +
              trimmed(fmt_f(ratio, 10, 2)));
        print("  floor: dsyrk + residual products " + fmt_f(floor.residual, 8, 4) + " s + changes " +
              fmt_f(floor.changes, 8, 4) + " s = " +
              trimmed(fmt_f((syrk + floor.residual + floor.changes) / syrk, 10, 2)) + " x dsyrk");
    }
    return 0;
}
