// The run package manager against raw fake agents, for what real agents
// cannot show: which idle agent gets a run (last run times, benchmarks,
// benchmark estimates, the lowest idle node when neither rule picks one),
// the run block and "initiated" texts, and the agent error bands. The agent
// that receives the run command answers it.
#include <atomic>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace enk::test {
namespace {

class AgentChoiceTest : public RunManagerTest {};

// Each case gives both nodes' last run times and benchmarks, plus the node that should receive the
// single run.
struct ChoiceCase {
    const char* name;
    double last1;
    float bench1;
    double last2;
    float bench2;
    int chosen;
};

TEST_F(AgentChoiceTest, TheRunGoesToTheRankedIdleAgent) {
    const ChoiceCase cases[] = {
        {"equal run times: the higher node", 5.0, 1.0f, 5.0, 1.0f, 2},
        {"no run times, equal benchmarks: the lower node", 0.0, 1.0f, 0.0, 1.0f, 1},
        {"no run times: the smaller benchmark", 0.0, 2.0f, 0.0, 1.0f, 2},
        {"a fresh agent's estimate ranks it behind", 100.0, 1.0f, 0.0, 2.0f, 1},
        {"no run time and no benchmark ranks first", 100.0, 1.0f, 0.0, 0.0f, 2},
        {"neither rule picks: the lowest idle node", 0.0, 0.0f, 0.0, 0.0f, 1},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh manager and ends it again, so the two fake agents always
        // register as nodes 1 and 2.
        const int port = start_manager();
        exchange_run_dimensions(1, 1, 0, 0, 0);
        QueueFile pq, oq;
        ASSERT_EQ(open_queue_file(pq, PARAMETER_QUEUE_FILE_NAME), 0);
        ASSERT_EQ(open_queue_file(oq, OBSERVATION_QUEUE_FILE_NAME), 0);
        std::vector<double> values = {0.0, 5.0};
        // values[0] is padding, so run 1 is stored with the parameter value 5.0.
        ASSERT_EQ(store_run_results(1, pq, 1, values, pq.name, 0), 0);
        {
            FakeAgent a1(port, "h\\\\one", 1.0f);
            FakeAgent a2(port, "h\\\\two", 1.0f);
            ASSERT_EQ(register_until(2), (std::vector<int>{1, 2}));
            AgentTable& t = run_management().agents;
            // The table is overwritten after registration so that only the case's values decide
            // which agent is ranked first.
            t.last_run_time[1] = c.last1;
            t.benchmark_seconds[1] = c.bench1;
            t.last_run_time[2] = c.last2;
            t.benchmark_seconds[2] = c.bench2;

            // Each fake agent answers a run command (after its 34 hand-shake
            // bytes: command, one value, the run block) with one value and
            // one output.
            std::atomic<bool> done{false};
            // Both agents poll, but only the chosen one receives a run command. The other loops
            // until done is set, so it never sends an unasked answer.
            const auto answer = [&done](FakeAgent& agent) {
                std::string bytes;
                while (!done) {
                    bytes += agent.read_available();
                    // 34 + 4 + 8 + 16 = 62 bytes: the hand-shake, an int32 command, the one f64
                    // value, and a 16-byte run block of four int32 values.
                    if (bytes.size() >= 34 + 4 + 8 + 16) {
                        agent.send(le_f64(5.0) + le_f64(1.0));
                        return;
                    }
                    ::usleep(1000);
                }
            };
            std::thread t1(answer, std::ref(a1));
            std::thread t2(answer, std::ref(a2));
            RunPackage package;
            ASSERT_EQ(preset_run_package(package, 1), 0);
            RunPackageRequest request;
            request.parameter_queue = &pq;
            request.observation_queue = &oq;
            request.run_count = 1;
            request.package_index = 2;
            request.package = &package;
            manage_run_package(request);
            // Setting done before the joins is what ends the idle agent's loop; without it t1 or
            // t2 would never return.
            done = true;
            t1.join();
            t2.join();

            EXPECT_EQ(request.status, 0) << ctx().message;
            // With two nodes, 3 - chosen is always the other node.
            EXPECT_EQ(t.successes[c.chosen], 1);
            EXPECT_EQ(t.successes[3 - c.chosen], 0);
            // Only the fresh-agent case has bench2 = 2.0. Its estimate is 2.0 / 1.0 × 100.0 =
            // 200.0, and both benchmarks are negated to mark them as used.
            if (c.bench2 == 2.0f) {
                // The estimate: node 2's benchmark over the fastest's, times
                // its run time; each benchmark is used once.
                EXPECT_EQ(t.last_run_time[2], 200.0);
                EXPECT_EQ(t.benchmark_seconds[2], -2.0f);
                EXPECT_EQ(t.benchmark_seconds[1], -1.0f);
            }
            // Run management is ended while the FakeAgent objects are still in scope.
            end_run_management();
        }
        close_queue_file(pq);
        close_queue_file(oq);
    }
}

// One run package of one run against one fake agent that answers with the
// parameter value 5.0 and the output `output`.
struct OneRun {
    // The defaults are values no case expects, so a field that is not copied from the request
    // makes the test fail.
    int status = -1;
    int reason = -7;
    int fail = -7;
    std::string command;  // what the agent received after the hand-shake
};

OneRun run_one_against_fake_agent(const RunPackage& package, double output) {
    OneRun result;
    const int port = start_manager();
    ctx().case_name = "case";
    ctx().error_file_name = "case.per";
    exchange_run_dimensions(1, 1, 0, 0, 0);
    // The record is opened so that record_event_texts can read this run's events from case.rmr.
    EXPECT_EQ(open_run_management_record("case.rmr"), 0);
    QueueFile pq, oq;
    EXPECT_EQ(open_queue_file(pq, PARAMETER_QUEUE_FILE_NAME), 0);
    EXPECT_EQ(open_queue_file(oq, OBSERVATION_QUEUE_FILE_NAME), 0);
    std::vector<double> values = {0.0, 5.0};
    EXPECT_EQ(store_run_results(1, pq, 1, values, pq.name, 0), 0);
    {
        FakeAgent agent(port, "h\\\\one", 1.0f);
        EXPECT_EQ(register_until(1), std::vector<int>{1});
        std::thread answer([&agent, &result, output] {
            std::string bytes;
            while (bytes.size() < 34 + 4 + 8 + 16) bytes += agent.read(1);
            // The 34 hand-shake bytes are dropped, leaving the command, the value and the run
            // block.
            result.command = bytes.substr(34);
            agent.send(le_f64(5.0) + le_f64(output));
        });
        RunPackageRequest request;
        request.parameter_queue = &pq;
        request.observation_queue = &oq;
        request.run_count = 1;
        request.package_index = 2;
        request.package = &package;
        manage_run_package(request);
        // The results are copied from the request before run management is ended.
        result.status = request.status;
        result.reason = request.RUN_REASON_IFAIL;
        result.fail = request.RUN_FAIL;
        answer.join();
        end_run_management();
    }
    close_queue_file(pq);
    close_queue_file(oq);
    close_run_management_record();
    return result;
}

// Event texts of case.rmr (what follows ":- ").
std::vector<std::string> record_event_texts() {
    std::vector<std::string> out;
    std::stringstream in(read_file("case.rmr"));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find(":- ");
        // Only lines whose ":- " starts at column 21 count as events, so header lines such as the
        // package index are skipped.
        if (at == 21) out.push_back(line.substr(at + 3));
    }
    return out;
}

// In the expected cases, the first block word is the command index. The second is the prefix when
// OBSREREF is set, and the third is 1 only when DERFORGIVE is set and the tag is positive. The
// text names the index when NUMCOM exceeds 1, and names the prefix when OBSREREF is set: 1 gives
// "d_", -1 gives "r_" and 0 gives none.
TEST_F(AgentChoiceTest, RunBlockAndInitiatedTextFollowTheCommandSettings) {
    struct Case {
        int NUMCOM;
        int OBSREREF;
        int DERFORGIVE;
        int index;
        int prefix;
        int tag;
        std::string block;
        std::string text;
    };
    const Case cases[] = {
        {1, 0, 0, 1, 0, -1, le_i32(1) + le_i32(0) + le_i32(0) + le_i32(0),
         "model run 1 initiated using agent 1."},
        {2, 0, 1, 2, 0, 3, le_i32(2) + le_i32(0) + le_i32(1) + le_i32(0),
         "model run 1 initiated using agent 1. Model command index = 2."},
        {1, 1, 0, 1, 1, 3, le_i32(1) + le_i32(1) + le_i32(0) + le_i32(0),
         "model run 1 initiated using agent 1. Model command prefix = \"d_\"."},
        {3, 1, 1, 3, -1, 1, le_i32(3) + le_i32(-1) + le_i32(1) + le_i32(0),
         "model run 1 initiated using agent 1. Model command index = 3. Model command prefix = \"r_\"."},
        {1, 1, 1, 1, 0, 0, le_i32(1) + le_i32(0) + le_i32(0) + le_i32(0),
         "model run 1 initiated using agent 1. Model command prefix = none."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The control data is reset so that one case's command settings do not carry into the
        // next.
        reset_control_data();
        control_data().dims.NUMCOM = c.NUMCOM;
        control_data().run_management.OBSREREF = c.OBSREREF;
        control_data().run_management.DERFORGIVE = c.DERFORGIVE;
        RunPackage package;
        ASSERT_EQ(preset_run_package(package, 1), 0);
        package.command_index[1] = c.index;
        package.command_prefix[1] = c.prefix;
        package.run_tag[1] = c.tag;
        const OneRun r = run_one_against_fake_agent(package, 1.0);
        EXPECT_EQ(r.status, 0) << ctx().message;
        // The agent receives the command word 1, the parameter 5.0 and the case's run block.
        EXPECT_EQ(r.command, le_i32(1) + le_f64(5.0) + c.block);
        const std::vector<std::string> events = record_event_texts();
        // The second and third of the three events are checked: the initiated text and the
        // completion.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1], c.text);
        EXPECT_EQ(events[2], "model run 1 completed by agent 1.");
    }
}

// Each output band gives its own message. The first two bands end the package with reason 0 and
// fail 0. The last two carry the run tag 4 as the reason and fail 1.
TEST_F(AgentChoiceTest, AgentErrorBandsEndThePackageWithTheirMessages) {
    const std::string tail =
        " identified as \"h\\\\one\". See screen printout of pertinent agent for error message details.";
    struct Case {
        double output;
        std::string message;
        int reason;
        int fail;
    };
    const Case cases[] = {
        {-5.0e299,
         "The ORVA control file employed by KV_ORVA has a different NUMCOM setting from that employed by agent "
         "number 1. This agent was asked to use a model command with an out-of-range index according to the ORVA "
         "control file which it is using.",
         0, 0},
        {-5.0e298,
         "The ORVA control file employed by ORVA_KV activates observation re-referencing. However agent number 1 "
         "does not activate observation re-referencing.",
         0, 0},
        {-5.0e297,
         "Instruction set failure was incurred by agent 1" + tail +
             " See file case.per for offending parameter set. Check ORVA_KV input dataset with ORVACHEK.",
         4, 1},
        {-5.0e296,
         "Agent 1 identified as \"h\\\\one\" is not able to write model input files. See screen printout of "
         "pertinent agent for error message details.",
         4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        reset_control_data();
        RunPackage package;
        ASSERT_EQ(preset_run_package(package, 1), 0);
        package.run_tag[1] = 4;
        // The message is cleared so that each case's message comes only from its own run.
        ctx().message.clear();
        const OneRun r = run_one_against_fake_agent(package, c.output);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(ctx().message, c.message);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.fail, c.fail);
        // The run is neither a success nor a failure of the agent, and not
        // complete.
        EXPECT_EQ(record_event_texts().size(), 2u);
    }
}

}  // namespace
}  // namespace enk::test
