// The termination tests with their texts, the supplementary decision and
// the blend of a supplementary ensemble into the realizations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/ensemble_file.h"
#include "engine/random.h"
#include "foundation/clock.h"
#include "iteration_fixture.h"
#include "testsupport/bytes.h"

using namespace enk;
using namespace enk_test;

namespace {

// The time the hooked wall clock reports, in milliseconds. It lives at namespace scope so that the
// lambda installed by clock_at_hours can read it without capturing anything, and each call of
// clock_at_hours overwrites it.
std::int64_t fake_wall_ms = 0;

// Adds a fake wall clock on top of IterationFixture and removes it again after each test.
class Termination : public IterationFixture {
protected:
    void TearDown() override {
        // The clock hooks are reset before the base teardown so that the fake clock cannot reach a
        // later test that expects real time.
        reset_clock_hooks();
        IterationFixture::TearDown();
    }

    // A clock that stands at `hours` after the run's start.
    static void clock_at_hours(double hours) {
        // The start is put at 1000 hours and the wall clock at 1000 + hours, so their difference
        // is the wanted elapsed time. For example, hours 2.0 gives (1000 + 2) × 3600 × 1000 =
        // 3607200000 ms.
        ctx().start_hours = 1000.0;
        fake_wall_ms = static_cast<std::int64_t>((1000.0 + hours) * 3600.0 * 1000.0);
        clock_hooks().wall_milliseconds = [] { return fake_wall_ms; };
    }
};

// Texts of the termination lines as the screen and the run record get them.
std::string termination_lines(const std::string& first, const std::string& second = "") {
    // The empty first element gives a blank line before the termination line. A second text is
    // added, indented by one more space, only when it is not empty.
    std::vector<std::string> v = {"", "    ENK_KV termination: " + first};
    if (!second.empty()) v.push_back(" " + second);
    return lines(v);
}

}  // namespace

// Runs termination_tests once for each case and checks the reason code it stores: 0 to go on
// (PHASE_OK), 2 for the iteration limit, 3 for a phi stall and 25 for the time limit (all three
// END_ORDERLY).
TEST_F(Termination, TestsInTheirOrder) {
    struct Case {
        const char* what;
        int iter;
        int noptmax;
        int nphired;
        int phiredtype;
        std::vector<double> history;  // of the selected type, from iteration 1
        bool previous_supplementary;
        int stop_kind;
        double stop_hours;
        double elapsed_hours;
        int reason;
    };
    // Worked stall cases: 100 to 99.5 is a 0.5% step and 99.5 to 99.2 about 0.3%, so with NPHIRED
    // 2 both fall below RELPHIRED 0.01 and the reason is 3. A 2% step (100 to 98) breaks the run
    // of small steps. The last case could stop on all three tests, but reason 2 shows the
    // iteration limit is checked first.
    const std::vector<Case> cases = {
        {"iteration limit 0", 1, 0, 2, 1, {50}, false, -1, 0, 0, 2},
        {"below the iteration limit", 3, 3, 5, 1, {3, 2, 1}, false, -1, 0, 0, 0},
        {"beyond the iteration limit", 4, 3, 5, 1, {3, 2, 1, 1}, false, -1, 0, 0, 2},
        {"both steps below 1 percent", 3, 9, 2, 1, {100, 99.5, 99.2}, false, -1, 0, 0, 3},
        {"one step of 2 percent", 3, 9, 2, 1, {100, 98, 97.5}, false, -1, 0, 0, 0},
        {"a rise counts as a stall", 3, 9, 2, 1, {100, 101, 102}, false, -1, 0, 0, 3},
        {"not after a supplementary iteration", 3, 9, 2, 1, {100, 99.5, 99.2}, true, -1, 0, 0, 0},
        {"too few iterations for the test", 2, 9, 2, 1, {100, 99.9}, false, -1, 0, 0, 0},
        {"minimum history", 3, 9, 2, 2, {100, 99.5, 99.2}, false, -1, 0, 0, 3},
        {"maximum history", 3, 9, 2, 3, {100, 99.5, 99.2}, false, -1, 0, 0, 3},
        {"a previous phi of 0 counts as a stall", 3, 9, 2, 1, {0, 0, 0}, false, -1, 0, 0, 3},
        {"soft stop hours passed", 2, 9, 5, 1, {3, 2}, false, 0, 1.5, 2.0, 25},
        {"hard stop hours passed", 2, 9, 5, 1, {3, 2}, false, 1, 1.5, 2.0, 25},
        {"stop hours not yet", 2, 9, 5, 1, {3, 2}, false, 1, 1.5, 1.0, 0},
        {"no stop hours", 2, 9, 5, 1, {3, 2}, false, -1, 1.5, 99.0, 0},
        {"iteration limit first", 4, 3, 2, 1, {100, 99.5, 99.2, 99.1}, false, 0, 0.5, 2.0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        release_ensemble_state();
        ControlData& cd = control_data();
        // NOPTMAX is raised before make_problem so the history arrays get room for 10 iterations.
        // The case's own limit is set only after allocation, at the line below.
        cd.settings.NOPTMAX = 9;  // history arrays for up to 10 iterations
        cd.enk.NPHIRED = c.nphired;
        cd.enk.RELPHIRED = 0.01;
        cd.enk.PHIREDTYPE = c.phiredtype;
        cd.settings.stop_hours_kind = c.stop_kind;
        cd.settings.stop_hours = c.stop_hours;
        make_problem(3);
        cd.settings.NOPTMAX = c.noptmax;
        clock_at_hours(c.elapsed_hours);
        EnsembleState& es = ensemble_state();
        // PHIREDTYPE 2 selects the minimum history, 3 the maximum, and any other value the
        // average.
        std::vector<double>& selected = c.phiredtype == 2   ? es.phi_history_minimum
                                        : c.phiredtype == 3 ? es.phi_history_maximum
                                                            : es.phi_history_average;
        // History entries are indexed from 1, matching iteration numbers.
        for (std::size_t i = 0; i < c.history.size(); ++i) selected[i + 1] = c.history[i];
        // The other histories fall steeply: only the selected one may stall.
        for (auto* h : {&es.phi_history_minimum, &es.phi_history_maximum, &es.phi_history_average}) {
            if (h == &selected) continue;
            // 1000 / i² gives 1000, 250, 111.1, ..., which are steps far above 1%, so a stall can
            // only come from the selected history.
            for (std::size_t i = 1; i < h->size(); ++i) (*h)[i] = 1000.0 / static_cast<double>(i * i);
        }
        IterationState& it = iteration_state();
        it.ITER = c.iter;
        // Marks whether the iteration before this one was supplementary. The "not after a
        // supplementary iteration" case expects no stall when it was.
        es.supplementary_iteration[c.iter - 1] = c.previous_supplementary ? 1.0 : 0.0;
        // Starts as true so the test shows that termination_tests sets it to false when no
        // supplementary iteration is due.
        bool supplementary = true;
        std::string screen = screen_of([&] {
            EXPECT_EQ(termination_tests(&supplementary), c.reason == 0 ? PHASE_OK : END_ORDERLY);
        });
        // Only the checking line reaches the screen here. The reason texts come from
        // write_termination_texts.
        EXPECT_EQ(screen, "    - checking termination criteria...\n");
        EXPECT_EQ(it.termination_reason, c.reason);
        EXPECT_FALSE(supplementary);
    }
}

// Reason texts for each reason code. RELPHIRED is formatted by size: 0.01 prints as 1.00000E-02,
// 0.5 as 0.50000 and 1.0 as 1.0000. A stop kind of 0 names SOFTSTOPHOURS and 1 names
// HARDSTOPHOURS, and reason 0 writes nothing.
TEST_F(Termination, Texts) {
    struct Case {
        int reason;
        int phiredtype;
        double relphired;
        int stop_kind;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1, 1, 0.01, -1, termination_lines(" less than 2 realizations remain due to realization attrition.")},
        {2, 1, 0.01, -1, termination_lines(" iteration count exceeded.")},
        {3, 1, 0.01, -1,
         termination_lines(" relative reduction in average phi less than",
                           "   1.00000E-02 over 2 successive iterations.")},
        {3, 2, 0.5, -1,
         termination_lines(" relative reduction in minimum phi less than", "   0.50000 over 2 successive iterations.")},
        {3, 3, 1.0, -1,
         termination_lines(" relative reduction in maximum phi less than", "   1.0000 over 2 successive iterations.")},
        {25, 1, 0.01, 0, termination_lines(" timeout according to SOFTSTOPHOURS criterion.")},
        {25, 1, 0.01, 1, termination_lines(" timeout according to HARDSTOPHOURS criterion.")},
        {0, 1, 0.01, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ControlData& cd = control_data();
        cd.enk.NPHIRED = 2;
        cd.enk.PHIREDTYPE = c.phiredtype;
        cd.enk.RELPHIRED = c.relphired;
        cd.settings.stop_hours_kind = c.stop_kind;
        iteration_state().termination_reason = c.reason;
        // Comparing only the part of the run record after this size checks just what this call
        // appended.
        const std::size_t before = record().size();
        std::string screen = screen_of([] { EXPECT_EQ(write_termination_texts(), PHASE_OK); });
        EXPECT_EQ(screen, c.expected);
        EXPECT_EQ(record().substr(before), c.expected);
    }
}

// ---- Supplementary iterations ------------------------------------------------

namespace {

// Sets up problems in which the stall test cannot fire, so that the supplementary decision is
// reached.
class Supplementary : public Termination {
protected:
    // The supplementary decision reached (no test fires) in iteration `iter`
    // of a problem with `nreal` realizations whose supplementary file is
    // "sup.jcb".
    void prepare(int nreal, int iter) {
        ControlData& cd = control_data();
        cd.settings.NOPTMAX = 9;
        // With NPHIRED 20 the stall test needs more iterations than NOPTMAX 9 allows.
        cd.enk.NPHIRED = 20;
        cd.enk.USESUPINT = 2;
        cd.enk.MAXSUPITN = 5;
        cd.enk.PARENSUPFILE = "sup.jcb";
        make_problem(nreal);
        iteration_state().ITER = iter;
    }

    // A supplementary file of `count` realizations named s1.. whose values
    // of p1 and p2 are first + 10 x (realization - 1) and that + 1; the
    // entities are the given names.
    static void write_supplementary(int count, double first, std::vector<std::string> names = {"", "p1", "p2"}) {
        std::vector<double> values;
        std::vector<std::string> realizations = {""};
        for (int k = 1; k <= count; ++k) {
            // Values are stored realization by realization, each listing all entities. For
            // example, first 0.5 gives s2 the values 10.5 for p1 and 11.5 for p2.
            for (std::size_t e = 1; e < names.size(); ++e) values.push_back(first + 10.0 * (k - 1) + (e - 1));
            realizations.push_back("s" + std::to_string(k));
        }
        // The leading empty name is not an entity, so it is left out of the count.
        const int n = static_cast<int>(names.size()) - 1;
        ASSERT_EQ(write_ensemble_file("sup.jcb", n, count, values, n, names, realizations, "cannot open"), 0);
    }

    static std::string announcement(int iter) {
        return lines({"    - checking termination criteria...", "",
                      "    In iteration " + std::to_string(iter) + " ensemble update is implemented by reading",
                      "    supplementary realizations.", "", "    - reading supplementary parameter ensemble..."});
    }
};

}  // namespace

// Every second iteration up to MAXSUPITN is supplementary: 2 and 4, but not 6, which is past 5.
TEST_F(Supplementary, WhichIterationsAreSupplementary) {
    // USESUPINT 2 and MAXSUPITN 5: iterations 2 and 4.
    for (int iter = 1; iter <= 6; ++iter) {
        SCOPED_TRACE(iter);
        release_ensemble_state();
        prepare(2, iter);
        write_supplementary(4, 0.5);
        // Cleared before each call so the check below shows that the decision itself sets the
        // temporary threshold.
        iteration_state().use_temp_reject_threshold = 0;
        bool supplementary = false;
        std::string screen = screen_of([&] { EXPECT_EQ(termination_tests(&supplementary), PHASE_OK); });
        const bool expected = iter == 2 || iter == 4;
        EXPECT_EQ(supplementary, expected);
        EXPECT_EQ(ensemble_state().supplementary_iteration[iter], expected ? 1.0 : 0.0);
        EXPECT_EQ(iteration_state().use_temp_reject_threshold, expected ? 1 : 0);
        EXPECT_EQ(screen, expected ? announcement(iter) : "    - checking termination criteria...\n");
    }
}

TEST_F(Supplementary, AnnouncementGoesToTheRunRecordAndEachIterationReadsTheNextBlock) {
    control_data().enk.SUPREPLACE = 1;
    prepare(2, 2);
    write_supplementary(5, 1.0);
    bool supplementary = false;
    screen_of([&] { EXPECT_EQ(termination_tests(&supplementary), PHASE_OK); });
    // The run record gets only the announcement. The checking and reading lines go to the screen
    // alone.
    EXPECT_EQ(record(), lines({"", "    In iteration 2 ensemble update is implemented by reading",
                               "    supplementary realizations."}));
    EnsembleState& es = ensemble_state();
    // Realizations s1 and s2 replace the values (p2 as its logarithm).
    EXPECT_EQ(es.parameters[at(1, 1, 2)], 1.0);
    // p2 is stored as its base-10 logarithm, so s1's value 2.0 for p2 is expected as log10(2).
    EXPECT_EQ(es.parameters[at(2, 1, 2)], std::log10(2.0));
    EXPECT_EQ(es.parameters[at(1, 2, 2)], 11.0);
    EXPECT_EQ(es.parameters[at(2, 2, 2)], std::log10(12.0));
    // The offset counts the supplementary realizations already used, so the next supplementary
    // iteration starts at s3.
    EXPECT_EQ(iteration_state().supplementary_offset, 2);

    // Iteration 4 takes s3 and s4.
    iteration_state().ITER = 4;
    screen_of([&] { EXPECT_EQ(termination_tests(&supplementary), PHASE_OK); });
    EXPECT_EQ(es.parameters[at(1, 1, 2)], 21.0);
    EXPECT_EQ(es.parameters[at(1, 2, 2)], 31.0);
    EXPECT_EQ(iteration_state().supplementary_offset, 4);

    // A third block would need realizations 5 and 6: the file has 5.
    control_data().enk.MAXSUPITN = 7;
    iteration_state().ITER = 6;
    screen_of([&] { EXPECT_EQ(termination_tests(&supplementary), END_ERROR); });
    EXPECT_EQ(ctx().message, "File sup.jcb must contain at least 6 realizations.");
    EXPECT_EQ(engine_run().missing_list_kind, 0);
}

// In the table, replacement gives SUPFRAC × s (1.5 gives 3, and 3 gives 6). Otherwise p1 gains
// that amount (2 + 3 = 5) and p2 is multiplied by it (5 × 6 = 30). With IBOUNDOPT 0 the results 16
// and 1200 stand, while the other options clamp them to 10 and 1000 (or to -10 and 1E-3 below).
TEST_F(Supplementary, BlendTable) {
    // p1 (bounds -10, 10) and p2 (log, bounds 1E-3, 1E3); realization value
    // x1 = 2 for p1 and x2 = log10(5) for p2 (working space, for IBOUNDOPT 3
    // the bounded logit of 2 and 5); supplementary values s1 and s2 with
    // SUPFRAC 2.
    struct Case {
        int iboundopt;
        int supreplace;
        double s1, s2;
        double p1, p2;  // natural values after the blend
    };
    const std::vector<Case> cases = {
        {3, 1, 1.5, 3.0, 3.0, 6.0},
        {3, 1, 8.0, 600.0, 10.0, 1000.0},     // clamped into the bounds
        {3, 0, 1.5, 3.0, 5.0, 30.0},          // added to p1, multiplies p2
        {3, 0, 8.0, 600.0, 10.0, 1000.0},
        {1, 1, 1.5, 3.0, 3.0, 6.0},
        {2, 1, -8.0, 1.0e-4, -10.0, 1.0e-3},
        {1, 0, 1.5, 3.0, 5.0, 30.0},
        {1, 0, 8.0, 600.0, 10.0, 1000.0},
        {0, 1, 8.0, 600.0, 16.0, 1200.0},     // no bounds
        {0, 0, 8.0, 600.0, 18.0, 6000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "IBOUNDOPT " << c.iboundopt << " SUPREPLACE " << c.supreplace
                                          << " s1 " << c.s1);
        release_ensemble_state();
        control_data().enk.IBOUNDOPT = c.iboundopt;
        control_data().enk.SUPREPLACE = c.supreplace;
        control_data().enk.SUPFRAC = 2.0;
        prepare(2, 2);
        EnsembleState& es = ensemble_state();
        const bool logit = c.iboundopt == 3;
        // Converts between natural and stored values: the bounded logit for IBOUNDOPT 3, otherwise
        // log10 for the log-transformed p2 and no change for p1.
        auto working = [&](double natural, int p, bool log) {
            return logit ? param_transform_fwd(natural, p) : log ? std::log10(natural) : natural;
        };
        auto natural = [&](double x, int p, bool log) {
            return logit ? param_transform_bwd(x, p) : log ? std::pow(10.0, x) : x;
        };
        for (int k = 1; k <= 2; ++k) {
            es.parameters[at(1, k, 2)] = working(2.0, 1, false);
            es.parameters[at(2, k, 2)] = working(5.0, 2, true);
        }
        // Lists s1's p1 and p2 first, then s2's, with equal values, so both realizations expect
        // the same result.
        const std::vector<double> values = {c.s1, c.s2, c.s1, c.s2};
        ASSERT_EQ(write_ensemble_file("sup.jcb", 2, 2, values, 2, {"", "p1", "p2"}, {"", "s1", "s2"}, "x"), 0);
        bool supplementary = false;
        screen_of([&] { EXPECT_EQ(termination_tests(&supplementary), PHASE_OK) << ctx().message; });
        for (int k = 1; k <= 2; ++k) {
            // The tolerance is relative to the expected value, since the logit and log round trips
            // are not exact.
            EXPECT_NEAR(natural(es.parameters[at(1, k, 2)], 1, false), c.p1, 1e-9 * std::fabs(c.p1));
            EXPECT_NEAR(natural(es.parameters[at(2, k, 2)], 2, true), c.p2, 1e-9 * std::fabs(c.p2));
        }
    }
}

// Builds the file by hand to hold cells a normal write cannot produce: a threshold value and
// realizations without any cells.
TEST_F(Supplementary, ValuesAtTheThresholdAndCellsTheFileLeavesAreNotUsed) {
    control_data().enk.SUPREPLACE = 1;
    control_data().enk.SUPTHRESHVAL = 100.0;
    prepare(3, 2);
    EnsembleState& es = ensemble_state();
    for (int k = 1; k <= 3; ++k) {
        es.parameters[at(1, k, 2)] = 1.0;
        es.parameters[at(2, k, 2)] = 0.5;
    }
    // Realization 1: p1 at the threshold (-100), p2 just below it; the file
    // names no cell of realization 3's p1 and none of its p2 either.
    {
        using enk::testsupport::put_le;
        std::string bytes;
        auto i32 = [&](std::int32_t v) { put_le(bytes, static_cast<std::uint32_t>(v), 4); };
        auto f64 = [&](double v) { put_le(bytes, enk::testsupport::f64_bits(v), 8); };
        // Every name fills a 200-byte field, padded with spaces.
        auto name = [&](const std::string& n) { bytes += n + std::string(200 - n.size(), ' '); };
        // After the three header integers, each cell is two 32-bit indices counted from 0 and a
        // double. The expected values show that the first index picks the realization and the
        // second the parameter.
        i32(2);
        i32(3);
        i32(4);
        i32(0), i32(0), f64(-100.0);
        i32(0), i32(1), f64(99.0);
        i32(1), i32(0), f64(7.0);
        i32(1), i32(1), f64(8.0);
        name("p1"), name("p2"), name("s1"), name("s2"), name("s3");
        write_file("sup.jcb", bytes);
    }
    bool supplementary = false;
    screen_of([&] { EXPECT_EQ(termination_tests(&supplementary), PHASE_OK) << ctx().message; });
    // With SUPTHRESHVAL 100, the value -100 leaves realization 1's p1 at 1.0, while 99 is taken
    // for p2.
    EXPECT_EQ(es.parameters[at(1, 1, 2)], 1.0);
    EXPECT_EQ(es.parameters[at(2, 1, 2)], std::log10(99.0));
    EXPECT_EQ(es.parameters[at(1, 2, 2)], 7.0);
    EXPECT_EQ(es.parameters[at(2, 2, 2)], std::log10(8.0));
    // Realization 3 has no cells in the file, so both of its values stay as set above.
    EXPECT_EQ(es.parameters[at(1, 3, 2)], 1.0);
    EXPECT_EQ(es.parameters[at(2, 3, 2)], 0.5);
}

TEST_F(Supplementary, ANonPositiveValueOfALogParameterEndsTheRun) {
    const std::vector<std::pair<std::string, std::string>> files = {{"sup.jcb", "sup.jcb"},
                                                                    {"my sup.jcb", "\"my sup.jcb\""}};
    for (const auto& [file, shown] : files) {
        SCOPED_TRACE(file);
        release_ensemble_state();
        // Under this threshold, -3.0 would be skipped as a value, yet the check on log-transformed
        // parameters still ends the run.
        control_data().enk.SUPTHRESHVAL = 1.0;  // the value would not even be used
        prepare(2, 2);
        control_data().enk.PARENSUPFILE = file;
        const std::vector<double> values = {0.5, 0.5, 0.5, -3.0};
        ASSERT_EQ(write_ensemble_file(file, 2, 2, values, 2, {"", "p1", "p2"}, {"", "s1", "s2"}, "x"), 0);
        bool supplementary = false;
        screen_of([&] { EXPECT_EQ(termination_tests(&supplementary), END_ERROR); });
        // A file name containing a space appears in quotes in the message.
        EXPECT_EQ(ctx().message, "At least one zero or negative value has been supplied for parameter \"p2\" in file " +
                                     shown + ". However it is log-transformed in ORVA control file.");
    }
}

// The file names p9 and p1 but not p2, so the error lists p2 as missing, with list kind 3.
TEST_F(Supplementary, AFileLackingParametersNamesThemForTheErrorExit) {
    prepare(2, 2);
    write_supplementary(2, 1.0, {"", "p9", "p1"});
    bool supplementary = false;
    screen_of([&] { EXPECT_EQ(termination_tests(&supplementary), END_ERROR); });
    EXPECT_EQ(ctx().message,
              "At least one parameter featured in the ORVA control file is not featured in file sup.jcb.");
    EXPECT_EQ(engine_run().missing_list_kind, 3);
    EXPECT_EQ(engine_run().missing_names, std::vector<std::string>{"p2"});
}

// With IBOUNDOPT 1 and replacement, a NaN from the file stays NaN in realization 1. Realization
// 2's valid value of 1.0 is taken as usual.
TEST_F(Supplementary, AValueThatIsNotANumberIsNotClippedIntoABound) {
    // The realization then holds it, and its next test run refuses the
    // vector instead of running a bound in its place.
    control_data().enk.IBOUNDOPT = 1;
    control_data().enk.SUPREPLACE = 1;
    prepare(2, 2);
    const double nan = std::nan("");
    const std::vector<double> values = {nan, 3.0, 1.0, 3.0};
    ASSERT_EQ(write_ensemble_file("sup.jcb", 2, 2, values, 2, {"", "p1", "p2"}, {"", "s1", "s2"}, "x"), 0);
    bool supplementary = false;
    screen_of([&] { EXPECT_EQ(termination_tests(&supplementary), PHASE_OK) << ctx().message; });
    EXPECT_TRUE(std::isnan(ensemble_state().parameters[at(1, 1, 2)]));
    EXPECT_EQ(ensemble_state().parameters[at(1, 2, 2)], 1.0);
}
