// Manager routines against fake agents on 127.0.0.1: registration, the
// hand-shake block, a run sent and its result stored, failure bands,
// results in pieces, lost agents and the end of run management.
#include <cmath>
#include <limits>
#include <memory>

#include "test_support.h"

namespace enk::test {
namespace {

// Several polls while a piece is incomplete all report "still working".
int poll_until_done_or_timeout_short() {
    int p = 0;
    // Polls node 1 up to 20 times about a millisecond apart and stops at the first nonzero answer,
    // so a 0 return means every poll in that window reported the run still in progress.
    for (int i = 0; i < 20 && p == 0; ++i) {
        p = poll_model_run(1);
        ::usleep(1000);
    }
    return p;
}

// Each test gets a fresh manager and run management record; port_ is the port the fake agents
// connect to.
class AgentTest : public RunManagerTest {
protected:
    void SetUp() override {
        RunManagerTest::SetUp();
        // The record is opened before the manager starts so that registration and closing lines
        // land in case.rmr, which record_events reads back.
        ASSERT_EQ(open_run_management_record("case.rmr"), 0);
        port_ = start_manager();
    }
    // Record lines after the 8 header lines.
    std::vector<std::string> record_events() {
        // Flushing first makes lines still held in memory part of the file that read_file reads.
        flush_run_management_record();
        std::vector<std::string> lines;
        std::stringstream in(read_file("case.rmr"));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            // n counts lines from 1, so the first 8 header lines are skipped; a file of 8 lines or
            // fewer gives an empty vector.
            if (++n > 8) lines.push_back(line);
        }
        return lines;
    }
    int port_ = 0;
};

TEST_F(AgentTest, RegistersTwoAgentsWithScreenBlocksAndRecordLines) {
    // The five dimensions come back to each agent as the five 32-bit little-endian integers at the
    // end of the hand-shake block built below.
    exchange_run_dimensions(3, 2, 1801, 0, 0);
    // One identification names a host before its double backslash and one has none; speeds 4.0 and
    // 0.5 show on screen as indexes 2.5 and 20.0, that is 10 divided by the reported value.
    FakeAgent a(port_, "10.0.0.7\\\\D:\\work\\agent1", 4.0f);
    FakeAgent b(port_, "D:\\alone   ", 0.5f);
    ASSERT_TRUE(a.connected() && b.connected());
    // Drains the captured screen so the comparison below sees only what registration writes, as
    // the empty screen at the end confirms.
    screen();

    // count starts at -1 so the checks prove the call overwrote it.
    int lowest = 0, highest = 0, count = -1;
    std::vector<int> nodes;
    register_new_agents(lowest, highest, nodes, count);
    if (count < 2) {  // the second connection may show a moment later
        // register_until waits for the agents still missing and returns their node numbers, which
        // are appended so nodes and count cover both agents.
        std::vector<int> more = register_until(2 - count);
        nodes.insert(nodes.end(), more.begin(), more.end());
        count = static_cast<int>(nodes.size());
        int n = 0;
        std::vector<int> none;
        register_new_agents(lowest, highest, none, n);
    }
    EXPECT_EQ(lowest, 1);
    EXPECT_EQ(highest, 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(nodes, (std::vector<int>{1, 2}));

    // The agent with a host gets host, directory and its node number on screen; the local one gets
    // only its directory with trailing blanks dropped, and no number line.
    EXPECT_EQ(screen(),
              "\n"
              "    New agent has appeared:-\n"
              "    Agent host: \"10.0.0.7\"\n"
              "    Agent working directory: \"D:\\work\\agent1\"\n"
              "    Number assigned to agent: 1\n"
              "    Agent speed index:   2.5000    \n"
              "\n"
              "\n"
              "    New agent has appeared:-\n"
              "    Local working directory \"D:\\alone\"\n"
              "    Agent speed index:   20.000    \n"
              "\n");
    // Record lines keep the whole identification, host and double backslash included, without
    // trailing blanks.
    EXPECT_EQ(record_events(),
              (std::vector<std::string>{
                  kStamp + ":- index of 1 assigned to agent working in directory \"10.0.0.7\\\\D:\\work\\agent1\".",
                  kStamp + ":- index of 2 assigned to agent working in directory \"D:\\alone\".",
              }));
    const AgentTable& t = run_management().agents;
    // The identification is 24 characters long, so comparing the first 24 ignores any padding
    // after it.
    EXPECT_EQ(t.working_folder[1].substr(0, 24), "10.0.0.7\\\\D:\\work\\agent1");
    EXPECT_EQ(t.svd_data_due[2], 1);
    // Times are in seconds: the fake clock's milliseconds divided by 1000.
    EXPECT_DOUBLE_EQ(t.appeared_time[1], 1000.0);
    // From these tests, -1 marks a node that is idle and sound, 1 a node with a run out, and 0 a
    // lost node.
    EXPECT_EQ(t.receive_state[1], -1);

    // The hand-shake each agent received: marker, node, version, the block.
    const std::string block = "18.7    " + le_i32(3) + le_i32(2) + le_i32(1801) + le_i32(0) + le_i32(0);
    EXPECT_EQ(a.read(34), le_i16(1) + le_i32(1) + block);
    EXPECT_EQ(b.read(34), le_i16(1) + le_i32(2) + block);

    // Nothing pending and nothing changed: nothing written.
    register_new_agents(lowest, highest, nodes, count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(nodes.empty());
    EXPECT_EQ(highest, 2);
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(record_events().size(), 2u);
}

TEST_F(AgentTest, HostIsWhatStandsBeforeTheFirstTwoBackslashes) {
    // Each case registers one more agent and keeps the earlier ones connected, so node numbers
    // keep rising across cases.
    exchange_run_dimensions(0, 1, 0, 0, 0);
    const std::string speed = "    Agent speed index:   5.0000    \n\n";
    struct Case {
        std::string identification;
        std::string block;  // the screen lines after "New agent has appeared:-"
    } cases[] = {
        {"\\\\only", "    Local working directory \"\\\\only\"\n"},  // at position 1
        {"   \\\\w", "    Local working directory \"   \\\\w\"\n"},   // only blanks before
        {" h \\\\dir  ",
         "    Agent host: \" h \"\n    Agent working directory: \"dir\"\n    Number assigned to agent: 3\n"},
        {"a\\b\\\\c\\\\d",
         "    Agent host: \"a\\b\"\n    Agent working directory: \"c\\\\d\"\n    Number assigned to agent: 4\n"},
    };
    // The vector keeps every fake agent alive until the test ends, so no node is freed and reused
    // between cases.
    std::vector<std::unique_ptr<FakeAgent>> agents;
    int node = 0;
    for (const Case& c : cases) {
        agents.push_back(std::make_unique<FakeAgent>(port_, c.identification, 2.0f));
        ASSERT_EQ(register_until(1), std::vector<int>{++node});
        // Local cases print no number line, so only the third and fourth blocks show numbers 3 and
        // 4.
        EXPECT_EQ(screen(), "\n    New agent has appeared:-\n" + c.block + speed) << c.identification;
    }
}

TEST_F(AgentTest, RunIsSentAndItsResultArrivingInPiecesIsTimedAndStored) {
    // Three parameters and two observations, so a result holds five 8-byte values.
    exchange_run_dimensions(3, 2, 0, 0, 0);
    QueueFile pq, oq;
    ASSERT_EQ(open_queue_file(pq, PARAMETER_QUEUE_FILE_NAME), 0);
    ASSERT_EQ(open_queue_file(oq, OBSERVATION_QUEUE_FILE_NAME), 0);
    FakeAgent agent(port_, "127.0.0.1\\\\/tmp/a", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    agent.read(34);

    // Element 0 is not sent: the run message carries only values[1] to values[3].
    std::vector<double> values = {0.0, 1.5, -2.0, 1.0e10};
    const int block[4] = {1, 0, 0, 0};
    FakeClock::now_ms = 2000000;  // 2000 s
    send_model_run(1, values, block);
    EXPECT_EQ(run_management().agents.receive_state[1], 1);
    EXPECT_DOUBLE_EQ(run_management().agents.run_start_time[1], 2000.0);
    // A leading integer 1, the three parameters as doubles, then the four block integers: 4 + 24 +
    // 16 bytes.
    EXPECT_EQ(agent.read(4 + 24 + 16),
              le_i32(1) + le_f64(1.5) + le_f64(-2.0) + le_f64(1.0e10) + le_i32(1) + le_i32(0) + le_i32(0) +
                  le_i32(0));

    // Nothing has arrived yet, so the poll reports the run still out.
    EXPECT_EQ(poll_model_run(1), 0);
    const std::string result = le_f64(1.25) + le_f64(-2.0) + le_f64(3.0) + le_f64(7.5) + le_f64(-4.0);
    // The result comes in three pieces, the first cutting a value in two.
    agent.send(result.substr(0, 5));
    EXPECT_EQ(poll_until_done_or_timeout_short(), 0);
    agent.send(result.substr(5, 20));
    EXPECT_EQ(poll_until_done_or_timeout_short(), 0);
    // 2250500 - 2000000 = 250500 ms, which is the 250.5 s expected for every timing field below.
    FakeClock::now_ms = 2250500;  // 250.5 s after the run was sent
    agent.send(result.substr(25));
    ASSERT_EQ(poll_until_done(1), 1);

    const AgentTable& t = run_management().agents;
    // After one run the last, smallest, largest and summed times are all the same 250.5 s.
    EXPECT_EQ(t.receive_state[1], -1);
    EXPECT_EQ(t.completed_runs[1], 1);
    EXPECT_DOUBLE_EQ(t.last_run_time[1], 250.5);
    EXPECT_DOUBLE_EQ(t.min_run_time[1], 250.5);
    EXPECT_DOUBLE_EQ(t.max_run_time[1], 250.5);
    EXPECT_DOUBLE_EQ(t.cumulative_run_time[1], 250.5);

    // The run is stored under run number 2; the check value expected is the last observation,
    // -4.0.
    store_returned_run(1, 2, pq, oq);
    EXPECT_DOUBLE_EQ(run_management().result_check_value, -4.0);
    std::vector<double> back;
    // Reading 3 values for run 2 gives a vector whose slot 0 is 0.0, followed by the first three
    // returned values as parameters.
    ASSERT_EQ(retrieve_run_results(3, pq, 2, back, pq.name, 0), 0);
    EXPECT_EQ(back, (std::vector<double>{0.0, 1.25, -2.0, 3.0}));
    bool failed = true;
    // failed starts true so the test shows the retrieval sets it to false for a sound run.
    ASSERT_EQ(retrieve_run_results(2, oq, 2, back, oq.name, 0, &failed), 0);
    EXPECT_EQ(back[1], 7.5);
    EXPECT_EQ(back[2], -4.0);
    EXPECT_FALSE(failed);
    close_queue_file(pq);
    close_queue_file(oq);
}

TEST_F(AgentTest, ResultsWithBytesBehindThemAreALoss) {
    exchange_run_dimensions(1, 1, 0, 0, 0);
    FakeAgent agent(port_, "h\\\\w", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    agent.read(34);
    const std::vector<double> values = {0.0, 2.0};
    const int block[4] = {1, 0, 0, 0};
    send_model_run(1, values, block);
    // Command word, one parameter and the block: 4 + 8 + 16 bytes.
    agent.read(4 + 8 + 16);
    // A sound result, and one byte nobody asked for.
    agent.send(le_f64(2.0) + le_f64(3.0) + "x");
    // Sixteen sound bytes followed by one more count as a failure: the node is marked lost and the
    // run is not counted as completed.
    EXPECT_EQ(poll_until_done(1), -1);
    EXPECT_EQ(run_management().agents.receive_state[1], 0);
    EXPECT_EQ(run_management().agents.completed_runs[1], 0);
}

TEST_F(AgentTest, AnIdleAgentThatSpeaksIsLostBeforeItGetsARun) {
    exchange_run_dimensions(1, 1, 0, 0, 0);
    FakeAgent quiet(port_, "h\\\\quiet", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    FakeAgent chatty(port_, "h\\\\chatty", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{2});
    // What would pass for a run's results, sent before any run.
    chatty.send(le_f64(1.0) + le_f64(2.0));
    // verdict starts at 1 so the loop runs; test_idle_agent keeps answering 1 until it sees the
    // unasked-for bytes or the deadline passes.
    int verdict = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EVENT_DEADLINE_MS);
    while (verdict == 1 && before(end)) verdict = test_idle_agent(2);
    EXPECT_EQ(verdict, -1);
    EXPECT_EQ(run_management().agents.receive_state[2], 0);
    // The quiet agent passes the same test and stays idle.
    EXPECT_EQ(test_idle_agent(1), 1);
    EXPECT_EQ(run_management().agents.receive_state[1], -1);
}

TEST_F(AgentTest, AnAgentThatStopsReadingCannotHoldASend) {
    // A short send deadline lets a blocked send give up within the test's time.
    tcp_set_send_deadline_ms(300);
    // A run message far larger than what the sockets of both ends buffer.
    const int np = 4000000;
    // Four million parameters make a message of over 32 MB, more than the socket buffers can hold
    // while the agent reads nothing.
    exchange_run_dimensions(np, 1, 0, 0, 0);
    FakeAgent agent(port_, "h\\\\deaf", 1.0f);  // reads nothing
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    // np + 1 values because slot 0 is never sent.
    const std::vector<double> values(static_cast<std::size_t>(np) + 1, 1.0);
    const int block[4] = {1, 0, 0, 0};
    send_model_run(1, values, block);
    // The node is lost; a run it held would be handed out again.
    EXPECT_EQ(poll_until_done(1), -1);
    EXPECT_EQ(run_management().agents.receive_state[1], 0);
}

TEST_F(AgentTest, AnEmptyIdentificationIsRegisteredAndAnnounced) {
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent agent(port_, "", 2.0f);
    screen();
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    EXPECT_EQ(screen(),
              "\n"
              "    New agent has appeared:-\n"
              "    Local working directory \"\"\n"
              "    Agent speed index:   5.0000    \n"
              "\n");
    // An empty identification is stored as 256 blanks and still shown as a local directory.
    EXPECT_EQ(run_management().agents.identification[1], std::string(256, ' '));
}

TEST_F(AgentTest, ARunMeasuredAsNoTimeRanksAsOneMillisecondButAddsNoTime) {
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent agent(port_, "h\\\\w", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    agent.read(34);
    std::vector<double> none = {0.0};
    const int block[4] = {1, 0, 0, 0};
    // The clock stands still: the result arrives "at once", twice.
    for (int run = 1; run <= 2; ++run) {
        send_model_run(1, none, block);
        agent.read(4 + 16);
        agent.send(le_f64(3.0));
        ASSERT_EQ(poll_until_done(1), 1);
    }
    const AgentTable& t = run_management().agents;
    // The rank needs a time above 0; the statistics, set against the time
    // the agent was alive, take the time as measured.
    EXPECT_EQ(t.last_run_time[1], 0.001);
    EXPECT_EQ(t.min_run_time[1], 0.0);
    EXPECT_EQ(t.max_run_time[1], 0.0);
    EXPECT_EQ(t.cumulative_run_time[1], 0.0);
}

TEST_F(AgentTest, EachFailureBandGivesItsCheckValue) {
    // One parameter and three observations; each case returns the run number as the parameter,
    // then the three outputs.
    exchange_run_dimensions(1, 3, 0, 0, 0);
    QueueFile pq, oq;
    ASSERT_EQ(open_queue_file(pq, PARAMETER_QUEUE_FILE_NAME), 0);
    ASSERT_EQ(open_queue_file(oq, OBSERVATION_QUEUE_FILE_NAME), 0);
    FakeAgent agent(port_, "h\\\\w", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    agent.read(34);

    // NaN and infinity cases check that non-finite outputs are treated as a failed model run.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> outputs;
        double check;
        bool failed;
    } cases[] = {
        {{-1.1e300, -1.1e300, -1.1e300}, -1.1e300, true},  // model failed
        {{-1.1e300, 1.0, 5.0}, -1.1e300, true},            // first value decides
        {{5.0, 1.0, -1.1e300}, -1.1e300, true},            // last value decides
        {{-5.0e299, 0.0, -5.0e299}, -5.0e299, false},      // NUMCOM band
        {{-5.0e298, 0.0, -5.0e298}, -5.0e298, false},      // re-referencing band
        {{-5.0e297, 0.0, -5.0e297}, -5.0e297, false},      // instruction set band
        {{-5.0e296, 0.0, -5.0e296}, -5.0e296, false},      // input file band
        {{-1.0e296, 0.0, 2.0}, -1.0e296, false},           // success, just
        {{1.0, nan, 2.0}, -1.1e300, true},                 // not finite
        {{inf, 0.0, 2.0}, -1.1e300, true},
    };
    int run = 0;
    for (const Case& c : cases) {
        ++run;
        std::vector<double> values = {0.0, static_cast<double>(run)};
        const int block[4] = {1, 0, 0, 0};
        send_model_run(1, values, block);
        agent.read(4 + 8 + 16);
        agent.send(le_f64(run) + le_f64(c.outputs[0]) + le_f64(c.outputs[1]) + le_f64(c.outputs[2]));
        ASSERT_EQ(poll_until_done(1), 1);
        store_returned_run(1, run, pq, oq);
        // Exact comparison of doubles holds because each expected check value is one of the
        // returned outputs unchanged.
        EXPECT_EQ(run_management().result_check_value, c.check) << "case " << run;
        std::vector<double> back;
        // failed is preset to the opposite answer so each case proves the retrieval wrote it.
        bool failed = !c.failed;
        ASSERT_EQ(retrieve_run_results(3, oq, run, back, oq.name, 1, &failed), 0);
        EXPECT_EQ(failed, c.failed) << "case " << run;
    }
    // All ten runs count as completed, failed ones included.
    EXPECT_EQ(run_management().agents.completed_runs[1], 10);
}

TEST_F(AgentTest, LostAgentsAreSeenOnlyWhenARunIsOut) {
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent agent(port_, "h\\\\w", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    agent.read(34);
    agent.close();
    // An idle node is never tested.
    EXPECT_EQ(poll_model_run(1), 1);

    std::vector<double> none = {0.0};
    const int block[4] = {1, 0, 0, 0};
    send_model_run(1, none, block);
    // The loss is stamped at 5000000 ms, which is 5000.0 s.
    FakeClock::now_ms = 5000000;
    EXPECT_EQ(poll_until_done(1), -1);
    EXPECT_EQ(run_management().agents.receive_state[1], 0);
    EXPECT_DOUBLE_EQ(run_management().agents.lost_time[1], 5000.0);
    // Once lost, the node keeps reporting -1.
    EXPECT_EQ(poll_model_run(1), -1);
}

TEST_F(AgentTest, RunWithoutParametersSendsCommandAndBlockOnly) {
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent agent(port_, "h\\\\w", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    agent.read(34);
    std::vector<double> none = {0.0};
    // With no parameters the message is the command word and these four integers, 20 bytes in all.
    const int block[4] = {2, -1, 1, 0};
    send_model_run(1, none, block);
    EXPECT_EQ(agent.read(20), le_i32(1) + le_i32(2) + le_i32(-1) + le_i32(1) + le_i32(0));
    // Raw bytes written to node 1 after the run message reach the agent unchanged.
    LYNPUTSTRING(1, "abc.par   ", 10);
    EXPECT_EQ(agent.read(10), "abc.par   ");
    agent.send(le_f64(9.0));
    EXPECT_EQ(poll_until_done(1), 1);
}

TEST_F(AgentTest, EndRegistersLateAgentsWritesClosingLinesAndTerminatesLiveNodes) {
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent idle(port_, "h\\\\idle", 1.0f);
    FakeAgent lost(port_, "h\\\\lost", 1.0f);
    ASSERT_EQ(register_until(2).size(), 2u);
    idle.read(34);
    lost.read(34);
    lost.close();
    std::vector<double> none = {0.0};
    const int block[4] = {1, 0, 0, 0};
    // A run sent to the closed agent makes node 2 lost before the end.
    send_model_run(2, none, block);
    ASSERT_EQ(poll_until_done(2), -1);

    // This agent connects but is not registered before end_run_management, which then registers it
    // and assigns it the lost node's number 2.
    FakeAgent late(port_, "h\\\\late", 1.0f);
    ASSERT_TRUE(late.connected());
    record_events();
    screen();
    // package_has_run and sized package arrays let the test show that the end writes its closing
    // lines and empties these arrays.
    run_management().package_has_run = true;
    RunPackageState& package = run_package_state();
    package.node_run.assign(RUN_MANAGER_MAX_SLOTS + 1, 0);
    package.run_state.assign(11, 0);
    package.staging.assign(3, 0.0);
    end_run_management();

    EXPECT_TRUE(run_management().agents.successes.empty());
    // The run package manager's arrays go with the rest.
    EXPECT_TRUE(package.node_run.empty());
    EXPECT_TRUE(package.run_state.empty());
    EXPECT_TRUE(package.staging.empty());
    // Each live node, idle or registered at the end, receives a 4-byte 0; the late agent first
    // gets its 34-byte hand-shake.
    EXPECT_EQ(idle.read(4), le_i32(0));
    EXPECT_EQ(late.read(34 + 4).substr(34), le_i32(0));
    const std::vector<std::string> events = record_events();
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  kStamp + ":- index of 1 assigned to agent working in directory \"h\\\\idle\".",
                  kStamp + ":- index of 2 assigned to agent working in directory \"h\\\\lost\".",
                  kStamp + ":- index of 2 assigned to agent working in directory \"h\\\\late\".",
                  "",
                  " STATISTICS",
                  "",
                  " For run management efficiency statistics see file case.rme.",
              }));
    EXPECT_NE(screen().find("    Agent working directory: \"late\""), std::string::npos);
}

TEST_F(AgentTest, EndWithoutAnyPackageSendsNothingAndWritesNothing) {
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent agent(port_, "h\\\\w", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    agent.read(34);
    // Without package_has_run the end writes no record lines and sends nothing to the agent.
    const std::vector<std::string> before = record_events();
    end_run_management();
    EXPECT_EQ(record_events(), before);
    EXPECT_EQ(agent.read_available(), "");
    EXPECT_TRUE(run_management().agents.successes.empty());
}

// ---- the network: ENK_AGENT_ALLOW and takeovers by address -------------------

// A fake agent from another loopback address: sends its reply at once.
class AgentFrom {
public:
    // Connects from the given loopback source address and sends a complete agent reply at once.
    AgentFrom(const char* source, int port, const std::string& identification)
        : fd_(testsupport::connect_from(source, port)) {
        testsupport::send_all(fd_, testsupport::agent_reply(0, identification, 1.0f));
    }
    ~AgentFrom() {
        // Only a valid descriptor is closed.
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted because each copy's destructor would close the same descriptor.
    AgentFrom(const AgentFrom&) = delete;
    AgentFrom& operator=(const AgentFrom&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The setting as start-up reads it: a sound list starts run management, a
// malformed or empty one is refused with its message.
TEST_F(RunManagerTest, AgentAllowSettingIsCheckedAtStart) {
    struct Case {
        const char* value;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1, 10.0.0.0/8 fd00::/8", 0, ""},
        {"10.0.0.0/33", 1,
         "The ENK_AGENT_ALLOW setting \"10.0.0.0/33\" is not an IPv4 or IPv6 address or CIDR range (such as "
         "192.168.1.0/24 or fd00::/8)."},
        {"127.0.0.1 agents.example.org", 1,
         "The ENK_AGENT_ALLOW setting \"agents.example.org\" is not an IPv4 or IPv6 address or CIDR range (such as "
         "192.168.1.0/24 or fd00::/8)."},
        {"10.0.0.1\x01", 1,
         "The ENK_AGENT_ALLOW setting \"10.0.0.1?\" is not an IPv4 or IPv6 address or CIDR range (such as "
         "192.168.1.0/24 or fd00::/8)."},
        {" , ", 1,
         "The ENK_AGENT_ALLOW setting lists no address; list the agents' addresses or CIDR ranges in it, or unset "
         "it to serve every address."},
    };
    // Each case sets the variable, clears the message so it holds only this start's text, starts
    // on a free port, and closes every socket so the next case can start again.
    for (const Case& c : cases) {
        ::setenv("ENK_AGENT_ALLOW", c.value, 1);
        ctx().message.clear();
        // A control character in the setting appears as "?" in the message, and an empty list gets
        // its own message.
        const int status = start_run_management(":" + std::to_string(free_port()), RUN_MANAGER_MAX_SLOTS);
        ::unsetenv("ENK_AGENT_ALLOW");
        EXPECT_EQ(status, c.status) << c.value;
        EXPECT_EQ(ctx().message, c.message) << c.value;
        tcp_close_all();
    }
}

TEST_F(RunManagerTest, RefusedAddressesAreRecordedOnceEachAndCounted) {
    if (!testsupport::loopback_source_usable("127.0.0.2")) GTEST_SKIP() << "127.0.0.2 does not reach the loopback";
    ASSERT_EQ(open_run_management_record("case.rmr"), 0);
    ::setenv("ENK_AGENT_ALLOW", "127.0.0.2", 1);
    const int port = free_port();
    const int status = start_run_management(":" + std::to_string(port), RUN_MANAGER_MAX_SLOTS);
    ::unsetenv("ENK_AGENT_ALLOW");
    ASSERT_EQ(status, 0) << ctx().message;
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent first(port, "h\\\\refused", 1.0f);
    FakeAgent second(port, "h\\\\refused too", 1.0f);
    AgentFrom served("127.0.0.2", port, "h\\\\served");
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EVENT_DEADLINE_MS);
    while (tcp_refused_connections() < 2 && before(end)) register_until(0);
    EXPECT_EQ(tcp_refused_connections(), 2);
    // A refused connection is closed without any bytes sent.
    EXPECT_EQ(first.read(1), "");  // closed without a word
    EXPECT_EQ(run_management().agents.peer_address[1], "127.0.0.2");

    run_management().package_has_run = true;
    run_package_state().node_run.assign(RUN_MANAGER_MAX_SLOTS + 1, 0);
    end_run_management();
    flush_run_management_record();
    std::vector<std::string> lines;
    std::stringstream in(read_file("case.rmr"));
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (n > 8) lines.push_back(line);
    }
    // The refusal and the registration may come in either order, so the first two lines are
    // sorted; the refused address appears once despite two refusals.
    std::sort(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         kStamp + ":- connection from 127.0.0.1 refused: address not in ENK_AGENT_ALLOW.",
                         kStamp + ":- index of 1 assigned to agent working in directory \"h\\\\served\".",
                         "",
                         " STATISTICS",
                         "",
                         " For run management efficiency statistics see file case.rme.",
                         " Connections refused because their address is not in ENK_AGENT_ALLOW: 2.",
                     }));
}

TEST_F(AgentTest, OnlyTheSameIdentificationFromTheSameAddressReplacesANode) {
    if (!testsupport::loopback_source_usable("127.0.0.2")) GTEST_SKIP() << "127.0.0.2 does not reach the loopback";
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent original(port_, "h\\\\a", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    AgentFrom elsewhere("127.0.0.2", port_, "h\\\\a");
    ASSERT_EQ(register_until(1), std::vector<int>{2});
    FakeAgent restarted(port_, "h\\\\a   ", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{3});
    FakeAgent other(port_, "h\\\\b", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{4});
    // The same identification from another address does not replace node 1.
    EXPECT_FALSE(agent_replaces_node(2, 1));  // another address
    // Trailing blanks aside, the same identification from the same address does.
    EXPECT_TRUE(agent_replaces_node(3, 1));   // same address, trailing blanks aside
    EXPECT_FALSE(agent_replaces_node(3, 2));
    EXPECT_FALSE(agent_replaces_node(4, 1));  // another identification
    // A node number beyond the slot range gives false.
    EXPECT_FALSE(agent_replaces_node(1, RUN_MANAGER_MAX_SLOTS + 5));
}

}  // namespace
}  // namespace enk::test

namespace enk::test {
namespace {

class FileTransferTest : public AgentTest {};

TEST_F(FileTransferTest, PushedFilesTravelInRecordsOf2000Bytes) {
    // 5000000000 does not fit in 32 bits; bytes 22 to 25 of the hand-shake are the third block
    // integer (2 + 4 + 8 + 4 + 4 = 22).
    exchange_run_dimensions(0, 1, 5000000000LL, 0, 0);
    FakeAgent agent(port_, "h\\\\w", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    // The run time limit is clamped to the int32 range.
    EXPECT_EQ(agent.read(34).substr(22, 4), le_i32(2147483647));

    std::string four_thousand(4000, 'a');
    four_thousand[3999] = 'z';
    write_file("big.dat", four_thousand);
    write_file("empty.dat", "");
    DistributionFileRecord& d = control_data().distribution;
    d.file_count = 3;
    // Slot 0 is unused; files of type 2 are pushed, the one of type 1 is left out.
    d.DISTRIB_TYPE = {0, 2, 1, 2};
    d.distribution_entry_4[1] = "big.dat";
    d.TARGETFILE_AGENT[1] = "on agent.dat";
    d.distribution_entry_4[2] = "never.dat";  // type 1: not pushed
    d.TARGETFILE_AGENT[2] = "never";
    d.distribution_entry_4[3] = "empty.dat";
    d.TARGETFILE_AGENT[3] = "e.dat";

    int failure = -1;
    push_files_to_agent(failure, 1);
    EXPECT_EQ(failure, 0);
    const std::string blanks(2000, ' ');
    // A header integer, then the target name of each pushed file padded to 256 characters.
    EXPECT_EQ(agent.read(4 + 512), le_i32(-99999996) + pad_to("on agent.dat", 256) + pad_to("e.dat", 256));
    // Each file follows as a record count and 2000-byte records, blank-padded; the 4000-byte file
    // comes with a count of 3 and 6000 bytes whose last 2000 are blanks.
    EXPECT_EQ(agent.read(4 + 6000), le_i32(3) + four_thousand + blanks);
    EXPECT_EQ(agent.read(4 + 2000), le_i32(1) + blanks);
    EXPECT_EQ(record_events().back(),
              kStamp + ":- pushed file empty.dat from manager's drive to file e.dat on node 1.");
    // Entry 0 is the registration line; a target name containing a blank is quoted.
    EXPECT_EQ(record_events()[1],
              kStamp + ":- pushed file big.dat from manager's drive to file \"on agent.dat\" on node 1.");

    // A manager-side file that cannot be read stops the push before anything
    // is sent.
    d.distribution_entry_4[3] = "missing.dat";
    push_files_to_agent(failure, 1);
    // failure names the unreadable file's index, 3, and no bytes reach the agent.
    EXPECT_EQ(failure, 3);
    EXPECT_EQ(agent.read_available(), "");
}

TEST_F(FileTransferTest, RequestedFilesAreStoredWithoutTheirTrailingBlanks) {
    exchange_run_dimensions(0, 1, 0, 0, 0);
    FakeAgent agent(port_, "h\\\\w", 1.0f);
    ASSERT_EQ(register_until(1), std::vector<int>{1});
    agent.read(34);
    DistributionFileRecord& d = control_data().distribution;
    d.file_count = 2;
    d.DISTRIB_TYPE = {0, 1, 1};
    d.distribution_entry_2[1] = "out1";
    d.TARGETFILE_MANAGER[1] = "got1";
    d.distribution_entry_2[2] = "out2";
    d.TARGETFILE_MANAGER[2] = "got2";

    int failure = 0;
    // No node has last completed run 4, so failure becomes -1.
    retrieve_files_from_agent(failure, 4);  // nobody completed run 4
    EXPECT_EQ(failure, -1);

    run_management().last_completed_run[1] = 4;
    std::string first(2000, 'x');
    std::string second = "tail" + std::string(1996, ' ');
    // The agent's reply is queued ahead: two records for the first file, then -1 for the second.
    agent.send(le_i32(2) + first + second + le_i32(-1));
    retrieve_files_from_agent(failure, 4);
    // failure holds the index of the file that could not be retrieved.
    EXPECT_EQ(failure, 2);
    EXPECT_EQ(agent.read(4 + 512), le_i32(-100000001) + pad_to("out1", 256) + pad_to("out2", 256));
    // The trailing blanks of the last record are dropped, leaving 2000 x's followed by "tail".
    EXPECT_EQ(read_file("got1"), first + "tail");
    const std::vector<std::string> events = record_events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{
                  "",
                  kStamp + ":- retrieved file out1 from node 1 to store as file got1 on manager's drive.",
                  kStamp + ":- error retrieving file out2 from node 1.",
              }));
}

}  // namespace
}  // namespace enk::test
