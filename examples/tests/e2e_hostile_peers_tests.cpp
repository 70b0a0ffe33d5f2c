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

#include "calibration.h"
#include "runmgr/run_result.h"
#include "testsupport/hostile_peer.h"

using namespace example_test;
using enk::testsupport::HostileKind;
using enk::testsupport::HostileOptions;
using enk::testsupport::HostilePeer;

namespace {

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
    Calibration clean(aquifer_example(), 2);
    Calibration hostile(aquifer_example(), 2);
    ASSERT_TRUE(clean.start_manager()) << clean.enk().out();
    clean.start_agent(1);
    clean.start_agent(2);
    ASSERT_TRUE(hostile.start_manager(ENK_SHORT_OVERDUE_BINARY)) << hostile.enk().out();
    HostileOptions o;
    o.kind = row.kind;
    o.band_value = row.band_value;
    o.scale = row.scale;
    o.connections = 3;
    HostilePeer peer(hostile.port(), o);
    hostile.start_agent(1);
    hostile.start_agent(2);

    const int hostile_status = hostile.finish();
    peer.stop();
    ASSERT_EQ(clean.finish(), 0) << clean.enk().out();
    ASSERT_EQ(hostile_status, 0) << hostile.enk().out() << hostile.enk().err();
    EXPECT_EQ(hostile.enk().err(), "");
    expect_same_files(clean.manager(), hostile.manager());

    const std::string rmr = read_file(hostile.file("rmr"));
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
