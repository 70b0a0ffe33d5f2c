// The linear example calibrated end to end and compared with the exact
// posterior, computed here with a few lines of linear algebra: the proof of
// the smoother from outside its own formulas.
//
// For d = G p with Gaussian noise (weights W = diag(1/sd^2)) and a Gaussian
// prior (C = diag(prior sd^2)), realization i, with its own perturbed
// observations d_i (the observation ensemble) and its own initial parameters
// m_i (the initial ensemble, which REGDIVERSE 2 makes its prior-information
// targets), must end on
//
//   p_i = argmin ||W^1/2 (d_i - G p)||^2 + ||C^-1/2 (p - m_i)||^2
//       = A^-1 (G^T W d_i + C^-1 m_i),     A = G^T W G + C^-1,
//
// the exact posterior covariance is A^-1, and the exact posterior mean is
// the same formula with the observed values d and the prior mean m. This
// holds only while the prior keeps the weights the control file states, so
// the same is asked of data that the model cannot fit, whose measurement
// phi stays far above the number of observations. The same problem in
// estimation mode must miss the posterior, so that the comparison is seen
// to tell the two apart.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "calibration.h"
#include "controlfile/control_data.h"
#include "foundation/context.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "linear.h"

using namespace example_test;

namespace {

constexpr int NP = linear::PARAMETER_COUNT;
constexpr int NO = linear::OBSERVATION_COUNT;

// Solves A x = b for a symmetric positive definite A (n x n, row by row)
// by its Cholesky factor; false when A is not positive definite.
bool cholesky_solve(std::vector<double> a, int n, std::vector<double>& b) {
    for (int j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
        if (!(d > 0.0)) return false;
        a[j * n + j] = std::sqrt(d);
        for (int i = j + 1; i < n; ++i) {
            double s = a[i * n + j];
            for (int k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = s / a[j * n + j];
        }
    }
    for (int i = 0; i < n; ++i) {  // L y = b
        for (int k = 0; k < i; ++k) b[i] -= a[i * n + k] * b[k];
        b[i] /= a[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {  // L^T x = y
        for (int k = i + 1; k < n; ++k) b[i] -= a[k * n + i] * b[k];
        b[i] /= a[i * n + i];
    }
    return true;
}

// The problem as the control file states it: observation weights squared,
// observed values, prior means (the parameters' values) and prior weights
// squared (the prior items', in parameter order).
struct Problem {
    std::vector<double> w2, observed, mean, prior_w2;
};

Problem problem_of(const fs::path& folder) {
    Problem p;
    // The control file names its observation data file relative to the
    // folder it is read in.
    const fs::path here = fs::current_path();
    fs::current_path(folder);
    int status = 0;
    enk::read_control_file(status, 0, 0, "linear.orv", 1, 1);
    fs::current_path(here);
    EXPECT_EQ(status, 0) << enk::ctx().message;
    if (status != 0) return p;
    const enk::ControlData& cd = enk::control_data();
    EXPECT_EQ(cd.dims.parameter_count, NP);
    EXPECT_EQ(cd.dims.observation_count, NO);
    EXPECT_EQ(cd.dims.prior_term_count, NP);
    p.w2.assign(NO + 1, 0.0);
    p.observed.assign(NO + 1, 0.0);
    for (int j = 1; j <= NO; ++j) {
        p.w2[j] = cd.observations.weight_squared[j];
        p.observed[j] = cd.observations.value[j];
    }
    p.mean.assign(NP + 1, 0.0);
    p.prior_w2.assign(NP + 1, 0.0);
    for (int k = 1; k <= NP; ++k) p.mean[k] = cd.parameters.value[k];
    for (int t = 1; t <= cd.dims.prior_term_count; ++t) {
        EXPECT_EQ(cd.prior_terms.factor[t], 1.0);
        p.prior_w2[cd.prior_terms.adjustable_index[t]] = cd.observations.weight_squared[cd.prior_terms.row[t]];
    }
    return p;
}

// The exact minimiser for observations d[1..NO] and prior targets m[1..NP].
std::vector<double> exact_sample(const Problem& p, const std::vector<double>& a, const std::vector<double>& d,
                                 const std::vector<double>& m) {
    std::vector<double> b(NP, 0.0);
    for (int k = 1; k <= NP; ++k) {
        b[k - 1] = p.prior_w2[k] * m[k];
        for (int j = 1; j <= NO; ++j) b[k - 1] += linear::sensitivity(j, k) * p.w2[j] * d[j];
    }
    EXPECT_TRUE(cholesky_solve(a, NP, b));
    b.insert(b.begin(), 0.0);
    return b;
}

// How far the last iteration's ensemble of a finished calibration of the
// linear example lies from the exact posterior, in posterior standard
// deviations.
struct Figures {
    std::string last;             // the last iteration, as in the file names
    int realizations = 0;
    double worst_sample = 0.0;    // largest distance of a realization from its own exact sample
    std::string worst_where;      // which realization and parameter
    double worst_mean = 0.0;      // largest distance of the ensemble's mean from the exact posterior mean
    double lowest_spread = 1.0e300, highest_spread = 0.0;  // ensemble sd / exact posterior sd
};

// The figures of c's last iteration against the exact posterior of the
// problem that the control file and observation data in the folder
// `problem` state.
void measure(const Calibration& c, const fs::path& problem, Figures& f) {
    // The last iteration is the summary's last row.
    const std::vector<std::string> summary = lines_of(read_file(c.file("phi.summary.csv")));
    ASSERT_GE(summary.size(), 3u);
    f.last = summary.back().substr(0, summary.back().find(','));

    const Ensemble initial = read_ensemble(c.manager() / "linear_prior.jcb");
    const Ensemble noisy = read_ensemble(c.manager() / "linear_noise.jcb");
    const Ensemble final = read_ensemble(c.file(f.last + ".par.jcb"));
    ASSERT_TRUE(initial.ok && noisy.ok && final.ok);
    const int n = final.realizations;
    f.realizations = n;
    ASSERT_EQ(n, 100) << "realizations were abandoned";
    ASSERT_EQ(initial.realizations, n);
    ASSERT_EQ(noisy.realizations, n);
    // Realization i of the run is file realization i of both ensembles: its
    // row of the objective function table names both.
    const std::vector<std::string> table = lines_of(read_file(c.file(f.last + ".phi.csv")));
    ASSERT_EQ(table.size(), static_cast<std::size_t>(n + 1));
    for (int i = 1; i <= n; ++i) {
        ASSERT_EQ(final.realization_names[i], initial.realization_names[i]);
        const std::string pair = initial.realization_names[i] + "," + noisy.realization_names[i] + ",";
        ASSERT_EQ(table[i].rfind(pair, 0), 0u) << table[i];
    }
    for (int k = 1; k <= NP; ++k) {
        ASSERT_EQ(initial.entity_names[k], linear::parameter_name(k));
        ASSERT_EQ(final.entity_names[k], linear::parameter_name(k));
    }
    for (int j = 1; j <= NO; ++j) ASSERT_EQ(noisy.entity_names[j], linear::observation_name(j));

    const Problem p = problem_of(problem);
    ASSERT_EQ(p.w2.size(), static_cast<std::size_t>(NO + 1));
    std::vector<double> a(NP * NP, 0.0);  // A = G^T W G + C^-1
    for (int k = 1; k <= NP; ++k) {
        for (int l = 1; l <= NP; ++l) {
            double s = k == l ? p.prior_w2[k] : 0.0;
            for (int j = 1; j <= NO; ++j) s += linear::sensitivity(j, k) * p.w2[j] * linear::sensitivity(j, l);
            a[(k - 1) * NP + (l - 1)] = s;
        }
    }
    std::vector<double> sd(NP + 1, 0.0);  // posterior standard deviations: diagonal of A^-1
    for (int k = 1; k <= NP; ++k) {
        std::vector<double> e(NP, 0.0);
        e[k - 1] = 1.0;
        ASSERT_TRUE(cholesky_solve(a, NP, e));
        sd[k] = std::sqrt(e[k - 1]);
    }

    for (int i = 1; i <= n; ++i) {
        std::vector<double> d(NO + 1), m(NP + 1);
        for (int j = 1; j <= NO; ++j) d[j] = noisy.value(i, j);
        for (int k = 1; k <= NP; ++k) m[k] = initial.value(i, k);
        const std::vector<double> exact = exact_sample(p, a, d, m);
        for (int k = 1; k <= NP; ++k) {
            const double off = std::fabs(final.value(i, k) - exact[k]) / sd[k];
            if (!(off <= f.worst_sample)) {
                f.worst_sample = off;
                f.worst_where = initial.realization_names[i] + " " + linear::parameter_name(k);
            }
        }
    }

    const std::vector<double> mean = exact_sample(p, a, p.observed, p.mean);
    for (int k = 1; k <= NP; ++k) {
        double s = 0.0;
        for (int i = 1; i <= n; ++i) s += final.value(i, k);
        const double average = s / n;
        double q = 0.0;
        for (int i = 1; i <= n; ++i) q += (final.value(i, k) - average) * (final.value(i, k) - average);
        const double spread = std::sqrt(q / (n - 1)) / sd[k];
        f.worst_mean = std::max(f.worst_mean, std::fabs(average - mean[k]) / sd[k]);
        f.lowest_spread = std::min(f.lowest_spread, spread);
        f.highest_spread = std::max(f.highest_spread, spread);
    }
    std::cout << "iterations " << f.last << "; largest distance from the exact sample " << f.worst_sample
              << " posterior sd (" << f.worst_where << "); largest mean offset " << f.worst_mean << " sd; spread "
              << f.lowest_spread << " to " << f.highest_spread << " of the exact\n";
}

// The lines of the run record that hold `label`, as the report writes them
// (indented by three blanks).
std::vector<std::string> report_lines(const Calibration& c, const std::string& label) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(read_file(c.file("rec")))) {
        if (line.rfind("   " + label, 0) == 0) found.push_back(line);
    }
    return found;
}

// Calibrates the linear example as prepared in c's folders and checks what
// the README's prior recipe promises: every realization ends on its own
// exact posterior sample, the ensemble on the exact posterior, and the
// prior keeps its stated weights, so that the report of every iteration
// from the second on (the first makes no adjustment) shows the factor 1.
void calibrate_with_the_stated_prior(Calibration& c, Figures& f) {
    ASSERT_EQ(c.run(4), 0) << c.enk().out() << c.enk().err();
    const std::string screen = c.enk().out();
    ASSERT_NE(screen.find("ENK_KV termination:"), std::string::npos) << screen;

    measure(c, c.manager(), f);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_LE(f.worst_sample, 1.0e-6) << f.worst_where;
    EXPECT_LE(f.worst_mean, 0.35);
    EXPECT_GE(f.lowest_spread, 0.8);
    EXPECT_LE(f.highest_spread, 1.25);

    int iterations = 0;
    ASSERT_EQ(enk::read_int_from_text(f.last, iterations), 0) << f.last;
    ASSERT_GE(iterations, 2);
    const std::vector<std::string> expected(
        static_cast<std::size_t>(iterations - 1), "   Regularisation weight factor adjusted to             1.000000");
    EXPECT_EQ(report_lines(c, "Regularisation weight factor adjusted to"), expected);
}

// Adds to every observed value of an observation data file in the linear
// example's layout (name, value, weight, group, standard deviation)
// `amplitude` times (-1)^j, j the observation's number: an alternation
// from one observation to the next that the model's overlapping bells
// cannot follow.
void add_alternation(const fs::path& file, double amplitude) {
    std::string text;
    for (const std::string& line : lines_of(read_file(file))) {
        std::istringstream row(line);
        std::vector<std::string> words;
        for (std::string w; row >> w;) words.push_back(w);
        int j = 0;
        for (int k = 1; k <= NO; ++k) {
            if (!words.empty() && words[0] == linear::observation_name(k)) j = k;
        }
        if (j == 0) {
            text += line + "\n";
            continue;
        }
        ASSERT_EQ(words.size(), 5u) << line;
        double value = 0.0;
        ASSERT_EQ(enk::read_double_from_text(words[1], value), 0) << line;
        value += j % 2 == 0 ? amplitude : -amplitude;
        text += words[0] + "  " + enk::fmt_e(value, 16, 8) + "  " + words[2] + "  " + words[3] + "  " + words[4] +
                "\n";
    }
    write_file(file, text);
}

}  // namespace

TEST(LinearPosterior, EveryRealizationEndsOnItsOwnExactPosteriorSample) {
    Calibration c(linear_example(), 4);
    Figures f;
    calibrate_with_the_stated_prior(c, f);
    if (HasFatalFailure()) return;

    // What the README says to expect of phi with weights 1/sd: the measured
    // part of "phi actual" (against the observed values themselves) about the
    // number of observations.
    const int n = f.realizations;
    const std::vector<std::string> actual = lines_of(read_file(c.file(f.last + ".phi.actual.csv")));
    ASSERT_EQ(actual.size(), static_cast<std::size_t>(n + 1));
    ASSERT_EQ(actual[0], "par_realization_name,obs_realization_name,phi,data,regul_p");
    double data_phi = 0.0;
    for (int i = 1; i <= n; ++i) {
        std::vector<std::string> fields;
        std::istringstream row(actual[i]);
        std::string field;
        while (std::getline(row, field, ',')) fields.push_back(field);
        ASSERT_EQ(fields.size(), 5u) << actual[i];
        double v = 0.0;
        ASSERT_EQ(enk::read_double_from_text(fields[3], v), 0) << actual[i];
        data_phi += v / n;
    }
    std::cout << "average measured phi actual " << data_phi << " for " << NO << " observations\n";
    EXPECT_GT(data_phi, 0.5 * NO);
    EXPECT_LT(data_phi, 1.5 * NO);
}

// Observations that the model cannot fit (an alternation of +-5, 25 and
// 12.5 noise standard deviations, added to the observed values and so to
// every realization's noisy observations): the measurement phi stays far
// above the number of observations in every iteration, and the prior must
// still keep its stated weights, as it does for data the model fits.
TEST(LinearPosterior, DataTheModelCannotFitLeaveThePriorWeightsAsStated) {
    Calibration c(linear_example(), 4);
    add_alternation(c.manager() / "linear.obs", 5.0);
    if (HasFatalFailure()) return;
    const ProgramResult noise = run_program(c.manager(), LINEAR_NOISE, {"linear.orv"});
    ASSERT_EQ(noise.status, 0) << noise.err;
    for (int i = 1; i <= 4; ++i) {
        fs::copy_file(c.manager() / "linear.obs", c.agent_folder(i) / "linear.obs",
                      fs::copy_options::overwrite_existing);
    }

    Figures f;
    calibrate_with_the_stated_prior(c, f);
    if (HasFatalFailure()) return;

    int iterations = 0;
    ASSERT_EQ(enk::read_int_from_text(f.last, iterations), 0) << f.last;
    EXPECT_GE(iterations, 4);
    const std::vector<std::string> averages = report_lines(c, "Average measurement objective function");
    EXPECT_EQ(averages.size(), static_cast<std::size_t>(iterations));
    for (const std::string& line : averages) {
        double phi = 0.0;
        ASSERT_EQ(enk::read_double_from_text(line.substr(line.find("= ") + 2), phi), 0) << line;
        EXPECT_GT(phi, 100.0 * NO) << line;
    }
}

// The same problem in estimation mode, from the same initial and
// observation ensembles: without the prior in phi the realizations drift
// towards least-squares answers, as the README says, and the comparison
// above tells them from posterior samples.
TEST(LinearPosterior, EstimationModeMissesThePosterior) {
    Calibration c(linear_example(), 4);
    std::string text = read_file(c.manager() / "linear.orv");
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"restart regularisation", "restart estimation"},
             {"8 30 1 8 2 ", "8 30 1 0 1 "},
             {"2 1.0e-20 1              # REGDIVERSE", "0                        # REGDIVERSE"},
             {"regul_p                  # a name beginning \"regul\" makes a regularisation group\n", ""}}) {
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
    text.erase(text.find("* prior information"));
    write_file(c.manager() / "linear.orv", text);
    for (int i = 1; i <= 4; ++i) write_file(c.agent_folder(i) / "linear.orv", text);
    ASSERT_EQ(c.run(4), 0) << c.enk().out() << c.enk().err();

    // Against the committed problem, the one with the prior.
    Figures f;
    measure(c, LINEAR_DIR, f);
    if (HasFatalFailure()) return;
    EXPECT_GT(f.worst_sample, 1.0);
    EXPECT_GT(f.highest_spread, 1.25);
}
