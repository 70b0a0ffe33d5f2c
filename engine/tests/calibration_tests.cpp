// The built `enk` calibrating small problems with real enk_agent processes on
// 127.0.0.1: the iterations it runs, the files it writes, its ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "testsupport/agent_process.h"
#include "engine/ensemble_file.h"
#include "foundation/numbers.h"
#include "test_support.h"

using namespace enk_test;
using enk::testsupport::AgentProcess;

namespace {

constexpr int OBSERVATIONS = 10;

struct Problem {
    int noptmax = 3;
    int nreal = 8;
    std::string enk_line2_tail = "0 0.5 0";        // LOSE_IF_NO_IMP LOSE_PHI_QUANTILE READ_OBS_ENSEMBLE
    std::string enk_line3 = "10.0 10.0 10.0 0 0 1.5";
    std::string enk_line4 = "2 3 2";
    std::string enk_line5 = "0";                   // REGDIVERSE ...
    std::string enk_line6 = "1 0.001 3";
    std::string enk_line7 = "0";                   // NREALSEC ...
    std::string enk_line8 = "0";                   // USESUPINT ...
    std::string noptmax_extra;                     // stop-hours items on the NOPTMAX line
    std::string model_first_line;                  // a shell line the model runs first
    bool prior = false;                            // one prior-information item on p1
    // p1 of each realization (p2 follows a fixed pattern); a value of -1
    // makes the model fail.
    std::vector<double> p1;
    bool rename_p2 = false;  // the ensemble file names p2 "px"
    int include_base = 0;                          // INCLUDE_BASE
    std::string p1_value = "1.0";                  // p1 in the control file (the base realization's)
    bool group_per_observation = false;            // o_j in group obsgp<j> instead of all in obsgp1
    int observations = OBSERVATIONS;
};

// Two parameters p1, p2 of o_j = p1 * j + p2; the data come from p1 = 2,
// p2 = 1.
std::string control_text(const Problem& pb) {
    std::string t;
    t += "ocf\n* control data\nrestart estimation\n";
    const int groups = pb.group_per_observation ? pb.observations : 1;
    t += "2 " + std::to_string(pb.observations) + " 1 " + (pb.prior ? "1 " : "0 ") +
         std::to_string(groups + (pb.prior ? 1 : 0)) + "\n";
    t += "1 1 single point 1 0 0\n";
    t += "10.0 -3.0 0.3 0.03 10\n10.0 10.0 0.001\n0.1\n";
    t += std::to_string(pb.noptmax) + " 0.005 4 4 0.005 4" + pb.noptmax_extra + "\n0 0 0\n";
    t += "* enk\n1234\n" + std::to_string(pb.nreal) + " " + std::to_string(pb.include_base) + " " +
         pb.enk_line2_tail + "\n";
    t += pb.enk_line3 + "\n" + pb.enk_line4 + "\n" + pb.enk_line5 + "\n" + pb.enk_line6 + "\n" + pb.enk_line7 + "\n" + pb.enk_line8 +
         "\n";
    t += "ens.jcb\nobsens.jcb\nsec.jcb\nsup.jcb\n";
    t += "* parameter groups\ng1 relative 0.01 0.0 switch 2.0 parabolic\n";
    t += "* parameter data\n";
    t += "p1 none relative " + pb.p1_value + " -10.0 10.0 g1 1.0 0.0 1\n";
    t += "p2 none relative 0.5 -10.0 10.0 g1 1.0 0.0 1\n";
    t += "* observation groups\n";
    for (int g = 1; g <= groups; ++g) t += "obsgp" + std::to_string(g) + "\n";
    t += std::string(pb.prior ? "pgroup\n" : "") + "* observation data\n";
    for (int j = 1; j <= pb.observations; ++j) {
        t += "o" + std::to_string(j) + " " + std::to_string(2 * j + 1) + ".0 1.0 obsgp" +
             std::to_string(pb.group_per_observation ? j : 1) + "\n";
    }
    t += "* model command line\nsh model.sh\n";
    t += "* model input/output\ntpl.tpl model.in\nins.ins model.out\n";
    if (pb.prior) t += "* prior information\npi1 1.0 * p1 = 2.0 3.0 pgroup\n";
    return t;
}

// An ensemble of `count` realizations named prefix1.. with p1 from `p1`
// (a default pattern beyond it) and p2 from a fixed pattern.
void write_ensemble(const fs::path& file, const Problem& pb, int count, const std::string& prefix = "r",
                    double scale = 1.0) {
    const int columns = 2;
    std::vector<double> values(static_cast<size_t>(columns * count));
    std::vector<std::string> names{"", "p1", pb.rename_p2 ? "px" : "p2"};
    std::vector<std::string> realizations{""};
    for (int k = 1; k <= count; ++k) {
        const double p1 = k <= static_cast<int>(pb.p1.size()) ? pb.p1[k - 1] : 1.0 + 0.15 * k;
        values[static_cast<size_t>((k - 1) * columns)] = scale * p1;
        values[static_cast<size_t>((k - 1) * columns + 1)] = scale * (0.5 + 0.3 * std::sin(1.7 * k));
        realizations.push_back(prefix + std::to_string(k));
    }
    ASSERT_EQ(enk::write_ensemble_file(file.string(), columns, count, values, columns, names, realizations,
                                       "cannot open"),
              0);
}

// The model of the agents: o_j = p1 * j + p2; p1 = -1 fails.
std::string model_script(const std::string& first_line, int observations) {
    std::string s;
    s += "#!/bin/sh\n" + first_line + "\n";
    s += "p1=$(awk 'NR==2 {print $2}' model.in)\n";
    s += "p2=$(awk 'NR==3 {print $2}' model.in)\n";
    s += "case \"$p1\" in -1.000000000000000*) exit 3 ;; esac\n";
    s += "awk -v p1=\"$p1\" -v p2=\"$p2\" 'BEGIN { line = \"\"; for (j = 1; j <= " + std::to_string(observations) +
         "; j++) line = line \" \" sprintf(\"%.17g\", p1 * j + p2); print line > \"model.out\" }'\n";
    return s;
}

struct CalibrationRun {
    ProcessResult result;
    fs::path folder;
};

// Writes the case into `folder`, starts `agents` agents in sub-folders and
// runs enk until it ends (with every write of enk beyond file_size_limit
// bytes of a file failing, when it is above 0).
CalibrationRun calibrate(const fs::path& folder, const Problem& pb, int agents, long file_size_limit = 0,
                         const std::string& binary = ENK_BINARY) {
    fs::create_directories(folder);
    write_file(folder / "case.orv", control_text(pb));
    write_ensemble(folder / "ens.jcb", pb, pb.nreal);
    // Secondary increments and supplementary realizations, for the cases
    // that name them.
    write_ensemble(folder / "sec.jcb", pb, 3, "s", 0.05);
    write_ensemble(folder / "sup.jcb", pb, 4 * pb.nreal, "u");
    const int port = free_port();
    std::vector<std::unique_ptr<AgentProcess>> started;
    for (int k = 1; k <= agents; ++k) {
        const fs::path dir = folder / ("agent" + std::to_string(k));
        fs::create_directories(dir);
        write_file(dir / "case.orv", control_text(pb));
        write_file(dir / "model.sh", model_script(pb.model_first_line, pb.observations));
        // The agent reads the control file too, which checks that these exist.
        fs::copy_file(folder / "sec.jcb", dir / "sec.jcb");
        fs::copy_file(folder / "sup.jcb", dir / "sup.jcb");
        started.push_back(std::make_unique<AgentProcess>(
            dir, std::vector<std::string>{"case.orv", "/h", "127.0.0.1:" + std::to_string(port)}));
    }
    CalibrationRun run;
    run.folder = folder;
    run.result = run_enk(folder, {"case.orv", "/h", ":" + std::to_string(port)}, 120, file_size_limit, binary);
    // The terminate command ends every agent that took part; one that had
    // not connected before the run ended is stopped here.
    for (auto& a : started) {
        if (a->wait(5000) < 0) a->stop();
    }
    return run;
}

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream cl(line);
        std::string cell;
        while (std::getline(cl, cell, ',')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Calibration, PhiFallsUntilTheIterationLimit) {
    TempFolder dir;
    Problem pb;
    const CalibrationRun run = calibrate(dir.path() / "case", pb, 2);
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    EXPECT_TRUE(contains(run.result.out, "\n    ENK_KV termination:  iteration count exceeded.\n")) << run.result.out;

    const auto rows = csv_rows(read_file(run.folder / "case.phi.summary.csv"));
    ASSERT_EQ(rows.size(), 5u);  // header and iterations 1..4
    double first = std::stod(rows[1][2]);
    double last = std::stod(rows[4][2]);
    EXPECT_LT(last, first * 0.1) << read_file(run.folder / "case.phi.summary.csv");
    for (int it = 1; it <= 4; ++it) {
        EXPECT_TRUE(fs::exists(run.folder / ("case." + std::to_string(it) + ".par.jcb")));
        EXPECT_TRUE(fs::exists(run.folder / ("case." + std::to_string(it) + ".obs.jcb")));
        EXPECT_TRUE(fs::exists(run.folder / ("case." + std::to_string(it) + ".phi.csv")));
    }
    EXPECT_FALSE(fs::exists(run.folder / "t###.##1"));
    EXPECT_TRUE(fs::exists(run.folder / "orva####.dap"));
    EXPECT_TRUE(contains(run.result.out, "   Lambda to use for remaining realization upgrades = ")) << run.result.out;

    // The final ensemble read back: every realization moved towards p1 = 2,
    // p2 = 1.
    std::vector<double> par(2 * 8, -1.1e300);
    std::vector<int> map(3);
    std::vector<std::string> names{"", "p1", "p2"};
    std::vector<std::string> real(9);
    ASSERT_EQ(enk::READ_ENSEMBLE_FILE(8, 2, map, 2, par, 2, names, real, 1, 1, "parameter",
                                      (run.folder / "case.4.par.jcb").string(), 1),
              0);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(par[static_cast<size_t>(2 * k)], 2.0, 0.2) << k;
}

TEST(Calibration, SameFilesWhateverTheNumberOfAgents) {
    TempFolder dir;
    Problem pb;
    pb.noptmax = 2;
    const CalibrationRun one = calibrate(dir.path() / "one", pb, 1);
    const CalibrationRun three = calibrate(dir.path() / "three", pb, 3);
    ASSERT_EQ(one.result.status, 0) << one.result.out;
    ASSERT_EQ(three.result.status, 0) << three.result.out;
    for (int it = 1; it <= 3; ++it) {
        for (const char* kind : {".par.jcb", ".obs.jcb", ".phi.csv"}) {
            const std::string name = "case." + std::to_string(it) + kind;
            EXPECT_EQ(read_file(one.folder / name), read_file(three.folder / name)) << name;
        }
    }
}

// The upgrade's workers change no byte of any file: the same calibration with
// one worker and with eight (secondary realizations and the diversity rows
// on, so that every part of the upgrade takes part). The counts are set in
// the program itself, since ENK_WORKERS is capped at the CPUs and a small
// machine would run both with the same count. The run record carries
// times and is compared without them; the run management records (which
// agent did which run, and when) are not the upgrade's.
TEST(Calibration, SameFilesWhateverTheNumberOfWorkers) {
    TempFolder dir;
    Problem pb;
    pb.nreal = 30;
    pb.noptmax = 3;
    pb.enk_line4 = "5 4 2";
    pb.enk_line5 = "1 0.2";
    pb.enk_line7 = "2 0 2 1 2";
    pb.prior = true;
    CalibrationRun runs[2];
    const char* workers[2] = {"1", "8"};
    for (int k = 0; k < 2; ++k) {
        ::setenv("ENK_TEST_WORKERS", workers[k], 1);
        runs[k] = calibrate(dir.path() / (std::string("workers") + workers[k]), pb, 3, 0, ENK_FIXED_WORKERS_BINARY);
        ::unsetenv("ENK_TEST_WORKERS");
        ASSERT_EQ(runs[k].result.status, 0) << runs[k].result.out;
        EXPECT_EQ(runs[k].result.err, std::string("workers: ") + workers[k] + "\n");
    }
    // Times in the records: each clock reading and duration becomes "#".
    auto untimed = [](const std::string& text) {
        std::string out;
        for (std::size_t k = 0; k < text.size(); ++k) {
            const char c = text[k];
            out += (c >= '0' && c <= '9') ? '#' : c;
        }
        return out;
    };
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(runs[0].folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (name.rfind(".enk_", 0) == 0 || name == "case.rmr" || name == "case.rme") continue;
        const fs::path other = runs[1].folder / name;
        ASSERT_TRUE(fs::exists(other)) << name;
        const std::string a = read_file(entry.path());
        const std::string b = read_file(other);
        if (name == "case.rec")
            EXPECT_EQ(untimed(a), untimed(b)) << name;
        else
            EXPECT_EQ(a, b) << name;
        ++compared;
    }
    for (int it = 1; it <= 4; ++it)
        EXPECT_TRUE(fs::exists(runs[0].folder / ("case." + std::to_string(it) + ".par.jcb"))) << it;
    EXPECT_GE(compared, 12);
}

TEST(Calibration, NoptmaxZeroRunsTheEnsembleOnce) {
    TempFolder dir;
    Problem pb;
    pb.noptmax = 0;
    const CalibrationRun run = calibrate(dir.path() / "case", pb, 1);
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    EXPECT_TRUE(contains(run.result.out, "    - running model 8 times to test realizations...\n"));
    EXPECT_FALSE(contains(run.result.out, "lambda"));
    EXPECT_TRUE(contains(run.result.out, "ENK_KV termination:  iteration count exceeded.")) << run.result.out;
    EXPECT_EQ(csv_rows(read_file(run.folder / "case.phi.summary.csv")).size(), 2u);
    EXPECT_TRUE(contains(run.result.out, " ENK_KV output files --->"));
}

TEST(Calibration, FailedModelRunAbandonsItsRealization) {
    TempFolder dir;
    Problem pb;
    pb.noptmax = 1;
    pb.p1 = {1.1, 1.2, -1.0, 1.4, 1.5, 1.6, 1.7, 1.8};
    const CalibrationRun run = calibrate(dir.path() / "case", pb, 2);
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    EXPECT_TRUE(contains(run.result.out, "\n   *** Model failure: abandon param. realization \"r3\"\n"))
        << run.result.out;
    const std::string per = read_file(run.folder / "case.per");
    EXPECT_TRUE(contains(per, " Purpose of failed run   : calculation of objective function for ensemble\n")) << per;
    EXPECT_TRUE(contains(per, " Model run index         : 3\n")) << per;
    const auto rows = csv_rows(read_file(run.folder / "case.phi.summary.csv"));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1].back(), "1");  // lost_realizations of iteration 1
    // Iteration 2 runs the seven survivors less the two tested ones.
    EXPECT_TRUE(contains(run.result.out, "    - running model 5 times to test realizations...\n")) << run.result.out;
}

TEST(Calibration, EnsembleFileLackingAParameterListsIt) {
    TempFolder dir;
    Problem pb;
    pb.rename_p2 = true;
    // No agent: the run ends before its first run package.
    const CalibrationRun run = calibrate(dir.path() / "case", pb, 0);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_TRUE(contains(run.result.out,
                         "\n At least one parameter featured in the ORVA control file is not featured in \n"
                         "   file ens.jcb.\n\n Missing parameters are as follows: \n p2\n"))
        << run.result.out;
}

// Ends of a run and the phases that only some control files ask for, each
// told by the lines it leaves on the screen and by the exit status.
struct PhaseCase {
    std::string name;
    Problem pb;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
    bool phi_falls = false;  // the last iteration's average phi below the first's
    int status = 0;
};

// Test names show the case's name, not its bytes.
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

std::vector<PhaseCase> phase_cases() {
    std::vector<PhaseCase> cases;
    {
        PhaseCase c{"PhiStalled", {}, {}, {}};
        c.pb.noptmax = 10;
        c.pb.enk_line6 = "1 0.99 1";
        c.expected = {"\n    ENK_KV termination:  relative reduction in average phi less than\n"
                      "    0.99000 over 1 successive iterations.\n"};
        cases.push_back(c);
    }
    {
        PhaseCase c{"SoftStopHours", {}, {}, {}};
        c.pb.noptmax_extra = " softstophours=0.0000001";
        c.expected = {"\n    ENK_KV termination:  timeout according to SOFTSTOPHOURS criterion.\n",
                      "\n Report for iteration 1 --->\n"};
        c.absent = {"Report for iteration 2"};
        cases.push_back(c);
    }
    {
        PhaseCase c{"HardStopHours", {}, {}, {}};
        c.pb.noptmax_extra = " hardstophours=0.00001";
        c.pb.model_first_line = "sleep 0.2";
        c.expected = {"\n    ENK_KV termination:  timeout according to HARDSTOPHOURS criterion.\n"};
        c.absent = {"Report for iteration"};
        cases.push_back(c);
    }
    {
        // A negative code lets the package end first; the run stops after it.
        PhaseCase c{"StopFile", {}, {}, {}};
        c.pb.model_first_line = "echo -1 > ../orva.stp; sleep 0.3";
        c.expected = {"\n User-termination of ENK_KV.\n\n"};
        c.absent = {"ENK_KV termination:", "Report for iteration 2"};
        cases.push_back(c);
    }
    {
        PhaseCase c{"SecondaryRealizations", {}, {}, {}};
        c.pb.noptmax = 2;
        c.pb.enk_line7 = "2 0 2 1 2";
        c.expected = {"    - running model 2 times to calculate secondary realization derivatives...\n"
                      "      (base for secondary realization derivatives is \"r1\")\n",
                      "\n    ENK_KV termination:  iteration count exceeded.\n"};
        cases.push_back(c);
    }
    {
        PhaseCase c{"SupplementaryRealizations", {}, {}, {}};
        c.pb.noptmax = 3;
        c.pb.enk_line8 = "2 3 0 1e30 0.01 2.0";
        c.expected = {"\n    In iteration 2 ensemble update is implemented by reading\n"
                      "    supplementary realizations.\n\n    - reading supplementary parameter ensemble...\n"
                      "    - running model 8 times to test realizations...\n",
                      "\n    ENK_KV termination:  iteration count exceeded.\n"};
        cases.push_back(c);
    }
    // Working spaces and limits the upgrade must honour, with diversity
    // regularisation and a prior-information item: each calibrates to its
    // iteration limit.
    for (const auto& [name, line3, line5] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"ClippedBounds", "10.0 10.0 10.0 1 0 1.5", "0"},
             {"StepReducedAtBounds", "10.0 10.0 10.0 2 0 1.5", "0"},
             {"BoundedLogitSpace", "10.0 10.0 10.0 3 0 1.5", "0"},
             {"DiversityRegularisation", "10.0 10.0 10.0 0 0 1.5", "1 0.2"},
             {"RejectionOfWorseUpgrades", "10.0 10.0 10.0 0 1 1.0", "0"}}) {
        PhaseCase c{name, {}, {}, {}};
        c.pb.enk_line3 = line3;
        c.pb.enk_line5 = line5;
        c.pb.prior = true;
        c.phi_falls = true;
        c.expected = {"\n Report for iteration 4 --->\n", "\n    ENK_KV termination:  iteration count exceeded.\n"};
        cases.push_back(c);
    }
    {
        // Every model run fails: every realization is abandoned, and the end
        // through attrition is a failed run.
        PhaseCase c{"RealizationAttrition", {}, {}, {}};
        c.pb.p1.assign(8, -1.0);
        c.expected = {"\n   *** Model failure: abandon param. realization \"r1\"\n",
                      "\n    ENK_KV termination:  less than 2 realizations remain due to realization attrition.\n"};
        c.absent = {"Report for iteration", "ENK_KV output files"};
        c.status = 1;
        cases.push_back(c);
    }
    {
        PhaseCase c{"MultipleDataAssimilation", {}, {}, {}};
        c.pb.enk_line2_tail = "0 0.5 -1 2";
        c.expected = {"\n Report for iteration 4 --->\n", "\n    ENK_KV termination:  iteration count exceeded.\n"};
        cases.push_back(c);
    }
    return cases;
}

class CalibrationPhases : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(CalibrationPhases, ScreenLines) {
    const PhaseCase& c = GetParam();
    TempFolder dir;
    const CalibrationRun run = calibrate(dir.path() / "case", c.pb, 2);
    EXPECT_EQ(run.result.status, c.status) << run.result.out;
    for (const std::string& part : c.expected) EXPECT_TRUE(contains(run.result.out, part)) << part << "\n" << run.result.out;
    for (const std::string& part : c.absent) EXPECT_FALSE(contains(run.result.out, part)) << part << "\n" << run.result.out;
    if (c.phi_falls) {
        const auto rows = csv_rows(read_file(run.folder / "case.phi.summary.csv"));
        ASSERT_GE(rows.size(), 3u);
        EXPECT_LT(std::stod(rows.back()[2]), std::stod(rows[1][2]) * 0.5) << read_file(run.folder / "case.phi.summary.csv");
    }
}

INSTANTIATE_TEST_SUITE_P(Calibration, CalibrationPhases, ::testing::ValuesIn(phase_cases()),
                         [](const ::testing::TestParamInfo<PhaseCase>& info) { return info.param.name; });

// The lambda testing file of iteration 1, copied by the model while
// iteration 2 runs: one record per trial, tested ordinal major, each
// holding its ordinals, its lambda and the trial in working space; the
// tested realizations take their best trial, so each one's values in the
// ensemble of iteration 2 are those of one of its records.
TEST(Calibration, LambdaTestingFileRecords) {
    TempFolder dir;
    Problem pb;
    pb.noptmax = 1;
    pb.model_first_line = "[ -f '../t###.##1' ] && [ ! -f ../lambda_copy.bin ] && cp '../t###.##1' ../lambda_copy.bin";
    const CalibrationRun run = calibrate(dir.path() / "case", pb, 1);
    ASSERT_EQ(run.result.status, 0) << run.result.out;
    const std::string bytes = read_file(run.folder / "lambda_copy.bin");
    const int L = 2, T = 3, A = 2;
    const size_t record = 16 + 8 * A;
    ASSERT_EQ(bytes.size(), record * L * T);
    auto i32 = [&](size_t at) {
        std::int32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto f64 = [&](size_t at) {
        double v;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    // The parameter ensemble of iteration 2 (natural values: no transformation here).
    std::vector<double> par(2 * 8, -1.1e300);
    std::vector<int> map(3);
    std::vector<std::string> names{"", "p1", "p2"};
    std::vector<std::string> real(9);
    ASSERT_EQ(enk::READ_ENSEMBLE_FILE(8, 2, map, 2, par, 2, names, real, 1, 1, "parameter",
                                      (run.folder / "case.2.par.jcb").string(), 1),
              0);
    for (int t = 1; t <= L; ++t) {
        bool taken = false;
        for (int l = 1; l <= T; ++l) {
            const size_t at = record * static_cast<size_t>((t - 1) * T + l - 1);
            EXPECT_EQ(i32(at), t);
            EXPECT_EQ(i32(at + 4), l);
            EXPECT_GT(f64(at + 8), 0.0);
            for (int k = 0; k < 8; ++k) {
                taken = taken || (par[static_cast<size_t>(2 * k)] == f64(at + 16) &&
                                  par[static_cast<size_t>(2 * k + 1)] == f64(at + 24));
            }
        }
        EXPECT_TRUE(taken) << "tested ordinal " << t;
    }
    // Every lambda of the list appears in the records of each tested realization.
    EXPECT_EQ(f64(8), f64(record * T + 8));
}

namespace {

// The run's random numbers, written here from their definition and not
// from the engine's code: L'Ecuyer's combined multiplicative congruential
// generator (both words of the seed RANDOMSEED) and Box-Muller deviates
// with 2 pi in single precision, two uniform numbers per deviate.
class IndependentDeviates {
public:
    explicit IndependentDeviates(std::int64_t seed) : s1_(seed), s2_(seed) {}
    double normal() {
        const double u1 = uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(static_cast<double>(6.2831853071795864769f) * u2);
    }

private:
    double uniform() {
        // 64-bit products need no Schrage splitting.
        s1_ = (40014 * s1_) % 2147483563;
        s2_ = (40692 * s2_) % 2147483399;
        std::int64_t z = s1_ - s2_;
        if (z < 1) z += 2147483562;
        return static_cast<double>(z) * 4.65661305739176E-10;
    }
    std::int64_t s1_, s2_;
};

double table_number(const std::string& text) {
    double v = 0.0;
    EXPECT_EQ(enk::read_double_from_text(text, v), 0) << text;
    return v;
}

}  // namespace

// The noise of multiple data assimilation, seen from outside: one
// observation per group, so each group phi of CASE.N.phi.csv is one squared
// residual between the model output (CASE.N.obs.jcb) and the observation
// realization's value. Those values are drawn here again from the
// generator above, at the head of each of the NMDA iterations, observation
// by observation, over the realizations in the order the previous table
// lists them, passing over the control-file realization "base" (whose
// values stay the observed ones) while it is there. When the base fails in
// iteration 1 it is abandoned, another realization takes its column, and
// from iteration 2 on every realization gets new noise.
TEST(Calibration, MultipleDataAssimilationNoise) {
    constexpr int NMDA = 3;
    for (const bool base_fails : {true, false}) {
        SCOPED_TRACE(base_fails ? "base fails" : "base survives");
        TempFolder dir;
        Problem pb;
        pb.noptmax = 3;  // iterations 1..4: noise drawn in 1..3, kept in 4
        pb.enk_line2_tail = "0 0.5 -1 " + std::to_string(NMDA);
        pb.enk_line4 = "2 3 2";  // the worst realizations are tested: no other random draw
        pb.include_base = 1;
        pb.p1_value = base_fails ? "-1.0" : "1.0";
        pb.group_per_observation = true;
        const CalibrationRun run = calibrate(dir.path() / "case", pb, 2);
        ASSERT_EQ(run.result.status, 0) << run.result.out;
        EXPECT_EQ(contains(run.result.out, "*** Model failure: abandon param. realization \"base\""), base_fails)
            << run.result.out;

        IndependentDeviates deviates(1234);
        std::map<std::string, std::vector<double>> data;  // realization -> [1..OBSERVATIONS]
        std::vector<std::string> order{"base"};
        for (int k = 1; k < pb.nreal; ++k) order.push_back("r" + std::to_string(k));
        auto observed = [](int j) { return 2.0 * j + 1.0; };
        for (const std::string& name : order) {
            data[name].assign(OBSERVATIONS + 1, 0.0);
            if (name == "base") {
                for (int j = 1; j <= OBSERVATIONS; ++j) data[name][j] = observed(j);
            }
        }
        for (int iter = 1; iter <= 4; ++iter) {
            SCOPED_TRACE("iteration " + std::to_string(iter));
            if (iter <= NMDA) {
                const double f = std::sqrt(static_cast<double>(NMDA - iter + 1));
                for (int j = 1; j <= OBSERVATIONS; ++j) {
                    for (const std::string& name : order) {
                        if (name != "base") data[name][j] = observed(j) + f * deviates.normal();
                    }
                }
            }
            const auto rows = csv_rows(read_file(run.folder / ("case." + std::to_string(iter) + ".phi.csv")));
            ASSERT_GE(rows.size(), 3u);
            const int nreal = static_cast<int>(rows.size()) - 1;
            std::vector<double> simulated(static_cast<size_t>(OBSERVATIONS * nreal), -1.1e300);
            std::vector<int> map(OBSERVATIONS + 1);
            std::vector<std::string> names{""}, real(static_cast<size_t>(nreal) + 1);
            for (int j = 1; j <= OBSERVATIONS; ++j) names.push_back("o" + std::to_string(j));
            ASSERT_EQ(enk::READ_ENSEMBLE_FILE(nreal, OBSERVATIONS, map, OBSERVATIONS, simulated, OBSERVATIONS, names,
                                              real, 1, 1, "observation",
                                              (run.folder / ("case." + std::to_string(iter) + ".obs.jcb")).string(), 1),
                      0);
            order.clear();
            for (int k = 1; k <= nreal; ++k) {
                const std::vector<std::string>& row = rows[static_cast<size_t>(k)];
                ASSERT_EQ(row.size(), 3u + OBSERVATIONS);
                const std::string& name = row[0];
                ASSERT_TRUE(data.count(name) == 1) << name;
                order.push_back(name);
                for (int j = 1; j <= OBSERVATIONS; ++j) {
                    const double residual = simulated[static_cast<size_t>((k - 1) * OBSERVATIONS + j - 1)] - data[name][j];
                    const double expected = residual * residual;
                    EXPECT_NEAR(table_number(row[2 + static_cast<size_t>(j)]), expected, 1e-4 * expected)
                        << name << " o" << j;
                }
            }
            EXPECT_EQ(order.front() == "base", !base_fails);
        }
    }
}

// A file-size limit that only the observation ensemble outgrows (600
// observations of 8 realizations: 198,412 bytes; the run queue files hold
// 64,000, the parameter ensemble 2,524): the run ends with the write error
// and exit status 1, nothing partial stays under the file's name or its
// temporary one, and what was finished before it is whole on the disk.
TEST(Calibration, FileSizeLimitEndsTheRunWithTheWriteError) {
    TempFolder dir;
    Problem pb;
    pb.observations = 600;
    const CalibrationRun run = calibrate(dir.path() / "case", pb, 2, 150000);
    const std::string& out = run.result.out;
    EXPECT_EQ(run.result.status, 1) << out << run.result.err;
    EXPECT_TRUE(contains(out, "\n    - storing observation ensemble in file case.1.obs.jcb...\n\n"
                              " Error writing to file case.1.obs.jcb.\n\n ENK_KV output files --->\n"))
        << out;
    EXPECT_FALSE(fs::exists(run.folder / "case.1.obs.jcb"));
    EXPECT_FALSE(fs::exists(run.folder / "case.1.obs.jcb.tmp"));
    EXPECT_EQ(fs::file_size(run.folder / "case.1.par.jcb"), 12u + 16 * 2 * 8 + 200 * (2 + 8));
    EXPECT_EQ(csv_rows(read_file(run.folder / "case.1.phi.csv")).size(), 9u);
    EXPECT_EQ(csv_rows(read_file(run.folder / "case.phi.summary.csv")).size(), 2u);
    EXPECT_TRUE(contains(read_file(run.folder / "case.rec"), "\n    - case.1.phi.actual.csv\n"));
}

// A write-back error of the run record or the summary, at any of its disk
// synchronisations (after an iteration, at the end before run management
// ends, at the close), ends the run with the write error and exit status 1.
// Linux reports such an error once per open file, so the synchronisation
// after a failed one succeeds; the preloaded library makes one call fail
// just so. Each case is a calibration of its own, so that the cases run
// side by side.
struct WriteBackCase {
    const char* name;
    const char* suffix;  // the file: case<suffix>
    int failing_call;    // 0: none, an undisturbed run
};

void PrintTo(const WriteBackCase& c, std::ostream* os) { *os << c.name; }

class WriteBackError : public ::testing::TestWithParam<WriteBackCase> {
protected:
    void TearDown() override {
        for (const char* name : {"LD_PRELOAD", "ENK_FAIL_SYNC_SUFFIX", "ENK_FAIL_SYNC_LOG", "ENK_FAIL_SYNC_CALL"})
            ::unsetenv(name);
    }
};

TEST_P(WriteBackError, OfTheFileAtAnySynchronisationIsAFailedRun) {
    const WriteBackCase& c = GetParam();
    TempFolder dir;
    Problem pb;
    pb.noptmax = 1;
    const std::string file = std::string("case") + c.suffix;
    // Every synchronisation of the file, numbered, the failed one marked.
    const fs::path call_log = dir.path() / "calls";
    ::setenv("LD_PRELOAD", FAIL_SYNC_LIBRARY, 1);
    ::setenv("ENK_FAIL_SYNC_SUFFIX", c.suffix, 1);
    ::setenv("ENK_FAIL_SYNC_LOG", call_log.c_str(), 1);
    ::setenv("ENK_FAIL_SYNC_CALL", std::to_string(c.failing_call).c_str(), 1);
    const CalibrationRun run = calibrate(dir.path() / "case", pb, 1);
    const std::string log = fs::exists(call_log) ? read_file(call_log) : "";
    if (log.empty()) GTEST_SKIP() << "the preloaded library is not used by this build of enk";
    const std::string& out = run.result.out;
    if (c.failing_call == 0) {
        EXPECT_EQ(run.result.status, 0) << out;
        // One after each of iterations 0 and 1, one at the end, one at the
        // close: the calls the other cases make fail.
        EXPECT_EQ(log, "1\n2\n3\n4\n");
        return;
    }
    const std::string failed = std::to_string(c.failing_call) + " failed\n";
    EXPECT_NE(log.find(failed), std::string::npos) << log;
    EXPECT_EQ(run.result.status, 1) << out;
    // Shown once.
    const std::string message = "\n Error writing to file " + file + ".\n";
    const std::size_t at = out.find(message);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) {
        EXPECT_EQ(out.find(message, at + 1), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Calibration, WriteBackError,
                         ::testing::Values(WriteBackCase{"RunRecordUndisturbed", ".rec", 0},
                                           WriteBackCase{"RunRecordCall1", ".rec", 1},
                                           WriteBackCase{"RunRecordCall2", ".rec", 2},
                                           WriteBackCase{"RunRecordCall3", ".rec", 3},
                                           WriteBackCase{"RunRecordCall4", ".rec", 4},
                                           WriteBackCase{"SummaryUndisturbed", ".phi.summary.csv", 0},
                                           WriteBackCase{"SummaryCall1", ".phi.summary.csv", 1},
                                           WriteBackCase{"SummaryCall2", ".phi.summary.csv", 2},
                                           WriteBackCase{"SummaryCall3", ".phi.summary.csv", 3},
                                           WriteBackCase{"SummaryCall4", ".phi.summary.csv", 4}),
                         [](const ::testing::TestParamInfo<WriteBackCase>& info) {
                             return std::string(info.param.name);
                         });
