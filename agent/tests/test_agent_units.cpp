// Pieces of the agent that need no connection: the names under which
// received files are kept, the reading of model outputs, and the
// super-parameter template.
#include <gtest/gtest.h>

#include <cmath>

#include "agent/model_run.h"
#include "foundation/clock.h"
#include "runmgr/agent_end.h"
#include "runmgr/runmgr.h"
#include "testsupport/agent_process.h"

namespace enk::agenttest {

using namespace enk::testsupport;
namespace {

TEST(AgentLocalFileName, KeepsTheBaseNameOnly) {
    struct Case {
        std::string received;
        std::string local;
    };
    // The expected local names: only the part after the last '/' or '\' is kept, and a drive
    // prefix such as "D:" is dropped. Trailing blanks and anything from an embedded NUL onward are
    // cut. A result of ".", ".." or nothing becomes empty.
    const Case cases[] = {
        {"model.in" + std::string(248, ' '), "model.in"},
        {"../../etc/passwd", "passwd"},
        {"/abs/path/out.txt", "out.txt"},
        {"C:\\work\\agent1\\in.dat", "in.dat"},
        {"D:file.txt", "file.txt"},
        {std::string("abc\0def", 7), "abc"},
        {"dir/..", ""},
        {"dir/.", ""},
        {"somewhere/", ""},
        {std::string(256, ' '), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(agent_local_file_name(c.received), c.local) << c.received;
}

class ModelOutputs : public ::testing::Test {
protected:
    TempFolder temp_{"enk_agent_units"};
    // Each test of the fixture gets a fresh temporary folder, so out.txt starts absent.
    std::string file() const { return (temp_.path() / "out.txt").string(); }
};

TEST_F(ModelOutputs, ReadsNumbersInOrderAcrossLinesAndSeparators) {
    // Commas, tabs, CRLF endings and blank lines all separate numbers. "3.0D2" takes a D exponent
    // and reads as 300.
    write_file(file(), "  1.5 2\r\n\n3.0D2,\t-4E-1 \n 5 6 extra words ignored\n");
    std::vector<double> out;
    std::string why;
    ASSERT_EQ(read_model_outputs(file(), 5, out, why), 0) << why;
    // Slot 0 is an unused 0.0, so the five requested numbers sit at indices 1 to 5. The sixth
    // number and the trailing words are never read.
    EXPECT_EQ(out, (std::vector<double>{0.0, 1.5, 2.0, 300.0, -0.4, 5.0}));
}

TEST_F(ModelOutputs, RefusesMissingShortAndUnreadableFiles) {
    struct Case {
        const char* content;  // nullptr: no file
        std::string why;
    };
    // The messages quote the path in double quotes.
    const std::string q = "\"" + file() + "\"";
    // Infinity, out-of-range values such as 1.0E999 and hex literals are rejected as not numbers.
    const Case cases[] = {
        {nullptr, "model output file " + q + " is missing"},
        {"1 2\n", "model output file " + q + " holds too few numbers"},
        {"", "model output file " + q + " holds too few numbers"},
        {"1 inf 3", "model output file " + q + " holds \"inf\", which is not a number"},
        {"1 1.0E999 3", "model output file " + q + " holds \"1.0E999\", which is not a number"},
        {"1 0x10 3", "model output file " + q + " holds \"0x10\", which is not a number"},
    };
    for (const Case& c : cases) {
        // Removing the file before each case makes the nullptr case find no file, whatever the
        // previous case wrote.
        std::filesystem::remove(file());
        if (c.content != nullptr) write_file(file(), c.content);
        std::vector<double> out;
        std::string why;
        EXPECT_EQ(read_model_outputs(file(), 3, out, why), 1) << c.why;
        EXPECT_EQ(why, c.why);
    }
}

// A wall clock that leaps an hour ahead at every reading.
std::int64_t leaping_wall_ms() {
    // The static keeps its value across calls, so the readings go 3600000, 7200000 and so on.
    static std::int64_t now = 0;
    now += 3600 * 1000;
    return now;
}

TEST(ModelTimeLimit, AStepOfTheWallClockNeitherKillsNorSparesTheModel) {
    reset_clock_hooks();
    // From here on, every wall-clock reading made through the hooks jumps an hour. The test
    // expects the model's time limit to hold regardless: a short sleep is not killed, and a long
    // sleep is.
    clock_hooks().wall_milliseconds = &leaping_wall_ms;
    std::string why;
    // Well within its limit of an hour however the wall clock jumps.
    EXPECT_EQ(run_model_command("sleep 0.2", 3600, why), 0) << why;
    // Past its one-second limit: killed all the same.
    EXPECT_EQ(run_model_command("sleep 30", 1, why), 1);
    EXPECT_EQ(why, "the model command was killed after 1 seconds");
    // Resetting the hooks keeps the leaping clock out of later tests.
    reset_clock_hooks();
}

TEST(SuperParameterTemplate, WritesTheTemplateFromTheKeptData) {
    TempFolder temp("enk_agent_units");
    const std::filesystem::path old = std::filesystem::current_path();
    // The template file solmark.tpl is written to the current folder, so the test moves into the
    // temporary folder first.
    std::filesystem::current_path(temp.path());
    run_management().run_parameter_count = 2;
    SvdAssistData& d = agent_svd_data();
    d = SvdAssistData{};
    // All these tables are one-based: index 0 holds a placeholder that never appears in the
    // output.
    d.parameter_names = {"", "p1", "p2"};
    d.base_names = {"", "b1"};
    d.base_integers = {0, 7};
    d.base_values = {{0, 0, 0, 0, 0}, {1.0, 2.0, 3.0, 4.0, 5.0}};
    d.template_files = {"", "a.tpl"};
    d.model_input_files = {"", "my in.dat"};
    d.prior_calculator_in_use = 1;
    d.super_count = 1;
    // base_set[1] and base_set[2] (0.5 and 2.0) become the values shown for p1 and p2.
    d.base_set = {0.0, 0.5, 2.0};
    d.eigenvectors = {1.0, -1.0};
    d.scale_factors = {0.0, 3.0};
    EXPECT_EQ(write_super_param_template(1), 0);
    // "my in.dat" is quoted because it contains a space. A teldra.tpl/teldra.in pair follows the
    // listed model input files.
    EXPECT_EQ(read_file("solmark.tpl"),
              "otf $\n"
              "* control data\n"
              " 1 2 1 1\n"
              " 2\n"
              "* ORVA parameter data\n"
              "$                     p1$   0.5000000000000000    \n"
              "$                     p2$    2.000000000000000    \n"
              "* base parameter data\n"
              " b1                  7    1.000000000000000        2.000000000000000   "
              "     3.000000000000000        4.000000000000000        5.000000000000000    \n"
              "* model input files\n"
              " a.tpl  \"my in.dat\"\n"
              " teldra.tpl  teldra.in\n"
              "* eigenvector matrix\n"
              "   1.000000000000000      -1.000000000000000    \n"
              "* scale factor matrix\n"
              "   3.000000000000000    \n");
    // Because the EXPECT checks do not abort the test, this restoration of the shared state and
    // the old folder always runs.
    d = SvdAssistData{};
    run_management() = RunManagement{};
    std::filesystem::current_path(old);
}

}  // namespace
}  // namespace enk::agenttest
