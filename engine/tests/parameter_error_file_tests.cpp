// Records of failed runs in the parameter error file, with the clock fixed
// through the foundation's clock seam.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/parameter_error_file.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/tests/clock_fake.h"
#include "runmgr/runmgr.h"
#include "test_support.h"

using namespace enk;
using namespace enk_test;
namespace fake_clock = enk::testing_clock;

namespace {

// The file open on its unit in a temporary folder, the clock fixed, no
// record written yet.
class ParameterErrorFile : public ::testing::Test {
protected:
    // The clock is faked before any record is written, so every date line comes from the fixed
    // time. The record count is cleared so each test starts at zero. error_file_name is set to
    // name_ before the unit is opened; FailedWriteReported shows that this name is the one quoted
    // in the write-error message.
    void SetUp() override {
        fake_clock::install_fake_clock();
        // The 7.12 seconds set here appear as "13:45:07.12" in the first line of the expected
        // records.
        fake_clock::fake().local = LocalDateTime{2024, 3, 5, 13, 45, 7.12};
        reset_failed_run_records();
        name_ = dir_.file("case.per");
        ctx().error_file_name = name_;
        // ASSERT stops SetUp if the unit cannot be opened for writing, so no test body runs
        // against a closed unit.
        ASSERT_EQ(open_file(PARAMETER_ERROR_UNIT, "w", name_, 6), 0);
    }
    // The unit is closed and the real clock hooks are restored, so later tests see neither the
    // open file nor the fixed time. The records are cleared again for the same reason.
    void TearDown() override {
        close_unit(PARAMETER_ERROR_UNIT);
        reset_clock_hooks();
        reset_failed_run_records();
    }
    // The count of 2 matches the two parameters in PARAMETER_BLOCK, ab12 and twelve_chars at
    // indices 1 and 2; the entries at index 0 never appear in any expected text. The call returns
    // 0 on success and 1 on a failed write, and any error text goes into message_.
    int record(int purpose, int detail, double lambda = 0.0, double fraction = 0.0) {
        return record_failed_run(2, names_, values_, message_, "double", "point", scales_, offsets_, purpose, lambda,
                                 fraction, detail);
    }
    std::string content() {
        // The unit's stream is flushed first because read_file reads from disk; without the flush,
        // buffered text would be missing from the comparison.
        std::fflush(unit_stream(PARAMETER_ERROR_UNIT));
        return read_file(name_);
    }

    TempFolder dir_;
    std::string name_;
    std::string message_;
    // Index 0 of each vector holds an empty or zero placeholder, and the expected output does not
    // print it.
    std::vector<std::string> names_{"", "ab12", "twelve_chars"};
    std::vector<double> values_{0.0, 2.5, -1.0e-5};
    // -1.1e35 is shown as "-1.1000000E+35", while 1.0 is shown in fixed form as "1.000000". Large
    // magnitudes therefore switch to exponent notation.
    std::vector<double> scales_{0.0, 1.0, -1.1e35};
    std::vector<double> offsets_{0.0, 0.0, 3.0};
};

// Each record ends with this block. The line "double point" is made from the two string arguments
// that record passes, and each row gives the name, value, scale and offset of one parameter. For
// example, -1.0e-5 is written with 17 significant digits in exponent form.
const std::string PARAMETER_BLOCK =
    " Parameter values follow :\n"
    "\n"
    "  double point\n"
    "          ab12     2.500000000000000         1.000000         0.000000    \n"
    "  twelve_chars   -1.0000000000000001E-05   -1.1000000E+35     3.000000    \n";

}  // namespace

TEST_F(ParameterErrorFile, RecordsWithSeparators) {
    ASSERT_EQ(record(PURPOSE_ENSEMBLE_RUN, 3), 0) << message_;
    fake_clock::fake().local = LocalDateTime{2024, 3, 5, 13, 45, 9.5};
    ASSERT_EQ(record(PURPOSE_LAMBDA_TEST, 17), 0) << message_;
    // The count covers every record written since the last reset_failed_run_records.
    EXPECT_EQ(failed_run_record_count(), 2);
    EXPECT_EQ(content(),
              " Date and time           : 05 Mar 2024  13:45:07.12\n"
              " Purpose of failed run   : calculation of objective function for ensemble\n"
              " Model run index         : 3\n" +
                  PARAMETER_BLOCK +
                  "\n\n\n"
                  " Date and time           : 05 Mar 2024  13:45:09.50\n"
                  " Purpose of failed run   : testing Marquardt lambdas\n"
                  " Model run index         : 17\n" +
                  PARAMETER_BLOCK);
}

TEST_F(ParameterErrorFile, PurposeAndDetailLines) {
    // The case name appears only in the purpose 3 file name, "mycase.par.4". It is cleared at the
    // end so later tests do not see it.
    ctx().case_name = "mycase";
    struct Case {
        int purpose;
        int detail;
        double lambda, fraction;
        std::string lines;  // purpose line and detail line, if any
    };
    const std::vector<Case> cases = {
        {0, 5, 0, 0, " Purpose of failed run   : initial model run\n"},
        {1, 2, 0, 0,
         " Purpose of failed run   : finite-difference derivatives calculation\n"
         " Incremented parameter   : twelve_chars\n"},
        {1, 0, 0, 0, " Purpose of failed run   : finite-difference derivatives calculation\n"},
        {1, 3, 0, 0, " Purpose of failed run   : finite-difference derivatives calculation\n"},
        {2, 1, 10.0, 0.5,
         " Purpose of failed run   : parameter upgrade attempt\n"
         " Upgrade attempt details : lambda =   10.000     fraction =  0.50000     Broyden Jacobian upgrade = yes\n"},
        {2, 0, 123456.7, 1.0e-3,
         " Purpose of failed run   : parameter upgrade attempt\n"
         " Upgrade attempt details : lambda =  1.23457E+05 fraction =  1.00000E-03 Broyden Jacobian upgrade = no\n"},
        {3, 4, 0, 0,
         " Purpose of failed run   : parameter set for run results file\n"
         " Parameter value file    : mycase.par.4\n"},
        {4, 1, 0, 0, " Purpose of failed run   : calculation of objective function\n"},
        {6, 1, 0, 0,
         " Purpose of failed run   : calculation of objective function for ensemble\n"
         " Model run index         : 1\n"},
        {7, 12, 0, 0,
         " Purpose of failed run   : calculation of derivative wrt secondary parameter\n"
         " Model run index         : 12\n"},
        {8, 8, 0, 0,
         " Purpose of failed run   : testing Marquardt lambdas\n"
         " Model run index         : 8\n"},
        {9, 2, 0, 0,
         " Purpose of failed run   : ZOMRUN parameter test\n"
         " Model run index         : 2\n"},
        {21, 2, 0, 0, " Purpose of failed run   : parameter upgrade attempt - run abandoned because too slow\n"},
        {31, 2, 0, 0,
         " Purpose of failed run   : parameter set for run results file - run abandoned because too slow\n"},
        {99999999, 6, 0, 0,
         " Purpose of failed run   : randomized filling of Jacobian matrix\n"
         " Random parameter set    : 6\n"},
        {-100, 2, 0, 0,
         " Purpose of failed run   : observation re-referencing\n"
         " Model command index     : 2\n"},
    };
    for (const auto& c : cases) {
        // Reopening with "w" empties the file, so the content holds only this case's record.
        reset_failed_run_records();
        ASSERT_EQ(open_file(PARAMETER_ERROR_UNIT, "w", name_, 6), 0);
        ASSERT_EQ(record(c.purpose, c.detail, c.lambda, c.fraction), 0) << c.purpose;
        EXPECT_EQ(content(), " Date and time           : 05 Mar 2024  13:45:07.12\n" + c.lines + PARAMETER_BLOCK)
            << c.purpose;
    }
    ctx().case_name.clear();
}

// The seconds are rounded to hundredths, and a carry goes through every field. For example,
// 10:59:59.995 becomes 11:00:00.00 and 2023-12-31 23:59:59.996 becomes 01 Jan 2024. A carry past
// 28 Feb goes to 29 Feb in 2024 and to 01 Mar in 2023. 59.994 stays at 59.99, and 7.125 rounds up
// to .13.
TEST_F(ParameterErrorFile, TimeOfDayRoundedWithCarry) {
    struct Case {
        LocalDateTime t;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{2024, 3, 5, 13, 45, 7.004}, "05 Mar 2024  13:45:07.00"},
        {{2024, 3, 5, 9, 5, 3.996}, "05 Mar 2024  09:05:04.00"},
        {{2024, 3, 5, 13, 45, 7.125}, "05 Mar 2024  13:45:07.13"},
        {{2024, 3, 5, 13, 45, 0.5}, "05 Mar 2024  13:45:00.50"},
        {{2024, 3, 5, 10, 59, 59.995}, "05 Mar 2024  11:00:00.00"},
        {{2024, 3, 5, 10, 58, 59.995}, "05 Mar 2024  10:59:00.00"},
        {{2023, 12, 31, 23, 59, 59.996}, "01 Jan 2024  00:00:00.00"},
        {{2023, 2, 28, 23, 59, 59.999}, "01 Mar 2023  00:00:00.00"},
        {{2024, 2, 28, 23, 59, 59.999}, "29 Feb 2024  00:00:00.00"},
        {{2024, 4, 30, 23, 59, 59.995}, "01 May 2024  00:00:00.00"},
        {{2024, 4, 30, 23, 59, 59.994}, "30 Apr 2024  23:59:59.99"},
    };
    for (const auto& c : cases) {
        reset_failed_run_records();
        ASSERT_EQ(open_file(PARAMETER_ERROR_UNIT, "w", name_, 6), 0);
        fake_clock::fake().local = c.t;
        ASSERT_EQ(record(PURPOSE_INITIAL_RUN, 0), 0);
        const std::string text = content();
        // Only the first line is compared, because only the date and time differ between these
        // cases.
        EXPECT_EQ(text.substr(0, text.find('\n')), " Date and time           : " + c.shown) << c.shown;
    }
}

TEST_F(ParameterErrorFile, FailedWriteReported) {
    // A unit open for reading refuses every write.
    close_unit(PARAMETER_ERROR_UNIT);
    // An empty file is created so that opening it for reading succeeds.
    write_file(name_, "");
    ASSERT_EQ(open_file(PARAMETER_ERROR_UNIT, "r", name_, 1), 0);
    // The shared message is set before the call so the test can show that a failed write leaves it
    // alone when the caller supplies its own string.
    set_message("kept");
    // The failed write gives 1, and the text goes into the caller's message_. It quotes the error
    // file name set in SetUp.
    EXPECT_EQ(record(PURPOSE_LAMBDA_TEST, 1), 1);
    EXPECT_EQ(message_, "Error writing to file " + name_ + ".");
    EXPECT_EQ(ctx().message, "kept");

    // The shared message itself as the caller's text.
    close_unit(PARAMETER_ERROR_UNIT);
    // With the unit closed, the write fails again. Because the shared message is passed as the
    // target, it is overwritten with the error text.
    EXPECT_EQ(record_failed_run(2, names_, values_, ctx().message, "double", "point", scales_, offsets_, 0, 0.0, 0.0,
                                0),
              1);
    EXPECT_EQ(ctx().message, "Error writing to file " + name_ + ".");
}
