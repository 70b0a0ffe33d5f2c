// The ensemble-space upgrade against closed forms: the Gauss-Newton step of
// a linear model, the damped normal equations, truncation, the secondary
// clamp, each change limit on hand-made cases, the diversity rows, the
// lambda arithmetic, and the Gram form against the direct form on random
// problems.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/upgrade.h"
#include "foundation/context.h"
#include "upgrade_problem.h"

using namespace enk;
using enk_test::Problem;

namespace {

// Every limit out of the way and no truncation but of exact null directions.
UpgradeSettings open_settings() {
    UpgradeSettings s;
    s.EIGTHRESH = 1.0e-10;
    s.SUPPARMAX = 1.0e30;
    s.relative_change_limit = 1.0e30;
    s.factor_change_limit = 1.0e30;
    // IBOUNDOPT 0 runs the relative limit but no bound reduction (see AppliedInOrderBySolve); with
    // the 1e30 limits above, that limit never binds.
    s.IBOUNDOPT = 0;
    return s;
}

// Every expectation below runs once per form, so any disagreement names the form through
// form_name.
const UpgradeForm both_forms[] = {UpgradeForm::DIRECT, UpgradeForm::GRAM};

std::string form_name(UpgradeForm f) { return f == UpgradeForm::DIRECT ? "direct" : "gram"; }

// Δ of realization i for one lambda, through the whole interface.
std::vector<double> upgrade_delta(const Problem& p, const UpgradeSettings& set, UpgradeForm form, int i,
                                  double lambda, int nrealsec = 0,
                                  const std::vector<std::vector<double>>& secondary_outputs = {},
                                  const std::vector<std::vector<double>>& secondary_s = {}, int base = 1,
                                  std::vector<double>* y_out = nullptr) {
    // The calls follow the order the interface needs: allocate, begin the iteration, add any
    // secondary columns, assemble for realization i, solve for one lambda, then form Δ. A fresh
    // system per call means nothing carries over between lambdas or forms. secondary_s must be at
    // least as long as secondary_outputs, as they are paired by index.
    UpgradeSystem sys;
    EXPECT_EQ(allocate_upgrade_system(sys, p.N, nrealsec, p.R, p.A, set.REGDIVERSE, form), 0);
    const UpgradeEnsemble e = p.view();
    begin_upgrade_iteration(sys, p.N);
    for (std::size_t k = 0; k < secondary_outputs.size(); ++k)
        EXPECT_EQ(add_secondary_column(sys, e, base, secondary_outputs[k], secondary_s[k]), 0);
    EXPECT_EQ(assemble_upgrade_system(sys, e, set, i), 0);
    solve_upgrade_coefficients(sys, e, set, i, lambda);
    // Δ is 1-based; entry 0 stays 0 and relative_difference skips it.
    std::vector<double> delta(p.A + 1, 0.0);
    upgrade_parameter_change(sys, e, i, delta);
    // The coefficients are copied as indices 0..n, where n counts the ensemble columns plus any
    // secondary columns. For example, two realizations and two secondary columns give n = 3 and
    // four entries.
    if (y_out) y_out->assign(sys.scratch[0].y, sys.scratch[0].y + sys.n + 1);
    return delta;
}

// Solves the symmetric positive definite M x = b (M m x m, column-major)
// by Gaussian elimination with partial pivoting; the test's own reference.
std::vector<double> solve_dense(std::vector<double> M, std::vector<double> b) {
    // M arrives by value and is overwritten; entry (row r, column c) sits at c*m + r. Each step
    // picks the largest |entry| in column k on or below the diagonal and swaps that row of M and
    // of b. Back substitution follows, with no check for a zero pivot, so M must be nonsingular.
    const int m = static_cast<int>(b.size());
    for (int k = 0; k < m; ++k) {
        int piv = k;
        for (int r = k + 1; r < m; ++r)
            if (std::fabs(M[k * m + r]) > std::fabs(M[k * m + piv])) piv = r;
        for (int c = 0; c < m; ++c) std::swap(M[c * m + k], M[c * m + piv]);
        std::swap(b[k], b[piv]);
        for (int r = k + 1; r < m; ++r) {
            const double f = M[k * m + r] / M[k * m + k];
            for (int c = k; c < m; ++c) M[c * m + r] -= f * M[c * m + k];
            b[r] -= f * b[k];
        }
    }
    std::vector<double> x(m);
    for (int k = m - 1; k >= 0; --k) {
        double s = b[k];
        for (int c = k + 1; c < m; ++c) s -= M[c * m + k] * x[c];
        x[k] = s / M[k * m + k];
    }
    return x;
}

// Returns the Euclidean norm of a - b over that of b, skipping padding index 0. b is the reference
// and must be nonzero, which the Gram test asserts before comparing. b must also be at least as
// long as a.
double relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double diff = 0.0, norm = 0.0;
    for (std::size_t k = 1; k < a.size(); ++k) {
        diff += (a[k] - b[k]) * (a[k] - b[k]);
        norm += b[k] * b[k];
    }
    return std::sqrt(diff) / std::sqrt(norm);
}

// A linear model sim = J p with an ensemble of random parameters.
Problem linear_problem(int A, int R, int N, std::uint32_t seed, std::vector<double>& J) {
    // J is R×A column-major, with (r, a) at (a-1)*R + r-1. Parameters are 2 plus standard normal
    // noise. Outputs are exactly J p, so the model is linear, and observations are independent
    // noise of scale 3. The seed makes each case repeatable.
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Problem p(A, R, N);
    J.assign(static_cast<std::size_t>(R) * A, 0.0);
    for (auto& x : J) x = normal(gen);
    for (int j = 1; j <= N; ++j) {
        for (int a = 1; a <= A; ++a) p.par(a, j) = 2.0 + normal(gen);
        for (int r = 1; r <= R; ++r) {
            double s = 0.0;
            for (int a = 1; a <= A; ++a) s += J[static_cast<std::size_t>(a - 1) * R + r - 1] * p.par(a, j);
            p.sim(r, j) = s;
            p.obs(r, j) = normal(gen) * 3.0;
        }
    }
    p.parameters = p.previous_parameters;
    return p;
}

}  // namespace

// ---- Closed forms ------------------------------------------------------------

TEST(UpgradeClosedForm, LambdaToZeroGivesGaussNewtonStep) {
    // Because the model is linear, each output difference is J times the parameter difference.
    // With at least A companions spanning the parameters (N = 4 gives exactly 3 for A = 3), the
    // lambda-0 step should equal the Gauss-Newton step.
    struct Case { int A, R, N; };
    const Case cases[] = {{3, 8, 4}, {3, 8, 10}, {5, 20, 30}};
    for (const auto& c : cases) {
        std::vector<double> J;
        const Problem p = linear_problem(c.A, c.R, c.N, 7 + c.N, J);
        const int i = 2;
        // Gauss-Newton: (JᵀJ) Δ = Jᵀ (obs_i - sim_i).
        std::vector<double> JtJ(c.A * c.A, 0.0), Jtr(c.A, 0.0);
        for (int a = 0; a < c.A; ++a) {
            for (int b = 0; b < c.A; ++b)
                for (int r = 0; r < c.R; ++r) JtJ[b * c.A + a] += J[a * c.R + r] * J[b * c.R + r];
            for (int r = 0; r < c.R; ++r)
                Jtr[a] += J[a * c.R + r] *
                          (p.observations[(i - 1) * c.R + r] - p.simulated[(i - 1) * c.R + r]);
        }
        const std::vector<double> gn = solve_dense(JtJ, Jtr);
        std::vector<double> expected(c.A + 1, 0.0);
        // The reference is shifted to the 1-based layout of Δ.
        for (int a = 0; a < c.A; ++a) expected[a + 1] = gn[a];
        for (UpgradeForm form : both_forms) {
            const std::vector<double> delta = upgrade_delta(p, open_settings(), form, i, 0.0);
            EXPECT_LT(relative_difference(delta, expected), 1e-9) << form_name(form) << " N " << c.N;
        }
    }
}

TEST(UpgradeClosedForm, PositiveLambdaMatchesDampedNormalEquations) {
    std::vector<double> J;
    const int A = 4, R = 12, N = 9, i = 5;
    const Problem p = linear_problem(A, R, N, 11, J);
    UpgradeSettings set = open_settings();
    set.EIGTHRESH = 1.0e-300;  // nothing truncated: the damped system is solved whole
    // Each realization except i gives one companion column, so there are N - 1 columns.
    const int n = N - 1;
    // Y and S built from their definitions, r the residual of realization i.
    std::vector<double> Y(static_cast<std::size_t>(R) * n), S(static_cast<std::size_t>(A) * n), r(R);
    // The copy exists because par, sim and obs are non-const accessors and p is const.
    Problem q = p;
    for (int c = 1; c <= n; ++c) {
        // Column c skips realization i. For i = 5, columns 1..4 are realizations 1..4 and columns
        // 5..8 are realizations 6..9.
        const int j = c < i ? c : c + 1;
        for (int row = 1; row <= R; ++row) Y[(c - 1) * R + row - 1] = q.sim(row, j) - q.sim(row, i);
        for (int a = 1; a <= A; ++a) S[(c - 1) * A + a - 1] = q.par(a, j) - q.par(a, i);
    }
    for (int row = 1; row <= R; ++row) r[row - 1] = q.obs(row, i) - q.sim(row, i);
    for (double lambda : {0.1, 3.0, 250.0}) {
        std::vector<double> M(n * n, 0.0), b(n, 0.0);
        for (int c = 0; c < n; ++c) {
            for (int d = 0; d < n; ++d)
                for (int row = 0; row < R; ++row) M[d * n + c] += Y[c * R + row] * Y[d * R + row];
            M[c * n + c] += lambda;
            for (int row = 0; row < R; ++row) b[c] += Y[c * R + row] * r[row];
        }
        const std::vector<double> y = solve_dense(M, b);
        std::vector<double> expected(A + 1, 0.0);
        for (int a = 0; a < A; ++a)
            for (int c = 0; c < n; ++c) expected[a + 1] += S[c * A + a] * y[c];
        for (UpgradeForm form : both_forms) {
            const std::vector<double> delta = upgrade_delta(p, set, form, i, lambda);
            EXPECT_LT(relative_difference(delta, expected), 1e-9) << form_name(form) << " lambda " << lambda;
        }
    }
}

// Realization 1 at the origin and two companions along the axes: YᵀY =
// diag(a², b²), so each coefficient is a r_k / (lambda + a²) unless its
// direction is truncated.
TEST(UpgradeClosedForm, TruncationDropsSmallDirectionsAndLambdaKeepsThem) {
    // Realization 1 sits at zero outputs and parameters. Companion 2 moves only output 1 by a, and
    // companion 3 moves only output 2 by b. The residual is therefore (1, 1), giving coefficients
    // a / (lambda + a²) and b / (lambda + b²).
    Problem p(2, 2, 3);
    const double a = 2000.0, b = 1.0;
    p.sim(1, 2) = a;
    p.sim(2, 3) = b;
    p.obs(1, 1) = 1.0;
    p.obs(2, 1) = 1.0;
    p.par(1, 2) = 1.0;  // S = I
    p.par(2, 3) = 1.0;
    p.parameters = p.previous_parameters;
    UpgradeSettings set = open_settings();
    set.EIGTHRESH = 5.0e-7;  // drops a direction when (lambda + 4e6) / (lambda + 1) > 2e6
    struct Case { double lambda; bool kept; };
    // Against the threshold of 2e6, the ratio is 4e6 at lambda 0, about 2.0e6 + 0.5 at lambda 1
    // (dropped), about 1.33e6 at lambda 2 (kept), and about 39600 at lambda 100 (kept).
    const Case cases[] = {{0.0, false}, {1.0, false}, {2.0, true}, {100.0, true}};
    for (const auto& c : cases) {
        for (UpgradeForm form : both_forms) {
            std::vector<double> y;
            upgrade_delta(p, set, form, 1, c.lambda, 0, {}, {}, 1, &y);
            // The large direction is always kept; at lambda 0 its coefficient is 1/2000 = 5e-4.
            EXPECT_NEAR(y[1], a / (c.lambda + a * a), 1e-15) << form_name(form) << " lambda " << c.lambda;
            // The kept direction is 2.5e-7 of the largest: accurate to about
            // 1e-16 / 2.5e-7 relative.
            EXPECT_NEAR(y[2], c.kept ? b / (c.lambda + b * b) : 0.0, 1e-9) << form_name(form) << " lambda " << c.lambda;
        }
    }
}

// One ensemble column and two secondary columns along orthogonal output
// rows: the coefficients are the residual's components (1, 2, -3).
TEST(UpgradeClosedForm, AsymsecClampsOnlySecondaryCoefficients) {
    // The ensemble column comes from realization 2, with output and parameter change along e1.
    // Both secondary vectors are 1-based with padding 0, placing them along rows and parameters 2
    // and 3. Realization 1 is zero, so the residual is (1, 2, -3).
    Problem p(3, 3, 2);
    p.sim(1, 2) = 1.0;
    p.obs(1, 1) = 1.0;
    p.obs(2, 1) = 2.0;
    p.obs(3, 1) = -3.0;
    p.par(1, 2) = 1.0;
    p.parameters = p.previous_parameters;
    const std::vector<std::vector<double>> outputs = {{0, 0, 1, 0}, {0, 0, 0, 1}};
    const std::vector<std::vector<double>> s_columns = {{0, 0, 1, 0}, {0, 0, 0, 1}};
    struct Case { int asymsec; std::vector<double> y; };
    // ASYMSEC 0 keeps both secondary coefficients, 1 zeroes the negative one (-3), and -1 zeroes
    // the positive one (2). The ensemble coefficient of 1 is capped to 0.5 in every case.
    const std::vector<Case> cases = {
        {0, {1.0, 2.0, -3.0}}, {1, {1.0, 2.0, 0.0}}, {-1, {1.0, 0.0, -3.0}}};
    for (const auto& c : cases) {
        UpgradeSettings set = open_settings();
        set.NREALSEC = 2;
        set.ASYMSEC = c.asymsec;
        set.SUPPARMAX = 0.5;  // caps the one ensemble coefficient only
        for (UpgradeForm form : both_forms) {
            std::vector<double> y;
            const std::vector<double> delta = upgrade_delta(p, set, form, 1, 0.0, 2, outputs, s_columns, 1, &y);
            // Four entries: padding plus one ensemble and two secondary coefficients.
            ASSERT_EQ(y.size(), 4u);
            EXPECT_NEAR(y[1], 0.5, 1e-12) << form_name(form);
            for (int k = 2; k <= 3; ++k) EXPECT_NEAR(y[k], c.y[k - 1], 1e-12) << form_name(form) << " " << c.asymsec;
            // Each column's parameter change is a unit vector on its own parameter, so Δ equals y
            // entry by entry.
            EXPECT_NEAR(delta[1], 0.5, 1e-12);
            EXPECT_NEAR(delta[2], c.y[1], 1e-12);
            EXPECT_NEAR(delta[3], c.y[2], 1e-12);
        }
    }
}

// ---- Change limits ---------------------------------------------------------------

TEST(ChangeLimits, SuperParameterChangeCapsEnsembleCoefficientsOnly) {
    struct Case { int nreal; double supparmax; std::vector<double> y, expected; };
    // The first nreal - 1 positions are ensemble coefficients, and their largest |y| sets one
    // scale for all of them. With 20 against a cap of 10, every one is halved while secondary
    // position 4 keeps 50. The second case shows the cap compares the maximum, not the norm: the
    // norm of (3, -20, 5) is about 20.8, yet nothing changes.
    const std::vector<Case> cases = {
        {4, 10.0, {0, 3, -20, 5, 50}, {0, 1.5, -10, 2.5, 50}},   // position 4 is secondary
        {4, 20.0, {0, 3, -20, 5, 50}, {0, 3, -20, 5, 50}},       // exactly at the cap
        {1, 1.0, {0, 7}, {0, 7}},                                // no ensemble coefficient
    };
    for (const auto& c : cases) {
        std::vector<double> y = c.y;
        limit_super_param_change(c.nreal, c.supparmax, y);
        EXPECT_EQ(y, c.expected);
    }
}

TEST(ChangeLimits, RelativeAndFactorLimitsShareOneRatio) {
    // Two parameters, S = I: y is Δ. Realization 1's values are p.
    struct Case {
        const char* what;
        int transform1;
        double p1, p2, init2, lower2, upper2, dy1, dy2, expected_ratio;
    };
    const double inf = INFINITY;
    // Every case scales both coefficients by the single largest violation ratio. In "larger of
    // both", the log change gives 2 and 50 on 10 against limit 1 gives 5, so both are divided by
    // 5. An infinite ratio turns both into 0.
    const Case cases[] = {
        // factor limit 10: a log change of 2 is twice the allowed 1
        {"log change", 1, 0.0, 10.0, 10.0, -1e10, 1e10, 2.0, 0.0, 2.0},
        // relative limit 1: 30 on 10 is three times the allowed
        {"relative change", 0, 10.0, 10.0, 10.0, -1e10, 1e10, 0.0, 30.0, 3.0},
        {"larger of both", 1, 0.0, 10.0, 10.0, -1e10, 1e10, 2.0, 50.0, 5.0},
        {"within limits", 1, 0.0, 10.0, 10.0, -1e10, 1e10, 0.5, 5.0, 1.0},
        // p 0 and initial value 0: measured against 0.01 x min(|-5|, |2|)
        {"floor from bounds", 0, 1.0, 0.0, 0.0, -5.0, 2.0, 0.0, 0.04, 2.0},
        // and with a zero bound every nonzero change is too large
        {"zero measure", 0, 1.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.04, inf},
        {"zero measure, no change", 0, 1.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 1.0},
    };
    for (const auto& c : cases) {
        // The parameter change is 2×2 identity, column-major. parameters holds only realization
        // 1's column, 0-based, while the per-parameter arrays carry padding entry 0.
        const std::vector<double> S = {1, 0, 0, 1};
        const std::vector<double> parameters = {c.p1, c.p2};
        const std::vector<int> a2p = {0, 1, 2};
        const std::vector<int> transform = {0, c.transform1, 0};
        const std::vector<double> init = {0, 1.0, c.init2};
        const std::vector<double> lower = {0, -1e10, c.lower2};
        const std::vector<double> upper = {0, 1e10, c.upper2};
        std::vector<double> y = {0, c.dy1, c.dy2};
        limit_rel_fac_param_change(2, 2, 1, 1.0, 10.0, 0.01, S, parameters, a2p, transform, init, lower, upper, y);
        // An unbinding limit must leave y bit-for-bit unchanged; otherwise each entry is divided
        // by the ratio.
        if (c.expected_ratio <= 1.0) {
            EXPECT_EQ(y[1], c.dy1) << c.what;
            EXPECT_EQ(y[2], c.dy2) << c.what;
        } else {
            EXPECT_NEAR(y[1], c.dy1 / c.expected_ratio, 1e-12) << c.what;
            EXPECT_NEAR(y[2], c.dy2 / c.expected_ratio, 1e-12) << c.what;
        }
    }
}

TEST(ChangeLimits, ReduceParamChangeKeepsTheStepInsideTheBounds) {
    struct Case {
        const char* what;
        int transform;
        double p, lower, upper, dy, other_dy, expected_factor;
    };
    // The factor is the fraction of the step that still reaches the bound, applied to the whole
    // step. Going up, (2 - 1) / 4 = 0.25; going down, (0 - 1) / -2 = 0.5; in log10 units, (2 - 0)
    // / ... gives (2 - 1) / 2 = 0.5 from p = 1 at log10 bounds 0 and 2. In the last case,
    // parameter 2's (-1 - 0) / -10 = 0.1 beats 0.25 and scales both.
    const Case cases[] = {
        {"crosses the upper bound", 0, 1.0, 0.0, 2.0, 4.0, 0.0, 0.25},
        {"crosses the lower bound", 0, 1.0, 0.0, 2.0, -2.0, 0.0, 0.5},
        {"log bounds", 1, 1.0, 1.0, 100.0, 2.0, 0.0, 0.5},  // log10 bounds 0 and 2
        {"inside", 0, 1.0, 0.0, 2.0, 0.5, 0.0, 1.0},
        {"lands on the bound", 0, 1.0, 0.0, 2.0, 1.0, 0.0, 1.0},
        {"already outside, moving out", 0, 3.0, 0.0, 2.0, 2.0, 0.0, 0.5},
        {"smallest fraction wins", 0, 1.0, 0.0, 2.0, 4.0, -10.0, 0.1},
    };
    for (const auto& c : cases) {
        // Parameter 2 lies at 0 with bounds -1, 1 and moves by other_dy.
        const std::vector<double> S = {1, 0, 0, 1};
        const std::vector<double> parameters = {c.p, 0.0};
        const std::vector<int> a2p = {0, 1, 2};
        const std::vector<int> transform = {0, c.transform, 0};
        const std::vector<double> lower = {0, c.lower, -1.0};
        const std::vector<double> upper = {0, c.upper, 1.0};
        std::vector<double> y = {0, c.dy, c.other_dy};
        reduce_param_change(2, 2, 1, S, parameters, a2p, transform, lower, upper, y);
        EXPECT_NEAR(y[1], c.dy * c.expected_factor, 1e-12) << c.what;
        EXPECT_NEAR(y[2], c.other_dy * c.expected_factor, 1e-12) << c.what;
    }
}

// The limits act through solve_upgrade_coefficients in their order: the
// super limit first (the relative limit then sees the capped step), and
// IBOUNDOPT 3 skips the relative limit, IBOUNDOPT 2 adds the bounds.
TEST(ChangeLimits, AppliedInOrderBySolve) {
    // One parameter, one row, two realizations: Y = 1 and S = 1, so y equals Δ. Realization 1
    // starts at p = 1 between bounds 0 and 3.
    Problem p(1, 1, 2);
    p.sim(1, 2) = 1.0;
    p.obs(1, 1) = 8.0;  // unlimited y = 8, Δ = 8 from p = 1
    p.par(1, 1) = 1.0;
    p.par(1, 2) = 2.0;
    p.parameters = p.previous_parameters;
    p.lower_bound[1] = 0.0;
    p.upper_bound[1] = 3.0;
    struct Case { int iboundopt; double supparmax, relative, expected; };
    // In the bound cases, 1 + 4 = 5 > 3 gives f = (3 - 1) / 4 = 0.5 and Δ = 2. Likewise 8/3 from
    // the relative limit gives 1 + 8/3 ≈ 3.67 > 3, f = 2 / (8/3) = 0.75, and Δ = 2.
    const Case cases[] = {
        {0, 1e30, 1e30, 8.0},
        {0, 4.0, 1e30, 4.0},   // capped at 4
        {0, 4.0, 2.0, 2.0},    // capped at 4, then relative 4 / 1 against 2
        {3, 4.0, 2.0, 4.0},    // no relative limit with IBOUNDOPT 3
        {2, 4.0, 1e30, 2.0},   // 1 + 4 > 3: f = 2 / 4
        {2, 1e30, 3.0, 2.0},   // 8 / 1 against 3, then the bound: 1 + 8/3 > 3
    };
    for (const auto& c : cases) {
        UpgradeSettings set = open_settings();
        set.IBOUNDOPT = c.iboundopt;
        set.SUPPARMAX = c.supparmax;
        set.relative_change_limit = c.relative;
        for (UpgradeForm form : both_forms) {
            const std::vector<double> delta = upgrade_delta(p, set, form, 1, 0.0);
            EXPECT_NEAR(delta[1], c.expected, 1e-12) << form_name(form) << " IBOUNDOPT " << c.iboundopt << " "
                                                     << c.supparmax << " " << c.relative;
        }
    }
}

// ---- Diversity rows -------------------------------------------------------------

TEST(DiversityRows, AddTheGivenFractionOfPhiOrVanish) {
    // Coordinates are A×N column-major: realization 1 at (0, 0), 2 at (1, 0) and 3 at (0, 2). With
    // two rows and two companions, assembly appends one row per companion, hence K = 4. Outputs
    // are j and j², so the companions differ from realization 1.
    Problem p(2, 2, 3);
    p.coordinates = {0, 0, 1, 0, 0, 2};  // distances from realization 1: 1 and 2
    p.inverse_bound_range = {0, 1.0, 1.0};
    for (int j = 1; j <= 3; ++j) p.sim(1, j) = j, p.sim(2, j) = j * j;
    struct Case { double target, phi, fraction; bool vanish; };
    // With phi 50 and fraction 0.2, the two added residuals' squares must sum to 10. Target 1.5
    // lies below companion 3's distance of 2, so its T - d_c turns negative.
    const Case cases[] = {
        {3.0, 50.0, 0.2, false},
        {3.0, 0.0, 0.2, true},    // phi 0
        {1.5, 50.0, 0.2, false},
    };
    for (const auto& c : cases) {
        p.target = c.target;
        p.previous_phi = {0, c.phi, 1.0, 1.0};
        UpgradeSettings set = open_settings();
        set.REGDIVERSE = 1;
        set.REGDIVFRAC = c.fraction;
        UpgradeSystem sys;
        ASSERT_EQ(allocate_upgrade_system(sys, 3, 0, 2, 2, 1, UpgradeForm::DIRECT), 0);
        const UpgradeEnsemble e = p.view();
        begin_upgrade_iteration(sys, 3);
        ASSERT_EQ(assemble_upgrade_system(sys, e, set, 1), 0);
        EXPECT_EQ(sys.K, 4);
        double added = 0.0;
        // The appended rows are 3 and 4, after the two output rows.
        for (int c2 = 1; c2 <= 2; ++c2) added += sys.r[2 + c2] * sys.r[2 + c2];
        EXPECT_NEAR(added, c.vanish ? 0.0 : c.fraction * c.phi, 1e-12);
        // -d_c and T - d_c, scaled alike
        if (!c.vanish) {
            // Column 2 (realization 3, d = 2) in row 4, read from 0-based storage with leading
            // dimension y_ld, against residual row 4. The ratio is -2 / (3 - 2) = -2 for target 3,
            // and -2 / -0.5 = 4 for target 1.5.
            const double ratio = sys.Y[static_cast<std::size_t>(1) * sys.y_ld + 3] / sys.r[4];
            EXPECT_NEAR(ratio, -2.0 / (c.target - 2.0), 1e-12);
        }
    }
    // Every companion exactly at the target (no finite scale), or a phi of
    // 0: the rows vanish and the step is the one without them.
    struct Vanish { std::vector<double> coordinates; double target, phi; };
    // The first case puts both companions at distance 1 with target 1; the second keeps distances
    // 1 and 2 but sets phi to 0.
    const Vanish vanishing[] = {{{0, 0, 1, 0, 0, 1}, 1.0, 5.0}, {{0, 0, 1, 0, 0, 2}, 3.0, 0.0}};
    for (const auto& v : vanishing) {
        p.coordinates = v.coordinates;
        p.target = v.target;
        p.previous_phi = {0, v.phi, 1.0, 1.0};
        // This gives the companions distinct parameters, so the compared step is not zero; p still
        // carries the outputs set above.
        p.par(1, 2) = 1.0;
        p.par(2, 3) = 1.0;
        p.parameters = p.previous_parameters;
        UpgradeSettings set = open_settings();
        set.REGDIVFRAC = 0.3;
        for (UpgradeForm form : both_forms) {
            set.REGDIVERSE = 0;
            const std::vector<double> plain = upgrade_delta(p, set, form, 1, 1.0);
            set.REGDIVERSE = 1;
            const std::vector<double> diverse = upgrade_delta(p, set, form, 1, 1.0);
            // The two steps must agree to within a few units in the last place.
            for (int a = 1; a <= 2; ++a) EXPECT_DOUBLE_EQ(diverse[a], plain[a]) << form_name(form) << " phi " << v.phi;
        }
    }
}

// ---- Allocation and failures --------------------------------------------------------

TEST(UpgradeSystemAllocation, SizesAndOutOfMemory) {
    UpgradeSystem sys;
    ASSERT_EQ(allocate_upgrade_system(sys, 10, 3, 50, 7, 1, UpgradeForm::DIRECT), 0);
    // 12 columns are 9 companions plus 3 secondary. The diversity row count equals that, so y_ld =
    // 50 + 12 = 62.
    EXPECT_EQ(sys.capacity, 12);
    EXPECT_EQ(sys.y_ld, 62);
    EXPECT_GE(sys.lwork, 8 * 12);
    EXPECT_GE(sys.lwork, 3 * 12 + 10 + 4);
    ASSERT_EQ(allocate_upgrade_system(sys, 10, 0, 50, 7, 0, UpgradeForm::GRAM), 0);
    // The Gram form has 9 columns: 9 companions and no secondary.
    EXPECT_EQ(sys.capacity, 9);
    EXPECT_TRUE(sys.Y.empty());  // the Gram form keeps no output differences

    ctx().message.clear();
    // Two billion rows for 1000 realizations cannot be allocated. The call returns 1, sets the
    // context message and leaves capacity 0.
    EXPECT_EQ(allocate_upgrade_system(sys, 1000, 0, 2000000000, 10, 0, UpgradeForm::DIRECT), 1);
    EXPECT_EQ(ctx().message, "Cannot allocate sufficient memory to continue execution.");
    EXPECT_EQ(sys.capacity, 0);
}

TEST(UpgradeSystemAllocation, SecondaryColumnsBeyondCapacityAreRefused) {
    Problem p(1, 1, 2);
    UpgradeSystem sys;
    // Capacity is 1 companion plus 1 secondary, so a second secondary column is refused with 1 and
    // n stays at 2.
    ASSERT_EQ(allocate_upgrade_system(sys, 2, 1, 1, 1, 0, UpgradeForm::GRAM), 0);
    begin_upgrade_iteration(sys, 2);
    const UpgradeEnsemble e = p.view();
    const std::vector<double> col = {0, 1.0};
    EXPECT_EQ(add_secondary_column(sys, e, 1, col, col), 0);
    EXPECT_EQ(add_secondary_column(sys, e, 1, col, col), 1);
    EXPECT_EQ(sys.n, 2);
    // Beginning an iteration resets n to the companion count, discarding secondary columns, so
    // they must be re-added every iteration.
    begin_upgrade_iteration(sys, 2);  // a new iteration starts without them
    EXPECT_EQ(sys.n, 1);
    EXPECT_EQ(add_secondary_column(sys, e, 1, col, col), 0);
}

// ---- Lambda arithmetic ------------------------------------------------------------

TEST(LambdaArithmetic, FirstLambdaFromAveragePhi) {
    struct Case { double phi, lambda; };
    // EXPECT_EQ demands the exact power of ten. The pair near 62 fixes where the result steps from
    // 1 to 10.
    const Case cases[] = {{0.0, 1.0}, {5.0, 1.0}, {620.0, 100.0}, {6.2e12, 1.0e12}, {61.9999995, 10.0},
                          {61.99, 1.0}};
    for (const auto& c : cases) EXPECT_EQ(first_lambda(c.phi), c.lambda) << c.phi;
}

TEST(LambdaArithmetic, LambdaList) {
    struct Case { int count; double lambda; std::vector<double> expected; double tolerance; };
    // The list is 1-based; entry 0 is left at -1 and never checked. From lambda 1, five entries
    // alternate down and up by 4: 1, 0.25, 4, 0.0625, 16. A zero tolerance demands exact equality.
    const std::vector<Case> cases = {
        {1, 1.0, {1.0}, 0.0},
        {1, 0.0005, {0.0005 / 1000.0}, 0.0},  // fac 2000^(1/0.3) capped at 1000; below 0.001: max/fac
        {5, 1.0, {1, 0.25, 4, 0.0625, 16}, 0.0},
        // e = 1 / 0.90000004 (float32 arithmetic), fac = 166.81002
        {3, 100.0, {100.0, 0.5994843722094316, 16681.00198032597}, 1e-13},
        {13, 1.0, {1, 0.25, 4, 0.0625, 16, 0.015625, 64, 0.00390625, 256, 1024, 1024, 256, 4096}, 0.0},
        {2, 1.0e6, {1.0e6, 1.0e3}, 0.0},  // fac capped at 1000
    };
    for (const auto& c : cases) {
        std::vector<double> list(c.count + 1, -1.0);
        make_lambda_list(c.count, c.lambda, list);
        for (int j = 1; j <= c.count; ++j) {
            if (c.tolerance == 0.0)
                EXPECT_EQ(list[j], c.expected[j - 1]) << c.count << " " << c.lambda << " entry " << j;
            else
                EXPECT_NEAR(list[j] / c.expected[j - 1], 1.0, c.tolerance) << c.count << " entry " << j;
        }
    }
}

TEST(LambdaArithmetic, ChosenLambdaIsWeightedGeometricMean) {
    struct Case {
        const char* what;
        std::vector<double> phi, best, lambda;
        double expected;
    };
    // Each weight is phi / best phi, capped at 10; the result is the geometric mean of the lambdas
    // raised to those weights. For "weights 2 and 1", (1² · 1000)^(1/3) = 10. A trial with best
    // 1e300 or phi 0 counts for nothing, and with no weight at all the first argument, 7, is
    // returned.
    const std::vector<Case> cases = {
        {"equal weights", {0, 10, 10}, {0, 5, 5}, {0, 1, 100}, 10.0},
        {"weights 2 and 1", {0, 10, 10}, {0, 5, 10}, {0, 1, 1000}, 10.0},
        {"improvement capped at 10", {0, 1000, 20}, {0, 1, 2}, {0, 1, 1e6}, 1e3},
        {"failed trials take no part", {0, 10, 10}, {0, 1e300, 5}, {0, 1, 100}, 100.0},
        {"nobody takes part", {0, 10}, {0, 1e300}, {0, 3}, 7.0},
        {"phi 0 weighs 0", {0, 0, 10}, {0, 0, 5}, {0, 1, 100}, 100.0},
        {"best phi 0 weighs 10", {0, 10, 10}, {0, 0, 1}, {0, 1, 1e6}, 1e3},
        {"every weight 0", {0, 0, 0}, {0, 0, 0}, {0, 1, 100}, 7.0},
    };
    for (const auto& c : cases) {
        const int count = static_cast<int>(c.phi.size()) - 1;
        const double got = choose_lambda(7.0, count, c.phi, c.best, c.lambda);
        EXPECT_NEAR(got / c.expected, 1.0, 1e-12) << c.what;
    }
}

// ---- The Gram form against the direct form ------------------------------------------

TEST(GramForm, AgreesWithTheDirectFormOnRandomProblems) {
    struct Case {
        int A, R, N, nsec, regdiverse, iboundopt;
        bool weights;
    };
    // Cases mix unweighted and weighted rows, secondary columns, diversity rows and IBOUNDOPT 0, 2
    // and 3. The last has 39 companions plus 4 secondary columns against 30 rows.
    const Case cases[] = {
        {5, 40, 8, 0, 0, 0, false}, {30, 200, 12, 0, 0, 0, true}, {4, 300, 25, 0, 0, 2, true},
        {12, 60, 10, 3, 0, 0, true}, {12, 60, 10, 2, 1, 0, true}, {8, 1100, 16, 0, 1, 3, true},
        {50, 30, 40, 4, 1, 2, true},  // more realizations than rows
    };
    int seed = 100;
    for (const auto& c : cases) {
        std::mt19937_64 gen(seed++);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        Problem p(c.A, c.R, c.N);
        for (int j = 1; j <= c.N; ++j) {
            for (int a = 1; a <= c.A; ++a) p.par(a, j) = 3.0 + normal(gen);
            // a nonlinear model with an offset far from zero, so that the
            // centring matters
            for (int r = 1; r <= c.R; ++r) {
                double s = 1000.0;
                // The quadratic term makes output differences depend on where the ensemble sits,
                // not only on parameter differences.
                for (int a = 1; a <= c.A; ++a) s += std::sin(r * 0.37 + a) * p.par(a, j) + 0.05 * p.par(a, j) * p.par(a, j);
                p.sim(r, j) = s;
                p.obs(r, j) = 1000.0 + 5.0 * normal(gen);
            }
        }
        if (c.weights)
            for (int r = 1; r <= c.R; ++r) p.weight_squared[r] = r % 7 == 0 ? 0.0 : uniform(gen) * 4.0;
        p.parameters = p.previous_parameters;
        for (int a = 1; a <= c.A; ++a) {
            // This runs after the copy, so only realization 2's previous parameters differ from
            // its current ones.
            p.par(a, 2) += 0.1 * normal(gen);  // parameters differ from previous_parameters
            p.lower_bound[a] = 0.5;
            p.upper_bound[a] = 5.0;
            p.inverse_bound_range[a] = 1.0 / 4.5;
            p.transform[a] = a % 3 == 0 ? 1 : 0;
        }
        // Diversity distances are then measured on the perturbed previous parameters.
        p.coordinates = p.previous_parameters;
        p.target = 1.2;
        // Every previous phi is positive, so the diversity rows never vanish here.
        for (int j = 1; j <= c.N; ++j) p.previous_phi[j] = 100.0 + 10.0 * j;
        std::vector<std::vector<double>> outputs, s_columns;
        for (int k = 0; k < c.nsec; ++k) {
            std::vector<double> out(c.R + 1), s(c.A + 1);
            for (int r = 1; r <= c.R; ++r) out[r] = p.sim(r, 3) + normal(gen);
            for (int a = 1; a <= c.A; ++a) s[a] = 0.1 * normal(gen);
            outputs.push_back(out);
            s_columns.push_back(s);
        }
        UpgradeSettings set = open_settings();
        set.EIGTHRESH = 5.0e-7;
        set.REGDIVERSE = c.regdiverse;
        set.REGDIVFRAC = 0.25;
        set.NREALSEC = c.nsec;
        set.ASYMSEC = c.nsec > 0 ? 1 : 0;
        set.IBOUNDOPT = c.iboundopt;
        set.SUPPARMAX = 5.0;
        set.relative_change_limit = 2.0;
        set.factor_change_limit = 10.0;
        const UpgradeEnsemble e = p.view();
        UpgradeSystem direct, gram;
        ASSERT_EQ(allocate_upgrade_system(direct, c.N, c.nsec, c.R, c.A, c.regdiverse, UpgradeForm::DIRECT), 0);
        ASSERT_EQ(allocate_upgrade_system(gram, c.N, c.nsec, c.R, c.A, c.regdiverse, UpgradeForm::GRAM), 0);
        // Two iterations, the second after one realization was lost: the
        // systems start afresh.
        for (int nreal : {c.N, c.N - 1}) {
            for (UpgradeSystem* sys : {&direct, &gram}) {
                begin_upgrade_iteration(*sys, nreal);
                for (int k = 0; k < c.nsec; ++k)
                    ASSERT_EQ(add_secondary_column(*sys, e, 3, outputs[k], s_columns[k]), 0);
            }
            // Realization 2 is the one whose parameters and previous parameters differ; the last
            // index checks the end of the ensemble.
            for (int i : {1, 2, nreal}) {
                ASSERT_EQ(assemble_upgrade_system(direct, e, set, i), 0);
                ASSERT_EQ(assemble_upgrade_system(gram, e, set, i), 0);
                // One assembly serves all three lambdas; solve is called repeatedly without
                // reassembling.
                for (double lambda : {1e-3, 1.0, 1e3}) {
                    solve_upgrade_coefficients(direct, e, set, i, lambda);
                    solve_upgrade_coefficients(gram, e, set, i, lambda);
                    std::vector<double> d1(c.A + 1, 0.0), d2(c.A + 1, 0.0);
                    upgrade_parameter_change(direct, e, i, d1);
                    upgrade_parameter_change(gram, e, i, d2);
                    double norm = 0.0;
                    for (int a = 1; a <= c.A; ++a) norm += d1[a] * d1[a];
                    // A zero reference would leave relative_difference dividing by zero and the
                    // comparison meaningless.
                    ASSERT_GT(norm, 0.0);
                    EXPECT_LT(relative_difference(d2, d1), 1e-8)
                        << "A " << c.A << " R " << c.R << " N " << c.N << " nsec " << c.nsec << " regdiverse "
                        << c.regdiverse << " nreal " << nreal << " i " << i << " lambda " << lambda;
                }
            }
        }
    }
}
