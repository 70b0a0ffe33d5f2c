// The run-management utilities: the count of fast agents, the listing of a
// process's descendants, printable copies, deleting and closing with
// retries, and the failing-agent warning.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "foundation/messages.h"
#include "test_support.h"

namespace enk::test {
namespace {

class FastAgentsTest : public RunManagerTest {
protected:
    // Starts a manager before each test so the FakeAgents below have a port to register on.
    void SetUp() override {
        RunManagerTest::SetUp();
        port_ = start_manager();
        exchange_run_dimensions(1, 1, 0, 0, 0);
    }
    int port_ = 0;
};

TEST_F(FastAgentsTest, WaitsForThePoolToSettleThenCountsTheFastAgents) {
    FakeAgent a(port_, "h\\\\one", 1.0f);
    FakeAgent b(port_, "h\\\\two", 1.5f);
    FakeAgent c(port_, "h\\\\three", 4.0f);
    ASSERT_EQ(register_until(3).size(), 3u);
    // Reading the screen here empties it, so the comparison below sees only what FASTSLAVES
    // prints.
    screen();
    int count = -1;
    // Benchmarks 1.0 and 1.5 are within the 2.0 bound and 4.0 is not, so two agents count.
    FASTSLAVES(count, 2.0, 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(screen(),
              "\n"
              " The first parallel model runs are for testing parameter upgrades.\n"
              "\n"
              " A decision must be made on the number of Marquardt lambdas to employ.\n"
              "\n"
              " ORVA_KV will wait for one minute after any agent appears in order to \n"
              " provide time for multiple agents to come on line so that it knows how\n"
              " many runs to parallelize.\n");
    // Six equal checks: five waits of ten seconds.
    EXPECT_EQ(FakeClock::now_ms, 1000000 + 50000);

    // With a bound of 1.0 only the agent benchmarked at 1.0 counts, and this mode prints the
    // MATCHAGENTS text instead.
    FASTSLAVES(count, 1.0, 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(screen(),
              "\n"
              " ORVA_KV will wait for one minute to determine the number of agents\n"
              " at its disposal so that it can respect the MATCHAGENTS criterion\n"
              " when designing a simultaneous parameter increments strategy.\n");
}

// Once a package has run, busy nodes drop out of the count, and two connections with one
// identification count once.
TEST_F(FastAgentsTest, AfterRunsWereHandedOutOnlyIdleAgentsCount) {
    FakeAgent a(port_, "h\\\\one", 1.0f);
    FakeAgent b(port_, "h\\\\two", 3.0f);
    FakeAgent c(port_, "h\\\\one", 1.0f);  // a second connection of the first agent
    ASSERT_EQ(register_until(3).size(), 3u);
    RunManagement& rm = run_management();
    RunPackageState& s = run_package_state();
    rm.package_has_run = true;
    s = RunPackageState{};
    s.node_run.assign(RUN_MANAGER_MAX_SLOTS + 1, -1);
    s.assignment_count = 4;
    AgentTable& t = rm.agents;
    // A benchmark of -1 makes the count use max_run_time for node 1 instead.
    t.benchmark_seconds[1] = -1.0f;  // used as an estimate already
    t.max_run_time[1] = 20.0;
    // This test treats a node_run of 0 as idle and 7 as busy.
    s.node_run[2] = 0;

    int count = -1;
    FASTSLAVES(count, 2.0, 0);
    EXPECT_EQ(count, 2);  // nodes 1 and 3; node 2 is too slow
    EXPECT_EQ(screen().find("ORVA_KV will wait"), std::string::npos);

    // Short runs: every idle agent counts, each agent once.
    t.max_run_time[1] = 5.0;
    FASTSLAVES(count, 2.0, 0);
    EXPECT_EQ(count, 2);  // "h\\one" once, "h\\two"
    s.node_run[2] = 7;    // busy
    FASTSLAVES(count, 2.0, 0);
    EXPECT_EQ(count, 1);
}

TEST(ProcessListing, ChildrenAndGrandchildrenWithTheirNames) {
    const pid_t child = ::fork();
    // Calling setpgid in both child and parent means the group exists whichever of them runs
    // first, so kill(-child) can reach the shell and both sleeps.
    if (child == 0) {
        ::setpgid(0, 0);  // so the whole family can be ended at once
        ::execl("/bin/sh", "sh", "-c", "sleep 300 & sleep 300; wait", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::setpgid(child, child);
    int status = -1, count = 0;
    std::vector<int> ids;
    std::vector<std::string> names;
    // Until the shell has started both sleeps (they outlast any busy
    // machine's start-up; the family is ended below).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        list_child_processes(status, count, ::getpid(), 10, ids, names);
        // The listing is 1-based: entry 1 is the shell and entries 2 and 3 are its two sleeps.
        if (count == 3 && names[1] == "sh" && names[2] == "sleep" && names[3] == "sleep") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, 3);
    if (count == 3) {
        EXPECT_EQ(ids[1], child);
        EXPECT_EQ(names[1], "sh");
        EXPECT_EQ(names[2], "sleep");
        EXPECT_EQ(names[3], "sleep");
    }

    // A limit of 2 is below the three descendants, so the call reports status 20.
    list_child_processes(status, count, ::getpid(), 2, ids, names);
    EXPECT_EQ(status, 20);

    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(PrintableCopy, KeepsPrintableBytesUntilTheTextIsFull) {
    // The NUL, the tab and byte 200 are dropped; everything else is printable.
    const char source[] = {'a', '\0', 'b', '\t', static_cast<char>(200), 'c', ' ', '~', 'd'};
    std::string dest(6, 'x');
    // Six printable bytes (a, b, c, space, ~, d) fill the six-character text exactly.
    copy_printable_chars(source, dest, sizeof source);
    EXPECT_EQ(dest, "abc ~d");
    std::string wide(8, 'x');
    // Only a, NUL and b are read, so "ab" is kept and the rest of the eight characters are spaces.
    copy_printable_chars(source, wide, 3);
    EXPECT_EQ(wide, "ab      ");
}

TEST_F(RunManagerTest, DeleteAndCloseWithRetries) {
    write_file("gone.txt", "x");
    int status = -1;
    delete_file_with_retry(status, 10, "gone.txt");
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists("gone.txt"));
    // Deleting a file that does not exist still gives status 0.
    delete_file_with_retry(status, -10, "never.txt");
    EXPECT_EQ(status, 0);

    // A non-empty folder cannot be deleted as a file.
    std::filesystem::create_directories("stays/inner");
    // The folder holds a subfolder, so deleting it as a file fails with status 1 and a message.
    delete_file_with_retry(status, 10, "stays");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ctx().message, "Cannot delete file stays.");

    ASSERT_EQ(open_file(70, "w", "open.txt", 1), 0);
    close_file_with_retry(status, 70, 0, "open.txt");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(unit_stream(70), nullptr);
    // A second close of a unit that is already closed still succeeds.
    close_file_with_retry(status, 70, 0, "open.txt");  // not open: left alone
    EXPECT_EQ(status, 0);
}

TEST_F(RunManagerTest, WarningAboutAgentsThatOnlyFail) {
    start_manager();
    AgentTable& t = run_management().agents;
    t.working_folder[1] = "h\\\\one";
    t.working_folder[2] = "h\\\\two";
    t.working_folder[3] = "h\\\\three";
    t.failures[1] = 4;
    t.failures[2] = 9;
    // With one success, node 2 is left out of the warning despite its nine failures.
    t.successes[2] = 1;
    // Node 3's three failures are not reported, while node 1's four are.
    t.failures[3] = 3;
    ASSERT_EQ(open_file(71, "w", "run.rec", 1), 0);
    warn_failing_agents(71);
    const std::string expected =
        "\n"
        " WARNING: possible parallel run management problem.\n"
        " Run agent 1 has had 4 run failures but no successes.\n"
        "\n"
        " See run management file (case.rmr) and run efficiency file (case.rme)\n"
        " for run stats.\n"
        "\n";
    // The warning goes to the screen as well as to unit 71.
    EXPECT_EQ(screen(), expected);
    close_unit(71);
    EXPECT_EQ(read_file("run.rec"), expected);

    t.failures[1] = 0;
    // With no agent qualifying, nothing is printed and unit 0 is never written.
    warn_failing_agents(0);
    EXPECT_EQ(screen(), "");
}

}  // namespace
}  // namespace enk::test
