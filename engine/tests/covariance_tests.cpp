// Covariance factors of prior-information groups and their application.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"

using namespace enk;

namespace {

// One observation (group 1) and three prior rows of group 2, which carries
// the covariance matrix c (3 x 3, column by column).
void set_up(const std::vector<double>& c) {
    reset_control_data();
    ControlData& cd = control_data();
    cd.dims.observation_count = 1;
    cd.dims.prior_count = 3;
    cd.dims.row_count = 4;
    cd.dims.NOBSGP = 2;
    cd.dims.covariance_count = 1;
    // The group table is indexed from 1 with slot 0 unused: row 1 is the observation in group 1,
    // and rows 2 to 4 are the prior rows of group 2.
    cd.observations.group = {0, 1, 2, 2, 2};
    // Group 1 has covariance index 0, meaning no matrix, while group 2 points at covariance matrix
    // 1.
    cd.observation_groups.covariance_index = {0, 0, 1};
    cd.covariance.member_count = {0, 3};
    // Slot 0 of both tables is an empty placeholder, so covariance 1 is the three-member matrix c.
    cd.covariance.matrix = {{}, c};
    // The ensemble state is released and then touched again, so each case starts from a fresh
    // state before its singular-value slots are sized.
    release_ensemble_state();
    ensemble_state().covariance_singular_values.assign(4, 0.0);
}

// Returns v^T C^-1 v for a 3 x 3 column-major C. It is the reference value that the transformed
// prior rows must reproduce.
double quadratic_form_of_inverse(const std::vector<double>& c, const std::vector<double>& v) {
    // Solve c x = v by Gaussian elimination (3 x 3), then v^T x.
    double a[3][4];
    for (int i = 0; i < 3; ++i) {
        // c is stored column by column, so element (i, j) sits at j * 3 + i.
        for (int j = 0; j < 3; ++j) a[i][j] = c[static_cast<size_t>(j * 3 + i)];
        a[i][3] = v[static_cast<size_t>(i)];
    }
    // There is no pivoting, so every leading pivot must be nonzero; this holds for the positive
    // definite matrix these tests pass.
    for (int k = 0; k < 3; ++k) {
        for (int i = k + 1; i < 3; ++i) {
            const double f = a[i][k] / a[k][k];
            for (int j = k; j < 4; ++j) a[i][j] -= f * a[k][j];
        }
    }
    double x[3];
    for (int i = 2; i >= 0; --i) {
        double s = a[i][3];
        for (int j = i + 1; j < 3; ++j) s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
    return v[0] * x[0] + v[1] * x[1] + v[2] * x[2];
}

}  // namespace

TEST(CovarianceFactor, FactorTimesItsTransposeIsTheInverse) {
    const std::vector<std::vector<double>> cases = {
        {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2},  // full
        {2, 0, 0, 0, 5, 0, 0, 0, 0.1},        // diagonal
    };
    for (const auto& c : cases) {
        set_up(c);
        ASSERT_EQ(factor_covariance_matrix(control_data(), 1), 0);
        // After factoring, slot 1 holds the factor F in place of C, also column by column.
        const std::vector<double>& f = control_data().covariance.matrix[1];
        // (F F^T) C = I
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double s = 0.0;
                for (int k = 0; k < 3; ++k) {
                    double ffk = 0.0;
                    // f[l*3+i] is F(i, l) and f[l*3+k] is F(k, l), so ffk is (F F^T)(i, k), and s
                    // becomes row i of F F^T times column j of C.
                    for (int l = 0; l < 3; ++l) ffk += f[static_cast<size_t>(l * 3 + i)] * f[static_cast<size_t>(l * 3 + k)];
                    s += ffk * c[static_cast<size_t>(j * 3 + k)];
                }
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
            }
        }
    }
}

// If the rows become F^T v with F F^T = C^-1, their sum of squares is v^T F F^T v = v^T C^-1 v,
// which is what this test checks.
TEST(CovarianceFactor, TransformedPriorRowsGiveTheInverseQuadraticForm) {
    const std::vector<double> c = {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2};
    set_up(c);
    ASSERT_EQ(factor_covariance_matrix(control_data(), 1), 0);
    // Values are indexed from 1 like the rows: slot 1 is the observation, and slots 2 to 4 are the
    // prior values (1, -2, 0.5) of group 2.
    std::vector<double> values = {0, 7.0, 1.0, -2.0, 0.5};
    std::vector<double> work(5, 0.0);
    apply_group_cov_matrices(values, work);
    EXPECT_EQ(values[1], 7.0);  // an observation row is left alone
    const double sum = values[2] * values[2] + values[3] * values[3] + values[4] * values[4];
    EXPECT_NEAR(sum, quadratic_form_of_inverse(c, {1.0, -2.0, 0.5}), 1e-12);
}

TEST(CovarianceFactor, ZeroEigenvalueContributesNothing) {
    // Rank one: the transformed values lie along one direction only; the
    // others are 0.
    const std::vector<double> c = {2, 0, 0, 0, 0, 0, 0, 0, 0};
    // C = diag(2, 0, 0) has one nonzero eigenvalue.
    set_up(c);
    ASSERT_EQ(factor_covariance_matrix(control_data(), 1), 0);
    std::vector<double> values = {0, 0.0, 1.0, 1.0, 5.0};
    std::vector<double> work(5, 0.0);
    apply_group_cov_matrices(values, work);
    int zeros = 0;
    // Only exact zeros are counted, so the directions with a zero eigenvalue must come out as
    // exactly 0.0 and not as tiny residues.
    for (int i = 2; i <= 4; ++i) zeros += values[static_cast<size_t>(i)] == 0.0 ? 1 : 0;
    EXPECT_EQ(zeros, 2);
}
