// The README's guide to calibrating one's own model, kept from going stale:
// every code block of the guide is marked "<!-- guide-test: WHAT -->" and
// run or compared here. The commands are run as a user runs them, from a
// folder that holds the checkout's examples/ and build/; the numpy reader is
// run on the files they made and must read what the test's own reader reads.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "calibration.h"
#include "controlfile/control_data.h"
#include "foundation/context.h"
#include "foundation/numbers.h"
#include "transport/transport.h"

using namespace example_test;

namespace {

const std::string kMarker = "<!-- guide-test: ";
const std::string kGuideHeading = "## Calibrating your own model";

// The lines of the guide: from its heading to the next "## " heading.
std::vector<std::string> guide_lines() {
    const std::vector<std::string> all = lines_of(read_file(fs::path(SOURCE_DIR) / "README.md"));
    std::vector<std::string> guide;
    bool in = false;
    for (const std::string& line : all) {
        if (line.rfind("## ", 0) == 0) in = line == kGuideHeading;
        if (in) guide.push_back(line);
    }
    return guide;
}

bool indented(const std::string& line) { return line.rfind("    ", 0) == 0; }

// The code block (lines indented by four blanks, blank lines inside it
// kept) that follows the marker of `what`, without the indentation, each
// line ended by a line end; "" when there is no such marker.
std::string block(const std::string& what) {
    const std::vector<std::string> guide = guide_lines();
    const std::string marker = kMarker + what + " -->";
    for (std::size_t i = 0; i < guide.size(); ++i) {
        if (guide[i] != marker) continue;
        std::size_t j = i + 1;
        while (j < guide.size() && guide[j].empty()) ++j;
        std::vector<std::string> lines;
        for (; j < guide.size() && (guide[j].empty() || indented(guide[j])); ++j) {
            lines.push_back(guide[j].empty() ? "" : guide[j].substr(4));
        }
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
    return "";
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

const std::vector<std::string> kTestedBlocks = {"commands", "file examples/linear/linear.orv",
                                                "usage draw_ensemble", "control data line 4", "python reader"};

}  // namespace

// Every code block of the guide carries a marker that a test below knows.
TEST(Guide, EveryCodeBlockIsTested) {
    const std::vector<std::string> guide = guide_lines();
    ASSERT_FALSE(guide.empty()) << "README.md has no section \"" << kGuideHeading << "\"";
    std::vector<std::string> seen;
    std::string last_marker;  // the marker that stands before the current block
    bool in_block = false;
    for (std::size_t i = 0; i < guide.size(); ++i) {
        const std::string& line = guide[i];
        if (line.rfind(kMarker, 0) == 0) {
            last_marker = line.substr(kMarker.size(), line.size() - kMarker.size() - 4);
            continue;
        }
        if (indented(line) && !in_block) {
            EXPECT_FALSE(last_marker.empty()) << "an untested code block: " << line;
            if (!last_marker.empty()) seen.push_back(last_marker);
            last_marker.clear();
            in_block = true;
        } else if (!line.empty() && !indented(line)) {
            in_block = false;
            // A table or a list item continued on an indented line is no code block.
            if (line[0] == '|' || line[0] == '-' || (line[0] >= '0' && line[0] <= '9')) {
                for (std::size_t j = i + 1; j < guide.size() && indented(guide[j]); ++j) i = j;
            }
        }
    }
    EXPECT_EQ(seen, kTestedBlocks);
}

TEST(Guide, ControlFileIsTheLinearExamples) {
    EXPECT_EQ(block("file examples/linear/linear.orv"), read_file(fs::path(LINEAR_DIR) / "linear.orv"));
}

TEST(Guide, DrawEnsembleUsageIsTheProgramsOwn) {
    TempFolder dir;
    const ProgramResult r = run_program(dir.path(), DRAW_ENSEMBLE, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ("draw_ensemble: usage: " + block("usage draw_ensemble"), r.err);
}

// The run-time limits as the guide writes them on the fourth line of
// "* control data": read as 0.5 hours (1801 seconds) and a factor of 2.
TEST(Guide, RunTimeLimitLineIsRead) {
    const std::string line = block("control data line 4");
    ASSERT_FALSE(line.empty());
    TempFolder dir;
    std::string text = read_file(fs::path(LINEAR_DIR) / "linear.orv");
    const std::string old =
        "10.0 -3.0 0.3 0.03 10    # not used by enk; takes WIN_MRUN_HOURS= and RUN_ABANDON_FAC= items\n";
    const std::size_t at = text.find(old);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, old.size(), line);
    write_file(dir.path() / "limits.orv", text);
    fs::copy_file(fs::path(LINEAR_DIR) / "linear.obs", dir.path() / "linear.obs");
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    int status = 0;
    enk::read_control_file(status, 0, 0, "limits.orv", 1, 1);
    fs::current_path(here);
    ASSERT_EQ(status, 0) << enk::ctx().message;
    const enk::RunManagementSettings& s = enk::control_data().run_management;
    EXPECT_EQ(s.WIN_MRUN_HOURS, 0.5);
    EXPECT_EQ(s.RUN_ABANDON_FAC, 2.0);
    EXPECT_EQ(enk::tcp_run_time_limit_seconds(s.WIN_MRUN_HOURS), 1801);
}

// The guide's commands, with a free port for 4004, run the linear example
// to the end the guide describes; the guide's numpy reader then reads the
// parameter, observation-noise and output ensembles exactly as the test's
// own reader does.
TEST(Guide, CommandsRunTheLinearExampleAndTheReaderReadsItsFiles) {
    const std::string commands = block("commands");
    ASSERT_FALSE(commands.empty());
    const std::string reader = block("python reader");
    ASSERT_FALSE(reader.empty());

    TempFolder root("enk_guide");
    fs::create_directory_symlink(fs::path(SOURCE_DIR) / "examples", root.path() / "examples");
    fs::create_directory_symlink(fs::path(ENK_BINARY).parent_path().parent_path(), root.path() / "build");
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);  // numbers must not depend on the BLAS library's threads
    const std::string port = std::to_string(enk::testsupport::free_port());
    write_file(root.path() / "guide.sh", replaced_all(commands, "4004", port));
    Process shell(root.path(), "guide", "/bin/bash", {"guide.sh"});
    const int status = shell.wait(RUN_SECONDS);
    ASSERT_EQ(status, 0) << shell.out() << shell.err();
    EXPECT_NE(shell.out().find("enk exit status 0\n"), std::string::npos) << shell.out();
    const fs::path manager = root.path() / "run" / "manager";
    const std::string screen = read_file(manager / "enk.log");
    EXPECT_NE(screen.find("ENK_KV termination:  relative reduction in average phi less than"), std::string::npos)
        << screen;
    // "it ends after five iterations"
    EXPECT_TRUE(fs::exists(manager / "linear.5.par.jcb"));
    EXPECT_FALSE(fs::exists(manager / "linear.6.par.jcb"));

    // The reader, then lines that print what it read from each file named.
    const std::vector<std::string> files = {"run/manager/linear.5.par.jcb", "run/manager/linear_noise.jcb",
                                            "run/manager/linear.5.obs.jcb"};
    std::string script = reader +
                         "\nimport sys\n"
                         "print('---')\n"
                         "for name in sys.argv[1:]:\n"
                         "    rows, cols, values = read_jcb(name)\n"
                         "    print('|'.join(rows))\n"
                         "    print('|'.join(cols))\n"
                         "    for row in values:\n"
                         "        print(' '.join(repr(float(v)) for v in row))\n";
    write_file(root.path() / "reader.py", script);
    std::vector<std::string> args{"reader.py"};
    args.insert(args.end(), files.begin(), files.end());
    Process python(root.path(), "python", "/usr/bin/python3", args);
    ASSERT_EQ(python.wait(PROGRAM_SECONDS), 0)
        << python.err() << "\n(the reader needs numpy: the Debian package python3-numpy, see scripts/setup.sh)";
    const std::vector<std::string> out = lines_of(python.out());
    std::size_t at = 0;
    while (at < out.size() && out[at] != "---") ++at;
    ASSERT_LT(at, out.size()) << python.out();
    ++at;
    for (const std::string& name : files) {
        const Ensemble m = read_ensemble(root.path() / name);
        ASSERT_TRUE(m.ok) << name;
        ASSERT_LE(at + 2 + m.realizations, out.size()) << name;
        std::string rows, cols;
        for (int k = 1; k <= m.realizations; ++k) rows += (k > 1 ? "|" : "") + m.realization_names[k];
        for (int e = 1; e <= m.entities; ++e) cols += (e > 1 ? "|" : "") + m.entity_names[e];
        EXPECT_EQ(out[at++], rows) << name;
        EXPECT_EQ(out[at++], cols) << name;
        for (int k = 1; k <= m.realizations; ++k, ++at) {
            std::istringstream row(out[at]);
            std::string word;
            int e = 0;
            while (row >> word) {
                ++e;
                double v = 0.0;
                ASSERT_EQ(enk::read_double_from_text(word, v), 0) << word;
                ASSERT_LE(e, m.entities) << out[at];
                EXPECT_DOUBLE_EQ(v, m.value(k, e)) << name << " realization " << k << " entity " << e;
            }
            EXPECT_EQ(e, m.entities) << out[at];
        }
    }
}
