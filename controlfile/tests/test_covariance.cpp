// Covariance matrix files (layouts, sharing, restrictions), the squaring of
// the weights, worker mode and the distribution files section.
#include "test_sections_support.h"

namespace {

using sectiontest::Edit;
using sectiontest::MessageCase;
using sectiontest::TempFolder;

// ---- One covariance matrix file, read directly ------------------------------

struct MatrixRead {
    int status;
    std::string message;
    std::vector<double> matrix;  // column by column
};

MatrixRead read_matrix(const TempFolder& dir, const std::string& content, int n,
                       const std::string& name = "cov.mat") {
    cftest::write_file(dir.file(name), content);
    MatrixRead m;
    m.matrix.assign(static_cast<std::size_t>(n) * n, -7.0);
    enk::ctx().message.clear();
    m.status = enk::read_covariance_matrix_file(dir.file(name), dir.file(name), n, m.matrix);
    m.message = enk::ctx().message;
    return m;
}

TEST(Covariance, Layouts) {
    struct Case {
        std::string label;
        std::string content;
        int n;
        std::vector<double> expected;  // column by column
    };
    const std::vector<Case> cases = {
        {"plain, one row per line (first word not an integer)",
         "1.0 0.1 0.0\n0.1 2.0 0.0\n0.0 0.0 3.0\n", 3, {1.0, 0.1, 0.0, 0.1, 2.0, 0.0, 0.0, 0.0, 3.0}},
        {"plain: the first line has a fourth number", "4 0 0 1\n0 5 0 0\n0 0 6 0\n1 0 0 7\n", 4,
         {4, 0, 0, 1, 0, 5, 0, 0, 0, 0, 6, 0, 1, 0, 0, 7}},
        {"plain: rows over two lines, numbers after the n-th ignored, CR line ends",
         "1.0,2.0\r\n3.0 99\r\n4.0 5.0 6.0 77 # x\r\n7.0\r\n8.0\r\n9.0\r\n", 3,
         {1, 4, 7, 2, 5, 8, 3, 6, 9}},
        {"plain: blank first line and a D exponent", "\n2.0D0 0\n0 5e-1\n", 2, {2.0, 0.0, 0.0, 0.5}},
        {"a header-like first row with type 2 and no * line stays plain", "3 3 2\n0 4 0\n0 0 5\n", 3,
         {3, 0, 0, 3, 4, 0, 2, 0, 5}},
        {"plain with a later * line without row", "1 0\n0 1\n* comment\nanything\n", 2, {1, 0, 0, 1}},
        {"matrix file, diagonal", "3 3 -1\n1.5\n2.5\n3.5\n* row names\na\nb\nc\n", 3,
         {1.5, 0, 0, 0, 2.5, 0, 0, 0, 3.5}},
        {"matrix file, full, names part not read",
         "2 2 1\n4.0 1.0\n1.0 9.0\n* row and column names\nnot numbers\n", 2, {4.0, 1.0, 1.0, 9.0}},
        {"matrix file, type 2 with a * name line", "2 2 2\n4.0 1.0\n1.0 9.0\n  * NAMES\n", 2,
         {4.0, 1.0, 1.0, 9.0}},
        {"header without * line and type 1: matrix file layout",
         "2 2 1\n5 0\n0 6\n", 2, {5, 0, 0, 6}},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        MatrixRead m = read_matrix(dir, c.content, c.n);
        ASSERT_EQ(m.status, 0) << c.label << ": " << m.message;
        EXPECT_EQ(m.matrix, c.expected) << c.label;
    }
}

TEST(Covariance, LayoutRefusals) {
    struct Case {
        std::string label;
        std::string content;
        int n;
        std::string message;  // <file>: the file's name
    };
    const std::vector<Case> cases = {
        {"empty file", "", 2, "Unexpected end encountered to covariance matrix file <file>."},
        {"plain, too few numbers", "1 0\n0\n", 2, "Unexpected end encountered to covariance matrix file <file>."},
        {"plain, not a number", "1 0\n0 one\n", 2, "Error reading covariance matrix file <file>."},
        {"plain followed by a row-names part", "1 0\n0 1\n* row names\na\nb\n", 2,
         "Error reading covariance matrix file <file>."},
        {"header-like first row with type 1 and no * line: too short", "3 3 1\n0 4 0\n0 0 5\n", 3,
         "File <file> appears to be in ORVA matrix file format. Unexpected end encountered to this "
         "file."},
        {"not square", "3 4 1\n1 0 0\n0 1 0\n0 0 1\n* row names\n", 3,
         "File <file> appears to be in ORVA or MOLDEX matrix file format. The matrix contained in it is "
         "not square."},
        {"wrong order", "4 4 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n* row names\n", 3,
         "File <file> appears to be in ORVA or MOLDEX matrix file format. The dimensions of the matrix "
         "contained in it are not the same as the number of observations in the observation group to "
         "which it is assigned."},
        {"matrix file, not a number", "2 2 1\n1 x\n0 1\n* row names\n", 2,
         "File <file> appears to be in ORVA matrix file format. Error reading covariance matrix from "
         "this file."},
        {"negative diagonal", "1 0 0\n0 -2.0 0\n0 0 1\n", 3,
         "File <file> contains an illegal covariance matrix: one of its diagonal elements is zero."},
        {"zero diagonal in the diagonal layout", "2 2 -1\n1\n0\n* row names\n", 2,
         "File <file> contains an illegal covariance matrix: one of its diagonal elements is zero."},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        MatrixRead m = read_matrix(dir, c.content, c.n);
        EXPECT_EQ(m.status, 1) << c.label;
        EXPECT_EQ(m.message, cftest::expand(c.message, dir.file("cov.mat"))) << c.label;
    }
}

TEST(Covariance, FileNamesAsWrittenThenFolded) {
    TempFolder dir("cfsec");
    std::vector<double> matrix(1, 0.0);
    // Only the folded form exists.
    cftest::write_file(dir.file("cov.mat"), "2.0\n");
    EXPECT_EQ(enk::read_covariance_matrix_file(dir.file("COV.MAT"), dir.file("cov.mat"), 1, matrix), 0);
    EXPECT_EQ(matrix[0], 2.0);
    // Only the form as written exists.
    cftest::write_file(dir.file("Mixed.Mat"), "3.0\n");
    EXPECT_EQ(enk::read_covariance_matrix_file(dir.file("Mixed.Mat"), dir.file("mixed.mat"), 1, matrix), 0);
    EXPECT_EQ(matrix[0], 3.0);
    // Neither: the message names the folded form, quoted when it holds a blank.
    EXPECT_EQ(enk::read_covariance_matrix_file(dir.file("My Cov.Mat"), dir.file("my cov.mat"), 1, matrix), 1);
    EXPECT_EQ(enk::ctx().message, "Cannot open covariance matrix file \"" + dir.file("my cov.mat") + "\".");
}

// ---- Covariance matrices in whole reads -------------------------------------

// Four prior-information items and four groups: obsgp1 and obsgp2 hold the
// observations, prgp the items pi1 and pi2, prgp2 the items pi3 and pi4;
// the group lines of prgp and prgp2 are given. Rows 6 to 9 are the items.
std::vector<Edit> cov_edits(const std::string& prgp, const std::string& prgp2,
                            const std::string& items = "pi1 1.0 * p1 = 1 0.5 prgp\n"
                                                       "pi2 1.0 * log(p2) = 2 2.0 prgp\n"
                                                       "pi3 1.0 * p1 = 3 1 prgp2\n"
                                                       "pi4 1.0 * log(p2) = 4 -3 prgp2\n") {
    return {{5, "4 5 2 4 4"},
            {24, "obsgp2\n" + prgp + "\n" + prgp2},
            {35, "ins.ins model.out\n* prior information\n" + items}};
}

TEST(Covariance, SharedFileReadOnceForBothGroups) {
    TempFolder dir("cfsec");
    cftest::write_file(dir.file("Cov.mat"), "1.0 0.5\n0.5 2.0\n");
    auto r = sectiontest::read_sections_base(dir, cov_edits("prgp {dir}/Cov.mat", "prgp2 {dir}/cov.MAT"));
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    EXPECT_EQ(cd.dims.covariance_count, 2);
    EXPECT_EQ(cd.covariance_group, (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(cd.order, (std::vector<int>{0, 2, 2}));
    EXPECT_EQ(cd.covariance.member_count, (std::vector<int>{0, 2, 2}));
    EXPECT_EQ(cd.observation_groups.covariance_index, (std::vector<int>{0, 0, 0, 1, 1}));
    EXPECT_EQ(cd.observation_groups.has_covariance_file, (std::vector<int>{0, 0, 0, -1, -1}));
    ASSERT_EQ(cd.covariance.matrix.size(), 3u);
    EXPECT_EQ(cd.covariance.matrix[1], (std::vector<double>{1.0, 0.5, 0.5, 2.0}));
    EXPECT_EQ(cd.covariance.matrix[2].size(), 1u);
    // Weights of the items squared, like those of the observations.
    EXPECT_EQ(cd.observations.weight_squared,
              (std::vector<double>{0.0, 1.0, 1.0, 0.25, 0.25, 4.0, 0.25, 4.0, 1.0, 9.0}));
}

TEST(Covariance, GroupLineFormsOfTheFileName) {
    TempFolder dir("cfsec");
    cftest::write_file(dir.file("my cov.mat"), "2 2 -1\n4\n5\n* row names\n");
    cftest::write_file(dir.file("b.mat"), "1 0\n0 1\n");
    // Regularisation mode for the targets: "grp 2.5 file" gives a target and
    // a file; a quoted name keeps its blank and is folded.
    const std::vector<Edit> edits = {
        {4, "restart regularisation"},
        {5, "4 5 2 4 4"},
        {23, "obsgp1 1.0"},
        {24, "obsgp2 1.0\nprgp 2.5 '{dir}/My Cov.Mat'\nprgp2 3.5 {dir}/b.mat"},
        {35, "ins.ins model.out\n* prior information\npi1 1.0 * p1 = 1 0.5 prgp\n"
             "pi2 1.0 * log(p2) = 2 2.0 prgp\npi3 1.0 * p1 = 3 1 prgp2\n"
             "pi4 1.0 * log(p2) = 4 -3 prgp2\n* regularisation\n100 104\n1 1e-10 1e10\n1.3 0.01"}};
    auto r = sectiontest::read_sections_base(dir, edits);
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    EXPECT_EQ(cd.observation_groups.target_phi, (std::vector<double>{-1.1e35, 1.0, 1.0, 2.5, 3.5}));
    EXPECT_EQ(cd.observation_groups.covariance_index, (std::vector<int>{0, 0, 0, 1, 2}));
    EXPECT_EQ(cd.covariance.matrix[1], (std::vector<double>{4.0, 0.0, 0.0, 5.0}));
    EXPECT_EQ(cd.covariance.matrix[2], (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
}

TEST(Covariance, Refusals) {
    const std::string one_row = "pi1 1.0 * p1 = 1 0.5 prgp\npi2 1.0 * log(p2) = 2 2.0 prgp\n"
                                "pi3 1.0 * p1 = 3 1 prgp2\npi4 1.0 * log(p2) = 4 -3 prgp\n";
    const std::string none_in_prgp2 = "pi1 1.0 * p1 = 1 0.5 prgp\npi2 1.0 * log(p2) = 2 2.0 prgp\n"
                                      "pi3 1.0 * p1 = 3 1 prgp\npi4 1.0 * log(p2) = 4 -3 prgp\n";
    const std::string matrix2 = "1 0\n0 1\n";
    std::vector<MessageCase> cases = {
        {"groups sharing a file with different numbers of rows",
         cov_edits("prgp {dir}/c.mat", "prgp2 {dir}/C.MAT", one_row),
         "Observation group \"prgp2\" has a different number of members from observation group "
         "\"prgp\" with which it shares covariance matrix file {dir}/c.mat.",
         {{"c.mat", "1 0 0\n0 1 0\n0 0 1\n"}}},
        {"covariance file of a group of observations",
         {{5, "4 5 2 4 4"}, {23, "obsgp1 {dir}/c.mat"}, {24, "obsgp2\nprgp\nprgp2"},
          {35, "ins.ins model.out\n* prior information\n" + none_in_prgp2}},
         "ENK_KV does not allow covariance matrices to be associated with non-prior-information "
         "groups.",
         {{"c.mat", matrix2}}},
        {"covariance file without prior information", {{24, "obsgp2 {dir}/c.mat"}},
         "ENK_KV does not allow covariance matrices to be associated with non-prior-information "
         "groups.",
         {{"c.mat", matrix2}}},
        {"sensitivity re-use comes first", {{9, "0.1 senreuse"}, {24, "obsgp2 {dir}/c.mat"}},
         "Sensitivity re-use functionality must not be activated if observation covariance matrices "
         "are assigned in ORVA control file to observation groups which are not exclusively prior "
         "information.",
         {{"c.mat", matrix2}}},
        {"group without rows", cov_edits("prgp", "prgp2 {dir}/c.mat", none_in_prgp2),
         "Observation group \"prgp2\" cannot be assigned a covariance matrix if it does not have any "
         "members.",
         {{"c.mat", matrix2}}},
        {"missing file", cov_edits("prgp {dir}/c.mat", "prgp2"),
         "Cannot open covariance matrix file {dir}/c.mat.", {}},
        {"wrong order in a whole read", cov_edits("prgp {dir}/c.mat", "prgp2"),
         "Unexpected end encountered to covariance matrix file {dir}/c.mat.", {{"c.mat", "1 0\n"}}},
    };
    sectiontest::expect_refusals(cases);
}

TEST(Covariance, NoCovarianceFiles) {
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(dir, {});
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    EXPECT_EQ(cd.dims.covariance_count, 0);
    EXPECT_EQ(cd.covariance_group, (std::vector<int>{0, 0}));
    EXPECT_EQ(cd.order, (std::vector<int>{0, 0}));
    EXPECT_EQ(cd.covariance.member_count.size(), 2u);
    EXPECT_TRUE(cd.covariance.matrix[1].empty());
    EXPECT_EQ(cd.observation_groups.covariance_index, (std::vector<int>{0, 0, 0}));
}

// ---- Weights ------------------------------------------------------------------

TEST(Weights, SquaredExactlyOnce) {
    // Weights whose square and fourth power differ: a second squaring, or
    // none, shows.
    TempFolder dir("cfsec");
    auto edits = cov_edits("prgp", "prgp2");
    edits.push_back({26, "o1 1.0 3.0 obsgp1"});
    edits.push_back({27, "o2 2.0 -0.5 obsgp1"});
    edits.push_back({28, "o3 3.0 0.0 obsgp2"});
    auto r = sectiontest::read_sections_base(dir, edits);
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk::control_data().observations.weight_squared,
              (std::vector<double>{0.0, 9.0, 0.25, 0.0, 0.25, 4.0, 0.25, 4.0, 1.0, 9.0}));
    // A second read of the same file starts afresh.
    r = sectiontest::read_sections_base(dir, edits);
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk::control_data().observations.weight_squared[1], 9.0);
    EXPECT_EQ(enk::control_data().observations.weight_squared[9], 9.0);
}

// ---- Worker mode ----------------------------------------------------------------

TEST(Worker, SkipsPriorModeSectionsAndCovarianceFiles) {
    TempFolder dir("cfsec");
    // Regularisation mode without its section, prior information that would
    // not read, a covariance file that does not exist and a distribution
    // section with a refused line: a worker reads none of them.
    auto edits = cov_edits("prgp {dir}/missing.mat", "prgp2", "this is not prior information\n");
    edits.push_back({4, "restart regularisation"});
    edits[2].text += "* distribution files\n7 a b\n";
    struct WorkerFlag {
        WorkerFlag() { enk::ctx().is_worker = true; }
        ~WorkerFlag() { enk::ctx().is_worker = false; }
    } worker;
    auto r = sectiontest::read_sections_base(dir, edits);
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    EXPECT_EQ(cd.dims.prior_count, 4);
    EXPECT_EQ(cd.dims.row_count, 9);
    EXPECT_TRUE(cd.jacobian.empty());
    EXPECT_TRUE(cd.prior_terms.row.empty());
    EXPECT_EQ(cd.dims.covariance_count, 0);
    EXPECT_TRUE(cd.covariance_group.empty());
    EXPECT_EQ(cd.distribution.file_count, 0);
    // The weights are still squared, once.
    EXPECT_EQ(cd.observations.weight_squared,
              (std::vector<double>{0.0, 1.0, 1.0, 0.25, 0.25, 4.0, 0.0, 0.0, 0.0, 0.0}));
}

// ---- Distribution files -------------------------------------------------------

// The section after the model files: header on line 36, entries from 37.
std::vector<Edit> distribution(const std::string& lines) {
    return {{35, "ins.ins model.out\n* Distribution files\n" + lines}};
}

TEST(Distribution, Refusals) {
    std::vector<MessageCase> cases = {
        {"no = after command", distribution("command run.bat\n"),
         "The \"=\" character must follow \"command\" at line 37 of ORVA control file."},
        {"two commands", distribution("command = a\nCOMMAND=b\n"),
         "More than one command is supplied in the \"distribution files\" section of the ORVA control "
         "file."},
        {"unbalanced quotes", distribution("command = \"run it\n"),
         "Unbalanced quotes supplied with command line in \"distribution files\" section of ORVA "
         "control file."},
        {"type 2 with four entries", distribution("2 a b c\n"), "Insufficient entries on line 37 of file <file>."},
        {"two entries", distribution("1 a\n"), "Insufficient entries on line 37 of file <file>."},
        {"type unreadable", distribution("# note\none a b\n"),
         "Cannot read file distribution type at line 38 of ORVA_KV control file."},
        {"an indented header is a file line", distribution("1 a t1\n  * model command line\n"),
         "Cannot read file distribution type at line 38 of ORVA_KV control file."},
        {"type 3", distribution("3 a b\n"), "Illegal DISTRIB_TYPE value at line 37 of ORVA control file."},
        {"six files", distribution("1 a t1\n1 a t2\n1 a t3\n1 a t4\n1 a t5\n1 a t6\n"),
         "Too many files in \"distribute files\" section of ORVA control file. As presently programmed "
         "only 5 are allowed."},
        {"manager target twice", distribution("1 a t1\n2 b t2 c g2\n1 c t1\n"),
         "Duplicate TARGETFILE_MANAGER filename \"t1\" in \"distribution files\" section of ORVA "
         "control file."},
        {"agent target twice", distribution("2 a t1 c g1\n1 b t2\n2 c t3 'd e' g1\n"),
         "Duplicate TARGETFILE_AGENT filename \"g1\" in \"distribution files\" section of ORVA control "
         "file."},
    };
    sectiontest::expect_refusals(cases);
}

TEST(Distribution, Values) {
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(
        dir, {{35, "ins.ins model.out\nlines after the last section are ignored\n* pareto\n"
                   "* DISTRIBUTION FILES\n"
                   "command = 'run it.bat' now\n"
                   "# a comment line is passed over\n"
                   "1 'a file' Target.dat extra\n"
                   "2,src,t2 \"agent src\" agent.dat\n"
                   "1 b t3\n"
                   "\n"
                   "1 after the empty line not read\n"}});
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::DistributionFileRecord& df = enk::control_data().distribution;
    EXPECT_EQ(df.distribution_command, "'run it.bat' now");
    EXPECT_EQ(df.file_count, 3);
    EXPECT_EQ(df.DISTRIB_TYPE[1], 1);
    EXPECT_EQ(df.distribution_entry_2[1], "a file");
    EXPECT_EQ(df.TARGETFILE_MANAGER[1], "Target.dat");
    EXPECT_EQ(df.distribution_entry_4[1], "");
    EXPECT_EQ(df.TARGETFILE_AGENT[1], "");
    EXPECT_EQ(df.DISTRIB_TYPE[2], 2);
    EXPECT_EQ(df.distribution_entry_2[2], "src");
    EXPECT_EQ(df.TARGETFILE_MANAGER[2], "t2");
    EXPECT_EQ(df.distribution_entry_4[2], "agent src");
    EXPECT_EQ(df.TARGETFILE_AGENT[2], "agent.dat");
    EXPECT_EQ(df.TARGETFILE_MANAGER[3], "t3");
}

TEST(Distribution, CommandForms) {
    struct Case {
        std::string lines;
        std::string command;
        int files;
    };
    const std::vector<Case> cases = {
        {"command = \"run it.bat\" -x\n", "run it.bat", 0},
        {"Command=\"\"\ncommand = second\n", "second", 0},
        {"command=go\n* model command line\n1 x y z\n", "go", 0},
        {"1 a t1\n", "", 1},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        auto r = sectiontest::read_sections_base(dir, distribution(c.lines));
        ASSERT_EQ(r.status, 0) << c.lines << r.message;
        EXPECT_EQ(enk::control_data().distribution.distribution_command, c.command) << c.lines;
        EXPECT_EQ(enk::control_data().distribution.file_count, c.files) << c.lines;
    }
}

TEST(Distribution, RefusedByArguments) {
    struct Case {
        std::string lines;
        int irestart;
        int iforward;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"1 a t1\n", 3, 0,
         "ORVA_KV cannot be restarted using the \"/s\" switch if file distribution is activated as it "
         "does not know the status of these files in either manager or agent folders."},
        {"1 a t1\n", 0, 1,
         "Distribution files functionality cannot be activated if ORVA_KV is started with the \"/f\" "
         "switch."},
        {"command = x\n", 0, 1,
         "A distribution files system command cannot be supplied if ORVA_KV is started with the "
         "\"/f\" switch."},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        const std::string path = dir.file("case.orv");
        cftest::write_lines(path, cftest::apply_edits(sectiontest::sections_base_lines(), distribution(c.lines)));
        enk::reset_control_data();
        int status = -1;
        enk::read_control_file(status, c.irestart, c.iforward, path, 1, 1);
        EXPECT_EQ(status, 1) << c.lines;
        EXPECT_EQ(enk::ctx().message, c.message) << c.lines;
    }
}

}  // namespace
