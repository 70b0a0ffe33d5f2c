// The example calibrated with two honest agents and one hostile peer that
// passes the hand-shake with the best benchmark (so it is given runs first)
// and answers each run in turn against the protocol: random bytes, each
// failure band, values other than those sent, the values of another
// peer's run, silence, or no reading at all. Every calibration must end in
// order with the same files as a clean calibration run beside it, byte for
// byte (the run management record and the efficiency table aside, which
// name the agents; time stamps masked).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "example_support.h"
#include "runmgr/run_result.h"
#include "testsupport/hostile_peer.h"
#include "testsupport/sockets.h"

using namespace example_test;
using enk::testsupport::HostileKind;
using enk::testsupport::HostileOptions;
using enk::testsupport::HostilePeer;

namespace {

// Deadlines, all generous: a calibration takes a few seconds on an idle
// machine.
constexpr int LISTEN_SECONDS = 30;
constexpr int RUN_SECONDS = 100;
constexpr int AGENT_END_SECONDS = 30;

// One calibration of the example in a folder of its own: manager/ and
// agent1/, agent2/ for the honest agents.
class Scene {
public:
    explicit Scene(const std::string& name) : root_(name) {
        ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
        fs::create_directories(manager());
        for (const char* f : {"aquifer.orv", "aquifer.obs"}) fs::copy_file(example_file(f), manager() / f);
        const ProgramResult r = run_program(manager(), AQUIFER_ENSEMBLE, {"aquifer.orv"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (int i = 1; i <= 2; ++i) {
            const fs::path a = root_.path() / ("agent" + std::to_string(i));
            fs::create_directories(a);
            for (const char* f : {"aquifer.orv", "aquifer.obs"}) fs::copy_file(example_file(f), a / f);
            fs::copy_file(AQUIFER_MODEL, a / "aquifer_model");
        }
    }

    fs::path manager() const { return root_.path() / "manager"; }
    int port() const { return port_; }
    Process& enk() { return enk_; }

    // Starts `program` as the manager and waits until it listens.
    bool start_manager(const std::string& program) {
        port_ = enk::testsupport::free_port();
        enk_.start(manager(), "enk", program, {"aquifer.orv", "/h", ":" + std::to_string(port_)});
        return wait_until([this] { return fs::exists(manager() / "aquifer.rmr") || !enk_.running(); },
                          LISTEN_SECONDS) &&
               enk_.running();
    }

    void start_agents() {
        for (int i = 1; i <= 2; ++i) {
            agents_.push_back(std::make_unique<Process>(root_.path() / ("agent" + std::to_string(i)), "agent",
                                                        ENK_AGENT_BINARY,
                                                        std::vector<std::string>{
                                                            "aquifer.orv", "/h", "127.0.0.1:" + std::to_string(port_)}));
        }
    }

    // Enk's exit status (-1: it did not end in time). An honest agent that
    // enk registered (its folder is on enk's screen) is sent home by it; one
    // that came too late to take part is stopped.
    int finish() {
        const int status = enk_.wait(RUN_SECONDS);
        if (status < 0) {
            ADD_FAILURE() << "enk did not end within " << RUN_SECONDS << " s; screen:\n" << enk_.out();
            return -1;
        }
        const std::string screen = enk_.out();
        for (std::size_t i = 0; i < agents_.size(); ++i) {
            const fs::path folder = root_.path() / ("agent" + std::to_string(i + 1));
            if (screen.find("Agent working directory: \"" + folder.string() + "\"") == std::string::npos) {
                agents_[i]->stop();
                continue;
            }
            EXPECT_EQ(agents_[i]->wait(AGENT_END_SECONDS), 0) << agents_[i]->err() << "\nrecord:\n" << record();
        }
        return status;
    }

    std::string record() const { return read_file(manager() / "aquifer.rmr"); }

private:
    TempFolder root_;
    int port_ = 0;
    Process enk_;
    std::vector<std::unique_ptr<Process>> agents_;
};

// Files that name the agents or hold the screen.
bool names_agents(const std::string& name) {
    return name == "aquifer.rmr" || name == "aquifer.rme" || name == "enk.out" || name == "enk.err";
}

// Times of day, dates and the digits of elapsed-time lines made "#".
std::string without_times(const std::string& text) {
    static const std::regex clock(R"(\d{1,2}:\d{2}:\d{2}(\.\d+)?|\d{1,2}/\d{1,2}/\d{4})");
    static const std::regex digits(R"(\d)");
    std::string out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = std::regex_replace(text.substr(begin, end - begin), clock, "#");
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("elapsed") != std::string::npos) line = std::regex_replace(line, digits, "#");
        out += line;
        begin = end;
    }
    return out;
}

std::set<std::string> file_names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && !names_agents(name)) names.insert(name);
    }
    return names;
}

void expect_same_files(const fs::path& clean, const fs::path& other) {
    const std::set<std::string> names = file_names(clean);
    ASSERT_GT(names.size(), 20u);
    EXPECT_EQ(names, file_names(other));
    for (const std::string& name : names) {
        if (name == "aquifer.rec") {
            EXPECT_EQ(without_times(read_file(clean / name)), without_times(read_file(other / name)));
        } else {
            EXPECT_TRUE(read_file(clean / name) == read_file(other / name)) << name << " differs";
        }
    }
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The record's registration line of the peer's first connection; [1] is
// its node.
std::smatch registration(const std::string& rmr) {
    static const std::regex line(R"(index of (\d+) assigned to agent working in directory "hostile0_0"\.)");
    std::smatch m;
    std::regex_search(rmr, m, line);
    return m;
}

struct Row {
    const char* name;
    HostileKind kind;
    double band_value;
    double scale;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class HostilePeerTable : public ::testing::TestWithParam<Row> {};

TEST_P(HostilePeerTable, CalibrationEndsWithTheFilesOfACleanRun) {
    const Row& row = GetParam();
    // The clean calibration and the hostile one side by side.
    Scene clean("enk_e2e_clean");
    Scene hostile("enk_e2e_hostile");
    ASSERT_TRUE(clean.start_manager(ENK_BINARY)) << clean.enk().out();
    clean.start_agents();
    ASSERT_TRUE(hostile.start_manager(ENK_SHORT_OVERDUE_BINARY)) << hostile.enk().out();
    HostileOptions o;
    o.kind = row.kind;
    o.band_value = row.band_value;
    o.scale = row.scale;
    o.connections = 3;
    HostilePeer peer(hostile.port(), o);
    hostile.start_agents();

    const int hostile_status = hostile.finish();
    peer.stop();
    ASSERT_EQ(clean.finish(), 0) << clean.enk().out();
    ASSERT_EQ(hostile_status, 0) << hostile.enk().out() << hostile.enk().err();
    EXPECT_EQ(hostile.enk().err(), "");
    expect_same_files(clean.manager(), hostile.manager());

    const std::string rmr = hostile.record();
    const std::string screen = hostile.enk().out();
    if (row.kind == HostileKind::silent || row.kind == HostileKind::never_reading) {
        // The peer's run went to an honest agent as well, once; the screen
        // said once what the package waited for. (On a busy machine an
        // honest agent's run may be overdue too.)
        const std::smatch m = registration(rmr);
        ASSERT_FALSE(m.empty()) << rmr;
        const std::string node = m[1];
        EXPECT_EQ(count(rmr, "overdue run using agent " + node + "; model run "), 1) << rmr;
        EXPECT_EQ(count(screen, " on agent " + node + ".\n"), 1) << screen;
    } else {
        // Results of the peer were found out (one that came after an honest
        // agent's result for the same run is merely dropped).
        const int faults = count(rmr, " with parameter values other than those sent; result discarded and agent "
                                      "disconnected.");
        EXPECT_GE(faults, 1) << rmr;
        EXPECT_LE(faults, peer.results_sent()) << rmr;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Example, HostilePeerTable,
    ::testing::Values(Row{"RandomResultBytes", HostileKind::random_bytes, 0.0, 1.0},
                      Row{"FailedRunBand", HostileKind::band, enk::FAILED_RUN_VALUE, 1.0},
                      Row{"CommandIndexBand", HostileKind::band, enk::UNKNOWN_COMMAND_VALUE, 1.0},
                      Row{"RereferencingBand", HostileKind::band, enk::NO_REREFERENCING_VALUE, 1.0},
                      Row{"InstructionFailureBand", HostileKind::band, enk::INSTRUCTION_FAILURE_VALUE, 1.0},
                      Row{"InputFilesBand", HostileKind::band, enk::INPUT_NOT_WRITTEN_VALUE, 1.0},
                      Row{"ValuesOtherThanSent", HostileKind::scaled, 0.0, 1.5},
                      Row{"ResultForARunNotGiven", HostileKind::run_not_given, 0.0, 1.0},
                      Row{"SilentAfterTakingARun", HostileKind::silent, 0.0, 1.0},
                      Row{"NeverReading", HostileKind::never_reading, 0.0, 1.0}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
