// draw_ensemble, the tool that writes the initial parameter ensemble of a
// control file: what it states on its screen, that its draws follow what it
// states (bounds, the fraction of the range, the prior information), the
// seed, and its refusals. The files are read back by the test's own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "example_support.h"

using namespace example_test;

namespace {

// A folder holding the committed files of an example.
void copy_example(const fs::path& to, const fs::path& source, const std::vector<std::string>& files) {
    for (const std::string& f : files) fs::copy_file(source / f, to / f);
}

double mean_of(const Ensemble& m, int e) {
    double s = 0.0;
    for (int k = 1; k <= m.realizations; ++k) s += m.value(k, e);
    return s / m.realizations;
}

double deviation_of(const Ensemble& m, int e) {
    const double mean = mean_of(m, e);
    double s = 0.0;
    for (int k = 1; k <= m.realizations; ++k) s += (m.value(k, e) - mean) * (m.value(k, e) - mean);
    return std::sqrt(s / (m.realizations - 1));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

const std::string kAquiferTable =
    " parameter    drawn in  centre          standard deviation  from\n"
    " t1           log10     2.301030        0.6666667           bounds range / 6\n"
    " t2           log10     2.301030        0.6666667           bounds range / 6\n"
    " t3           log10     2.301030        0.6666667           bounds range / 6\n"
    " rch          log10     -3.301030       0.5000000           bounds range / 6\n"
    " hleft        value     50.00000        3.333333            bounds range / 6\n";

}  // namespace

TEST(DrawEnsemble, WritesTheControlFilesEnsembleWithinBounds) {
    TempFolder dir;
    copy_example(dir.path(), EXAMPLE_DIR, {"aquifer.orv", "aquifer.obs"});
    const ProgramResult r = run_program(dir.path(), DRAW_ENSEMBLE, {"aquifer.orv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kAquiferTable + "draw_ensemble: 24 realizations of 5 parameters written to aquifer_prior.jcb\n");
    EXPECT_EQ(r.err, "");

    const Ensemble m = read_ensemble(dir.path() / "aquifer_prior.jcb");
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.entities, 5);
    ASSERT_EQ(m.realizations, 24);
    const std::vector<std::string> names{"", "t1", "t2", "t3", "rch", "hleft"};
    const std::vector<double> low{0.0, 1.0, 1.0, 1.0, 1.0e-5, 40.0};
    const std::vector<double> high{0.0, 1.0e4, 1.0e4, 1.0e4, 1.0e-2, 60.0};
    for (int p = 1; p <= 5; ++p) EXPECT_EQ(m.entity_names[p], names[p]);
    for (int k = 1; k <= 24; ++k) {
        EXPECT_EQ(m.realization_names[k], "r" + std::to_string(k));
        for (int p = 1; p <= 5; ++p) {
            EXPECT_GE(m.value(k, p), low[p]) << names[p] << " r" << k;
            EXPECT_LE(m.value(k, p), high[p]) << names[p] << " r" << k;
        }
    }
    // The realizations differ: each parameter spreads over the ensemble.
    for (int p = 1; p <= 5; ++p) {
        double lo = m.value(1, p), hi = lo;
        for (int k = 2; k <= 24; ++k) {
            lo = std::min(lo, m.value(k, p));
            hi = std::max(hi, m.value(k, p));
        }
        EXPECT_GT(hi, lo * 1.01) << names[p];
    }
}

// The same control file and seed give the same file; another seed another.
TEST(DrawEnsemble, SeedDecidesTheEnsemble) {
    TempFolder dir;
    copy_example(dir.path(), EXAMPLE_DIR, {"aquifer.orv", "aquifer.obs"});
    std::vector<std::string> made;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"aquifer.orv"}, {"aquifer.orv"}, {"aquifer.orv", "/s", "1234"},
                                               {"aquifer.orv", "/s", "99"}}) {
        const ProgramResult r = run_program(dir.path(), DRAW_ENSEMBLE, args);
        ASSERT_EQ(r.status, 0) << r.err;
        made.push_back(read_file(dir.path() / "aquifer_prior.jcb"));
    }
    EXPECT_EQ(made[0], made[1]);
    EXPECT_EQ(made[0], made[2]);  // 1234 is the control file's RANDOMSEED
    EXPECT_NE(made[0], made[3]);
    EXPECT_EQ(made[0].size(), made[3].size());
}

// "/f" sets the standard deviation as a fraction of the bounds' range. Two
// fractions small enough that no draw reaches a bound use the same
// deviates, so every realization's distance from the centre (in the space
// drawn in) scales with the fraction.
TEST(DrawEnsemble, FractionSetsTheDeviation) {
    TempFolder dir;
    copy_example(dir.path(), EXAMPLE_DIR, {"aquifer.orv", "aquifer.obs"});
    const ProgramResult narrow = run_program(dir.path(), DRAW_ENSEMBLE, {"aquifer.orv", "/f", "0.01"});
    ASSERT_EQ(narrow.status, 0) << narrow.err;
    const Ensemble a = read_ensemble(dir.path() / "aquifer_prior.jcb");
    const ProgramResult wider = run_program(dir.path(), DRAW_ENSEMBLE, {"aquifer.orv", "/f", "0.05"});
    ASSERT_EQ(wider.status, 0) << wider.err;
    const Ensemble b = read_ensemble(dir.path() / "aquifer_prior.jcb");
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(wider.out,
              " parameter    drawn in  centre          standard deviation  from\n"
              " t1           log10     2.301030        0.2000000           bounds range x 5.0000000E-02\n"
              " t2           log10     2.301030        0.2000000           bounds range x 5.0000000E-02\n"
              " t3           log10     2.301030        0.2000000           bounds range x 5.0000000E-02\n"
              " rch          log10     -3.301030       0.1500000           bounds range x 5.0000000E-02\n"
              " hleft        value     50.00000        1.000000            bounds range x 5.0000000E-02\n"
              "draw_ensemble: 24 realizations of 5 parameters written to aquifer_prior.jcb\n");
    const std::vector<double> centre{0.0, std::log10(200.0), std::log10(200.0), std::log10(200.0), std::log10(5.0e-4),
                                     50.0};
    for (int k = 1; k <= 24; ++k) {
        for (int p = 1; p <= 5; ++p) {
            const bool log = p <= 4;
            const double x = log ? std::log10(a.value(k, p)) : a.value(k, p);
            const double y = log ? std::log10(b.value(k, p)) : b.value(k, p);
            EXPECT_NEAR(y - centre[p], (x - centre[p]) * 5.0, 1.0e-9) << "r" << k << " parameter " << p;
        }
    }
    // The default sixth of the range is far wider.
    const ProgramResult wide = run_program(dir.path(), DRAW_ENSEMBLE, {"aquifer.orv"});
    ASSERT_EQ(wide.status, 0) << wide.err;
    const Ensemble c = read_ensemble(dir.path() / "aquifer_prior.jcb");
    ASSERT_TRUE(c.ok);
    EXPECT_GT(deviation_of(c, 5), 2.0 * deviation_of(b, 5));
}

// With prior information of one term and factor 1, the standard deviation
// is 1 / weight of that item; other parameters keep the bounds' rule. The
// linear example's hundred draws of each parameter then have the prior's
// mean and spread.
TEST(DrawEnsemble, PriorInformationSetsTheDeviation) {
    TempFolder dir;
    copy_example(dir.path(), LINEAR_DIR, {"linear.orv", "linear.obs"});
    const ProgramResult r = run_program(dir.path(), DRAW_ENSEMBLE, {"linear.orv"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string table = " parameter    drawn in  centre          standard deviation  from\n";
    for (int p = 1; p <= 8; ++p) {
        table += " p" + std::to_string(p) +
                 "           value     10.00000        1.000000            prior information\n";
    }
    EXPECT_EQ(r.out, table + "draw_ensemble: 100 realizations of 8 parameters written to linear_prior.jcb\n");
    const Ensemble m = read_ensemble(dir.path() / "linear_prior.jcb");
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.realizations, 100);
    for (int p = 1; p <= 8; ++p) {
        EXPECT_NEAR(mean_of(m, p), 10.0, 0.4) << "p" << p;  // four standard errors
        EXPECT_NEAR(deviation_of(m, p), 1.0, 0.3) << "p" << p;
    }

    // A weight of 4 gives 0.25; a factor other than 1 is no prior of the
    // parameter's own, so its bounds decide (3 on either side: 1.0).
    std::string text = read_file(dir.path() / "linear.orv");
    text = replaced(text, "pi3  1.0 * p3 = 10.0  1.0  regul_p", "pi3  1.0 * p3 = 10.0  4.0  regul_p");
    text = replaced(text, "pi4  1.0 * p4 = 10.0  1.0  regul_p", "pi4  2.0 * p4 = 20.0  1.0  regul_p");
    text = replaced(text, "p4  none  relative  10.0  -1.0e10  1.0e10", "p4  none  relative  10.0  7.0  13.0");
    write_file(dir.path() / "linear.orv", text);
    const ProgramResult changed = run_program(dir.path(), DRAW_ENSEMBLE, {"linear.orv"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.out.find(" p3           value     10.00000        0.2500000           prior information\n"),
              std::string::npos)
        << changed.out;
    EXPECT_NE(changed.out.find(" p4           value     10.00000        1.000000            bounds range / 6\n"),
              std::string::npos)
        << changed.out;
    const Ensemble c = read_ensemble(dir.path() / "linear_prior.jcb");
    ASSERT_TRUE(c.ok);
    EXPECT_NEAR(deviation_of(c, 3), 0.25, 0.075);
    for (int k = 1; k <= 100; ++k) {
        EXPECT_GE(c.value(k, 4), 7.0);
        EXPECT_LE(c.value(k, 4), 13.0);
    }
}

TEST(DrawEnsemble, RefusesWhatItCannotUse) {
    TempFolder dir;
    copy_example(dir.path(), LINEAR_DIR, {"linear.orv", "linear.obs"});
    // A second prior item of its own for p1.
    std::string text = read_file(dir.path() / "linear.orv");
    text = replaced(text, "8 30 1 8 2 ", "8 30 1 9 2 ");
    text = replaced(text, "pi8  1.0 * p8 = 10.0  1.0  regul_p\n",
                    "pi8  1.0 * p8 = 10.0  1.0  regul_p\npi9  1.0 * p1 = 11.0  2.0  regul_p\n");
    write_file(dir.path() / "twice.orv", text);

    const std::string usage = "draw_ensemble: usage: draw_ensemble CONTROLFILE [/s SEED] [/f FRACTION]\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;  // "" : only its beginning is "draw_ensemble: "
    };
    const std::vector<Case> cases = {
        {{}, usage},
        {{"linear.orv", "/s"}, usage},
        {{"linear.orv", "/x", "1"}, usage},
        {{"linear.orv", "/s", "seven"}, "draw_ensemble: cannot read the seed seven\n"},
        {{"linear.orv", "/f", "0"}, "draw_ensemble: the fraction 0 is not a number above 0\n"},
        {{"twice.orv"}, "draw_ensemble: parameter p1 has more than one prior-information item of its own\n"},
        {{"nothing.orv"}, ""},
    };
    for (const Case& c : cases) {
        const ProgramResult r = run_program(dir.path(), DRAW_ENSEMBLE, c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        if (c.err.empty()) {
            EXPECT_EQ(r.err.rfind("draw_ensemble: ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(fs::exists(dir.path() / "linear_prior.jcb")) << r.err;
    }
}
