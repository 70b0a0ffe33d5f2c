// The per-iteration files: the summary row, the two objective-function
// tables and the parameter and observation ensemble files.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/ensemble_file.h"
#include "engine/random.h"
#include "iteration_fixture.h"
#include "testsupport/bytes.h"

using namespace enk;
using namespace enk_test;
namespace fs = std::filesystem;

namespace {

class IterationFiles : public IterationFixture {
protected:
    // Iteration 2 of three realizations of which the first two are live
    // (the third abandoned: its column is stale).
    void two_live_realizations(bool with_prior = false) {
        make_problem(3, with_prior);
        control_data().enk.NREAL = 2;
        EnsembleState& es = ensemble_state();
        const double phi[] = {123.45, FAILED_RUN_PHI, 7};
        const double actual[] = {0.012345, 123456.7, 7};
        const double group[3][3] = {{100, 23.45, 0}, {FAILED_RUN_PHI, FAILED_RUN_PHI, FAILED_RUN_PHI}, {7, 7, 7}};
        for (int k = 1; k <= 3; ++k) {
            es.phi[k] = phi[k - 1];
            es.phi_actual[k] = actual[k - 1];
            for (int g = 1; g <= 3; ++g) {
                es.group_phi[at(g, k, es.G)] = group[k - 1][g - 1];
                es.group_phi_actual[at(g, k, es.G)] = -group[k - 1][g - 1] / 8;
            }
            for (int r = 1; r <= es.R; ++r) es.simulated[at(r, k, es.R)] = 10.0 * k + r + 0.25;
        }
        // Working space: p1 as it is, p2 as its logarithm.
        es.parameters[at(1, 1, es.A)] = 3.0;
        es.parameters[at(2, 1, es.A)] = 1.5;
        es.parameters[at(1, 2, es.A)] = 20.0;   // above p1's upper bound 10
        es.parameters[at(2, 2, es.A)] = -4.0;   // 1E-4, below p2's lower bound 1E-3
        IterationState& it = iteration_state();
        it.ITER = 2;
        it.model_runs = 7;
        it.improved_realizations = 1;
        it.rejected_realizations = 0;
        it.lost_realizations = 1;
        it.phi_average = 12.5;
        it.phi_minimum = 3;
        it.minimum_phi_index = 1;
        it.phi_maximum = 22;
        it.maximum_phi_index = 2;
        it.phi_actual_average = 1.0e300;
        it.phi_actual_minimum = 0.012345;
        it.minimum_phi_actual_index = 1;
        it.phi_actual_maximum = 123456.7;
        it.maximum_phi_actual_index = 2;
    }
};

struct ReadBack {
    std::vector<double> matrix;
    std::vector<std::string> names;
    int status = -1;
};

// Reads `wanted` realizations of an ensemble file back with the engine's
// reader, rows in the order of `required`.
ReadBack read_back(const std::string& file, const std::vector<std::string>& required, int wanted,
                   const std::string& atype) {
    ReadBack r;
    const int rows = static_cast<int>(required.size()) - 1;
    r.matrix.assign(static_cast<std::size_t>(rows * wanted), -1.0);
    r.names.assign(static_cast<std::size_t>(wanted) + 1, "");
    std::vector<int> map(10, 0);
    r.status = READ_ENSEMBLE_FILE(wanted, rows, map, 9, r.matrix, rows, required, r.names, 1, 1, atype, file, 1);
    return r;
}

// NCOL, NROW and ICOUNT of a file.
std::vector<std::int64_t> header_of(const std::string& file) {
    const std::string bytes = read_file(file);
    std::vector<std::int64_t> h;
    for (std::size_t i = 0; i < 3 && bytes.size() >= 12; ++i) {
        h.push_back(static_cast<std::int32_t>(enk::testsupport::get_le(bytes, 4 * i, 4)));
    }
    return h;
}

// Writes of any file beyond `bytes` fail while the object lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace

TEST_F(IterationFiles, SummaryRowTablesAndScreenLines) {
    two_live_realizations();
    std::string screen = screen_of([] { EXPECT_EQ(write_iteration_files(), PHASE_OK); });
    EXPECT_EQ(screen, lines({"    - model.2.phi.csv", "    - model.2.phi.actual.csv", "",
                             "    - storing parameter ensemble in file model.2.par.jcb...",
                             "    - storing observation ensemble in file model.2.obs.jcb..."}));
    EXPECT_EQ(record(), lines({"    - model.2.phi.csv", "    - model.2.phi.actual.csv"}));
    EXPECT_EQ(summary(), "2,7,12.50000,3.000000,r1,o1,22.00000,r2,o2,1.0000000+300,1.2345000E-02,r1,o1,"
                         "123456.7,r2,o2,1,0,1\n");
    EXPECT_EQ(read_file("model.2.phi.csv"),
              lines({"par_realization_name,obs_realization_name,phi,obsgp1,obsgp2,regul",
                     "r1,o1,123.45,100.00,23.450,0.0000",
                     "r2,o2,1.00000+300,1.00000+300,1.00000+300,1.00000+300"}));
    EXPECT_EQ(read_file("model.2.phi.actual.csv"),
              lines({"par_realization_name,obs_realization_name,phi,obsgp1,obsgp2,regul",
                     "r1,o1,1.23450E-02,-12.500,-2.9312,0.0000",
                     "r2,o2,1.23457E+05,-1.25000+299,-1.25000+299,-1.25000+299"}));
    EXPECT_EQ(ensemble_state().group_value_texts[3], ",-1.25000+299");
}

TEST_F(IterationFiles, EnsembleFilesReadBack) {
    struct Case {
        int iboundopt;
        std::vector<double> r1;  // p1..p4 in natural units
        std::vector<double> r2;
    };
    const double p2_r1 = std::pow(10.0, 1.5);
    const std::vector<Case> cases = {
        // Fixed p3 takes its initial value, tied p4 is p1 x 4 / 2; without
        // bounds an out-of-bounds value is written as it is.
        {0, {3.0, p2_r1, 7.5, 6.0}, {20.0, std::pow(10.0, -4.0), 7.5, 40.0}},
        {1, {3.0, p2_r1, 7.5, 6.0}, {10.0, 1.0e-3, 7.5, 20.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iboundopt);
        release_ensemble_state();
        control_data().enk.IBOUNDOPT = c.iboundopt;
        two_live_realizations(true);
        screen_of([] { EXPECT_EQ(write_iteration_files(), PHASE_OK); });

        EXPECT_EQ(header_of("model.2.par.jcb"), (std::vector<std::int64_t>{4, 2, 8}));
        ReadBack par = read_back("model.2.par.jcb", {"", "p1", "p2", "p3", "p4"}, 2, "parameter");
        ASSERT_EQ(par.status, 0) << ctx().message;
        EXPECT_EQ(par.names, (std::vector<std::string>{"", "r1", "r2"}));
        for (int p = 1; p <= 4; ++p) {
            EXPECT_EQ(par.matrix[at(p, 1, 4)], c.r1[p - 1]) << p;
            EXPECT_EQ(par.matrix[at(p, 2, 4)], c.r2[p - 1]) << p;
        }

        // Model outputs only: the prior-information row is not written.
        EXPECT_EQ(header_of("model.2.obs.jcb"), (std::vector<std::int64_t>{3, 2, 6}));
        ReadBack obs = read_back("model.2.obs.jcb", {"", "o1", "o2", "o3"}, 2, "observation");
        ASSERT_EQ(obs.status, 0) << ctx().message;
        EXPECT_EQ(obs.names, (std::vector<std::string>{"", "o1", "o2"}));
        for (int k = 1; k <= 2; ++k)
            for (int o = 1; o <= 3; ++o) EXPECT_EQ(obs.matrix[at(o, k, 3)], 10.0 * k + o + 0.25);
    }
}

TEST_F(IterationFiles, BoundedLogitValuesAreWrittenInNaturalUnits) {
    control_data().enk.IBOUNDOPT = 3;
    two_live_realizations();
    EnsembleState& es = ensemble_state();
    es.parameters[at(1, 1, 2)] = param_transform_fwd(3.0, 1);
    es.parameters[at(2, 1, 2)] = param_transform_fwd(40.0, 2);
    es.parameters[at(1, 2, 2)] = 100.5;  // beyond the limit: the upper bound
    es.parameters[at(2, 2, 2)] = -100.0;
    screen_of([] { EXPECT_EQ(write_iteration_files(), PHASE_OK); });
    ReadBack par = read_back("model.2.par.jcb", {"", "p1", "p2", "p3", "p4"}, 2, "parameter");
    ASSERT_EQ(par.status, 0) << ctx().message;
    const std::vector<double> expected = {3.0, 40.0, 7.5, 6.0, 10.0, 1.0e-3, 7.5, 20.0};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(par.matrix[i], expected[i], 1e-12 * expected[i]) << i;
    }
    EXPECT_EQ(par.matrix[at(1, 2, 4)], 10.0);
}

TEST_F(IterationFiles, ACaseNameWithABlankIsQuotedInTheMatrixLinesOnly) {
    ctx().case_name = "my model";
    two_live_realizations();
    std::string screen = screen_of([] { EXPECT_EQ(write_iteration_files(), PHASE_OK); });
    EXPECT_EQ(screen, lines({"    - my model.2.phi.csv", "    - my model.2.phi.actual.csv", "",
                             "    - storing parameter ensemble in file \"my model.2.par.jcb\"...",
                             "    - storing observation ensemble in file \"my model.2.obs.jcb\"..."}));
    EXPECT_TRUE(fs::exists("my model.2.phi.csv"));
    EXPECT_TRUE(fs::exists("my model.2.obs.jcb"));
}

// A table that cannot be opened is left out with a warning on the screen
// and in the run record; the run goes on.
TEST_F(IterationFiles, ATableThatCannotBeOpenedIsReported) {
    two_live_realizations();
    // A folder (not empty, so it cannot be replaced) holds the table's name.
    fs::create_directories("model.2.phi.csv/keep");
    set_message("kept");
    std::string screen = screen_of([] { EXPECT_EQ(write_iteration_files(), PHASE_OK); });
    const std::string warning =
        " Warning: Cannot open file model.2.phi.csv for output. The run goes on without this table.";
    EXPECT_EQ(screen, lines({"    - model.2.phi.csv", warning, "    - model.2.phi.actual.csv", "",
                             "    - storing parameter ensemble in file model.2.par.jcb...",
                             "    - storing observation ensemble in file model.2.obs.jcb..."}));
    EXPECT_EQ(record(), lines({"    - model.2.phi.csv", warning, "    - model.2.phi.actual.csv"}));
    EXPECT_EQ(ctx().message, "kept");
    EXPECT_TRUE(fs::is_directory("model.2.phi.csv"));
    EXPECT_FALSE(fs::exists("model.2.phi.csv.tmp"));
    EXPECT_TRUE(fs::exists("model.2.phi.actual.csv"));
    EXPECT_TRUE(fs::exists("model.2.obs.jcb"));
}

// Each file is made under a temporary name and takes its own only when it
// is complete: an older file of the name is replaced and no temporary file
// stays. Once the iteration's files are written, the run record and the
// summary hold the iteration on the disk (read at once, before the capture
// of the screen flushes every stream).
TEST_F(IterationFiles, FilesAreCompleteUnderTheirNamesAndTheRecordAndSummaryOnTheDisk) {
    two_live_realizations();
    const std::vector<std::string> names = {"model.2.phi.csv", "model.2.phi.actual.csv", "model.2.par.jcb",
                                            "model.2.obs.jcb"};
    for (const std::string& name : names) write_file(name, std::string(20000, 'x'));
    std::string on_disk_record, on_disk_summary;
    screen_of([&] {
        EXPECT_EQ(write_iteration_files(), PHASE_OK);
        on_disk_record = read_file("model.rec");
        on_disk_summary = read_file("model.phi.summary.csv");
    });
    for (const std::string& name : names) {
        EXPECT_LT(fs::file_size(name), 20000u) << name;
        EXPECT_FALSE(fs::exists(name + ".tmp")) << name;
    }
    EXPECT_EQ(read_file("model.2.par.jcb").size(), 12u + 8 * 16 + 6 * 200);
    EXPECT_EQ(on_disk_record, lines({"    - model.2.phi.csv", "    - model.2.phi.actual.csv"}));
    EXPECT_EQ(on_disk_summary,
              "2,7,12.50000,3.000000,r1,o1,22.00000,r2,o2,1.0000000+300,1.2345000E-02,r1,o1,123456.7,r2,o2,1,0,1\n");
}

TEST_F(IterationFiles, AnEnsembleFileThatCannotBeOpenedEndsTheRun) {
    struct Case {
        const char* blocked;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"model.2.par.jcb", "Cannot open file model.2.par.jcb to record parameter ensemble."},
        {"model.2.obs.jcb", "Cannot open file model.2.obs.jcb to record observation ensemble."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked);
        release_ensemble_state();
        two_live_realizations();
        fs::remove_all("model.2.par.jcb");
        fs::create_directories(fs::path(c.blocked) / "keep");
        screen_of([] { EXPECT_EQ(write_iteration_files(), END_ERROR); });
        EXPECT_EQ(ctx().message, c.message);
        fs::remove_all(c.blocked);
    }
}

TEST_F(IterationFiles, AFailedWriteEndsTheRun) {
    struct Case {
        rlim_t limit;
        const char* file;    // the first file that grows beyond the limit
        const char* absent;  // a file the run no longer reaches
    };
    // The tables take about 150 bytes each, the parameter ensemble 1340.
    const std::vector<Case> cases = {
        {40, "model.2.phi.csv", "model.2.phi.actual.csv"},
        {600, "model.2.par.jcb", "model.2.obs.jcb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        release_ensemble_state();
        two_live_realizations();
        close_unit(RUN_RECORD_UNIT);  // only the iteration's files may fail
        {
            FileSizeLimit limit(c.limit);
            screen_of([] { EXPECT_EQ(write_iteration_files(), END_ERROR); });
        }
        EXPECT_EQ(ctx().message, std::string("Error writing to file ") + c.file + ".");
        // Nothing partial is left, under the file's name or its temporary one.
        EXPECT_FALSE(fs::exists(c.file));
        EXPECT_FALSE(fs::exists(std::string(c.file) + ".tmp"));
        EXPECT_FALSE(fs::exists(c.absent));
    }
}
