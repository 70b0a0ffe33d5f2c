// The run management record and the efficiency table against golden texts,
// the event-line frame and the wall clock.
#include "test_support.h"

namespace enk::test {
namespace {

class RecordTest : public RunManagerTest {};

// The settings are written with no indent, and factors that are unset read "not set". The event
// stamp is 21 characters long, so ":- " always starts at column 21, which is the column the event
// parsers look for.
TEST_F(RecordTest, HeaderSettingsAndEventLines) {
    ASSERT_EQ(open_run_management_record("case.rmr"), 0);
    ASSERT_EQ(write_run_management_settings(0), 0);
    write_event_line("model run 1 completed by agent 2.");
    ASSERT_EQ(close_run_management_record(), 0);
    EXPECT_EQ(read_file("case.rmr"),
              "                     RUN MANAGEMENT RECORD: CASE case\n"
              "\n"
              "\n"
              " **************************************************\n"
              " RUN MANAGEMENT UNDERTAKEN FOR A KV SUITE PROGRAM\n"
              " COMMUNICATIONS PROTOCOL = TCP.\n"
              " **************************************************\n"
              "\n"
              " Factor for re-assigning slow model runs to other agents [RUN_SLOW_FAC]            : 5.0000\n"
              " Factor for abandoning late model runs [parameter upgrades only - RUN_ABANDON_FAC] : not set\n"
              " Time in hours model can run before being killed [WIN_MRUN_HOURS]                  : not set\n"
              "   05 Mar 09:05:03.50:- model run 1 completed by agent 2.\n");
}

// An indent of 1 adds three blanks before each settings line. Values are printed with five
// significant digits, as in 2.0000 and 0.50000.
TEST_F(RecordTest, SettingsWithValuesAndIndent) {
    control_data().run_management.RUN_SLOW_FAC = 2.0;
    control_data().run_management.RUN_ABANDON_FAC = 3.0;
    control_data().run_management.WIN_MRUN_HOURS = 0.5;
    ASSERT_EQ(open_run_management_record("case.rmr"), 0);
    ASSERT_EQ(write_run_management_settings(1), 0);
    ASSERT_EQ(close_run_management_record(), 0);
    const std::string text = read_file("case.rmr");
    EXPECT_EQ(text.substr(text.find("\n    Factor") + 1),
              "    Factor for re-assigning slow model runs to other agents [RUN_SLOW_FAC]            : 2.0000\n"
              "    Factor for abandoning late model runs [parameter upgrades only - RUN_ABANDON_FAC] : 3.0000\n"
              "    Time in hours model can run before being killed [WIN_MRUN_HOURS]                  : 0.50000\n");
}

// The cases fit blanks = 22 − length / 2 in integer division, floored at zero. For example, 9
// characters give 22 − 4 = 18, 2 characters give 21, and 45 or 60 characters give 0.
TEST_F(RecordTest, TitleColumnFollowsTheCaseNameLength) {
    struct Case {
        std::string name;
        std::size_t blanks;
    } cases[] = {{"abcdefghi", 18}, {std::string(45, 'x'), 0}, {std::string(60, 'y'), 0}, {"ab", 21}};
    for (const Case& c : cases) {
        ctx().case_name = c.name;
        ASSERT_EQ(open_run_management_record("case.rmr"), 0);
        ASSERT_EQ(close_run_management_record(), 0);
        const std::string text = read_file("case.rmr");
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  std::string(c.blanks, ' ') + " RUN MANAGEMENT RECORD: CASE " + c.name);
    }
}

// A failed open returns 1 and names the path. The record stays closed, and later event lines are
// dropped without an error.
TEST_F(RecordTest, RecordThatCannotBeOpenedReportsItsName) {
    EXPECT_EQ(open_run_management_record("no_such_folder/case.rmr"), 1);
    EXPECT_EQ(ctx().message, "Cannot open file no_such_folder/case.rmr.");
    EXPECT_FALSE(run_management_record_open());
    write_event_line("nothing happens");
}

// The stamp is three blanks, a two-digit day, the month abbreviation, then hh:mm:ss with seconds
// to hundredths, for example 3.5 s → "03.50".
TEST_F(RecordTest, EventStampFrame) {
    struct Case {
        LocalDateTime t;
        std::string stamp;
    } cases[] = {
        {{2024, 3, 5, 9, 5, 3.5}, "   05 Mar 09:05:03.50"},
        {{2024, 12, 31, 23, 59, 7.25}, "   31 Dec 23:59:07.25"},
        {{2024, 1, 1, 0, 0, 0.0}, "   01 Jan 00:00:00.00"},
        {{2024, 7, 14, 14, 3, 59.99}, "   14 Jul 14:03:59.99"},
    };
    for (const Case& c : cases) {
        FakeClock::local = c.t;
        EXPECT_EQ(event_time_stamp(), c.stamp);
    }
}

// Milliseconds are divided by 1000 into a double, so 4102444800123 ms becomes 4102444800.123 s.
// The hooks are reset at the end because this test has no fixture to do it.
TEST(WallClock, SecondsSinceTheEpochWithMilliseconds) {
    FakeClock::install(0);
    EXPECT_EQ(get_wall_clock_seconds(), 0.0);
    FakeClock::now_ms = 951868800000;  // 2000-03-01 00:00:00 UTC
    EXPECT_EQ(get_wall_clock_seconds(), 951868800.0);
    FakeClock::now_ms = 4102444800123;  // 2100-01-01, beyond the 32-bit count
    EXPECT_DOUBLE_EQ(get_wall_clock_seconds(), 4102444800.123);
    reset_clock_hooks();
}

// Zero durations take a slot in the ring but are left out of the mean. The first update stores 0
// and gives no mean, and 4.0 then makes the mean 4.
TEST(RunTimeRing, MeanOfTheLastDurations) {
    reset_control_data();
    run_management() = RunManagement{};
    control_data().dims.adjustable_count = 4;  // ring of 10
    EXPECT_EQ(update_mean_run_time(0.0), 0.0);  // zeros do not count
    EXPECT_FALSE(run_management().mean_run_time_known);
    EXPECT_EQ(update_mean_run_time(4.0), 4.0);
    EXPECT_TRUE(run_management().mean_run_time_known);
    // The ten slots now hold 0, 4 and eight 1.0s, which is nine nonzero values.
    for (int i = 3; i <= 10; ++i) update_mean_run_time(1.0);
    EXPECT_EQ(run_management().ring_size, 10);
    // The 11th duration overwrites the first (0), the 12th the 4.0.
    EXPECT_DOUBLE_EQ(update_mean_run_time(1.0), 13.0 / 10.0);
    EXPECT_DOUBLE_EQ(update_mean_run_time(1.0), 1.0);
    // The globals are reset here because this test runs outside the fixture.
    run_management() = RunManagement{};
}

TEST(RunTimeRing, TheMeanStaysTrueOverManyRounds) {
    reset_control_data();
    run_management() = RunManagement{};
    control_data().dims.adjustable_count = 4;  // ring of 10
    // Durations of very different sizes, zeros among them, for many rounds.
    double mean = 0.0;
    // Zeros fall on multiples of 7, 1.0e6 on the other multiples of 3, and 0.001 elsewhere. The
    // result must still be the plain mean of the last ten nonzero durations after 100000 updates.
    for (int i = 1; i <= 100000; ++i) mean = update_mean_run_time(i % 7 == 0 ? 0.0 : (i % 3 == 0 ? 1.0e6 : 0.001));
    // The last ten: i = 99991 .. 100000.
    double sum = 0.0;
    int count = 0;
    for (int i = 99991; i <= 100000; ++i) {
        const double d = i % 7 == 0 ? 0.0 : (i % 3 == 0 ? 1.0e6 : 0.001);
        if (d != 0.0) {
            sum += d;
            ++count;
        }
    }
    EXPECT_DOUBLE_EQ(mean, sum / count);
    // Ten zeros: no mean.
    for (int i = 0; i < 10; ++i) mean = update_mean_run_time(0.0);
    EXPECT_EQ(mean, 0.0);
    run_management() = RunManagement{};
}

class EfficiencyTest : public RunManagerTest {};

// Runs are successes + failures + abandons. The alive time ends at the current time, or at
// lost_time for a lost node, and efficiency is cumulative run time over alive time. Node 1 has 60
// / 120 = 0.5 and an average of 60 / 3 = 20, and node 3 has 5 / (1120 − 1110) = 0.5. A lost node
// shows "--" in every column except the alive time and the working folder.
TEST_F(EfficiencyTest, TableWithIdleLostAndBusyAgents) {
    const int port = start_manager();
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent a1(port, "10.0.0.7\\\\D:\\w1", 1.0f);
    FakeAgent a2(port, "h\\\\w2", 1.0f);
    FakeAgent a3(port, "h\\\\w3", 1.0f);
    ASSERT_EQ(register_until(3).size(), 3u);

    AgentTable& t = run_management().agents;
    t.successes[1] = 2;
    t.failures[1] = 1;
    t.min_run_time[1] = 10.0;
    t.max_run_time[1] = 30.0;
    t.cumulative_run_time[1] = 60.0;
    // Node 2 was lost at 1060 s: its identification is blanked, its
    // registered working folder stays.
    t.receive_state[2] = 0;
    t.lost_time[2] = 1060.0;
    t.identification[2].clear();
    t.registered_identification[2].clear();
    t.receive_state[3] = 1;
    t.abandons[3] = 1;
    t.min_run_time[3] = t.max_run_time[3] = t.cumulative_run_time[3] = 5.0;
    t.appeared_time[3] = 1110.0;
    FakeClock::now_ms = 1120000;
    // The preset text shows that writing the table leaves the message alone.
    ctx().message = "kept";

    write_run_efficiency_file(0);
    EXPECT_EQ(ctx().message, "kept");
    EXPECT_EQ(
        read_file("case.rme"),
        "  agent  status     runs       successes  failures   abandons   min_runtime    max_runtime    "
        "ave_runtime    cum_runtime    alive_time     efficiency     working_folder\n"
        "      1  idle       3          2          1          0             10.0000        30.0000        "
        "20.0000        60.0000        120.000       0.500000     10.0.0.7\\\\D:\\w1\n"
        "      2  lost       0          --         --         --              --             --             "
        "--             --           60.0000          --        h\\\\w2\n"
        "      3  busy       1          0          0          1             5.00000        5.00000        "
        "5.00000        5.00000        10.0000       0.500000     h\\\\w3\n"
        "\n"
        " Note.\n"
        "\n"
        " Model runs can be abandoned for three reasons:-\n"
        "   (a) for completion by another agent during derivatives calculation;\n"
        "   (b) to prevent possible model convergence failure from stalling inversion progress during "
        "parameter upgrades;\n"
        "   (c) user-termination of execution while a model run is in progress.\n"
        "\n"
        " Times undertaking abandoned model runs are included in the above efficiency statistics.\n"
        " \"Efficiency\" should therefore be interpreted in terms of preventing agent idleness rather than\n"
        " model-run parsimony of the inversion process.\n");

    // Without abandons the table ends after its rows; a user termination
    // counts the busy node's run as abandoned.
    t.abandons[3] = 0;
    t.receive_state[3] = -1;
    write_run_efficiency_file(0);
    std::string text = read_file("case.rme");
    EXPECT_EQ(text.find("Note."), std::string::npos);
    // Without the note, the table is the header and three rows.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    t.receive_state[3] = 1;
    write_run_efficiency_file(1);
    text = read_file("case.rme");
    EXPECT_NE(text.find("      3  busy       1          0          0          1             5.00000        5.00000"
                        "        5.00000        5.00000"),
              std::string::npos);
    EXPECT_NE(text.find(" Note."), std::string::npos);
    // With a finished run as well, the average leaves out the run counted
    // for the user termination: 5 seconds over 1 run, not over 2.
    t.successes[3] = 1;
    write_run_efficiency_file(1);
    text = read_file("case.rme");
    EXPECT_NE(text.find("      3  busy       2          1          0          1             5.00000        5.00000"
                        "        5.00000        5.00000"),
              std::string::npos);
}

// Cumulative run time of 300 s over an alive time of 100 s would give an efficiency of 3, but the
// table caps it at 1. The offset 124 picks out the alive time and efficiency columns.
TEST_F(EfficiencyTest, EfficiencyNeverExceedsOne) {
    const int port = start_manager();
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent a1(port, "h\\\\w1", 1.0f);
    ASSERT_EQ(register_until(1).size(), 1u);
    AgentTable& t = run_management().agents;
    // Run time beyond the alive time: the wall clock stepped back.
    t.successes[1] = 1;
    t.min_run_time[1] = t.max_run_time[1] = t.cumulative_run_time[1] = 300.0;
    t.appeared_time[1] = 1000.0;
    FakeClock::now_ms = 1100000;
    write_run_efficiency_file(0);
    const std::string text = read_file("case.rme");
    const std::size_t row = text.find("\n      1  idle");
    ASSERT_NE(row, std::string::npos) << text;
    EXPECT_EQ(text.substr(row + 1 + 124, 30), "   100.000        1.00000     ") << text;
}

// The table's path is the control file name with the extension .rme, so a missing folder makes
// every write fail. The failure sets efficiency_write_failed and is written to the record once,
// even after two attempts, and the message stays untouched.
TEST_F(EfficiencyTest, ATableThatCannotBeWrittenIsNotedOnceAndFailsNobody) {
    ASSERT_EQ(open_run_management_record("case.rmr"), 0);
    start_manager();
    exchange_run_dimensions(0, 1, 0, 0, 0);
    ctx().control_file_name = "no_such_folder/case.orv";
    ctx().message = "kept";
    write_run_efficiency_file(0);
    write_run_efficiency_file(0);
    EXPECT_EQ(ctx().message, "kept");
    EXPECT_TRUE(run_management().efficiency_write_failed);
    flush_run_management_record();
    const std::string record = read_file("case.rmr");
    const std::string event = ":- Error writing to file no_such_folder/case.rme.\n";
    const std::size_t first = record.find(event);
    ASSERT_NE(first, std::string::npos) << record;
    EXPECT_EQ(record.find(event, first + 1), std::string::npos) << record;
    close_run_management_record();
}

// The agents connect at their own pace, so the loop calls the rewrite up to 500 times with 2 ms
// pauses. Each call replaces the vector's contents with the nodes newly registered during that
// call.
TEST_F(EfficiencyTest, TheRewriteHandsBackTheAgentsItRegisters) {
    const int port = start_manager();
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent a1(port, "h\\\\w1", 1.0f);
    FakeAgent a2(port, "h\\\\w2", 1.0f);
    std::vector<int> all;
    for (int attempt = 0; attempt < 500 && all.size() < 2; ++attempt) {
        std::vector<int> nodes = {99};  // whatever it held is replaced
        write_run_efficiency_file(0, nodes);
        all.insert(all.end(), nodes.begin(), nodes.end());
        if (all.size() < 2) ::usleep(2000);
    }
    EXPECT_EQ(all, (std::vector<int>{1, 2}));
    // Known agents are not new again.
    std::vector<int> nodes = {99};
    write_run_efficiency_file(0, nodes);
    EXPECT_TRUE(nodes.empty());
    const std::string text = read_file("case.rme");
    // The table is the header and one row per agent, two here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// With no agent registered, the table holds only its header.
TEST_F(EfficiencyTest, NoAgentGivesTheHeaderAlone) {
    start_manager();
    exchange_run_dimensions(0, 1, 0, 0, 0);
    write_run_efficiency_file(0);
    EXPECT_EQ(read_file("case.rme"),
              "  agent  status     runs       successes  failures   abandons   min_runtime    max_runtime    "
              "ave_runtime    cum_runtime    alive_time     efficiency     working_folder\n");
}

}  // namespace
}  // namespace enk::test
