// The parallel run queue files byte by byte, derived values and the
// inequality clamp with the failed-run test.
#include <cmath>
#include <limits>

#include "test_support.h"

namespace enk::test {
namespace {

class QueueTest : public RunManagerTest {
protected:
    void SetUp() override {
        RunManagerTest::SetUp();
        ASSERT_EQ(open_queue_file(file_, "orva####.dap"), 0);
    }
    void TearDown() override {
        close_queue_file(file_);
        RunManagerTest::TearDown();
    }
    // Records are 8000 bytes, which is 1000 little-endian doubles, and r counts from 1, so record
    // r starts at byte (r − 1) × 8000.
    std::string record(const std::string& bytes, int r) {
        return bytes.substr(static_cast<std::size_t>(r - 1) * 8000, 8000);
    }
    QueueFile file_;
};

// These are the bytes that ramp's values j + 0.5 take in the file, in order, so a record can be
// compared byte by byte.
std::string values_bytes(int from, int to) {
    std::string s;
    for (int j = from; j <= to; ++j) s += le_f64(j + 0.5);
    return s;
}

// 1.0e35 is the value that pads the unused tail of a run's last record.
std::string fill_bytes(int count) {
    std::string s;
    for (int j = 0; j < count; ++j) s += le_f64(1.0e35);
    return s;
}

// The vector is 1-based like the queue vectors: slot 0 stays 0.0 and slots 1..n hold j + 0.5.
std::vector<double> ramp(int n) {
    std::vector<double> v(static_cast<std::size_t>(n) + 1, 0.0);
    for (int j = 1; j <= n; ++j) v[j] = j + 0.5;
    return v;
}

// A run of n values takes ceil(n / 1000) records, and run r starts at record (r − 1) × that count
// + 1. For example, n = 2500 needs 3 records per run, so run 3 starts at record 7 and the file is
// 9 × 8000 = 72000 bytes long.
TEST_F(QueueTest, RecordsPerRunAndFillTail) {
    struct Case {
        int n, run;
        std::size_t file_size;
        int first_record, records;
    } cases[] = {
        {3, 2, 16000, 2, 1},      // one record per run, 997 fill values
        {1000, 1, 8000, 1, 1},    // exactly full: no fill
        {1001, 1, 16000, 1, 2},   // value 1001 and 999 fill values
        {2500, 3, 72000, 7, 3},   // records 7, 8 and 9
    };
    // Each case reopens the file, and the asserted sizes show that the file then holds only this
    // case's run.
    for (const Case& c : cases) {
        close_queue_file(file_);
        ASSERT_EQ(open_queue_file(file_, "orva####.dap"), 0);
        std::vector<double> v = ramp(c.n);
        ASSERT_EQ(store_run_results(c.n, file_, c.run, v, file_.name, 0), 0);
        const std::string bytes = read_file("orva####.dap");
        ASSERT_EQ(bytes.size(), c.file_size) << c.n;
        int value = 1;
        for (int r = 0; r < c.records; ++r) {
            // A record holds at most 1000 values. For n = 1001 the second record holds value 1001
            // alone, followed by 999 fill values.
            const int last = std::min(c.n, value + 999);
            const std::string expected = values_bytes(value, last) + fill_bytes(1000 - (last - value + 1));
            EXPECT_EQ(record(bytes, c.first_record + r), expected) << "n " << c.n << " record " << r;
            value = last + 1;
        }
        // The round trip must return the stored vector exactly, including the unused slot 0.
        std::vector<double> back;
        ASSERT_EQ(retrieve_run_results(c.n, file_, c.run, back, file_.name, 0), 0);
        EXPECT_EQ(back, v);
    }
}

// Ten runs of two values take one record each, 80000 bytes in all. Storing run 1 again rewrites
// only the first record, as the two new values and then fill, and leaves records 2..10 byte for
// byte as they were.
TEST_F(QueueTest, StoringRunOneLeavesTheOtherRunsOfAnEarlierPackage) {
    for (int run = 1; run <= 10; ++run) {
        std::vector<double> v = {0.0, run * 1.0, run * 2.0};
        ASSERT_EQ(store_run_results(2, file_, run, v, file_.name, 0), 0);
    }
    const std::string before = read_file("orva####.dap");
    std::vector<double> v = {0.0, -7.0, -8.0};
    ASSERT_EQ(store_run_results(2, file_, 1, v, file_.name, 0), 0);
    const std::string after = read_file("orva####.dap");
    ASSERT_EQ(after.size(), 80000u);
    EXPECT_EQ(after.substr(0, 24), le_f64(-7.0) + le_f64(-8.0) + le_f64(1.0e35));
    EXPECT_EQ(after.substr(8000), before.substr(8000));
}

TEST_F(QueueTest, ReadingARunThatWasNeverStoredFails) {
    std::vector<double> v = {0.0, 1.0};
    ASSERT_EQ(store_run_results(1, file_, 1, v, file_.name, 0), 0);
    std::vector<double> back;
    // Run 2 has no record, so the call returns 1. The name is passed with trailing blanks, but the
    // message shows it trimmed.
    EXPECT_EQ(retrieve_run_results(1, file_, 2, back, "orva####.dap   ", 0), 1);
    EXPECT_EQ(ctx().message,
              "Parallel run management error: cannot retrieve data from parallel run queue file orva####.dap.");
}

// With the last argument 1, the equations are evaluated in order and each result is written into
// its secondary slot. The slots start after the parameters and the file values (index 4 for s1
// here), and a comparison gives 1.0 or 0.0.
TEST_F(QueueTest, DerivedValuesInEquationOrderWithLogicalResults) {
    ControlData& cd = control_data();
    cd.dims.parameter_count = 2;
    cd.dims.NPARFILE = 1;
    cd.dims.NPARSEC = 3;
    cd.dims.all_parameter_count = 6;
    cd.dims.NEQUATION = 3;
    cd.parameters.name = {"", "p1", "p2", "f1", "s1", "s2", "s3"};
    // s1 = p1 > p2; s2 = p1 + f1; s3 = s2 * 2 (uses the value just derived)
    const std::string e1 = "p1 > p2", e2 = "p1 + f1", e3 = "s2 * 2";
    cd.equations.text = e1 + e2 + e3;
    // text_end holds running end offsets into the joined text: "p1 > p2" spans 0..7, "p1 + f1"
    // spans 7..14 and "s2 * 2" spans 14..20.
    cd.equations.text_end = {0, 7, 14, 20};
    cd.equations.secondary_index = {0, 1, 2, 3};

    // The vector is changed in place, so the 99s are overwritten. With p1 = 3, p2 = 1 and f1 = 10:
    // s1 = (3 > 1) = 1, s2 = 3 + 10 = 13 and s3 = 13 × 2 = 26. The derived values are stored too,
    // followed by fill.
    std::vector<double> v = {0.0, 3.0, 1.0, 10.0, 99.0, 99.0, 99.0};
    ASSERT_EQ(store_run_results(6, file_, 1, v, file_.name, 1), 0) << ctx().message;
    EXPECT_EQ(v, (std::vector<double>{0.0, 3.0, 1.0, 10.0, 1.0, 13.0, 26.0}));
    const std::string bytes = read_file("orva####.dap");
    EXPECT_EQ(bytes.substr(0, 56), le_f64(3.0) + le_f64(1.0) + le_f64(10.0) + le_f64(1.0) + le_f64(13.0) +
                                       le_f64(26.0) + le_f64(1.0e35));

    v = {0.0, 1.0, 3.0, 10.0, 0.0, 0.0, 0.0};
    ASSERT_EQ(store_run_results(6, file_, 2, v, file_.name, 1), 0);
    EXPECT_EQ(v[4], 0.0);  // false
}

// The first equation sets s1 = s2 + 1, but s2 is derived only by the second equation. The
// evaluation therefore fails with status 1, marks s1 with −1.111e300 and writes no bytes to the
// file.
TEST_F(QueueTest, ADerivedValueUsedBeforeItIsComputedIsMissing) {
    ControlData& cd = control_data();
    cd.dims.parameter_count = 1;
    cd.dims.NPARSEC = 2;
    cd.dims.all_parameter_count = 3;
    cd.dims.NEQUATION = 2;
    cd.parameters.name = {"", "p1", "s1", "s2"};
    cd.equations.text = std::string("s2 + 1") + "p1";
    cd.equations.text_end = {0, 6, 8};
    cd.equations.secondary_index = {0, 1, 2};
    std::vector<double> v = {0.0, 4.0, 0.0, 0.0};
    EXPECT_EQ(store_run_results(3, file_, 1, v, file_.name, 1), 1);
    EXPECT_EQ(ctx().message, "Cannot evaluate equation: a value has not been assigned to the variable \"s2\".");
    EXPECT_EQ(v[2], -1.111e300);
    EXPECT_EQ(read_file("orva####.dap").size(), 0u);  // nothing stored
}

// When derivation is asked for but there are no equations or secondaries, the parameters go to the
// file as given.
TEST_F(QueueTest, DeriveWithoutEquationsStoresTheVectorUnchanged) {
    control_data().dims.parameter_count = 2;
    control_data().dims.all_parameter_count = 2;
    std::vector<double> v = {0.0, 1.0, 2.0};
    ASSERT_EQ(store_run_results(2, file_, 1, v, file_.name, 1), 0);
    EXPECT_EQ(read_file("orva####.dap").substr(0, 16), le_f64(1.0) + le_f64(2.0));
}

// Groups named "<@…" or ">~…" bring values above the observed 5 down to 5, and groups named ">@…"
// or "<~…" bring values below it up to 5. "plain" and "a<@" are left alone, because only the
// leading characters count. The failed-run test reads the values as stored, before any clamping.
TEST_F(QueueTest, InequalityGroupsAreClampedAfterTheFailedRunTest) {
    ControlData& cd = control_data();
    cd.dims.observation_count = 6;
    cd.dims.NOBSGP = 6;
    cd.observation_groups.OBGNME = {"", "<@low", ">~low", ">@high", "<~high", "plain", "a<@"};
    cd.observations.group = {0, 1, 2, 3, 4, 5, 6};
    cd.observations.value = {0.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0};

    struct Case {
        std::vector<double> stored, adjusted;
        bool failed;
    } cases[] = {
        {{0, 7, 7, 3, 3, 7, 7}, {0, 5, 5, 5, 5, 7, 7}, false},
        {{0, 3, 3, 7, 7, 3, 3}, {0, 3, 3, 7, 7, 3, 3}, false},
        // A failed run: its sentinel stays in "<@" and ">~" groups and becomes
        // the observed value in ">@" and "<~" groups; the run is still failed.
        {{0, -1.1e300, -1.1e300, -1.1e300, -1.1e300, -1.1e300, -1.1e300},
         {0, -1.1e300, -1.1e300, 5, 5, -1.1e300, -1.1e300},
         true},
        // The first value clamped away is still the sentinel the agent sent.
        {{0, 1.0, 1.0, 1.0, 1.0, 1.0, -1.1e300}, {0, 1, 1, 5, 5, 1, -1.1e300}, true},
    };
    // Each case gets its own run record, so earlier cases stay readable.
    int run = 0;
    for (Case& c : cases) {
        ++run;
        ASSERT_EQ(store_run_results(6, file_, run, c.stored, file_.name, 0), 0);
        std::vector<double> back;
        // failed is preset to the opposite of the expected result, so the check proves that the
        // call wrote it.
        bool failed = !c.failed;
        ASSERT_EQ(retrieve_run_results(6, file_, run, back, file_.name, 1, &failed), 0);
        EXPECT_EQ(back, c.adjusted) << "case " << run;
        EXPECT_EQ(failed, c.failed) << "case " << run;
        // Reading with the last argument 0 returns the raw record, which shows that clamping
        // changes only the returned copy.
        ASSERT_EQ(retrieve_run_results(6, file_, run, back, file_.name, 0), 0);
        EXPECT_EQ(back, c.stored) << "case " << run;
    }
    // A ">@" group whose first value hides the sentinel after clamping.
    cd.observation_groups.OBGNME[1] = ">@first";
    // The sentinel is clamped up to 5 in the ">@" group, yet the run still counts as failed
    // because the test looks at the stored first value.
    std::vector<double> stored = {0, -1.1e300, 0, 0, 0, 0, 0};
    ASSERT_EQ(store_run_results(6, file_, 9, stored, file_.name, 0), 0);
    std::vector<double> back;
    bool failed = false;
    ASSERT_EQ(retrieve_run_results(6, file_, 9, back, file_.name, 1, &failed), 0);
    EXPECT_EQ(back[1], 5.0);
    EXPECT_TRUE(failed);
}

// −1.1e300 and −1.22e300 mark a failed run and −1.0e300 does not. Any NaN among values 1..n also
// fails the run, and n = 0 never fails.
TEST(RunOutputsFailed, SentinelsAndValuesThatAreNotFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(run_outputs_failed({0.0, 1.0, -1.0e300}, 2));
    EXPECT_TRUE(run_outputs_failed({0.0, 1.0, -1.1e300}, 2));
    EXPECT_TRUE(run_outputs_failed({0.0, -1.22e300}, 1));
    EXPECT_TRUE(run_outputs_failed({0.0, 1.0, nan, 2.0}, 3));
    EXPECT_FALSE(run_outputs_failed({0.0}, 0));
}

// Each band runs from its lower edge up to the next edge. For example, −1.0e300 and −5.0e299 are
// unknown_command, while −1.0e299 already falls in no_rereferencing. Everything from −1.0e296 up
// is success.
TEST(ClassifyRunResult, EachBandFromItsLowerEdgeUp) {
    struct Case {
        double check;
        RunResult band;
    };
    const Case cases[] = {
        {-1.22e300, RunResult::model_failed},      {-1.1e300, RunResult::model_failed},
        {-1.0e300, RunResult::unknown_command},    {-5.0e299, RunResult::unknown_command},
        {-1.0e299, RunResult::no_rereferencing},   {-5.0e298, RunResult::no_rereferencing},
        {-1.0e298, RunResult::instruction_failure}, {-5.0e297, RunResult::instruction_failure},
        {-1.0e297, RunResult::input_not_written},  {-5.0e296, RunResult::input_not_written},
        {-1.0e296, RunResult::success},            {0.0, RunResult::success},
        {1.0e300, RunResult::success},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_run_result(c.check), c.band) << c.check;
}

// Only values 1 and n are compared. For {3, −9, 2} the result is min(3, 2) = 2 and the middle −9
// is ignored. A non-finite value anywhere gives FAILED_RUN_VALUE, and n = 0 gives 0.
TEST(RunCheckValue, SmallerOfFirstAndLastOrFailedWhenNotFinite) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(run_check_value({0.0, 3.0, -9.0, 2.0}, 3), 2.0);
    EXPECT_EQ(run_check_value({0.0, -1.0, 5.0}, 2), -1.0);
    EXPECT_EQ(run_check_value({0.0, 1.0, inf, 2.0}, 3), FAILED_RUN_VALUE);
    EXPECT_EQ(run_check_value({0.0}, 0), 0.0);
}

}  // namespace
}  // namespace enk::test
