// The example calibrated end to end: the built enk and enk_agent processes
// on 127.0.0.1, the example's model, its control file, observations and
// initial ensemble. The run record is compared with a golden file (time
// stamps and elapsed times masked), and the per-iteration ensemble files
// must not depend on how many agents did the runs or on an agent that is
// killed in the middle of an iteration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "calibration.h"
#include "foundation/numbers.h"

using namespace example_test;

namespace {

constexpr const char* CASE = "aquifer";

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The per-iteration ensemble files of a finished run (CASE.N.par.jcb and
// CASE.N.obs.jcb), by name.
std::vector<std::string> ensemble_files(const fs::path& dir) {
    std::vector<std::string> names;
    const std::string prefix = std::string(CASE) + ".";
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string tail = name.substr(name.size() - 8);
        if (tail != ".par.jcb" && tail != ".obs.jcb") continue;
        if (all_digits(name.substr(prefix.size(), name.size() - 8 - prefix.size()))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Both runs wrote the same ensemble files, byte for byte.
void expect_same_ensembles(const fs::path& a, const fs::path& b) {
    const std::vector<std::string> names = ensemble_files(a);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names, ensemble_files(b));
    for (const std::string& name : names) {
        EXPECT_TRUE(read_file(a / name) == read_file(b / name)) << name << " differs";
    }
}

// The run record with what changes from run to run masked: in every time
// of day (hh:mm:ss, with or without hundredths) and every date
// (dd/mm/yyyy) the digits become "#", and so do all digits of a line that
// tells an elapsed time.
std::string masked(const std::string& record) {
    std::string out;
    std::size_t begin = 0;
    while (begin < record.size()) {
        std::size_t end = record.find('\n', begin);
        end = end == std::string::npos ? record.size() : end + 1;
        std::string line = record.substr(begin, end - begin);
        begin = end;
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const bool elapsed = lower.find("elapsed") != std::string::npos;
        // A run of digits joined by ":", "/" or "." that holds a ":" or a "/".
        for (std::size_t i = 0; i < line.size();) {
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
                ++i;
                continue;
            }
            std::size_t j = i;
            bool clock_or_date = false;
            while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) ||
                                       ((line[j] == ':' || line[j] == '/' || line[j] == '.') && j + 1 < line.size() &&
                                        std::isdigit(static_cast<unsigned char>(line[j + 1]))))) {
                clock_or_date = clock_or_date || line[j] == ':' || line[j] == '/';
                ++j;
            }
            if (clock_or_date || elapsed) {
                for (std::size_t k = i; k < j; ++k) {
                    if (std::isdigit(static_cast<unsigned char>(line[k]))) line[k] = '#';
                }
            }
            i = j;
        }
        out += line;
    }
    return out;
}

// The average phi of the first and of the last row of the summary.
void first_and_last_average_phi(const std::string& summary, double& first, double& last) {
    std::vector<std::string> rows;
    std::size_t begin = summary.find('\n');
    while (begin != std::string::npos && begin + 1 < summary.size()) {
        const std::size_t end = summary.find('\n', begin + 1);
        rows.push_back(summary.substr(begin + 1, end - begin - 1));
        begin = end;
    }
    ASSERT_GE(rows.size(), 2u) << summary;
    auto third_field = [](const std::string& row) {
        std::size_t a = row.find(',');
        a = row.find(',', a + 1);
        const std::size_t b = row.find(',', a + 1);
        double v = 0.0;
        EXPECT_EQ(enk::read_double_from_text(row.substr(a + 1, b - a - 1), v), 0) << row;
        return v;
    };
    first = third_field(rows.front());
    last = third_field(rows.back());
}

}  // namespace

// The example with a fixed seed: the run ends through its iteration limit,
// phi falls, the agents are sent home, and the run record is the golden one.
TEST(ExampleCalibration, RunRecordMatchesGolden) {
    Calibration c(aquifer_example(), 4);
    ASSERT_EQ(c.run(4), 0) << c.enk().out() << c.enk().err();
    const std::string screen = c.enk().out();
    EXPECT_NE(screen.find("ENK_KV termination:"), std::string::npos) << screen;
    EXPECT_EQ(c.enk().err(), "");

    double first = 0.0, last = 0.0;
    first_and_last_average_phi(read_file(c.manager() / "aquifer.phi.summary.csv"), first, last);
    EXPECT_LT(last, first / 10.0);

    const std::string record = masked(read_file(c.manager() / "aquifer.rec"));
    EXPECT_EQ(record, read_file(fs::path(E2E_FIXTURE_DIR) / "aquifer.rec.golden"));
}

// One agent or four: the same runs, so the same ensembles in every
// iteration. The four agents are all there before the first run is done.
TEST(ExampleCalibration, AgentCountChangesNoEnsembleFile) {
    Calibration one(aquifer_example(), 1);
    ASSERT_EQ(one.run(1), 0) << one.enk().out();

    Calibration four(aquifer_example(), 4);
    four.hold_runs();
    ASSERT_TRUE(four.start_manager()) << four.enk().out();
    for (int i = 1; i <= 4; ++i) four.start_agent(i);
    EXPECT_TRUE(four.release_when_agents_appear(4)) << four.enk().out();
    ASSERT_EQ(four.finish(), 0) << four.enk().out();

    expect_same_ensembles(one.manager(), four.manager());
    EXPECT_EQ(masked(read_file(one.manager() / "aquifer.rec")), masked(read_file(four.manager() / "aquifer.rec")));
}

// An agent killed while it runs the model, once the first iteration's
// files are written (the runs out then are that iteration's lambda tests or
// later ones): its run is handed to another agent and every ensemble file is
// as in an undisturbed run.
TEST(ExampleCalibration, AgentKilledMidIterationChangesNoResult) {
    Calibration reference(aquifer_example(), 3);
    ASSERT_EQ(reference.run(3), 0) << reference.enk().out();

    Calibration c(aquifer_example(), 3);
    // Every agent's runs wait until all three are there, so that the victim
    // takes part however late it connects on a busy machine. Agent 3's model
    // then runs normally until the file "hang" appears in its folder; then
    // it notes its process id and waits for ever.
    c.hold_runs();
    const fs::path victim = c.agent_folder(3);
    write_file(victim / "aquifer_model",
               "#!/bin/sh\nwhile [ ! -e ../go ]; do sleep 0.02; done\n"
               "if [ -e hang ]; then echo $$ > hanging.tmp; mv hanging.tmp hanging; exec sleep 300; fi\n"
               "exec ./aquifer_model.real \"$@\"\n");

    ASSERT_TRUE(c.start_manager()) << c.enk().out();
    for (int i = 1; i <= 3; ++i) c.start_agent(i);
    ASSERT_TRUE(c.release_when_agents_appear(3)) << c.enk().out();
    // Once the first iteration's files are written, the victim hangs on its
    // next run; it is killed while that run is out.
    ASSERT_TRUE(wait_until([&] { return fs::exists(c.manager() / "aquifer.1.obs.jcb") || !c.enk().running(); },
                           RUN_SECONDS));
    write_file(victim / "hang", "");
    ASSERT_TRUE(wait_until([&] { return fs::exists(victim / "hanging") || !c.enk().running(); }, RUN_SECONDS))
        << "the victim agent was given no run after the first iteration; enk's screen:\n"
        << c.enk().out() << "\nrun management record:\n"
        << read_file(c.manager() / "aquifer.rmr") << "\nvictim's screen:\n"
        << c.agent(3).out();
    // The victim's run may already have been handed to another agent, and
    // enk may even have ended since; the victim is killed all the same while
    // its model hangs.
    ASSERT_TRUE(fs::exists(victim / "hanging")) << "enk ended before the victim agent was given a run";
    const pid_t model = std::stoi(read_file(victim / "hanging"));
    c.agent(3).signal(SIGKILL);
    EXPECT_EQ(c.agent(3).wait(AGENT_END_SECONDS), 128 + SIGKILL);
    ::kill(model, SIGKILL);  // the model's own process group outlives the agent

    ASSERT_EQ(c.finish(), 0) << c.enk().out();
    expect_same_ensembles(reference.manager(), c.manager());
    const std::string rmr = read_file(c.manager() / "aquifer.rmr");
    EXPECT_NE(rmr.find("will be re-assigned to another agent."), std::string::npos) << rmr;
}

// enk killed (SIGKILL) once the second iteration is reported: the run
// record and the objective-function summary on the disk hold that
// iteration, and its files are whole. Every agent's model holds the first
// run it is given once aquifer.2.obs.jcb (the iteration's last file) is
// there, so that enk is waiting in its next run package when it is killed.
TEST(ExampleCalibration, KilledManagerLeavesTheReportedIterationOnTheDisk) {
    Calibration c(aquifer_example(), 2);
    const fs::path root = c.manager().parent_path();
    for (int i = 1; i <= 2; ++i) {
        const fs::path folder = c.agent_folder(i);
        fs::rename(folder / "aquifer_model", folder / "aquifer_model.real");
        write_file(folder / "aquifer_model",
                   "#!/bin/sh\n"
                   "if [ -e ../manager/aquifer.2.obs.jcb ]; then\n"
                   "  echo $$ > held.tmp; mv held.tmp held; i=0\n"
                   "  while [ ! -e ../release ] && [ $i -lt 6000 ]; do sleep 0.02; i=$((i+1)); done; exit 1\n"
                   "fi\n"
                   "exec ./aquifer_model.real \"$@\"\n");
        fs::permissions(folder / "aquifer_model", fs::perms::owner_all, fs::perm_options::add);
    }
    ASSERT_TRUE(c.start_manager()) << c.enk().out();
    for (int i = 1; i <= 2; ++i) c.start_agent(i);
    const bool held = wait_until(
        [&] {
            return fs::exists(c.agent_folder(1) / "held") || fs::exists(c.agent_folder(2) / "held") ||
                   !c.enk().running();
        },
        RUN_SECONDS);
    ASSERT_TRUE(held && c.enk().running()) << "no run of the next package was held; enk's screen:\n" << c.enk().out();
    c.enk().signal(SIGKILL);
    EXPECT_EQ(c.enk().wait(AGENT_END_SECONDS), 128 + SIGKILL);
    write_file(root / "release", "");

    // The record holds, word for word, what a whole run's record holds up to
    // the last line of iteration 2's report.
    const std::string golden = read_file(fs::path(E2E_FIXTURE_DIR) / "aquifer.rec.golden");
    const std::string last_line = "    - aquifer.2.phi.actual.csv\n";
    const std::size_t end = golden.find(last_line);
    ASSERT_NE(end, std::string::npos);
    const std::string record = masked(read_file(c.manager() / "aquifer.rec"));
    EXPECT_EQ(record.substr(0, end + last_line.size()), golden.substr(0, end + last_line.size())) << record;

    // The summary: its header and the rows of iterations 1 and 2, whole.
    const std::string summary = read_file(c.manager() / "aquifer.phi.summary.csv");
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < summary.size();) {
        const std::size_t stop = summary.find('\n', at);
        ASSERT_NE(stop, std::string::npos) << "a row without its line end:\n" << summary;
        rows.push_back(summary.substr(at, stop - at));
        at = stop + 1;
    }
    ASSERT_EQ(rows.size(), 3u) << summary;
    for (int it = 1; it <= 2; ++it) {
        const std::string& row = rows[static_cast<std::size_t>(it)];
        EXPECT_EQ(row.substr(0, 2), std::to_string(it) + ",") << row;
        EXPECT_EQ(std::count(row.begin(), row.end(), ','), 18) << row;
    }

    // The iteration's files are whole, and no temporary file is left.
    EXPECT_EQ(fs::file_size(c.manager() / "aquifer.2.obs.jcb"), fs::file_size(c.manager() / "aquifer.1.obs.jcb"));
    for (const auto& entry : fs::directory_iterator(c.manager())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

// Under a file-size limit a write that fails is the program's error, not
// the end of the process by a signal: the example's parameter run queue
// file (8,000 bytes a run) outgrows 100,000 bytes with the 13th run of
// iteration 1. No agent is needed for that.
TEST(ExampleCalibration, FileSizeLimitGivesTheWriteError) {
    Calibration c(aquifer_example(), 0);
    c.enk().limit_file_size(100000);
    c.enk().start(c.manager(), "enk", ENK_BINARY,
                  {"aquifer.orv", "/h", ":" + std::to_string(enk::testsupport::free_port())});
    EXPECT_EQ(c.enk().wait(RUN_SECONDS), 1);
    const std::string screen = c.enk().out();
    EXPECT_NE(screen.find("\n    - running model 24 times to test realizations...\n\n"
                          " Parallel run management error: cannot store data in parallel run queue file \n"
                          "   orva####.dap.\n"),
              std::string::npos)
        << screen;
    EXPECT_EQ(c.enk().err(), "");
}

namespace {

// Connections of the test's own that never hand-shake: up to `count` kept
// open to 127.0.0.1:port, each one the manager closes opened anew, until
// stop() (at most MAX_CONNECTS connections and FLOOD_SECONDS in all).
class Flood {
public:
    static constexpr int MAX_CONNECTS = 4000;
    static constexpr int FLOOD_SECONDS = 100;

    Flood(int port, int count) : socks_(static_cast<std::size_t>(count), -1) {
        thread_ = std::thread([this, port] { run(port); });
    }
    ~Flood() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int& fd : socks_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    int connects() const { return connects_; }
    int closed_by_manager() const { return closed_; }

private:
    // A connection whose connect is under way or done; it is never read.
    static int open_to(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        const sockaddr_in addr = enk::testsupport::loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run(int port) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(FLOOD_SECONDS);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            for (int& fd : socks_) {
                if (fd >= 0) {
                    // The manager's end shows behind the hand-shake bytes it
                    // may have sent, which are never read.
                    pollfd p{fd, POLLRDHUP, 0};
                    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                        ::close(fd);
                        fd = -1;
                        ++closed_;
                    }
                }
                if (fd < 0 && connects_ < MAX_CONNECTS) {
                    fd = open_to(port);
                    ++connects_;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<int> socks_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

}  // namespace

// enk under a descriptor limit of 64 that it cannot raise, facing 200
// connections that never hand-shake (each one it closes comes back at
// once) from the moment both agents are registered: the flood takes no
// descriptor its files need, and the calibration's files are those of an
// undisturbed run.
TEST(ExampleCalibration, ADescriptorLimitOf64And200SilentConnectionsChangeNoFile) {
    Calibration reference(aquifer_example(), 2);
    ASSERT_EQ(reference.run(2), 0) << reference.enk().out();

    Calibration c(aquifer_example(), 2);
    c.hold_runs();
    c.enk().limit_descriptors(64);
    ASSERT_TRUE(c.start_manager()) << c.enk().out() << c.enk().err();
    for (int i = 1; i <= 2; ++i) c.start_agent(i);
    const bool both = wait_until([&] { return c.appeared_agents() >= 2 || !c.enk().running(); }, LISTEN_SECONDS);
    Flood flood(c.port(), 200);
    // Runs start once the flood is under way.
    ASSERT_TRUE(wait_until([&] { return flood.connects() >= 200 || !c.enk().running(); }, LISTEN_SECONDS));
    EXPECT_TRUE(c.release_when_agents_appear(2) && both) << c.enk().out();
    const int status = c.finish();
    flood.stop();

    ASSERT_EQ(status, 0) << c.enk().out() << c.enk().err();
    EXPECT_EQ(c.enk().err(), "");
    EXPECT_GT(flood.closed_by_manager(), 0);
    expect_same_ensembles(reference.manager(), c.manager());
    EXPECT_EQ(masked(read_file(reference.manager() / "aquifer.rec")), masked(read_file(c.manager() / "aquifer.rec")));
    EXPECT_EQ(read_file(reference.manager() / "aquifer.phi.summary.csv"),
              read_file(c.manager() / "aquifer.phi.summary.csv"));
}
