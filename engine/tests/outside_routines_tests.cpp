// The routines kept for the wider suite: files written by the tests in
// their own folder, exact texts and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/outside_routines.h"
#include "engine/random.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/tests/clock_fake.h"
#include "test_support.h"

using namespace enk;
using namespace enk_test;

// ---- Objective-function components ------------------------------------------

namespace {

// This helper creates a temporary folder, names the summary file in the context and opens the
// summary unit for writing. The destructor body closes the unit before the members, and so the
// folder, are destroyed.
struct SummaryFile {
    TempFolder dir;
    // This initialiser uses dir, so dir must stay declared before name.
    std::string name = dir.file("case.phi.summary.csv");
    SummaryFile() {
        ctx().objective_function_file_name = name;
        open_file(SUMMARY_UNIT, "w", name, 6);
    }
    ~SummaryFile() { close_unit(SUMMARY_UNIT); }
};

}  // namespace

// Estimation mode prints a total column followed by every group. Regularisation mode prints
// measurement and regularisation columns and drops the groups marked as regularisation, whether by
// name or by flag. With NOPTMAX 0 the row is labelled iteration 0 whatever number is passed.
TEST(ObjectiveFunctionComponents, Tables) {
    struct Case {
        const char* what;
        int mode, noptmax;
        std::vector<int> iterations;
        std::string text;
    };
    // Groups: head, regul_a (a regularisation group by its name), flow (by
    // its regulgroup flag), obs2.
    const std::vector<Case> cases = {
        {"estimation", 1, 40, {0, 1},
         " OBJECTIVE FUNCTION COMPONENTS AT END OF ITERATION\n"
         "\n"
         " iteration    total          head           regul_a        flow           obs2           \n"
         "   0           123.456        1.00000        0.00000       1.234560E-07   1.234560E+07  \n"
         "   1           123.456        1.00000        0.00000       1.234560E-07   1.234560E+07  \n"},
        {"regularisation", 3, 40, {0, 12},
         " OBJECTIVE FUNCTION COMPONENTS AT END OF ITERATION\n"
         " (Regularisation groups are excluded as they are weight-factor dependent.)\n"
         "\n"
         " iteration    measurement         regularisation      head           obs2           \n"
         "   0           10.0000             20.0000             1.00000       1.234560E+07  \n"
         "   12          10.0000             20.0000             1.00000       1.234560E+07  \n"},
        {"no optimisation", 1, 0, {3},
         " OBJECTIVE FUNCTION COMPONENTS AT END OF ITERATION\n"
         "\n"
         " iteration    total          head           regul_a        flow           obs2           \n"
         "   0           123.456        1.00000        0.00000       1.234560E-07   1.234560E+07  \n"},
    };
    // Control data is reset each case, so the mode and NOPTMAX of one case do not leak into the
    // next.
    for (const auto& c : cases) {
        reset_control_data();
        ControlData& cd = control_data();
        cd.settings.ORVAMODE = c.mode;
        cd.settings.NOPTMAX = c.noptmax;
        cd.dims.NOBSGP = 4;
        cd.observation_groups.OBGNME = {"", "head", "regul_a", "flow", "obs2"};
        // The flag at slot 3 marks flow as a regularisation group even though its name does not
        // say so.
        cd.observation_groups.regulgroup = {0, 0, 0, 1, 0};
        // Each case gets its own file. The heading appears once, above the rows of that file.
        SummaryFile file;
        for (int it : c.iterations) {
            // The arguments are the iteration, total, measurement and regularisation phi, then the
            // group values indexed from 1. Slot 0 is unused.
            EXPECT_EQ(write_obj_fn_components(it, 123.456, 10.0, 20.0, {0.0, 1.0, 0.0, 1.23456e-7, 1.23456e7}), 0);
        }
        EXPECT_EQ(read_file(file.name), c.text) << c.what;  // flushed after each row
    }
    reset_control_data();
}

// The summary unit is opened read-only, so the row write fails. The routine returns 1 and names
// the file in the message.
TEST(ObjectiveFunctionComponents, FailedWrite) {
    reset_control_data();
    control_data().dims.NOBSGP = 0;
    TempFolder dir;
    ctx().objective_function_file_name = dir.file("x.csv");
    // The file must exist before it can be opened for reading.
    write_file(dir.file("x.csv"), "");
    ASSERT_EQ(open_file(SUMMARY_UNIT, "r", dir.file("x.csv"), 1), 0);
    EXPECT_EQ(write_obj_fn_components(1, 1.0, 0.0, 0.0, {0.0}), 1);
    EXPECT_EQ(ctx().message, "Error writing to file " + dir.file("x.csv") + ".");
    close_unit(SUMMARY_UNIT);
}

// ---- File-parameter values ----------------------------------------------------

TEST(FileParameterValues, ReadsValues) {
    // Relative names below resolve inside this test's own folder.
    TempWorkFolder dir;
    // Blank lines and a blank-only line are skipped. The first entry line gives the integer 7 and
    // a quoted file name that contains a blank.
    write_file("ext.txt", "\n  \n7 'my vals.txt'\n");
    // The header words are matched without regard to case, and so are parameter names (FP2). Blank
    // lines are skipped, and entries may come in any order.
    write_file("my vals.txt", "  DOUBLE  Point\nFP2 2.5 1 0\n\nfp1   1.5e-3\n");
    const std::vector<std::string> names = {"", "p1", "p2", "fp1", "fp2"};
    // The vector holds slots only for p1 and p2. It comes back with fp1 and fp2 appended in name
    // order, not file order.
    std::vector<double> values = {0.0, 1.0, 2.0};
    // The caller opens unit 60 and the reader leaves it open, so the test closes it.
    ASSERT_EQ(open_file(60, "r", "ext.txt", 1), 0);
    int line = 0, integer = 0;
    ASSERT_EQ(read_file_param_values(line, 60, "ext.txt", 2, 2, names, values, integer), 0) << ctx().message;
    close_unit(60);
    EXPECT_EQ(line, 3);
    EXPECT_EQ(integer, 7);
    EXPECT_EQ(values, (std::vector<double>{0.0, 1.0, 2.0, 1.5e-3, 2.5}));
    // The value-file unit is closed once reading is done.
    EXPECT_EQ(unit_stream(PARAMETER_VALUE_INPUT_UNIT), nullptr);
}

// Each case feeds a different external file or value file. Every failure returns 1, sets the
// message and leaves the value-file unit closed.
TEST(FileParameterValues, Messages) {
    struct Case {
        std::string external;
        std::string value_file;  // content of vals.txt; "<none>" for no file
        std::string message;
    };
    // An empty file and a file of blank lines both end early. A line with only the integer has too
    // few entries, and "x5" cannot be read as the integer. A lone word or an unknown header is not
    // a value file, and the offending parameter names ("p1", "zz") are printed in lower case.
    const std::vector<Case> cases = {
        {"", "", "Unexpected end encountered to external file-parameter file ext.txt."},
        {"\n \n", "", "Unexpected end encountered to external file-parameter file ext.txt."},
        {"\n\n5\n", "", "Insufficient entries on line 3 of file ext.txt."},
        {"x5 vals.txt\n", "", "Error reading data from line 1 of file ext.txt."},
        {"5 missing.txt\n", "", "Cannot open file missing.txt cited at line 1 of file ext.txt."},
        {"5 \"no such.txt\"\n", "", "Cannot open file \"no such.txt\" cited at line 1 of file ext.txt."},
        {"5 vals.txt\n", "", "Error reading first line of parameter value file vals.txt."},
        {"5 vals.txt\n", "hello there\n", "File vals.txt cited in file ext.txt does not appear to be a parameter value file."},
        {"5 vals.txt\n", "single\n", "File vals.txt cited in file ext.txt does not appear to be a parameter value file."},
        {"5 vals.txt\n", "single point\nfp1 abc\n", "Error reading line 2 of parameter value file vals.txt."},
        {"5 vals.txt\n", "single point\n\nfp1\n", "Error reading line 3 of parameter value file vals.txt."},
        {"5 vals.txt\n", "double nopoint\nP1 1.0\n",
         "Parameter \"p1\" read from parameter value file vals.txt is not designated as a file-parameter in ORVA "
         "control file."},
        {"5 vals.txt\n", "single point\nfp1 1\nZz 1.0\n", "Unknown parameter \"zz\" at line 3 of parameter value file vals.txt."},
        {"5 vals.txt\n", "single point\nfp1 1.0\n",
         "No value was found for file-parameter \"fp2\" in parameter value file vals.txt."},
    };
    const std::vector<std::string> names = {"", "p1", "p2", "fp1", "fp2"};
    for (const auto& c : cases) {
        TempWorkFolder dir;
        write_file("ext.txt", c.external);
        if (c.value_file != "<none>") write_file("vals.txt", c.value_file);
        ASSERT_EQ(open_file(60, "r", "ext.txt", 1), 0);
        // The vector is sized for all four parameters, so a failure can be checked without the
        // reader growing it.
        std::vector<double> values = {0.0, 1.0, 2.0, 0.0, 0.0};
        int line = 0, integer = 0;
        EXPECT_EQ(read_file_param_values(line, 60, "ext.txt", 2, 2, names, values, integer), 1) << c.message;
        EXPECT_EQ(ctx().message, c.message);
        EXPECT_EQ(unit_stream(PARAMETER_VALUE_INPUT_UNIT), nullptr) << c.message;
        // The reader never closes the caller's unit, so it is closed here each round before the
        // folder goes.
        close_unit(60);
    }
}

// ---- Run results file ---------------------------------------------------------

namespace {

// Line numbers: 1 title, 2 counts, 3 heading, 4-5 parameters, 6 heading,
// 7-8 observations, 9-18 first block, 19-28 second block.
std::vector<std::string> run_results_lines() {
    // "P1" with trailing words still matches p1: only the first word counts and case is ignored.
    return {"* Case Dimensions",
            "   2   2",
            "* parameter names",
            "P1  extra words",
            "p2",
            "* observation names",
            "o1",
            "o2",
            "* parameter set index",
            "1",
            "a",
            "b",
            "* parameter values",
            "1.0",
            "2.0",
            "* model output values",
            "10.0",
            "20.0",
            "   * PARAMETER SET INDEX",
            "2",
            "a",
            "b",
            "* parameter values",
            "1.5",
            "2.00002  (within a relative 1e-5)",
            "* model output values",
            "15.0",
            "25.0"};
}

}  // namespace

// The reference set {1.5, 2.0} skips the first block and matches the second. There 2.00002 differs
// from 2.0 by a relative 1E-5, which still counts as equal.
TEST(RunResultsFile, FindsMatchingBlock) {
    TempFolder dir;
    const std::string f = dir.file("results.txt");
    write_file(f, lines(run_results_lines()));
    std::vector<double> outputs;
    ASSERT_EQ(read_run_results_file(2, 2, {"", "p1", "p2"}, {0.0, 1.5, 2.0}, {"", "o1", "o2"}, outputs, f), 0)
        << ctx().message;
    // The outputs are indexed from 1, with slot 0 set to 0. The values come from the matching
    // block.
    EXPECT_EQ(outputs, (std::vector<double>{0.0, 15.0, 25.0}));
    EXPECT_EQ(unit_stream(RUN_RESULTS_UNIT), nullptr);
}

// Each case replaces one line or truncates the file. The error must be reported with the right
// line and file, and the results unit must be closed every time.
TEST(RunResultsFile, Messages) {
    TempFolder dir;
    const std::string f = dir.file("results.txt");
    struct Case {
        int line;              // line to replace (from 1); 0 none
        std::string text;      // its new text
        int keep;              // lines kept (0: all)
        std::vector<double> reference;
        std::string message;   // @ for the file name
    };
    const std::vector<double> second = {0.0, 1.5, 2.0};
    // A wrong count or name fails on the header. Heading errors in the second block are still
    // reported after the first block does not match. A reference of 2.1 matches no block. Keeping
    // 25 lines cuts the second block short, so no match is found. An output of -1.1e36 in the
    // matching block is taken as a failed run.
    const std::vector<Case> cases = {
        {1, "* case dimension", 0, second, "Line 1 of file @ expected to be \"* case dimensions\"."},
        {2, "2 3", 0, second, "Run results file is not compatible with ORVA control file."},
        {2, "2 x", 0, second, "Error reading line 2 of file @."},
        {2, "2", 0, second, "Error reading line 2 of file @."},
        {5, "p3", 0, second,
         "Run results file is not compatible with ORVA control file - parameter mismatch at line 5 of file @."},
        {7, "o2", 0, second,
         "Run results file is not compatible with ORVA control file - observation mismatch at line 7 of file @."},
        {0, "", 7, second, "Unexpected end encountered to file @ while reading header to this file."},
        {0, "", 1, second, "Unexpected end encountered to file @ while reading header to this file."},
        {9, "* parameter set", 0, second, "\"* parameter set index\" expected at line 9 of file @."},
        {13, "* parameter value", 0, second, "Line 13 of file @ should be \"* parameter values\"."},
        {26, "* model outputs", 0, second, "Line 26 of file @ should be \"* model output values\"."},
        {14, "one", 0, second, "Error reading line 14 of file @."},
        {0, "", 0, {0.0, 1.5, 2.1},
         "Parameter set corresponding to initial ORVA parameter set not found in file @. Hence ORVA cannot read "
         "outcomes of initial model run from this file."},
        {0, "", 25, second,
         "Parameter set corresponding to initial ORVA parameter set not found in file @. Hence ORVA cannot read "
         "outcomes of initial model run from this file."},
        {28, "-1.1e36", 0, second,
         "A matching initial parameter set was found in file @. However at least one model output value (see line "
         "28 of this file) indicates model run failure."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> l = run_results_lines();
        // Line numbers in the cases count from 1.
        if (c.line > 0) l[c.line - 1] = c.text;
        if (c.keep > 0) l.resize(c.keep);
        write_file(f, lines(l));
        std::vector<double> outputs;
        EXPECT_EQ(read_run_results_file(2, 2, {"", "p1", "p2"}, c.reference, {"", "o1", "o2"}, outputs, f), 1)
            << c.message;
        std::string expected = c.message;
        // The '@' placeholder is replaced with the full path of the file written.
        const std::size_t at = expected.find('@');
        if (at != std::string::npos) expected.replace(at, 1, f);
        EXPECT_EQ(ctx().message, expected);
        EXPECT_EQ(unit_stream(RUN_RESULTS_UNIT), nullptr);
    }
    std::vector<double> outputs;
    // The missing file's name contains a blank, and the message puts it in quotes.
    EXPECT_EQ(read_run_results_file(2, 2, {"", "p1", "p2"}, second, {"", "o1", "o2"}, outputs, dir.file("no file")), 1);
    EXPECT_EQ(ctx().message, "Cannot open file \"" + dir.file("no file") + "\".");
}

// ---- Parameter-and-observation file -------------------------------------------

TEST(ParObsFile, LayoutNamesAndFailures) {
    // Output names are built from the case name, so the files land in the temporary folder.
    TempFolder dir;
    ctx().case_name = dir.file("case");
    const std::vector<std::string> pnames = {"", "p1", "twelve_chars"};
    const std::vector<double> pvalues = {0.0, 2.5, 1.0};
    const std::vector<double> scales = {0.0, 1.0, -1.1e35};
    const std::vector<double> offsets = {0.0, 0.0, 3.0};
    const std::vector<std::string> onames = {"", "o1", "observation_20_chars"};
    const std::vector<double> ovalues = {0.0, -0.5, 1.0e-300};
    // Parameter names are right-aligned in 14 columns, with values to 15 decimals followed by the
    // scale and offset. The scale -1.1e35 switches to E form. Observation names are right-aligned
    // in 22 columns. 1e-300 prints with its three-digit exponent and no E.
    const std::string expected =
        "  single point\n"
        "            p1     2.500000000000000         1.000000         0.000000    \n"
        "  twelve_chars     1.000000000000000       -1.1000000E+35     3.000000    \n"
        "                    o1   -0.5000000000000000    \n"
        "  observation_20_chars    1.0000000000000000-300\n";
    // Index -1 gives the bare ".parobs" name; 0 or more appends the index. The content is the same
    // for every index.
    for (int index : {-1, 0, 3}) {
        ASSERT_EQ(write_parobs_file(2, pnames, pvalues, "single", "point", scales, offsets, 2, onames, ovalues, index),
                  0)
            << ctx().message;
        const std::string name = dir.file(index < 0 ? "case.parobs" : "case.parobs." + std::to_string(index));
        EXPECT_EQ(read_file(name), expected) << name;
    }

    // A file that cannot be made is skipped without a failure.
    ctx().case_name = dir.file("no_folder/case");
    set_message("kept");
    EXPECT_EQ(write_parobs_file(2, pnames, pvalues, "single", "point", scales, offsets, 2, onames, ovalues, -1), 0);
    EXPECT_EQ(ctx().message, "kept");

    // An older "file" that cannot be deleted.
    testing_clock::install_fake_clock();  // the deletion's retry pause takes no time
    ctx().case_name = dir.file("case");
    // A non-empty folder under the target name cannot be deleted, which makes the routine return
    // 1.
    std::filesystem::create_directories(dir.file("case.parobs.9/inside"));
    EXPECT_EQ(write_parobs_file(2, pnames, pvalues, "single", "point", scales, offsets, 2, onames, ovalues, 9), 1);
    EXPECT_EQ(ctx().message, "Cannot delete file " + dir.file("case.parobs.9") + ".");
    // The clock hooks and case name are restored so later tests do not inherit them.
    reset_clock_hooks();
    ctx().case_name.clear();
}

// ---- Simultaneous increment file ----------------------------------------------

namespace {

// p1, p2 adjustable, p3 fixed, p4 log-transformed: three adjustable.
void increment_model() {
    // Three of the four parameters are adjustable: p1, p2 and p4, since only p3 is fixed. The file
    // must list exactly those.
    reset_control_data();
    ControlData& cd = control_data();
    cd.dims.parameter_count = 4;
    cd.dims.adjustable_count = 3;
    cd.dims.observation_count = 5;
    cd.parameters.name = {"", "p1", "p2", "p3", "p4"};
    cd.parameters.transform = {0, TRANSFORM_NONE, TRANSFORM_NONE, TRANSFORM_FIXED, TRANSFORM_LOG};
}

// Lines: 1-2 counts, 3 any, 4 observations, 5 any, 6 increments, 7 any,
// 8 heading, 9-11 adjustable parameters.
std::vector<std::string> increment_lines() {
    // Only the number after "=" on the count lines is checked; the label text and blanks around it
    // are free. The heading case is ignored as well.
    return {"Number of parameters = 4",
            "Number of adjustable parameters=  3  ",
            "anything",
            "Number of OBSERVATIONS = 5",
            "anything",
            "Simultaneous increments = 2",
            "anything",
            "parameter    INCREMENT_NUMBER",
            "P1  1",
            "p2  2",
            "p4  1"};
}

}  // namespace

// The count comes from the "increments" line. The numbers are indexed by adjustable parameter,
// with p3 skipped and slot 0 set to 0.
TEST(SimultaneousIncrementFile, Reads) {
    increment_model();
    TempFolder dir;
    const std::string f = dir.file("si.txt");
    write_file(f, lines(increment_lines()));
    int count = 0;
    std::vector<int> numbers;
    ASSERT_EQ(read_simul_increment_file(f, count, numbers), 0) << ctx().message;
    EXPECT_EQ(count, 2);
    // The numbers come back as P1 1, p2 2 and p4 1; the name match ignores case.
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 1}));
    EXPECT_EQ(unit_stream(SIMUL_INCREMENT_UNIT), nullptr);
    reset_control_data();
}

TEST(SimultaneousIncrementFile, Messages) {
    increment_model();
    TempFolder dir;
    const std::string f = dir.file("si.txt");
    const std::string incompatible = "Simultaneous increment file @ appears to be incompatible with ORVA input dataset.";
    const std::string premature = "Premature end encountered to simultaneous increment file @.";
    struct Case {
        int line;          // line to replace (from 1); 0 none
        std::string text;
        int keep;          // lines kept (0: all)
        std::string message;
    };
    const std::vector<Case> cases = {
        {1, "Number of parameters 4", 0, "File @ does not appear to be a simultaneous increment file."},
        {1, "Number of parameters = four", 0, "Error reading data from line 1 of simultaneous increment file @."},
        {1, "n = 5", 0, incompatible},
        {2, "n = 4", 0, incompatible},
        {4, "observations = 6", 0, incompatible},
        {4, "observations 5", 0, "File @ does not appear to be a simultaneous increment file."},
        {4, "observation = 5", 0, premature},
        {6, "increments = 0", 0, "Number of simultaneous increments zero or negative at line 6 of file @."},
        {6, "increments = -3", 0, "Number of simultaneous increments zero or negative at line 6 of file @."},
        {8, "parameter    increment", 0, premature},
        {10, "p3 2", 0, incompatible},
        {10, "p2 x", 0, "Error reading data from line 10 of simultaneous increment file @."},
        {11, "p4", 0, "Error reading data from line 11 of simultaneous increment file @."},
        {10, "p2 0", 0, "Negative or zero increment number at line 10 of file @."},
        {0, "", 10, premature},
        {0, "", 1, premature},
    };
    for (const auto& c : cases) {
        std::vector<std::string> l = increment_lines();
        if (c.line > 0) l[c.line - 1] = c.text;
        if (c.keep > 0) l.resize(c.keep);
        write_file(f, lines(l));
        int count = 0;
        std::vector<int> numbers;
        EXPECT_EQ(read_simul_increment_file(f, count, numbers), 1) << c.message;
        std::string expected = c.message;
        // Every message here contains '@', so find never misses.
        expected.replace(expected.find('@'), 1, f);
        EXPECT_EQ(ctx().message, expected) << c.line << " " << c.text;
        EXPECT_EQ(unit_stream(SIMUL_INCREMENT_UNIT), nullptr);
    }
    int count = 0;
    std::vector<int> numbers;
    // A missing file gets its own message, separate from the format errors.
    EXPECT_EQ(read_simul_increment_file(dir.file("none.txt"), count, numbers), 1);
    EXPECT_EQ(ctx().message, "Cannot open simultaneous increment file " + dir.file("none.txt") + ".");
    reset_control_data();
}

// ---- Random permutation and near-equality ----------------------------------------

TEST(RandomSequence, Permutations) {
    // For n = 0 the vector comes back empty, without even slot 0.
    std::vector<double> x;
    fill_with_random_seq_num(0, x);
    EXPECT_TRUE(x.empty());
    // With n = 1 the only slot must hold 1, whatever the seed.
    seed_uniform_generator({0, 2147483647, 2147483647});
    fill_with_random_seq_num(1, x);
    EXPECT_EQ(x[1], 1.0);

    for (int n : {2, 7, 100}) {
        // The first uniform draw is taken from this seed to predict the first slot; the generator
        // is then reseeded so the fill sees the same draw.
        seed_uniform_generator({0, 1111, 1111});
        // The first number goes to the slot the first draw names.
        const float u = static_cast<float>(next_uniform());
        // The slot is the truncated u x n plus 1, capped at n. For example, u = 0.5 and n = 7
        // gives 3 + 1 = 4.
        const int first_slot = std::min(n, static_cast<int>(u * static_cast<float>(n)) + 1);
        seed_uniform_generator({0, 1111, 1111});
        fill_with_random_seq_num(n, x);
        ASSERT_EQ(static_cast<int>(x.size()), n + 1);
        EXPECT_EQ(x[first_slot], 1.0);
        // Slots 1..n must hold exactly 1..n once sorted, which makes the fill a permutation.
        std::vector<double> sorted(x.begin() + 1, x.end());
        std::sort(sorted.begin(), sorted.end());
        for (int i = 1; i <= n; ++i) EXPECT_EQ(sorted[i - 1], i) << n;
        // The same seed gives the same order.
        std::vector<double> again;
        // Reseeding must reproduce the whole permutation, not just its first element.
        seed_uniform_generator({0, 1111, 1111});
        fill_with_random_seq_num(n, again);
        EXPECT_EQ(again, x);
    }
}

TEST(NearlyEqual, Cases) {
    struct Case {
        double a, b;
        bool equal;
    };
    // The tolerance is relative. 1 + 1e-15 is equal but 1 + 2e-15 is not. At 1e10 an offset of
    // 1e-5 (relative 1e-15) is equal but 1e-4 is not. Against zero, DBL_MIN counts as equal while
    // 1e-300, which is far larger, does not.
    const std::vector<Case> cases = {
        {1.0, 1.0 + 1.0e-15, true},
        {1.0, 1.0 + 2.0e-15, false},
        {1.0, 1.0 - 1.0e-15, true},
        {-1.0, -1.0 - 1.0e-15, true},
        {1.0e10, 1.0e10 + 1.0e-5, true},
        {1.0e10, 1.0e10 + 1.0e-4, false},
        {0.0, 0.0, true},
        {0.0, 1.0e-300, false},
        {0.0, DBL_MIN, true},
        {2.0, 1.0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_nearly_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
}
