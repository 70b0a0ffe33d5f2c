// The "* control data" section: each refusal with its exact message and
// line number, and the values stored from the base file and its variants.
#include "test_frame_support.h"

using cftest::Edit;

namespace {

struct RefusalCase {
    int line;
    const char* text;
    const char* message;  // <file> stands for the control file's name
};

// Physical lines of the base file: control data lines 1..8 are 4, 5, 8,
// 9, 10, 11, 12, 13 (comment and blank lines stand between them).
const RefusalCase kRefusals[] = {
    // Line 1
    {4, "restart", "Insufficient entries on line 4 of file <file>."},
    {4, "resume estimation", "Illegal entry on line 4 of file <file>. Check with ORVACHEK."},
    {4, "restart estimate", "Illegal entry on line 4 of file <file>. Check with ORVACHEK."},
    {4, "restart prediction", "ORVA_KV cannot run in \"predictive analysis\" mode."},
    {4, "restart pareto",
     "ENK_KV requires that ORVAMODE be set to \"estimation\" or \"regularisation\" in ORVA control file."},
    // Line 2
    {5, "3 4 2", "Insufficient entries on line 5 of file <file>."},
    {5, "3 4 2 0", "Number of observation groups (NOBSGP) must be provided on line 5 of file <file>."},
    {5, "nparsec=1 3 4 2 0 2",
     "If one of NEQUATION or NPARSEC is greater than zero then both must be greater than zero at line 5 of file <file>."},
    {5, "nparsec=1.5 nequation=1 3 4 2 0 2", "NPARSEC cannot exceed NEQUATION at line 5 of file <file>."},
    {5, "3 4 2 0 2 nequation=-1", "NEQUATION must be either zero or greater at line 5 of file <file>."},
    {5, "3 4 2 0 2 nparsec=-2", "NPARSEC must be either zero or greater at line 5 of file <file>."},
    {5, "3 4 2 0 2 nparfile=-1e12", "NPARFILE must be either zero or greater at line 5 of file <file>."},
    {5, "nequation=1e12 3 4 2 0 2", "Cannot read value of NEQUATION variable on line 5 of file <file>."},
    {5, "3 4 2 0 2 nequation=", "Cannot read value of NEQUATION variable on line 5 of file <file>."},
    {5, "3 4 2 0 2 nequation=1 nequation=1", "NEQUATION variable appears twice on line 5 of file <file>."},
    {5, "3 4 2 0 2 nparfile=1",
     "If NPARFILE is greater than zero then a FILEPARFILE filename must be supplied."},
    {5, "fileparfile=x.txt 3 4 2 0 2",
     "If the name of a file-parameter file is supplied then NPARFILE must be greater than zero."},
    {5, "fileparfile='My File.txt 3 4 2 0 2", "Cannot read FILEPARFILE filename on line 5 of file <file>."},
    {5, "3 4 2 -2147483648 2", "Illegal entry on line 5 of file <file>. Check with ORVACHEK."},
    {5, "3 4 2 0 3000000000", "Illegal entry on line 5 of file <file>. Check with ORVACHEK."},
    {5, "0 4 2 0 2", "Illegal entry on line 5 of file <file>. Check with ORVACHEK."},
    {5, "3 x 2 0 2", "Illegal entry on line 5 of file <file>. Check with ORVACHEK."},
    {5, "3 4 2 0 0", "Illegal entry on line 5 of file <file>. Check with ORVACHEK."},
    {5, "3 4 2 0 2 x", "Illegal entry on line 5 of file <file>. Check with ORVACHEK."},
    {5, "1000000 4 2 0 2", "Number of parameters exceeds upper limit of 1000000."},
    {5, "3 4 2 0 2 2", "ORVA_KV requires that MAXCOMPDIM be set to zero."},
    {5, "3 4 2 0 2 1 0.5", "ORVA_KV requires that DERZEROLIM be set to zero."},
    // Line 3
    {8, "1 1 single point obsreref_", "Cannot read integer following \"obseref_\" string."},
    {8, "1 1 single point obsreref_x", "Cannot read integer following \"obseref_\" string."},
    {8, "1 1 single point obsreref_0", "Integer following \"obsreref_\" string must be positive."},
    {8, "1 1 single point noobsreref obsreref",
     "Contradictory values have been supplied for the \"obsreref\" variable."},
    {8, "1 1 single point orr_not_first",
     "\"ORR_NOT_FIRST appears on line 8 of ORVA control file. However observation re-referencing is not switched on."},
    {8, "1 1 single point 2 0 0", "ENK_KV does not permit the use of more than one model command line."},
    {8, "1 1 single point 2 0 0 obsreref orr_not_first",
     "\"ORR_NOT_FIRST cannot be implemented where more than one model command is used for derivatives calculation."},
    {8, "1 1 single point 1 1 0",
     "ORVA_KV does not permit external derivatives; JACFILE must be set to zero."},
    {8, "1 1 single point 1 -1 0",
     "ORVA_KV does not permit external derivatives; JACFILE must be set to zero."},
    {8, "1 1 single point 1 3 0", "Illegal entry on line 8 of file <file>. Check with ORVACHEK."},
    {8, "1 1 single point 1 0 1",
     "ORVA_KV cannot write ORVA-to-MODEL message files. Set MESSFILE control variable to zero."},
    {8, "1 1 single point 1 0 2", "Illegal entry on line 8 of file <file>. Check with ORVACHEK."},
    {8, "1 1 triple point", "Illegal entry on line 8 of file <file>. Check with ORVACHEK."},
    {8, "1 1 single dot", "Illegal entry on line 8 of file <file>. Check with ORVACHEK."},
    {8, "0 1 single point", "Illegal entry on line 8 of file <file>. Check with ORVACHEK."},
    {8, "1 1 single point 0 0 0", "Illegal entry on line 8 of file <file>. Check with ORVACHEK."},
    {8, "1 1 single", "Insufficient entries on line 8 of file <file>."},
    // Line 4
    {9, "10.0 -3.0 0.3 0.03", "Insufficient entries on line 9 of file <file>."},
    {9, "run_slow_fac=2 10.0 -3.0 0.3 0.03 10", "Illegal entry on line 9 of file <file>. Check with ORVACHEK."},
    {9, "10.0 -3.0 0.3 0.03 1.5", "Illegal entry on line 9 of file <file>. Check with ORVACHEK."},
    {9, "10.0 -3.0 0.3 0.03 10 run_slow_fac=1.1", "RUN_SLOW_FAC must be greater than 1.2 at line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 run_slow_fac=", "Cannot read value of RUN_SLOW_FAC variable on line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 run_slow_fac=2 run_slow_fac=3",
     "RUN_SLOW_FAC variable appears twice on line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 run_abandon_fac=1.1",
     "RUN_ABANDON_FAC must be either zero or greater than 1.2 at line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 run_abandon_fac=1.19998",
     "RUN_ABANDON_FAC must be either zero or greater than 1.2 at line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 run_abandon_fac=-1",
     "RUN_ABANDON_FAC must be either zero or greater than 1.2 at line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 run_slow_fac=1.199995",
     "RUN_SLOW_FAC must be greater than 1.2 at line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 uptestlim=151",
     "UPTESTLIM must be greater than 2 and less than 150 line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 uptestlim=2",
     "UPTESTLIM must be greater than 2 and less than 150 line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 uptestlim=1e12",
     "UPTESTLIM must be greater than 2 and less than 150 line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 uptestmin=71",
     "UPTESTMIN must be greater than 2 and less than 70 line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 uptestlim=10 uptestmin=20",
     "UPTESTMIN must not exceed UPTESTLIM at line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 nolamforgive",
     "ORVA_KV requires that LAMFORGIVE not be set to \"nolamforgive\" at line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 -1", "JACUPDATE must be zero or positive at line 9 of file <file>."},
    {9, "10.0 -3.0 0.3 0.03 10 1 2", "Illegal entry on line 9 of file <file>. Check with ORVACHEK."},
    {9, "10.0 -3.0 0.3 0.03 10 x", "Illegal entry on line 9 of file <file>. Check with ORVACHEK."},
    // Line 5
    {10, "10 10 0.001 absparmax(2)=0.5 absparmax(2)=1",
     "ABSPARMAX index referenced twice at line 10 of file <file>."},
    {10, "absparmax(1)=1", "Insufficient non-ABSPARMAX entries on line 10 of file <file>."},
    {10, "10 10", "Insufficient entries on line 10 of file <file>."},
    {10, "10 10 0.001 absparmax(11)=1", "ABSPARMAX index out of range at line 10 of file <file>."},
    {10, "10 10 0.001 absparmax( )=1", "ABSPARMAX index out of range at line 10 of file <file>."},
    {10, "10 10 0.001 absparmax(1)=0", "ABSPARMAX variable negative at line 10 of file <file>."},
    {10, "10 10 0.001 absparmax(1)", "Incorrect specification of ABSPARMAX data line 10 of file <file>."},
    {10, "10 10 0.001 absparmax()=1", "Incorrect specification of ABSPARMAX data line 10 of file <file>."},
    {10, "10 10 0.001 absparmax(a)=1", "Incorrect specification of ABSPARMAX data line 10 of file <file>."},
    {10, "10 10 0.001 absparmax(1) x =1", "Incorrect specification of ABSPARMAX data line 10 of file <file>."},
    {10, "10 10 0.001 absparmax(1)=x", "Cannot read value of ABSPARMAX variable at line 10 of file <file>."},
    {10, "10 10 0.001 absparmax(1)=", "Cannot read value of ABSPARMAX variable at line 10 of file <file>."},
    {10, "10 10 0.001 -1", "Illegal entry on line 10 of file <file>. Check with ORVACHEK."},
    {10, "10 10 0.001 0 2", "Illegal entry on line 10 of file <file>. Check with ORVACHEK."},
    {10, "10 x 0.001", "Illegal entry on line 10 of file <file>. Check with ORVACHEK."},
    // Line 6
    {11, "0.1 noaui noaui", "Illegal entry on line 11 of file <file>. Check with ORVACHEK."},
    {11, "0.1 senreuse nosenreuse", "Illegal entry on line 11 of file <file>. Check with ORVACHEK."},
    {11, "0.1 maybe", "Illegal entry on line 11 of file <file>. Check with ORVACHEK."},
    {11, "0.1 auid", "ORVA_KV requires that DOAUI, if present, be set to \"noaui\"."},
    {11, "0.1 senreuse aui", "ORVA_KV requires that DOAUI, if present, be set to \"noaui\"."},
    {11, "0.1 boundscale noboundscale", "Illegal entry on line 11 of file <file>. Check with ORVACHEK."},
    {11, "0.1 boundscale boundscale", "Illegal entry on line 11 of file <file>. Check with ORVACHEK."},
    {11, "0.1 jcowarnthresh=-1", "JCOWARNTHRESH must be zero or greater at line 11 of file <file>."},
    {11, "0.1 jcozerothresh=-1", "JCOZEROTHRESH must be zero or greater at line 11 of file <file>."},
    {11, "0.1 jcowarnthresh=2 jcozerothresh=1",
     " If values are supplied for both JCOWARNTHRESH and JCOZEROTHRESH, then the value supplied for the latter must exceed that supplied for the former."},
    {11, "0.1 zerosenval=1e31",
     "ZEROSENVAL must have an absolute value of less than 1.0E30 at line 11 of file <file>."},
    {11, "0.1 zerosenval = 0.5",
     "ORVA_KV cannot be provided with a value for ZEROSENVAL unless it uses multiple model commands for derivatives calculation or employs observation re-referencing."},
    {11, "0.1 zerosenval 0.5", "Error reading value for ZEROSENVAL variable from line 11 of file <file>."},
    {11, "0.1 zerosenval=", "Error reading value for ZEROSENVAL variable from line 11 of file <file>."},
    {11, "noaui", "Illegal entry on line 11 of file <file>. Check with ORVACHEK."},
    // Line 7
    {12, "HARDSTOPHOURS=2 softstophours=1 5 0.005 4 4 0.005 4",
     "Either \"HARDSTOPHOURS\" or \"SOFTSTOPHOURS\" can appear on line 12 of file <file>, but not both."},
    {12, "hardstophours=0 5 0.005 4 4 0.005 4", "HARDSTOPHOURS must be greater than zero at line 12 of file <file>."},
    {12, "hardstophours=x 5 0.005 4 4 0.005 4",
     "Cannot read value of HARDSTOPHOURS variable from line 12 of file <file>."},
    {12, "softstophours 1 5 0.005 4 4 0.005 4",
     "Cannot read value of SOFTSTOPHOURS variable from line 12 of file <file>."},
    {12, "softstophours=1 softstophours=2 5 0.005 4 4 0.005 4",
     "SOFTSTOPHOURS variable appears twice on line 12 of file <file>."},
    {12, "5 0.005 4 4 0.005", "Insufficient entries on line 12 of file <file>."},
    {12, "5 0.005 4 4.5 0.005 4", "Illegal entry on line 12 of file <file>. Check with ORVACHEK."},
    {12, "5 0.005 4 4 0.005 4 0.0 1",
     "When ORVA is run as ORVA_KV, the LASTRUN variable must not be set to 1 on line 9 of ORVA control file."},
    {12, "5 0.005 4 4 0.005 4 0.0 2",
     "LASTRUN control variable must be set to either 1 or 0 on line 9 of ORVA control file."},
    // Line 8
    {13, "0 0 0 jcosave nojcosave", "Contradictory entries on line 13 of ORVA control file <file>."},
    {13, "0 0 0 noverboserec verboserec", "Contradictory entries on line 13 of ORVA control file <file>."},
    {13, "0 0 0 parsaverun noparsaverun", "Contradictory entries on line 13 of ORVA control file <file>."},
    {13, "0 0 0 rrfsave norrfsave", "Contradictory entries on line 13 of ORVA control file <file>."},
    {13, "0 0 0 jcosaveitn nojcosaveitn", "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
    {13, "0 0", "Insufficient entries on line 13 of file <file>."},
    {13, "0 0 x", "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
    // The section ends where a data line is needed.
    {13, "<delete>", "Unexpected end encountered to file <file>."},
};

class ControlDataRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ControlDataRefusal, GivesExactMessage) {
    const RefusalCase& c = GetParam();
    cftest::TempFolder dir;
    std::string f = dir.file("case.orv");
    auto lines = cftest::apply_edits(cftest::base_lines(), {{c.line, c.text}});
    if (std::string(c.text) == "<delete>") lines.resize(c.line - 1);
    cftest::write_lines(f, lines);
    cftest::ReadResult r = cftest::read_file(f);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, cftest::expand(c.message, f)) << "line " << c.line << ": " << c.text;
    int status = -1;
    enk::deallocate_control_data(status);
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ControlDataRefusal, ::testing::ValuesIn(kRefusals));

// Reads the base file with edits; returns the status.
int read_edited(const std::vector<Edit>& edits, cftest::TempFolder& dir) {
    std::string f = dir.file("case.orv");
    cftest::write_lines(f, cftest::apply_edits(cftest::base_lines(), edits));
    return cftest::read_file(f).status;
}

TEST(ControlDataValues, RunModeFromFirstFiveOrSixLetters) {
    cftest::TempFolder dir;
    read_edited({{4, "norestart regularization"}}, dir);
    EXPECT_EQ(enk::control_data().settings.ORVAMODE, 3);
    read_edited({{4, "RESTART Regul"}}, dir);
    EXPECT_EQ(enk::control_data().settings.ORVAMODE, 3);
    // Pareto with one observation group is refused before the run mode is.
    cftest::ReadResult r;
    std::string f = dir.file("p.orv");
    cftest::write_lines(f, cftest::apply_edits(cftest::base_lines(),
                                               {{4, "restart Pareto_mode"}, {5, "3 4 2 0 1"}}));
    r = cftest::read_file(f);
    EXPECT_EQ(r.message,
              "If ORVA is run in pareto mode then number of observation groups must be greater than 1.");
    EXPECT_EQ(enk::control_data().settings.ORVAMODE, 4);
}

TEST(ControlDataValues, CountsAndEquationKeywords) {
    cftest::TempFolder dir;
    read_edited({{5, "nequation=2 nparsec=1 3 4 2 0 2"}}, dir);
    const auto& d = enk::control_data().dims;
    EXPECT_EQ(d.NEQUATION, 2);
    EXPECT_EQ(d.NPARSEC, 1);
    EXPECT_EQ(d.parameter_count, 3);
    read_edited({{5, "3 4 2 -4 2"}}, dir);
    EXPECT_EQ(enk::control_data().dims.prior_count, 4);
    read_edited({{5, "3 4 2 0 2 -5 0.0"}}, dir);
    EXPECT_EQ(enk::control_data().dims.NOBSGP, 2);
}

TEST(ControlDataValues, ObservationRereferencingAndModelCommands) {
    cftest::TempFolder dir;
    read_edited({{8, "1 1 single point obsreref_30"}}, dir);
    EXPECT_EQ(enk::control_data().run_management.OBSREREF, 1);
    EXPECT_EQ(enk::control_data().run_management.obsreref_wait, 30);
    read_edited({{8, "2 3 DOUBLE NOPOINT 2"}}, dir);
    const auto& cd = enk::control_data();
    EXPECT_EQ(cd.dims.NUMCOM, 1);
    EXPECT_EQ(cd.dims.template_count, 2);
    EXPECT_EQ(cd.dims.instruction_count, 3);
    EXPECT_EQ(cd.settings.precision, 1);
    EXPECT_EQ(cd.settings.decimal_point, 1);
    read_edited({{8, "1 1 single point obsreref noobsreref"}}, dir);
    // "noobsreref" is taken first, so the pair contradicts.
    EXPECT_EQ(enk::ctx().message, "Contradictory values have been supplied for the \"obsreref\" variable.");
}

TEST(ControlDataValues, RunManagementItemsAndFlags) {
    cftest::TempFolder dir;
    EXPECT_EQ(read_edited({{9, "10.0 -3.0 0.3 0.03 10 run_slow_fac=1.2"}}, dir), 0);
    EXPECT_DOUBLE_EQ(enk::control_data().run_management.RUN_SLOW_FAC, 1.2);

    read_edited({{9, "10.0 -3.0 0.3 0.03 10 RUN_SLOW_FAC = 2.5 win_mrun_hours=0.5 noderforgive 3"}}, dir);
    const auto& rm = enk::control_data().run_management;
    EXPECT_DOUBLE_EQ(rm.RUN_SLOW_FAC, 2.5);
    EXPECT_DOUBLE_EQ(rm.WIN_MRUN_HOURS, 0.5);
    EXPECT_EQ(rm.DERFORGIVE, 1);
    EXPECT_EQ(rm.JACUPDATE, 3);

    read_edited({{9, "10.0 -3.0 0.3 0.03 10 win_mrun_hours=0 run_abandon_fac=1.2 lamforgive "
                     "uptestlim=150 uptestmin=70"}},
                dir);
    EXPECT_DOUBLE_EQ(rm.WIN_MRUN_HOURS, -1.0);
    EXPECT_DOUBLE_EQ(rm.RUN_ABANDON_FAC, 1.2);
    EXPECT_EQ(rm.DERFORGIVE, 0);
    EXPECT_EQ(rm.JACUPDATE, 0);
    EXPECT_EQ(enk::ctx().message.find("line 9"), std::string::npos);

    // The abandonment bound is 1.19999, lower than the slow-run bound.
    EXPECT_EQ(read_edited({{9, "10.0 -3.0 0.3 0.03 10 run_abandon_fac=1.199995"}}, dir), 0);
    EXPECT_DOUBLE_EQ(rm.RUN_ABANDON_FAC, 1.199995);

    read_edited({{9, "10.0 -3.0 0.3 0.03 10 noderforgive derforgive"}}, dir);
    EXPECT_EQ(rm.DERFORGIVE, 1);
}

TEST(ControlDataValues, ChangeLimits) {
    cftest::TempFolder dir;
    read_edited({{10, "10 10 0.001 absparmax(2) = 0.5 ABSPARMAX (10)=7"}}, dir);
    const auto& s = enk::control_data().settings;
    EXPECT_DOUBLE_EQ(s.ABSPARMAX[2], 0.5);
    EXPECT_DOUBLE_EQ(s.ABSPARMAX[10], 7.0);
    EXPECT_DOUBLE_EQ(s.ABSPARMAX[1], -1.1e35);
    EXPECT_DOUBLE_EQ(s.relative_change_limit, 10.0);
    EXPECT_DOUBLE_EQ(s.relative_change_floor_factor, 0.001);
}

TEST(ControlDataValues, SensitivityReuseSwitches) {
    cftest::TempFolder dir;
    const char* lines[] = {"0.1 noaui senreuse", "0.1 2 0.5 senreuse noaui", "0.1 senreuse noaui"};
    const char* expected[] = {"senreuse", "senreuse", "senreuse"};
    for (int i = 0; i < 3; ++i) {
        read_edited({{11, lines[i]}}, dir);
        EXPECT_EQ(enk::control_data().settings.sensitivity_reuse, expected[i]) << lines[i];
    }
    read_edited({{11, "0.1 1 jcowarnthresh=1 jcozerothresh=2 boundscale"}}, dir);
    EXPECT_EQ(enk::control_data().settings.sensitivity_reuse, "nosenreuse");
    EXPECT_EQ(enk::ctx().message.find("line 11"), std::string::npos);
}

TEST(ControlDataValues, TerminationSettings) {
    cftest::TempFolder dir;
    read_edited({{12, "0 0.005 4 4 0.005 4"}}, dir);
    const auto& s = enk::control_data().settings;
    EXPECT_EQ(s.NOPTMAX, -1);
    EXPECT_EQ(s.noptmax_was_zero, 1);
    read_edited({{12, "7 0.005 SoftStopHours=2.5 4 4 0.005 4 0.0 0 -1"}}, dir);
    EXPECT_EQ(s.NOPTMAX, 7);
    EXPECT_EQ(s.stop_hours_kind, 0);
    EXPECT_DOUBLE_EQ(s.stop_hours, 2.5);
    read_edited({{12, "7 0.005 4 4 0.005 4 hardstophours=3"}}, dir);
    EXPECT_EQ(s.stop_hours_kind, 1);
    EXPECT_DOUBLE_EQ(s.stop_hours, 3.0);
}

TEST(ControlDataValues, AbandonmentScheduleFile) {
    cftest::TempFolder dir;
    std::string name = dir.file("aband file.txt");
    cftest::write_file(name, "10.0 ignored\n\n20.0\n30.0\n");
    EXPECT_EQ(read_edited({{12, "5 0.005 4 4 0.005 4 0.0 0 '" + name + "'"}}, dir), 0);

    std::string missing = dir.file("missing.txt");
    read_edited({{12, "5 0.005 4 4 0.005 4 0.0 0 " + missing}}, dir);
    EXPECT_EQ(enk::ctx().message, "Cannot open file " + missing + " cited at line 9 of ORVA control file.");

    // A folder of that name cannot be opened as a file.
    std::filesystem::create_directories(dir.file("sched"));
    read_edited({{12, "5 0.005 4 4 0.005 4 0.0 0 " + dir.file("sched")}}, dir);
    EXPECT_EQ(enk::ctx().message,
              "Cannot open file " + dir.file("sched") + " cited at line 9 of ORVA control file.");

    std::string empty = dir.file("empty.txt");
    cftest::write_file(empty, "");
    read_edited({{12, "5 0.005 4 4 0.005 4 0.0 0 " + empty}}, dir);
    EXPECT_EQ(enk::ctx().message, "No PHIABANDON values found in file " + empty + ".");

    std::string bad = dir.file("bad.txt");
    cftest::write_file(bad, "1.0\nabc\n");
    read_edited({{12, "5 0.005 4 4 0.005 4 0.0 0 " + bad}}, dir);
    EXPECT_EQ(enk::ctx().message, "Error reading PHIABANDON values from file " + bad + ".");

    // Only NOPTMAX + 1 values are read: a bad sixth line is never reached.
    cftest::write_file(bad, "1\n2\n3\n4\n5\n6\nabc\n");
    EXPECT_EQ(read_edited({{12, "5 0.005 4 4 0.005 4 0.0 0 " + bad}}, dir), 0);

    // With NOPTMAX below 1 the name is not looked at.
    EXPECT_EQ(read_edited({{12, "0 0.005 4 4 0.005 4 0.0 0 " + missing}}, dir), 0);
}

TEST(ControlDataValues, OutputSwitches) {
    cftest::TempFolder dir;
    read_edited({{13, "0 0 0 parsaverun rrfsave jcosave noverboserec 7"}}, dir);
    EXPECT_EQ(enk::control_data().run_management.PARSAVERUN, 1);
    EXPECT_EQ(enk::control_data().settings.rrfsave, 1);
    read_edited({{13, "0 0 0 noparsaverun jcosaveitn nojcosave"}}, dir);
    EXPECT_EQ(enk::control_data().run_management.PARSAVERUN, 0);
}

}  // namespace
