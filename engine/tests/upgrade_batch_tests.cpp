// The batched upgrades against the same upgrades made one realization after
// the other, on random problems where the change limits bind; a failed
// decomposition part-way through a batch; and the final-upgrade phase of
// the engine with its screen output.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"
#include "engine/lambda_test.h"
#include "engine/upgrade.h"
#include "engine/workers.h"
#include "foundation/context.h"
#include "iteration_fixture.h"
#include "upgrade_problem.h"

using namespace enk;
using enk_test::Problem;

// Every DGESVD call of this test program passes through here (the
// program's own definition wins over the library's), so that a test can
// make one decomposition fail. With several workers the decompositions run
// in no fixed order, so a failure is not set by its place in the sequence
// but by the matrix decomposed: a test records the fingerprints of the
// matrices one worker decomposes, one realization after the other, and then
// names the one to fail. Workspace queries pass untouched.
namespace {
using dgesvd_fn = void (*)(const char*, const char*, const int*, const int*, double*, const int*, double*, double*,
                           const int*, double*, const int*, double*, const int*, int*, std::size_t, std::size_t);

std::mutex hook_lock;
bool recording = false;
std::vector<std::uint64_t> recorded;  // fingerprints in call order
std::uint64_t failing = 0;            // 0: none fails
bool failing_throws = false;          // the failure runs out of memory instead

// FNV-1a over the bytes of the m x n matrix.
std::uint64_t fingerprint(int m, int n, const double* a, int lda) {
    std::uint64_t h = 1469598103934665603ull;
    for (int c = 0; c < n; ++c) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(a + static_cast<std::size_t>(c) * lda);
        for (std::size_t b = 0; b < sizeof(double) * static_cast<std::size_t>(m); ++b) h = (h ^ bytes[b]) * 1099511628211ull;
    }
    return h == 0 ? 1 : h;
}
}  // namespace

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info, std::size_t jobu_len, std::size_t jobvt_len) {
    static const dgesvd_fn real = reinterpret_cast<dgesvd_fn>(dlsym(RTLD_NEXT, "dgesvd_"));
    if (real == nullptr) {
        std::fputs("upgrade_batch_tests: the library's dgesvd_ cannot be found\n", stderr);
        std::abort();
    }
    if (*lwork != -1) {
        std::lock_guard<std::mutex> hold(hook_lock);
        if (recording || failing != 0) {
            const std::uint64_t h = fingerprint(*m, *n, a, *lda);
            if (recording) recorded.push_back(h);
            if (h == failing) {
                if (failing_throws) throw std::bad_alloc();
                *info = 1;  // as LAPACK reports a bidiagonal QR that did not converge
                return;
            }
        }
    }
    real(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info, jobu_len, jobvt_len);
}

namespace {

// The fingerprints of the matrices `run` decomposes, in order (run with one
// worker).
std::vector<std::uint64_t> decompositions_of(const std::function<void()>& run) {
    {
        std::lock_guard<std::mutex> hold(hook_lock);
        recorded.clear();
        recording = true;
    }
    run();
    std::lock_guard<std::mutex> hold(hook_lock);
    recording = false;
    return recorded;
}

// Runs `run` with the decomposition of the matrix of fingerprint h failing.
// With `throws` the decomposition throws std::bad_alloc, as an allocation
// inside it that found no memory would.
void with_failing_decomposition(std::uint64_t h, const std::function<void()>& run, bool throws = false) {
    {
        std::lock_guard<std::mutex> hold(hook_lock);
        failing = h;
        failing_throws = throws;
    }
    run();
    std::lock_guard<std::mutex> hold(hook_lock);
    failing = 0;
    failing_throws = false;
}

}  // namespace

namespace {

constexpr const char* SVD_FAILED = "SVD failure in obtaining inverse for YtY matrix.";
constexpr const char* NO_MEMORY = "Cannot allocate sufficient memory to continue execution.";

struct Shape {
    int A, R, N, nsec, regdiverse;
};

// A random ensemble of a nonlinear model with an output offset far from
// zero, weights (some zero), parameters moved away from
// previous_parameters, bounds the ensemble partly lies outside of, every
// third parameter log-transformed; and nsec secondary runs about
// realization 3.
struct RandomProblem {
    Problem p;
    std::vector<std::vector<double>> secondary_outputs, secondary_s;

    RandomProblem(const Shape& c, unsigned seed) : p(c.A, c.R, c.N) {
        std::mt19937_64 gen(seed);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (int j = 1; j <= c.N; ++j) {
            for (int a = 1; a <= c.A; ++a) p.par(a, j) = 3.0 + normal(gen);
            for (int r = 1; r <= c.R; ++r) {
                double s = 1000.0;
                for (int a = 1; a <= c.A; ++a)
                    s += std::sin(r * 0.37 + a) * p.par(a, j) + 0.05 * p.par(a, j) * p.par(a, j);
                p.sim(r, j) = s;
                p.obs(r, j) = 1000.0 + 5.0 * normal(gen);
            }
        }
        for (int r = 1; r <= c.R; ++r) p.weight_squared[r] = r % 7 == 0 ? 0.0 : uniform(gen) * 4.0;
        p.parameters = p.previous_parameters;
        for (double& x : p.parameters) x += 0.2 * normal(gen);
        for (int a = 1; a <= c.A; ++a) {
            p.transform[a] = a % 3 == 0 ? 1 : 0;
            p.lower_bound[a] = p.transform[a] == 1 ? std::pow(10.0, 1.5) : 1.5;
            p.upper_bound[a] = p.transform[a] == 1 ? std::pow(10.0, 4.5) : 4.5;
            p.inverse_bound_range[a] = 1.0 / 3.0;
        }
        p.coordinates = p.previous_parameters;
        p.target = 1.2;
        for (int j = 1; j <= c.N; ++j) p.previous_phi[j] = 100.0 + 10.0 * j;
        for (int k = 0; k < c.nsec; ++k) {
            std::vector<double> out(c.R + 1), s(c.A + 1);
            for (int r = 1; r <= c.R; ++r) out[r] = p.sim(r, 3) + normal(gen);
            for (int a = 1; a <= c.A; ++a) s[a] = 0.3 * normal(gen);
            secondary_outputs.push_back(out);
            secondary_s.push_back(s);
        }
    }

    // A system of the given form, begun with the secondary columns added.
    void begin(UpgradeSystem& sys, UpgradeForm form, int regdiverse, int workers = 1) const {
        const int nsec = static_cast<int>(secondary_outputs.size());
        ASSERT_EQ(allocate_upgrade_system(sys, p.N, nsec, p.R, p.A, regdiverse, form, workers), 0);
        begin_upgrade_iteration(sys, p.N);
        const UpgradeEnsemble e = p.view();
        for (int k = 0; k < nsec; ++k)
            ASSERT_EQ(add_secondary_column(sys, e, 3, secondary_outputs[k], secondary_s[k]), 0);
    }
};

UpgradeSettings limiting_settings(const Shape& c, int iboundopt) {
    UpgradeSettings set;
    set.EIGTHRESH = 5.0e-7;
    set.REGDIVERSE = c.regdiverse;
    set.REGDIVFRAC = 0.25;
    set.NREALSEC = c.nsec;
    set.ASYMSEC = c.nsec > 0 ? -1 : 0;
    set.IBOUNDOPT = iboundopt;
    set.SUPPARMAX = 0.3;
    set.relative_change_limit = 0.05;
    set.factor_change_limit = 1.2;
    return set;
}

// The reference: each realization assembled, solved and moved by its own
// calls, in the order given; the parameters as they end.
std::vector<double> one_by_one(const RandomProblem& rp, const UpgradeSettings& set, const std::vector<int>& list,
                               double lambda) {
    Problem q = rp.p;  // parameters change as the realizations are upgraded
    UpgradeSystem sys;
    rp.begin(sys, UpgradeForm::GRAM, set.REGDIVERSE);
    const UpgradeEnsemble e = q.view();
    std::vector<double> delta(q.A + 1, 0.0);
    for (std::size_t k = 1; k < list.size(); ++k) {
        const int j = list[k];
        EXPECT_EQ(assemble_upgrade_system(sys, e, set, j), 0);
        solve_upgrade_coefficients(sys, e, set, j, lambda);
        upgrade_parameter_change(sys, e, j, delta);
        for (int a = 1; a <= q.A; ++a) q.parameters[static_cast<std::size_t>(j - 1) * q.A + a - 1] += delta[a];
    }
    return q.parameters;
}

// The batch on a copy of the problem's parameters; records the progress
// calls.
std::vector<double> batched(const RandomProblem& rp, const UpgradeSettings& set, UpgradeForm form,
                            const std::vector<int>& list, double lambda, int& status, std::vector<int>& progress,
                            int workers = 1) {
    Problem q = rp.p;
    UpgradeSystem sys;
    rp.begin(sys, form, set.REGDIVERSE, workers);
    progress.clear();
    status = apply_upgrades(sys, q.view(), set, static_cast<int>(list.size()) - 1, list, lambda, q.parameters,
                            [&progress](int done) { progress.push_back(done); });
    return q.parameters;
}

// The largest relative difference over the realizations' changes from
// `before`: |Δ_got - Δ_want| / |Δ_want| per column.
double worst_change_difference(const std::vector<double>& got, const std::vector<double>& want,
                               const std::vector<double>& before, int A, int N) {
    double worst = 0.0;
    for (int j = 0; j < N; ++j) {
        double diff = 0.0, norm = 0.0;
        for (int a = 0; a < A; ++a) {
            const std::size_t at = static_cast<std::size_t>(j) * A + a;
            diff += (got[at] - want[at]) * (got[at] - want[at]);
            norm += (want[at] - before[at]) * (want[at] - before[at]);
        }
        if (diff == 0.0) continue;
        worst = std::max(worst, norm > 0.0 ? std::sqrt(diff / norm) : INFINITY);
    }
    return worst;
}

// Whether two arrays hold the same bytes (-0 and 0 differ; == would not
// tell them apart).
bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::vector<int> one_based(const std::vector<int>& realizations) {
    std::vector<int> list{0};
    list.insert(list.end(), realizations.begin(), realizations.end());
    return list;
}

}  // namespace

TEST(BatchedUpgrades, SameAsOneRealizationAfterTheOther) {
    const Shape shapes[] = {
        {6, 50, 9, 0, 0}, {12, 60, 10, 3, 0}, {12, 60, 10, 0, 1}, {9, 1100, 14, 2, 1},
        {40, 30, 25, 4, 1},  // more realizations than rows
    };
    unsigned seed = 300;
    for (const Shape& c : shapes) {
        const RandomProblem rp(c, seed++);
        // The final realizations as the engine lists them (every one but a
        // few tested), and the same in another order.
        std::vector<int> finals;
        for (int j = 1; j <= c.N; ++j)
            if (j != 2 && j != c.N - 1) finals.push_back(j);
        std::vector<int> shuffled = finals;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
        for (int iboundopt : {0, 1, 2, 3}) {
            const UpgradeSettings set = limiting_settings(c, iboundopt);
            for (const std::vector<int>& order : {finals, shuffled}) {
                const std::vector<int> list = one_based(order);
                for (double lambda : {0.5, 200.0}) {
                    const std::string what = "A " + std::to_string(c.A) + " R " + std::to_string(c.R) + " N " +
                                             std::to_string(c.N) + " nsec " + std::to_string(c.nsec) +
                                             " regdiverse " + std::to_string(c.regdiverse) + " IBOUNDOPT " +
                                             std::to_string(iboundopt) + " lambda " + std::to_string(lambda);
                    const std::vector<double> want = one_by_one(rp, set, list, lambda);
                    int status = -1;
                    std::vector<int> progress;
                    const std::vector<double> got = batched(rp, set, UpgradeForm::GRAM, list, lambda, status, progress);
                    ASSERT_EQ(status, 0) << what;
                    EXPECT_LT(worst_change_difference(got, want, rp.p.parameters, c.A, c.N), 1e-10) << what;
                    // The same bytes from several workers, their progress
                    // counts in the same order.
                    for (int workers : {3, 8}) {
                        std::vector<int> spread_progress;
                        const std::vector<double> spread =
                            batched(rp, set, UpgradeForm::GRAM, list, lambda, status, spread_progress, workers);
                        ASSERT_EQ(status, 0) << what;
                        EXPECT_TRUE(same_bytes(spread, got)) << what << " workers " << workers;
                        EXPECT_EQ(spread_progress, progress) << what << " workers " << workers;
                    }
                    // The tested realizations stay as they were.
                    for (int j : {2, c.N - 1})
                        for (int a = 1; a <= c.A; ++a) {
                            const std::size_t at = static_cast<std::size_t>(j - 1) * c.A + a - 1;
                            EXPECT_EQ(got[at], rp.p.parameters[at]) << what;
                        }
                    std::vector<int> expected_progress(order.size());
                    for (std::size_t k = 0; k < order.size(); ++k) expected_progress[k] = static_cast<int>(k);
                    EXPECT_EQ(progress, expected_progress) << what;
                    // The direct form's batch: the reference construction,
                    // one realization after the other.
                    const std::vector<double> direct =
                        batched(rp, set, UpgradeForm::DIRECT, list, lambda, status, progress);
                    ASSERT_EQ(status, 0) << what;
                    EXPECT_LT(worst_change_difference(direct, want, rp.p.parameters, c.A, c.N), 1e-8) << what;
                }
            }
        }
    }
}

// The comparison above means something only where the limits act: with them
// opened, the changes differ.
TEST(BatchedUpgrades, TheLimitsOfTheComparisonBind) {
    const Shape c{12, 60, 10, 3, 1};
    const RandomProblem rp(c, 77);
    std::vector<int> order;
    for (int j = 1; j <= c.N; ++j) order.push_back(j);
    const std::vector<int> list = one_based(order);
    UpgradeSettings open = limiting_settings(c, 0);
    open.SUPPARMAX = 1e30;
    open.relative_change_limit = 1e30;
    open.factor_change_limit = 1e30;
    const std::vector<double> unlimited = one_by_one(rp, open, list, 0.5);
    struct Case { const char* what; int iboundopt; double supparmax, relative, factor; };
    const Case cases[] = {
        {"super-parameter cap", 3, 0.3, 1e30, 1e30},
        {"relative limit", 0, 1e30, 0.05, 1e30},
        {"factor limit", 0, 1e30, 1e30, 1.2},
        {"bounds", 2, 1e30, 1e30, 1e30},
    };
    for (const Case& k : cases) {
        UpgradeSettings set = open;
        set.IBOUNDOPT = k.iboundopt;
        set.SUPPARMAX = k.supparmax;
        set.relative_change_limit = k.relative;
        set.factor_change_limit = k.factor;
        int status = -1;
        std::vector<int> progress;
        const std::vector<double> got = batched(rp, set, UpgradeForm::GRAM, list, 0.5, status, progress);
        ASSERT_EQ(status, 0);
        EXPECT_GT(worst_change_difference(got, unlimited, rp.p.parameters, c.A, c.N), 1e-3) << k.what;
        EXPECT_LT(worst_change_difference(got, one_by_one(rp, set, list, 0.5), rp.p.parameters, c.A, c.N), 1e-10)
            << k.what;
    }
}

TEST(BatchedUpgrades, AFailedDecompositionKeepsTheUpgradesBeforeIt) {
    const Shape c{8, 40, 9, 2, 0};
    const RandomProblem rp(c, 5);
    const UpgradeSettings set = limiting_settings(c, 2);
    const std::vector<int> list = one_based({1, 3, 4, 6, 7, 9});
    // Realizations 1 and 3 are upgraded; 4, the third, fails.
    const std::vector<double> want = one_by_one(rp, set, one_based({1, 3}), 0.5);
    struct Run { UpgradeForm form; int workers; };
    for (const Run& run : {Run{UpgradeForm::GRAM, 1}, Run{UpgradeForm::GRAM, 4}, Run{UpgradeForm::DIRECT, 1}}) {
        const std::string what = std::string(run.form == UpgradeForm::GRAM ? "gram" : "direct") + " workers " +
                                 std::to_string(run.workers);
        int status = -1;
        std::vector<int> progress;
        const std::vector<std::uint64_t> matrices = decompositions_of(
            [&] { batched(rp, set, run.form, list, 0.5, status, progress); });
        ASSERT_EQ(matrices.size(), 6u) << what;
        ctx().message.clear();
        Problem q = rp.p;
        with_failing_decomposition(matrices[2], [&] {
            UpgradeSystem sys;
            rp.begin(sys, run.form, 0, run.workers);
            progress.clear();
            status = apply_upgrades(sys, q.view(), set, 6, list, 0.5, q.parameters,
                                    [&progress](int done) { progress.push_back(done); });
        });
        EXPECT_EQ(status, 1) << what;
        EXPECT_EQ(ctx().message, SVD_FAILED) << what;
        EXPECT_EQ(progress, (std::vector<int>{0, 1, 2})) << what;
        EXPECT_LT(worst_change_difference(q.parameters, want, rp.p.parameters, c.A, c.N), 1e-8) << what;
        for (int j : {4, 6, 7, 9})
            for (int a = 1; a <= c.A; ++a) {
                const std::size_t at = static_cast<std::size_t>(j - 1) * c.A + a - 1;
                EXPECT_EQ(q.parameters[at], rp.p.parameters[at]) << what << " realization " << j;
            }
    }
}

// ---- The trials of the tested realizations -----------------------------------------

namespace {

// What the per-realization calls give for each tested realization and
// lambda: changes (l - 1) x A + a - 1 of entry t - 1.
std::vector<std::vector<double>> trials_one_by_one(const RandomProblem& rp, const UpgradeSettings& set,
                                                   const std::vector<int>& tested, const std::vector<double>& lambdas) {
    UpgradeSystem sys;
    rp.begin(sys, UpgradeForm::GRAM, set.REGDIVERSE);
    const UpgradeEnsemble e = rp.p.view();
    const int A = rp.p.A;
    std::vector<double> delta(A + 1, 0.0);
    std::vector<std::vector<double>> out;
    for (std::size_t t = 1; t < tested.size(); ++t) {
        EXPECT_EQ(assemble_upgrade_system(sys, e, set, tested[t]), 0);
        std::vector<double> changes;
        for (std::size_t l = 1; l < lambdas.size(); ++l) {
            solve_upgrade_coefficients(sys, e, set, tested[t], lambdas[l]);
            upgrade_parameter_change(sys, e, tested[t], delta);
            changes.insert(changes.end(), delta.begin() + 1, delta.end());
        }
        out.push_back(changes);
    }
    return out;
}

struct TrialsResult {
    int status = -1;
    std::vector<int> taken;                     // t in the order take saw them
    std::vector<std::vector<double>> changes;   // by take's order
};

// upgrade_trials with `workers`; take stops (returns 1) at t == stop_at.
// take throws std::bad_alloc at t == throw_at.
TrialsResult trials(const RandomProblem& rp, const UpgradeSettings& set, const std::vector<int>& tested,
                    const std::vector<double>& lambdas, int workers, int stop_at = 0, int throw_at = 0) {
    UpgradeSystem sys;
    rp.begin(sys, UpgradeForm::GRAM, set.REGDIVERSE, workers);
    TrialsResult r;
    const int T = static_cast<int>(lambdas.size()) - 1;
    const std::size_t values = static_cast<std::size_t>(T) * rp.p.A;
    r.status = upgrade_trials(sys, rp.p.view(), set, static_cast<int>(tested.size()) - 1, tested, T, lambdas,
                              [&](int t, const double* changes) {
                                  r.taken.push_back(t);
                                  if (t == throw_at) throw std::bad_alloc();
                                  if (t == stop_at) {
                                      set_message("stopped by take");
                                      return 1;
                                  }
                                  r.changes.emplace_back(changes, changes + values);
                                  return 0;
                              });
    return r;
}

}  // namespace

TEST(UpgradeTrials, SameBytesAsThePerRealizationCallsForAnyNumberOfWorkers) {
    const Shape shapes[] = {{6, 50, 9, 0, 0}, {12, 60, 10, 3, 1}, {40, 30, 25, 4, 1}};
    unsigned seed = 900;
    for (const Shape& c : shapes) {
        const RandomProblem rp(c, seed++);
        const std::vector<int> tested = one_based({c.N, 2, 5, 1, 7, 3});
        const std::vector<double> lambdas{0.0, 0.5, 0.05, 5.0, 200.0};
        for (int iboundopt : {0, 2}) {
            const UpgradeSettings set = limiting_settings(c, iboundopt);
            const std::vector<std::vector<double>> want = trials_one_by_one(rp, set, tested, lambdas);
            for (int workers : {1, 3, 8}) {
                const std::string what = "N " + std::to_string(c.N) + " IBOUNDOPT " + std::to_string(iboundopt) +
                                         " workers " + std::to_string(workers);
                const TrialsResult got = trials(rp, set, tested, lambdas, workers);
                EXPECT_EQ(got.status, 0) << what;
                EXPECT_EQ(got.taken, (std::vector<int>{1, 2, 3, 4, 5, 6})) << what;
                ASSERT_EQ(got.changes.size(), want.size()) << what;
                for (std::size_t t = 0; t < want.size(); ++t)
                    EXPECT_TRUE(same_bytes(got.changes[t], want[t])) << what << " tested " << t + 1;
            }
        }
    }
}

TEST(UpgradeTrials, TheFirstFailureInOrderEndsThem) {
    const Shape c{12, 60, 10, 3, 1};
    const RandomProblem rp(c, 17);
    const UpgradeSettings set = limiting_settings(c, 0);
    const std::vector<int> tested = one_based({4, 8, 1, 9, 2, 6, 10});
    const std::vector<double> lambdas{0.0, 1.0, 0.1};
    const std::vector<std::uint64_t> matrices = decompositions_of([&] { trials(rp, set, tested, lambdas, 1); });
    ASSERT_EQ(matrices.size(), 7u);
    for (int workers : {1, 4, 8}) {
        // The third tested realization's decomposition fails: the first two
        // are taken, no later one.
        ctx().message.clear();
        TrialsResult got;
        with_failing_decomposition(matrices[2], [&] { got = trials(rp, set, tested, lambdas, workers); });
        EXPECT_EQ(got.status, 1) << workers;
        EXPECT_EQ(ctx().message, SVD_FAILED) << workers;
        EXPECT_EQ(got.taken, (std::vector<int>{1, 2})) << workers;
        // take refusing the second ends them with its message.
        ctx().message.clear();
        got = trials(rp, set, tested, lambdas, workers, 2);
        EXPECT_EQ(got.status, 1) << workers;
        EXPECT_EQ(ctx().message, "stopped by take") << workers;
        EXPECT_EQ(got.taken, (std::vector<int>{1, 2})) << workers;
        // Memory that runs out in the third decomposition (on a worker's
        // thread, where an exception would end the process) or in take
        // (on the calling thread) is the allocation failure.
        ctx().message.clear();
        with_failing_decomposition(matrices[2], [&] { got = trials(rp, set, tested, lambdas, workers); }, true);
        EXPECT_EQ(got.status, 1) << workers;
        EXPECT_EQ(ctx().message, NO_MEMORY) << workers;
        EXPECT_EQ(got.taken, (std::vector<int>{1, 2})) << workers;
        ctx().message.clear();
        got = trials(rp, set, tested, lambdas, workers, 0, 3);
        EXPECT_EQ(got.status, 1) << workers;
        EXPECT_EQ(ctx().message, NO_MEMORY) << workers;
        EXPECT_EQ(got.taken, (std::vector<int>{1, 2, 3})) << workers;
    }
}

TEST(BatchedUpgrades, MemoryRunningOutOnAWorkerOrInTheProgressIsTheAllocationFailure) {
    const Shape c{8, 40, 9, 2, 0};
    const RandomProblem rp(c, 5);
    const UpgradeSettings set = limiting_settings(c, 2);
    const std::vector<int> list = one_based({1, 3, 4, 6, 7, 9});
    int status = -1;
    std::vector<int> progress;
    const std::vector<std::uint64_t> matrices =
        decompositions_of([&] { batched(rp, set, UpgradeForm::GRAM, list, 0.5, status, progress); });
    ASSERT_EQ(matrices.size(), 6u);
    for (int workers : {1, 4, 8}) {
        for (const bool in_progress : {false, true}) {
            const std::string what =
                std::string(in_progress ? "progress" : "decomposition") + " workers " + std::to_string(workers);
            ctx().message.clear();
            Problem q = rp.p;
            progress.clear();
            with_failing_decomposition(
                in_progress ? 0 : matrices[2],
                [&] {
                    UpgradeSystem sys;
                    rp.begin(sys, UpgradeForm::GRAM, 0, workers);
                    status = apply_upgrades(sys, q.view(), set, 6, list, 0.5, q.parameters, [&](int done) {
                        if (in_progress && done == 2) throw std::bad_alloc();
                        progress.push_back(done);
                    });
                },
                !in_progress);
            EXPECT_EQ(status, 1) << what;
            EXPECT_EQ(ctx().message, NO_MEMORY) << what;
            // The third realization's system, or the progress after the
            // second: nothing later is reported.
            EXPECT_EQ(progress, (in_progress ? std::vector<int>{0, 1} : std::vector<int>{0, 1, 2})) << what;
        }
    }
}

// ---- The engine's final upgrades ---------------------------------------------------

namespace {

class FinalUpgrades : public enk_test::IterationFixture {
protected:
    // An ensemble of nreal with the first `tested` realizations tested, its
    // arrays filled with a smooth model of the two adjustable parameters,
    // and the upgrade system begun as the trials leave it.
    void make_ensemble(int nreal, int tested) {
        ControlData& cd = control_data();
        cd.enk.NUMREALLAM = tested;
        cd.enk.NUMLAMTEST = 1;
        cd.enk.SUPPARMAX = 2.0;
        cd.enk.IBOUNDOPT = 2;
        make_problem(nreal);
        EnsembleState& e = ensemble_state();
        std::mt19937_64 gen(11);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (int j = 1; j <= nreal; ++j) {
            const double p1 = 2.0 + normal(gen), p2 = 1.0 + 0.3 * normal(gen);
            e.previous_parameters[at(1, j, e.A)] = p1;
            e.previous_parameters[at(2, j, e.A)] = p2;
            for (int r = 1; r <= e.R; ++r) {
                e.simulated[at(r, j, e.R)] = std::sin(r + p1) * p2 + 0.1 * r * p1 * p1;
                e.observations[at(r, j, e.R)] = 1.0 + 0.2 * normal(gen);
            }
            e.previous_phi[j] = 10.0;
        }
        e.parameters = e.previous_parameters;
        for (int t = 1; t <= tested; ++t) e.tested_realizations[t] = t;
        iteration_state().current_lambda = 0.7;
        ASSERT_EQ(allocate_upgrade_arrays(), 0);
        begin_upgrade_iteration(upgrade_system(), nreal);
    }

    // The untested realizations' parameters after their upgrades made one
    // by one through the per-realization calls.
    static std::vector<double> expected_parameters(int upgraded_count) {
        const ControlData& cd = control_data();
        const EnsembleState& e = ensemble_state();
        Problem q(e.A, e.R, cd.enk.NREAL);
        q.parameters = e.parameters;
        q.previous_parameters = e.previous_parameters;
        q.simulated = e.simulated;
        q.observations = e.observations;
        q.weight_squared = cd.observations.weight_squared;
        q.previous_phi = e.previous_phi;
        q.transform = {0, cd.parameters.transform[1], cd.parameters.transform[2]};
        q.initial_value = {0, cd.parameters.initial_value[1], cd.parameters.initial_value[2]};
        q.lower_bound = {0, cd.parameters.lower_bound[1], cd.parameters.lower_bound[2]};
        q.upper_bound = {0, cd.parameters.upper_bound[1], cd.parameters.upper_bound[2]};
        const UpgradeSettings set = upgrade_settings_from_control_data();
        UpgradeSystem sys;
        EXPECT_EQ(allocate_upgrade_system(sys, q.N, 0, q.R, q.A, 0), 0);
        begin_upgrade_iteration(sys, q.N);
        const UpgradeEnsemble v = q.view();
        std::vector<double> delta(q.A + 1, 0.0);
        int done = 0;
        for (int j = cd.enk.NUMREALLAM + 1; j <= q.N && done < upgraded_count; ++j, ++done) {
            EXPECT_EQ(assemble_upgrade_system(sys, v, set, j), 0);
            solve_upgrade_coefficients(sys, v, set, j, iteration_state().current_lambda);
            upgrade_parameter_change(sys, v, j, delta);
            for (int a = 1; a <= q.A; ++a) q.parameters[at(a, j, q.A)] += delta[a];
        }
        return q.parameters;
    }
};

const std::string HEAD =
    "    - calculating upgrades for all ensemble members...\n"
    "    - number of upgrades completed...\n"
    "     ";

}  // namespace

TEST_F(FinalUpgrades, ScreenCountsAndParameters) {
    struct Case { int nreal, tested; std::string counts; };
    const std::vector<Case> cases = {
        {20, 4, "     0     3     6     9    12    15"},  // interval 3, 16 upgrades
        {12, 2, "     0     2     4     6     8"},        // interval 2, 10 upgrades
        {5, 1, "     0     1     2     3"},              // interval 1
        {5, 5, ""},                                     // every realization tested
    };
    for (const Case& c : cases) {
        std::vector<double> one_worker;
        for (int workers : {1, 4}) {
            set_worker_count(workers);
            const std::string what = std::to_string(c.nreal) + " workers " + std::to_string(workers);
            make_ensemble(c.nreal, c.tested);
            const std::vector<double> want = expected_parameters(c.nreal);
            const std::vector<double> before = ensemble_state().parameters;
            int end = -1;
            const std::string screen = enk_test::screen_of([&] { end = apply_final_upgrades(); });
            EXPECT_EQ(end, PHASE_OK) << what;
            EXPECT_EQ(screen, HEAD + c.counts + "\n") << what;
            EXPECT_LT(worst_change_difference(ensemble_state().parameters, want, before, 2, c.nreal), 1e-10) << what;
            if (c.tested < c.nreal) {
                EXPECT_NE(ensemble_state().parameters, before) << what;
            }
            if (workers == 1)
                one_worker = ensemble_state().parameters;
            else
                EXPECT_TRUE(same_bytes(ensemble_state().parameters, one_worker)) << what;
        }
    }
    set_worker_count(1);
}

TEST_F(FinalUpgrades, ADecompositionFailureEndsTheLineAndKeepsTheUpgradesMade) {
    // The matrices of realizations 5..20, decomposed one after the other.
    set_worker_count(1);
    make_ensemble(20, 4);
    const std::vector<std::uint64_t> matrices =
        decompositions_of([] { enk_test::screen_of([] { apply_final_upgrades(); }); });
    ASSERT_EQ(matrices.size(), 16u);
    for (int workers : {1, 4}) {
        set_worker_count(workers);
        make_ensemble(20, 4);
        const std::vector<double> want = expected_parameters(4);  // realizations 5..8; 9 fails
        const std::vector<double> before = ensemble_state().parameters;
        ctx().message.clear();
        int end = -1;
        std::string screen;
        with_failing_decomposition(matrices[4],
                                   [&] { screen = enk_test::screen_of([&] { end = apply_final_upgrades(); }); });
        EXPECT_EQ(end, END_ERROR) << workers;
        EXPECT_EQ(ctx().message, SVD_FAILED) << workers;
        EXPECT_EQ(screen, HEAD + "     0     3\n") << workers;
        EXPECT_LT(worst_change_difference(ensemble_state().parameters, want, before, 2, 20), 1e-10) << workers;
        for (int j = 9; j <= 20; ++j)
            for (int a = 1; a <= 2; ++a)
                EXPECT_EQ(ensemble_state().parameters[at(a, j, 2)], before[at(a, j, 2)]) << workers << " " << j;
    }
    set_worker_count(1);
}
