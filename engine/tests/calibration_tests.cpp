// The built `enk` calibrating small problems with real enk_agent processes on
// 127.0.0.1: the iterations it runs, the files it writes, its ends.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tests/agent_process.h"
#include "engine/ensemble_file.h"
#include "test_support.h"

using namespace enk_test;
using enk::agenttest::AgentProcess;

namespace {

constexpr int OBSERVATIONS = 10;

struct Problem {
    int noptmax = 3;
    int nreal = 8;
    std::string enk_line2_tail = "0 0.5 0";        // LOSE_IF_NO_IMP LOSE_PHI_QUANTILE READ_OBS_ENSEMBLE
    std::string enk_line3 = "10.0 10.0 10.0 0 0 1.5";
    std::string enk_line4 = "2 3 2";
    std::string enk_line6 = "1 0.001 3";
    // p1 of each realization (p2 follows a fixed pattern); a value of -1
    // makes the model fail.
    std::vector<double> p1;
    bool rename_p2 = false;  // the ensemble file names p2 "px"
};

// Two parameters p1, p2 of o_j = p1 * j + p2; the data come from p1 = 2,
// p2 = 1.
std::string control_text(const Problem& pb) {
    std::string t;
    t += "ocf\n* control data\nrestart estimation\n";
    t += "2 " + std::to_string(OBSERVATIONS) + " 1 0 1\n";
    t += "1 1 single point 1 0 0\n";
    t += "10.0 -3.0 0.3 0.03 10\n10.0 10.0 0.001\n0.1\n";
    t += std::to_string(pb.noptmax) + " 0.005 4 4 0.005 4\n0 0 0\n";
    t += "* enk\n1234\n" + std::to_string(pb.nreal) + " 0 " + pb.enk_line2_tail + "\n";
    t += pb.enk_line3 + "\n" + pb.enk_line4 + "\n0\n" + pb.enk_line6 + "\n0\n0\n";
    t += "ens.jcb\nobsens.jcb\nnone.jcb\nnone.jcb\n";
    t += "* parameter groups\ng1 relative 0.01 0.0 switch 2.0 parabolic\n";
    t += "* parameter data\n";
    t += "p1 none relative 1.0 -10.0 10.0 g1 1.0 0.0 1\n";
    t += "p2 none relative 0.5 -10.0 10.0 g1 1.0 0.0 1\n";
    t += "* observation groups\nobsgp1\n* observation data\n";
    for (int j = 1; j <= OBSERVATIONS; ++j) {
        t += "o" + std::to_string(j) + " " + std::to_string(2 * j + 1) + ".0 1.0 obsgp1\n";
    }
    t += "* model command line\nsh model.sh\n";
    t += "* model input/output\ntpl.tpl model.in\nins.ins model.out\n";
    return t;
}

void write_ensemble(const fs::path& file, const Problem& pb) {
    const int columns = 2;
    std::vector<double> values(static_cast<size_t>(columns * pb.nreal));
    std::vector<std::string> names{"", "p1", pb.rename_p2 ? "px" : "p2"};
    std::vector<std::string> realizations{""};
    for (int k = 1; k <= pb.nreal; ++k) {
        const double p1 = k <= static_cast<int>(pb.p1.size()) ? pb.p1[k - 1] : 1.0 + 0.15 * k;
        values[static_cast<size_t>((k - 1) * columns)] = p1;
        values[static_cast<size_t>((k - 1) * columns + 1)] = 0.5 + 0.3 * std::sin(1.7 * k);
        realizations.push_back("r" + std::to_string(k));
    }
    ASSERT_EQ(enk::write_ensemble_file(file.string(), columns, pb.nreal, values, columns, names, realizations,
                                       "cannot open"),
              0);
}

// The model of the agents: o_j = p1 * j + p2; p1 = -1 fails.
std::string model_script() {
    std::string s;
    s += "#!/bin/sh\n";
    s += "p1=$(awk 'NR==2 {print $2}' model.in)\n";
    s += "p2=$(awk 'NR==3 {print $2}' model.in)\n";
    s += "case \"$p1\" in -1.000000000000000*) exit 3 ;; esac\n";
    s += "awk -v p1=\"$p1\" -v p2=\"$p2\" 'BEGIN { line = \"\"; for (j = 1; j <= " + std::to_string(OBSERVATIONS) +
         "; j++) line = line \" \" sprintf(\"%.17g\", p1 * j + p2); print line > \"model.out\" }'\n";
    return s;
}

struct CalibrationRun {
    ProcessResult result;
    fs::path folder;
};

// Writes the case into `folder`, starts `agents` agents in sub-folders and
// runs enk until it ends.
CalibrationRun calibrate(const fs::path& folder, const Problem& pb, int agents) {
    fs::create_directories(folder);
    write_file(folder / "case.orv", control_text(pb));
    write_ensemble(folder / "ens.jcb", pb);
    const int port = free_port();
    std::vector<std::unique_ptr<AgentProcess>> started;
    for (int k = 1; k <= agents; ++k) {
        const fs::path dir = folder / ("agent" + std::to_string(k));
        fs::create_directories(dir);
        write_file(dir / "case.orv", control_text(pb));
        write_file(dir / "model.sh", model_script());
        started.push_back(std::make_unique<AgentProcess>(
            dir, std::vector<std::string>{"case.orv", "/h", "127.0.0.1:" + std::to_string(port)}));
    }
    CalibrationRun run;
    run.folder = folder;
    run.result = run_enk(folder, {"case.orv", "/h", ":" + std::to_string(port)}, 120);
    // The terminate command ends every agent that took part; one that had
    // not connected before the run ended is stopped here.
    for (auto& a : started) {
        if (a->wait(20000) < 0) a->stop();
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
