// "* regularisation" through whole reads; "* pareto" through direct calls
// (the control data section refuses pareto mode in this program).
#include "test_sections_support.h"

namespace {

using sectiontest::Edit;
using sectiontest::MessageCase;
using sectiontest::TempFolder;

// Regularisation mode with the section after the model files: header on
// line 36, its lines on 37, 38 and 39.
std::vector<Edit> regul(const std::string& l1, const std::string& l2 = "1 1e-10 1e10",
                        const std::string& l3 = "1.3 0.01") {
    // The line-4 edit sets the mode word, so the reader looks for the "regularisation" section.
    // The line-35 edit keeps the model-file line and appends the header and the three section
    // lines. The defaults for l2 and l3 are the values that Values checks in every case for the
    // reg_line2 and reg_line3 reals.
    return {{4, "restart regularisation"},
            {35, "ins.ins model.out\n* regularisation\n" + l1 + "\n" + l2 + "\n" + l3}};
}

// Takes a by value, so the caller's vector is unchanged; b's edits follow a's in the result.
std::vector<Edit> with(std::vector<Edit> a, const std::vector<Edit>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An LSQR section with LSQRMODE 1 before the parameter groups (4 lines).
const Edit LSQR_ON{11, "0 0 0\n* lsqr\n1\n1e-4 1e-4 1000 50\n1"};

TEST(Regularisation, Refusals) {
    // The keyword cases show that names match regardless of case ("reg2measrat", "MemSave").
    // LAMBDA_FOR_REG=0.6 is rounded to 1 and then refused because no LSQR section turns LSQRMODE
    // on. PHIMACCEPT must be strictly above PHIMLIM and at most 5 percent above it: 100/106 fails,
    // and so does 100/100. IREGADJ 4 needs two following entries and 5 needs three, so "4 5" and
    // "5 3 2" each fall one short. REGWEIGHTRAT 0.5 and REGSINGTHRESH 1.0 are refused.
    std::vector<MessageCase> cases = {
        {"no header", {{4, "restart regularisation"}},
         "Cannot find \"regularisation\" section header in ORVA control file <file>."},
        {"REG2MEASRAT 1.0", regul("1.0 1.04 reg2measrat=1.0"),
         "REG2MEASRAT must be less than 1.0 at line 37 of file <file>."},
        {"REG2MEASRAT without value", regul("1.0 1.04 REG2MEASRAT="),
         "Cannot read value of REG2MEASRAT variable on line 37 of file <file>."},
        {"LAMBDA_FOR_REG 2", regul("lambda_for_reg=2 1.0 1.04"),
         "LAMBDA_FOR_REG must be set to 0 or 1 at line 37 of file <file>."},
        {"LAMBDA_FOR_REG rounded to 1 without LSQR", regul("1.0 1.04 lambda_for_reg=0.6"),
         "As presently programmed, LAMBDA_FOR_REG cannot be set to 1 unless LSQRMODE is set to 1."},
        {"LAMBDA_FOR_REG 1 with REG2MEASRAT",
         with(regul("1.0 1.04 lambda_for_reg=1 reg2measrat=0.5"), {LSQR_ON}),
         "If LAMBDA_FOR_REG is set to 1, then REG2MEASRAT must be set to 0 or ommitted from "
         "\"regularisation\" section of ORVA control file."},
        {"one word", regul("100"), "Insufficient entries on line 37 of file <file>."},
        {"PHIMACCEPT unreadable", regul("100 x"),
         "Illegal entry on line 37 of file <file>. Check with ORVACHEK."},
        {"memsave", regul("100 104 memsave"),
         "ORVA_KV does not support \"memsave\" at line 37 of file <file>."},
        {"memsave after FRACPHIM", regul("100 104 0.1 MemSave"),
         "ORVA_KV does not support \"memsave\" at line 37 of file <file>."},
        {"FRACPHIM unreadable", regul("100 104 0.1 xyz"),
         "Illegal entry on line 37 of file <file>. Check with ORVACHEK."},
        {"third word neither", regul("100 104 abc"),
         "Illegal entry on line 37 of file <file>. Check with ORVACHEK."},
        {"FRACPHIM 1", regul("100 104 1.0"), "FRACPHIM must be less than one at line 37 of file <file>."},
        {"CG solver", regul("100 104 nomemsave cg"),
         "Use of the CG solver is no longer supported by ORVA: error occurs at line 37 of file "
         "<file>."},
        {"solver word", regul("100 104 0.1 nomemsave cgx"),
         "Illegal entry on line 37 of file <file>. Check with ORVACHEK."},
        {"PHIMLIM zero", regul("0 1"), "PHIMLIM and PHIMACCEPT must be positive on line 37 of file <file>."},
        {"PHIMACCEPT 6 percent above", regul("100 106"),
         "PHIMACCEPT must be slightly greater (no more than 5 percent) than PHIMLIM at line 37 of file "
         "<file>."},
        {"PHIMACCEPT equal", regul("100 100"),
         "PHIMACCEPT must be slightly greater (no more than 5 percent) than PHIMLIM at line 37 of file "
         "<file>."},
        {"line 2 short", regul("100 104", "1 1e-10"), "Insufficient entries on line 38 of file <file>."},
        {"line 2 number", regul("100 104", "1 1e-10 ten"),
         "Illegal entry on line 38 of file <file>. Check with ORVACHEK."},
        {"line 2 word", regul("100 104", "1 1e-10 1e10 linear"),
         "Illegal entry on line 38 of file <file>. Check with ORVACHEK."},
        {"line 2 fifth word", regul("100 104", "1 1e-10 1e10 linreg cont"),
         "Illegal entry on line 38 of file <file>. Check with ORVACHEK."},
        {"line 3 short", regul("100 104", "1 1e-10 1e10", "1.3"),
         "Insufficient entries on line 39 of file <file>."},
        {"IREGADJ unreadable", regul("100 104", "1 1e-10 1e10", "1.3 0.01 x"),
         "Illegal entry on line 39 of file <file>. Check with ORVACHEK."},
        {"IREGADJ 6", regul("100 104", "1 1e-10 1e10", "1.3 0.01 6"),
         "IREGADJ must be 0, 1, 2, 3, 4 or 5 at line 39 of file <file>."},
        {"IREGADJ 4 short", regul("100 104", "1 1e-10 1e10", "1.3 0.01 4 5"),
         "If IREGADJ is set to 4, two entries must follow its value on line 39 of file <file>."},
        {"IREGADJ 5 short", regul("100 104", "1 1e-10 1e10", "1.3 0.01 5 3 2"),
         "If IREGADJ is set to 5, three entries must follow its value on line 39 of file <file>."},
        {"NOPTREGADJ", regul("100 104", "1 1e-10 1e10", "1.3 0.01 4 0 2"),
         "NOPTREGADJ must be greater than zero at line 39 of file <file>."},
        {"REGWEIGHTRAT", regul("100 104", "1 1e-10 1e10", "1.3 0.01 4 3 0.5"),
         "Illegal value supplied for REGWEIGHTRAT regularisation control variable."},
        {"REGSINGTHRESH", regul("100 104", "1 1e-10 1e10", "1.3 0.01 5 3 -2 1.0"),
         "Illegal value supplied for REGSINGTHRESH at line 39 of file <file>."},
    };
    // Each case is written into a fresh folder, so no case sees another's files.
    sectiontest::expect_refusals(cases);
}

// Each case reads a whole control file and compares every field of the global regularisation
// record with the expected one.
TEST(Regularisation, Values) {
    struct Case {
        std::vector<Edit> edits;
        enk::RegularisationSettings expected;
    };
    // Builds the expected record; the arguments follow the order of the fields assigned below.
    auto settings = [](double ratio, int lambda, double lim, double accept, double frac, int memsave,
                       int linreg, int cont, int iregadj, int noptregadj, double weightrat,
                       double singthresh) {
        enk::RegularisationSettings r;
        r.REG2MEASRAT = ratio;
        r.LAMBDA_FOR_REG = lambda;
        r.PHIMLIM = lim;
        r.PHIMACCEPT = accept;
        r.FRACPHIM = frac;
        r.MEMSAVE = memsave;
        r.linreg = linreg;
        r.reg_continue = cont;
        r.IREGADJ = iregadj;
        r.NOPTREGADJ = noptregadj;
        r.REGWEIGHTRAT = weightrat;
        r.REGSINGTHRESH = singthresh;
        return r;
    };
    const std::vector<Case> cases = {
        {regul("1.0 1.04 reg2measrat=0.5", "1 1e-10 1e10 continue linreg", "1.3 0.01 5 3 -2 0.5"),
         settings(0.5, 0, 1.0, 1.04, -1.0e30, -1, 1, 1, 5, 3, 2.0, 0.5)},
        {regul("1.0 1.04"), settings(0.0, 0, 1.0, 1.04, -1.0e30, -1, 0, 0, 0, 1, 100.0, 1.0e-4)},
        {regul("reg2measrat=-0.2 100 104 -5 lambda_for_reg=-0.4", "1 1e-10 1e10 linreg nonlinreg",
               "1.3 0.01 4 2 -3"),
         settings(-0.2, 0, 100.0, 104.0, -1.0e30, -1, 0, 0, 4, 2, -3.0, 1.0e-4)},
        {regul("100 104 0.1 NoMemSave NoCG extra"),
         settings(0.0, 0, 100.0, 104.0, 0.1, 0, 0, 0, 0, 1, 100.0, 1.0e-4)},
        {{{4, "restart regularisation"},
          {35, "ins.ins model.out\n* Regularization\n100 104 nomemsave\n1 1e-10 1e10\n"
               "1.3 0.01 3 words ignored"}},
         settings(0.0, 0, 100.0, 104.0, -1.0e30, 0, 0, 0, 3, 1, 100.0, 1.0e-4)},
        {with(regul("1.0 1.04 lambda_for_reg=1"), {LSQR_ON}),
         settings(0.0, 1, 1.0, 1.04, -1.0e30, -1, 0, 0, 0, 1, 100.0, 1.0e-4)},
    };
    // A fresh folder per case keeps each read's file separate.
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        auto r = sectiontest::read_sections_base(dir, c.edits);
        // ASSERT ends the test here, since the comparisons below would be meaningless after a
        // failed read.
        ASSERT_EQ(r.status, 0) << r.message;
        // The read leaves its results in the global control data, not in r.
        const enk::RegularisationSettings& g = enk::control_data().regularisation;
        const enk::RegularisationSettings& e = c.expected;
        EXPECT_EQ(g.REG2MEASRAT, e.REG2MEASRAT);
        EXPECT_EQ(g.LAMBDA_FOR_REG, e.LAMBDA_FOR_REG);
        EXPECT_EQ(g.PHIMLIM, e.PHIMLIM);
        EXPECT_EQ(g.PHIMACCEPT, e.PHIMACCEPT);
        EXPECT_EQ(g.FRACPHIM, e.FRACPHIM);
        EXPECT_EQ(g.MEMSAVE, e.MEMSAVE);
        EXPECT_EQ(g.reg_line2_real1, 1.0);
        EXPECT_EQ(g.reg_line2_real2, 1e-10);
        EXPECT_EQ(g.reg_line2_real3, 1e10);
        EXPECT_EQ(g.linreg, e.linreg);
        EXPECT_EQ(g.reg_continue, e.reg_continue);
        EXPECT_EQ(g.reg_line3_real1, 1.3);
        EXPECT_EQ(g.reg_line3_real2, 0.01);
        EXPECT_EQ(g.IREGADJ, e.IREGADJ);
        EXPECT_EQ(g.NOPTREGADJ, e.NOPTREGADJ);
        EXPECT_EQ(g.REGWEIGHTRAT, e.REGWEIGHTRAT);
        EXPECT_EQ(g.REGSINGTHRESH, e.REGSINGTHRESH);
    }
}

// With the mode set to regularisation, a number after an observation group name is accepted as
// that group's target objective function.
TEST(Regularisation, GroupTargetsInRegularisationMode) {
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(
        dir, with(regul("100 104"), {{5, "4 5 2 0 3"}, {23, "obsgp1 2.5"}, {24, "obsgp2 3\nregul_a"}}));
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ObservationGroupRecord& og = enk::control_data().observation_groups;
    // The vector is indexed from 1; the unused entry 0 and the group given no target both hold
    // -1.1e35.
    EXPECT_EQ(og.target_phi, (std::vector<double>{-1.1e35, 2.5, 3.0, -1.1e35}));
    // The expectation is that no group gets a nonzero regulgroup flag, including "regul_a".
    EXPECT_EQ(og.regulgroup, (std::vector<int>{0, 0, 0, 0}));
}

TEST(Regularisation, SectionsOfOtherModesArePassedOver) {
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(dir, {{35, "ins.ins model.out\n* regularisation\nnot read\n* pareto\nnor this"}});
    ASSERT_EQ(r.status, 0) << r.message;
    // PHIMLIM stays at the largest finite double, showing that nothing from the skipped section
    // was read.
    EXPECT_EQ(enk::control_data().regularisation.PHIMLIM, 1.7976931348623157e308);
}

// ---- "* pareto" by direct calls ---------------------------------------------

// A small model: groups g1 (FORCEN as given) and g2 ("always_2"),
// parameters p1 (in g1, transform t1) and p2 (in g2, none); observation
// groups "obsgp1", "group 1" and "empty"; rows obs1 and obs2 in obsgp1 and
// "pi 1" in "group 1".
void pareto_model(int forcen, int t1, double weight1 = 1.0, double weight2 = 0.0) {
    // Starts from a reset record so that nothing from an earlier read or model remains. Every
    // table below is indexed from 1, with a placeholder at entry 0.
    enk::reset_control_data();
    enk::ControlData& cd = enk::control_data();
    cd.dims.parameter_group_count = 2;
    cd.dims.parameter_count = 2;
    cd.dims.NOBSGP = 3;
    cd.dims.observation_count = 2;
    cd.dims.prior_count = 1;
    cd.dims.row_count = 3;
    // ORVAMODE is set directly because read_pareto_section is called without a full read of the
    // control data section.
    cd.settings.ORVAMODE = 4;
    cd.parameter_groups.name = {"", "g1", "g2"};
    cd.parameter_groups.FORCEN = {0, forcen, 2};
    cd.parameters.name = {"", "p1", "p2"};
    cd.parameters.group = {0, 1, 2};
    cd.parameters.transform = {0, t1, 0};
    // "empty" has no rows. "group 1" holds only the prior item "pi 1", whose weight is 0.
    cd.observation_groups.OBGNME = {"", "obsgp1", "group 1", "empty"};
    cd.observation_groups.has_covariance_file = {0, 0, 0, 0};
    cd.observations.name = {"", "obs1", "obs2", "pi 1"};
    cd.observations.group = {0, 1, 1, 2};
    // By default only obs1 carries weight; obs2 and "pi 1" are zero-weighted.
    cd.observations.weight_squared = {0.0, weight1, weight2, 0.0};
}

struct ParetoRun {
    int status;
    std::string message;
    std::string path;
};

// Writes text to a temporary file and calls the pareto reader on it, starting at the file's first
// line.
ParetoRun run_pareto(const std::string& text) {
    sectiontest::TextReader reader(text);
    // Clearing the message first keeps a message left by an earlier call from being taken as this
    // call's message.
    enk::ctx().message.clear();
    ParetoRun run;
    run.status = enk::read_pareto_section(reader.st);
    run.message = enk::ctx().message;
    // The path is copied while the reader still exists; its destructor closes the file on return.
    run.path = reader.path();
    return run;
}

// Every case must stop with status 1 and exactly the given message.
TEST(Pareto, Refusals) {
    struct Case {
        int forcen;
        int t1;
        std::string text;
        std::string message;
        // A case can override obs1's squared weight; the value -1.0 leaves obsgp1 with no member
        // that counts as weighted.
        double weight1 = 1.0;
    };
    const std::vector<Case> cases = {
        {1, 1, "* pareto\nobsgp1\n",
         "Parameter group \"g1\" has a FORCEN setting of \"switch\". Derivative increment switching "
         "is not allowed when ORVA is run in PARETO mode."},
        {4, 0, "* pareto\nobsgp1\n",
         "Parameter group \"g1\" has a FORCEN setting of \"switch_5\". Derivative increment "
         "switching is not allowed when ORVA is run in PARETO mode."},
        {2, 0, "# no header\n", "Cannot find \"pareto\" section header in ORVA control file <file>."},
        {2, 0, "* pareto\nobsgp1 extra\n",
         "Unknown observation group \"obsgp1 extra\" at line 2 of file <file>."},
        {2, 0, "* pareto\nempty\n",
         "Observation group \"empty\" cited at line 2 of file <file> has no members. It must not be "
         "used for Pareto weights adjustment."},
        {2, 0, "* pareto\n\"Group 1\"\n",
         "Observation group \"group 1\" cited at line 2 of file <file> has no non-zero-weighted "
         "members. It must not be used for Pareto weights adjustment."},
        {2, 0, "* pareto\nobsgp1\n", "Observation group \"obsgp1\" cited at line 2 of file <file> has "
         "no non-zero-weighted members. It must not be used for Pareto weights adjustment.", -1.0},
        {2, 0, "* pareto\nobsgp1\n1.0 0.5 10\n", "Illegal entry on line 3 of file <file>. Check with ORVACHEK."},
        {2, 0, "* pareto\nobsgp1\n0 1 0\n", "Illegal entry on line 3 of file <file>. Check with ORVACHEK."},
        {2, 0, "* pareto\nobsgp1\n0 1\n", "Insufficient entries on line 3 of file <file>."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 0 0\n", "Illegal entry on line 4 of file <file>. Check with ORVACHEK."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 1 0\n2\n", "Illegal entry on line 5 of file <file>. Check with ORVACHEK."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 1 0\n1\nobs1 over 3.5 2\n",
         "Illegal entry on line 6 of file <file>. Check with ORVACHEK."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 1 0\n1\nobsx above 3.5 2\n",
         "Unknown observation/prior information item \"obsx\" at line 6 of file <file>."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 1 0\n1\nobs1 above 3.5 0\n",
         "Illegal entry on line 6 of file <file>. Check with ORVACHEK."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 1 0\n1\nobs1 above 3.5\n",
         "Insufficient entries on line 6 of file <file>."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 1 0\n0\n-1\n", "Illegal entry on line 6 of file <file>. Check with ORVACHEK."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 1 0\n0\n3\nobs1 obs2\n",
         "Insufficient entries on line 7 of file <file>."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 1 0\n0\n2\nobs1 'pi 2'\n",
         "Unknown observation/prior information item \"pi 2\" at line 7 of file <file>."},
        {2, 0, "* pareto\nobsgp1\n0 1 1\n0 1 0\n0\n2\n", "Unexpected end encountered to file <file>."},
    };
    // The model is rebuilt for each case so that its FORCEN, transform and weight apply, and no
    // earlier case's result carries over.
    for (const Case& c : cases) {
        pareto_model(c.forcen, c.t1, c.weight1);
        ParetoRun run = run_pareto(c.text);
        EXPECT_EQ(run.status, 1) << c.text;
        EXPECT_EQ(run.message, cftest::expand(c.message, run.path)) << c.text;
    }
}

// The transform -1000000 given to p1 lets FORCEN 1 through, as the comment above explains.
TEST(Pareto, Values) {
    // FORCEN "switch" is allowed when every parameter of the group is fixed
    // or tied.
    pareto_model(1, -1000000);
    // The expected results trace as follows. "obsgp1" is group 1. "OBS2" matches obs2, which is
    // row 2, and "below" reads as direction -1. Of the two row names, 'PI 1' is row 3 and obs1 is
    // row 1. "extra", beyond the stated count of 2, is not read.
    ParetoRun run = run_pareto("* pareto\nobsgp1\n0.5 2.5 10\n0 1 2\n1\nOBS2 below -3.5 4\n2\n'PI 1' obs1 extra\n");
    ASSERT_EQ(run.status, 0) << run.message;
    const enk::ParetoSettings& p = enk::control_data().pareto;
    EXPECT_EQ(p.pareto_group, 1);
    EXPECT_EQ(p.pareto_line2_real1, 0.5);
    EXPECT_EQ(p.pareto_line2_real2, 2.5);
    EXPECT_EQ(p.pareto_line2_integer, 10);
    EXPECT_EQ(p.pareto_line3_integer1, 0);
    EXPECT_EQ(p.pareto_line3_integer2, 1);
    EXPECT_EQ(p.pareto_line3_integer3, 2);
    EXPECT_EQ(p.pareto_line4_switch, 1);
    EXPECT_EQ(p.pareto_switch_row, 2);
    EXPECT_EQ(p.pareto_switch_direction, -1);
    EXPECT_EQ(p.pareto_switch_value, -3.5);
    EXPECT_EQ(p.pareto_switch_integer, 4);
    EXPECT_EQ(p.pareto_row_count, 2);
    // The row list is indexed from 1; entry 0 is a placeholder.
    EXPECT_EQ(p.pareto_rows, (std::vector<int>{0, 3, 1}));

    // A group with a covariance matrix file needs no weighted row; a count of
    // 0 reads no item line and creates no row list.
    pareto_model(2, 0, 0.0, 0.0);
    // Marking "group 1" (index 2) as having a covariance file lets it pass even though its only
    // row has weight 0.
    enk::control_data().observation_groups.has_covariance_file[2] = -1;
    // The line-5 switch of 0 means no switch line is read, so the next line is taken as the item
    // count.
    run = run_pareto("* pareto\n'Group 1'\n0 0 1\n0 1 0\n0\n0\n");
    ASSERT_EQ(run.status, 0) << run.message;
    EXPECT_EQ(enk::control_data().pareto.pareto_group, 2);
    EXPECT_EQ(enk::control_data().pareto.pareto_row_count, 0);
    EXPECT_TRUE(enk::control_data().pareto.pareto_rows.empty());
}

// Goes through the dispatcher, which reads the pareto section because pareto_model set ORVAMODE.
TEST(Pareto, ReadThroughTheModeDispatch) {
    pareto_model(2, 0);
    sectiontest::TextReader reader("* pareto\nobsgp1\n0 1 1\n0 1 0\n0\n1\nobs1\n");
    // A count of 1 followed by "obs1" should give row list {0, 1}.
    ASSERT_EQ(enk::read_mode_sections(reader.st), 0) << enk::ctx().message;
    EXPECT_EQ(enk::control_data().pareto.pareto_rows, (std::vector<int>{0, 1}));
    // Resets the control data so that later tests do not inherit the pareto settings.
    enk::reset_control_data();
}

}  // namespace
