// The batched upgrades against the same upgrades made one realization after
// the other, on random problems where the change limits bind; a failed
// decomposition part-way through a batch; and the final-upgrade phase of
// the engine with its screen output.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"
#include "engine/lambda_test.h"
#include "engine/upgrade.h"
#include "foundation/context.h"
#include "iteration_fixture.h"
#include "upgrade_problem.h"

using namespace enk;
using enk_test::Problem;

// Every DGESVD call of this test program passes through here (the
// program's own definition wins over the library's), so that a test can
// make one decomposition fail. Workspace queries pass untouched and are not
// counted.
namespace {
int decompositions_until_failure = 0;  // 0: never fail; k: the k-th decomposition from now fails
using dgesvd_fn = void (*)(const char*, const char*, const int*, const int*, double*, const int*, double*, double*,
                           const int*, double*, const int*, double*, const int*, int*, std::size_t, std::size_t);
}  // namespace

extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info, std::size_t jobu_len, std::size_t jobvt_len) {
    static const dgesvd_fn real = reinterpret_cast<dgesvd_fn>(dlsym(RTLD_NEXT, "dgesvd_"));
    if (real == nullptr) {
        std::fputs("upgrade_batch_tests: the library's dgesvd_ cannot be found\n", stderr);
        std::abort();
    }
    if (*lwork != -1 && decompositions_until_failure > 0 && --decompositions_until_failure == 0) {
        *info = 1;  // as LAPACK reports a bidiagonal QR that did not converge
        return;
    }
    real(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info, jobu_len, jobvt_len);
}

namespace {

constexpr const char* SVD_FAILED = "SVD failure in obtaining inverse for YtY matrix.";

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
    void begin(UpgradeSystem& sys, UpgradeForm form, int regdiverse) const {
        const int nsec = static_cast<int>(secondary_outputs.size());
        ASSERT_EQ(allocate_upgrade_system(sys, p.N, nsec, p.R, p.A, regdiverse, form), 0);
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
                            const std::vector<int>& list, double lambda, int& status, std::vector<int>& progress) {
    Problem q = rp.p;
    UpgradeSystem sys;
    rp.begin(sys, form, set.REGDIVERSE);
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
    for (UpgradeForm form : {UpgradeForm::GRAM, UpgradeForm::DIRECT}) {
        ctx().message.clear();
        int status = -1;
        std::vector<int> progress;
        Problem q = rp.p;
        UpgradeSystem sys;
        rp.begin(sys, form, 0);
        decompositions_until_failure = 3;
        status = apply_upgrades(sys, q.view(), set, 6, list, 0.5, q.parameters,
                                [&progress](int done) { progress.push_back(done); });
        decompositions_until_failure = 0;
        EXPECT_EQ(status, 1);
        EXPECT_EQ(ctx().message, SVD_FAILED);
        EXPECT_EQ(progress, (std::vector<int>{0, 1, 2}));
        EXPECT_LT(worst_change_difference(q.parameters, want, rp.p.parameters, c.A, c.N), 1e-8);
        for (int j : {4, 6, 7, 9})
            for (int a = 1; a <= c.A; ++a) {
                const std::size_t at = static_cast<std::size_t>(j - 1) * c.A + a - 1;
                EXPECT_EQ(q.parameters[at], rp.p.parameters[at]) << "realization " << j;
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
        make_ensemble(c.nreal, c.tested);
        const std::vector<double> want = expected_parameters(c.nreal);
        const std::vector<double> before = ensemble_state().parameters;
        int end = -1;
        const std::string screen = enk_test::screen_of([&] { end = apply_final_upgrades(); });
        EXPECT_EQ(end, PHASE_OK);
        EXPECT_EQ(screen, HEAD + c.counts + "\n") << c.nreal;
        EXPECT_LT(worst_change_difference(ensemble_state().parameters, want, before, 2, c.nreal), 1e-10) << c.nreal;
        if (c.tested < c.nreal) {
            EXPECT_NE(ensemble_state().parameters, before) << c.nreal;
        }
    }
}

TEST_F(FinalUpgrades, ADecompositionFailureEndsTheLineAndKeepsTheUpgradesMade) {
    make_ensemble(20, 4);
    const std::vector<double> want = expected_parameters(4);  // realizations 5..8; 9 fails
    const std::vector<double> before = ensemble_state().parameters;
    ctx().message.clear();
    int end = -1;
    decompositions_until_failure = 5;
    const std::string screen = enk_test::screen_of([&] { end = apply_final_upgrades(); });
    decompositions_until_failure = 0;
    EXPECT_EQ(end, END_ERROR);
    EXPECT_EQ(ctx().message, SVD_FAILED);
    EXPECT_EQ(screen, HEAD + "     0     3\n");
    EXPECT_LT(worst_change_difference(ensemble_state().parameters, want, before, 2, 20), 1e-10);
    for (int j = 9; j <= 20; ++j)
        for (int a = 1; a <= 2; ++a) EXPECT_EQ(ensemble_state().parameters[at(a, j, 2)], before[at(a, j, 2)]) << j;
}
