// The enk_agent program against a manager of the test's own making: the
// hand-shake reply, runs and their failures, the time limit, file push and
// request, the terminate codes and the agent's fatal ends.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "fake_manager.h"
#include "testsupport/agent_process.h"

namespace enk::agenttest {
namespace {

constexpr double kFailed = -1.1e300;
// Generous: the suite runs in parallel on a busy machine.
constexpr int AGENT_END_MS = 30000;

class AgentProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        folder_ = temp_.path() / "agent";
        make_agent_folder(folder_, 2, 3);
    }
    // Starts the agent and takes its connection; the hand-shake is the
    // test's.
    void start_agent() {
        agent_.start(folder_, {"case.orv", "/h", manager_.address()});
        ASSERT_TRUE(manager_.accept()) << agent_.stdout_text() << agent_.stderr_text();
    }
    void connect(int time_limit = 0) {
        start_agent();
        const std::string reply = manager_.handshake(2, 3, time_limit);
        ASSERT_EQ(reply.size(), 264u);
    }
    std::vector<double> outputs_of(const std::string& result) { return FakeManager::doubles(result, 16, 3); }

    TempFolder temp_{"enk_agent_test"};
    std::filesystem::path folder_;
    FakeManager manager_;
    AgentProcess agent_;
};

TEST_F(AgentProgramTest, AnswersHandshakeRunsModelAndEndsOnTerminate) {
    start_agent();
    const std::string reply = manager_.handshake(2, 3, 0);
    ASSERT_EQ(reply.size(), 264u);
    EXPECT_EQ(i32_at(reply, 0), 0);
    const std::string ident = reply.substr(4, 256).substr(0, reply.substr(4, 256).find('\0'));
    const std::string cwd = std::filesystem::canonical(folder_).string();
    EXPECT_EQ(ident.substr(ident.size() - cwd.size() - 2), "\\\\" + cwd);
    EXPECT_GT(f32_at(reply, 260), 0.0f);

    const std::string result = manager_.run(2, 3, {2.0, 0.5});
    ASSERT_EQ(result.size(), 40u);
    EXPECT_EQ(FakeManager::doubles(result, 0, 2), (std::vector<double>{2.0, 0.5}));
    EXPECT_EQ(outputs_of(result), (std::vector<double>{2.5, 4.5, 6.5}));
    EXPECT_EQ(read_file(folder_ / "model.in"),
              "  single point\n"
              "            p1     2.000000000000000         1.000000         0.000000    \n"
              "            p2    0.5000000000000000         1.000000         0.000000    \n");

    manager_.send(le_i32(0));
    EXPECT_EQ(agent_.wait(AGENT_END_MS), 0) << agent_.stderr_text();
}

TEST_F(AgentProgramTest, FailedModelRunsReturnTheSentinelAndTheParameters) {
    connect();
    // A good run first leaves a model.out behind: it must not pass for the
    // outputs of the runs that follow.
    ASSERT_EQ(outputs_of(manager_.run(2, 3, {1.0, 0.0})), (std::vector<double>{1.0, 2.0, 3.0}));
    struct Case {
        double p1;
        const char* why;
    };
    const Case cases[] = {
        {-1.0, "the model command ended with status 3"},
        {-2.0, "model output file \"model.out\" is missing"},
        {-3.0, "model output file \"model.out\" holds too few numbers"},
        {-4.0, "model output file \"model.out\" holds \"abc\", which is not a number"},
        {-6.0, "model output file \"model.out\" holds \"NaN\", which is not a number"},
    };
    for (const Case& c : cases) {
        const std::string result = manager_.run(2, 3, {c.p1, 7.0});
        ASSERT_EQ(result.size(), 40u) << c.why;
        EXPECT_EQ(FakeManager::doubles(result, 0, 2), (std::vector<double>{c.p1, 7.0})) << c.why;
        EXPECT_EQ(outputs_of(result), (std::vector<double>{kFailed, kFailed, kFailed})) << c.why;
        EXPECT_NE(agent_.stdout_text().find(std::string(" Model run failed: ") + c.why + ".\n"),
                  std::string::npos)
            << c.why << "\n" << agent_.stdout_text();
    }
    // Genuine outputs in a band the manager reads as another failure (here
    // a different NUMCOM) are returned as a failed run.
    write_file(folder_ / "model.sh", "echo '-5e299 1 -5e299' > model.out\n");
    const std::string banded = manager_.run(2, 3, {1.0, 1.0});
    write_file(folder_ / "model.sh", model_script(3));
    ASSERT_EQ(banded.size(), 40u);
    EXPECT_EQ(outputs_of(banded), (std::vector<double>{kFailed, kFailed, kFailed}));
    EXPECT_NE(agent_.stdout_text().find(" Model run failed: model output file \"model.out\" holds values the "
                                        "protocol keeps for failures.\n"),
              std::string::npos)
        << agent_.stdout_text();
    // Still in step with the manager afterwards.
    EXPECT_EQ(outputs_of(manager_.run(2, 3, {2.0, 1.0})), (std::vector<double>{3.0, 5.0, 7.0}));
    manager_.send(le_i32(0));
    EXPECT_EQ(agent_.wait(AGENT_END_MS), 0);
}

// Waits until the condition holds, looking every 20 ms, at most timeout_ms.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Processes of a group that are alive (not zombies).
int live_members_of_group(int group) {
    int count = 0;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file("/proc/" + name + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == group && state != "Z") ++count;
    }
    ::closedir(d);
    return count;
}

// The process group of a live process, or -1.
int group_of(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (pid <= 0 || close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = -1;
    rest >> state >> ppid >> pgrp;
    return pgrp;
}

TEST_F(AgentProgramTest, TimeLimitKillsTheModelAndItsChildren) {
    connect(1);
    const auto start = std::chrono::steady_clock::now();
    const std::string result = manager_.run(2, 3, {-5.0, 0.0});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(result.size(), 40u);
    EXPECT_EQ(outputs_of(result), (std::vector<double>{kFailed, kFailed, kFailed}));
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 25.0);  // killed, not the model's 30 seconds
    EXPECT_NE(agent_.stdout_text().find(" Model run failed: the model command was killed after 1 seconds.\n"),
              std::string::npos);
    const int group = std::atoi(read_file(folder_ / "model.pid").c_str());
    ASSERT_GT(group, 0);
    // A killed process is gone only once the kernel has delivered the
    // signal, which a busy machine may take a while to do.
    EXPECT_TRUE(wait_until([&] { return live_members_of_group(group) == 0; }, AGENT_END_MS))
        << live_members_of_group(group) << " members of group " << group << " still live";
    manager_.send(le_i32(0));
    EXPECT_EQ(agent_.wait(AGENT_END_MS), 0);
}

// A manager that goes while the model hangs: the agent ends the model's
// whole group (SIGTERM, then SIGKILL for what ignores it), then does what it
// does without its manager: the terminate command that came before the end
// still ends it in order; a bare end is the transport's fatal receive.
class ManagerGoneTest : public AgentProgramTest {
protected:
    // The model starts a child that sleeps, notes both, and waits for it;
    // with `ignore_term` both ignore SIGTERM.
    void expect_model_ended(bool ignore_term, bool terminate_first) {
        const std::string script = std::string(ignore_term ? "trap '' TERM\n" : "") +
                                   "sleep 300 &\necho $! > child.tmp && mv child.tmp child.pid\n"
                                   "echo $$ > model.tmp && mv model.tmp model.pid\nwait\n";
        make_agent_folder(folder_, 2, 3, "sh hang.sh");
        write_file(folder_ / "hang.sh", script);
        connect();
        manager_.send(le_i32(1) + le_f64(1.0) + le_f64(2.0) + le_i32(1) + le_i32(0) + le_i32(0) + le_i32(0));
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(folder_ / "model.pid"); }, AGENT_END_MS))
            << agent_.stdout_text() << agent_.stderr_text();
        // The model's group is the one of the shell that runs the command
        // line; the script's shell and its child belong to it.
        const int group = group_of(std::atoi(read_file(folder_ / "model.pid").c_str()));
        ASSERT_GT(group, 0);
        ASSERT_EQ(group_of(std::atoi(read_file(folder_ / "child.pid").c_str())), group);
        ASSERT_GE(live_members_of_group(group), 2);

        const auto start = std::chrono::steady_clock::now();
        if (terminate_first) manager_.send(le_i32(0));
        manager_.close_connection();
        EXPECT_TRUE(wait_until([&] { return live_members_of_group(group) == 0; }, AGENT_END_MS));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // SIGKILL comes only after the grace period.
        if (ignore_term) {
            EXPECT_GE(seconds, 4.5);
        }
        EXPECT_EQ(agent_.wait(AGENT_END_MS), terminate_first ? 0 : 1) << agent_.stderr_text();
        EXPECT_NE(agent_.stdout_text().find(" Model run failed: the connection to the manager was lost; the model "
                                            "command was ended.\n"),
                  std::string::npos)
            << agent_.stdout_text();
        if (!terminate_first) {
            EXPECT_NE(agent_.stderr_text().find("TCPRECV: error receiving data\n"), std::string::npos)
                << agent_.stderr_text();
        }
    }
};

TEST_F(ManagerGoneTest, AModelThatEndsOnSigtermIsEndedWithItsChild) { expect_model_ended(false, false); }

TEST_F(ManagerGoneTest, AModelThatIgnoresSigtermIsKilledWithItsChild) { expect_model_ended(true, false); }

TEST_F(ManagerGoneTest, ATerminateCommandBeforeTheEndStillEndsTheAgentInOrder) { expect_model_ended(false, true); }

TEST_F(AgentProgramTest, CommandIndexOutsideTheControlFileIsReportedInItsBand) {
    connect();
    const std::vector<double> out = outputs_of(manager_.run(2, 3, {1.0, 1.0}, {2, 0, 0, 0}));
    for (double v : out) {
        EXPECT_GE(v, -1.0e300);
        EXPECT_LT(v, -1.0e299);
    }
    manager_.send(le_i32(0));
    EXPECT_EQ(agent_.wait(AGENT_END_MS), 0);
}

TEST_F(AgentProgramTest, ParameterFileFlagWritesTheNamedFileInTheWorkingFolder) {
    connect();
    manager_.send(le_i32(1) + le_f64(2.0) + le_f64(0.5) + le_i32(1) + le_i32(0) + le_i32(0) + le_i32(1) +
                  name_field("../elsewhere/run7.par"));
    const std::string result = manager_.read(40);
    ASSERT_EQ(result.size(), 40u);
    EXPECT_EQ(outputs_of(result), (std::vector<double>{2.5, 4.5, 6.5}));
    EXPECT_EQ(read_file(folder_ / "run7.par"), read_file(folder_ / "model.in"));
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "elsewhere"));
    manager_.send(le_i32(-5));  // any code from -99999980 to 0 ends the agent
    EXPECT_EQ(agent_.wait(AGENT_END_MS), 0);
}

TEST_F(AgentProgramTest, PushedFilesLandInTheWorkingFolderAndRequestedFilesComeBack) {
    connect();
    const std::string big(4000, 'x');
    manager_.send(le_i32(3 - 99999998) + name_field("../outside/big.txt") + name_field("C:\\dir\\empty.txt") +
                  name_field("tail.txt") + file_records(big) + file_records("") +
                  file_records("abc  \n  "));
    // The push has no answer; a run shows that it was taken whole.
    ASSERT_EQ(outputs_of(manager_.run(2, 3, {1.0, 0.0})), (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(read_file(folder_ / "big.txt"), big);
    EXPECT_TRUE(std::filesystem::exists(folder_ / "empty.txt"));
    EXPECT_EQ(read_file(folder_ / "empty.txt"), "");
    EXPECT_EQ(read_file(folder_ / "tail.txt"), "abc  \n");
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "outside"));

    // Three files, the second missing: the first travels, then -1, and
    // nothing for the third.
    manager_.send(le_i32(-99999999 - 3) + name_field("big.txt") + name_field("missing.txt") +
                  name_field("tail.txt"));
    const std::string answer = manager_.read(4 + 3 * 2000 + 4);
    ASSERT_EQ(answer.size(), 6008u);
    EXPECT_EQ(i32_at(answer, 0), 3);
    EXPECT_EQ(answer.substr(4, 4000), big);
    EXPECT_EQ(answer.substr(4004, 2000), std::string(2000, ' '));
    EXPECT_EQ(i32_at(answer, 6004), -1);
    EXPECT_EQ(manager_.read(1, 300), "");

    EXPECT_EQ(outputs_of(manager_.run(2, 3, {2.0, 0.0})), (std::vector<double>{2.0, 4.0, 6.0}));
    manager_.send(le_i32(0));
    EXPECT_EQ(agent_.wait(AGENT_END_MS), 0);
}

TEST_F(AgentProgramTest, PushWithoutRecordsEndsTheAgentWithItsMessage) {
    connect();
    manager_.send(le_i32(1 - 99999998) + name_field("a.txt") + le_i32(0));
    EXPECT_EQ(agent_.wait(AGENT_END_MS), 1);
    EXPECT_NE(agent_.stdout_text().find("Error receiving file size from master."), std::string::npos)
        << agent_.stdout_text();
}

TEST_F(AgentProgramTest, VersionTestsEndTheAgent) {
    struct Case {
        const char* version;
        const char* message;
    };
    const Case cases[] = {
        {"18.6    ", ": ORVA_KV versions differ.  Expected 18.7 but got 18.6\n"},
        {"        ", ": ORVA_KV manager appears to have shut down.\n"},
    };
    for (const Case& c : cases) {
        FakeManager manager;
        AgentProcess agent(folder_, {"case.orv", "/h", manager.address()});
        ASSERT_TRUE(manager.accept());
        manager.handshake(2, 3, 0, 1, c.version);
        EXPECT_EQ(agent.wait(AGENT_END_MS), 1) << c.version;
        EXPECT_NE(agent.stderr_text().find(c.message), std::string::npos) << agent.stderr_text();
    }
}

TEST_F(AgentProgramTest, FatalEndsOnDimensionsAndCommandTwo) {
    {
        start_agent();
        manager_.handshake(3, 3, 0);
        EXPECT_EQ(agent_.wait(AGENT_END_MS), 1);
        EXPECT_NE(agent_.stderr_text().find(": The manager's run dimensions (3 parameter values, 3 outputs) "
                                            "differ from those of control file case.orv."),
                  std::string::npos)
            << agent_.stderr_text();
    }
    {
        FakeManager manager;
        AgentProcess agent(folder_, {"case.orv", "/h", manager.address()});
        ASSERT_TRUE(manager.accept());
        manager.handshake(2, 3, 0);
        manager.send(le_i32(2) + le_f64(1.0) + le_f64(1.0) + le_i32(1) + le_i32(0) + le_i32(0) + le_i32(0));
        EXPECT_EQ(agent.wait(AGENT_END_MS), 1);
        EXPECT_NE(agent.stderr_text().find(": Agent not started with SVDA\n"), std::string::npos)
            << agent.stderr_text();
    }
}

TEST_F(AgentProgramTest, UsageAndControlFileErrorsEndBeforeConnecting) {
    {
        AgentProcess agent(folder_, {"case.orv", "/h", ":4004"});
        EXPECT_EQ(agent.wait(AGENT_END_MS), 1);
        EXPECT_EQ(agent.stdout_text(), "\n Usage: enk_agent CONTROLFILE /h HOST:PORT\n\n");
    }
    {
        AgentProcess agent(folder_, {"nothere", "/h", manager_.address()});
        EXPECT_EQ(agent.wait(AGENT_END_MS), 1);
        EXPECT_NE(agent.stdout_text().find("Cannot open ORVA control file nothere.orv."), std::string::npos)
            << agent.stdout_text();
    }
}

}  // namespace
}  // namespace enk::agenttest
