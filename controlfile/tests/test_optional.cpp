// The optional sections: the loop, each section's refusals with their exact
// messages, the values stored and the later checks.
#include "test_frame_support.h"

namespace {

using cftest::Edit;
using cftest::Refusal;

// The base file's singular value decomposition section is lines 14 to 17;
// the line before the parameter groups header (32) is the enk section's
// last line.
const std::string kSvd = "* singular value decomposition";
const std::string kGroups = "* parameter groups";

// A randomized Jacobian section standing at lines 14.. (header 14, lines 15,
// 16, 17, 18, schedule lines from 19).
Edit randomized(const std::string& l1, const std::string& l2, const std::string& l3, const std::string& l4,
                const std::string& schedule = "") {
    // Header plus four lines, each ending in a newline so that the optional schedule or the
    // singular value decomposition header follows directly; the lines fall at 15 to 18.
    std::string text = "* randomized jacobian\n" + l1 + "\n" + l2 + "\n" + l3 + "\n" + l4 + "\n";
    if (!schedule.empty()) text += schedule + "\n";
    return {14, text + kSvd};
}

// A section placed after the "* enk" section: header 32, lines from 33.
Edit after_enk(const std::string& section) { return {32, section + "\n" + kGroups}; }

std::string lsqr(const std::string& l1, const std::string& l2, const std::string& l3 = "1") {
    return "* lsqr\n" + l1 + "\n" + l2 + "\n" + l3;
}

std::string simult(const std::string& l1, const std::string& l2, const std::string& l3, const std::string& l4,
                   const std::string& l5) {
    return "* simultaneous increments\n" + l1 + "\n" + l2 + "\n" + l3 + "\n" + l4 + "\n" + l5;
}

// Each row pairs the edits made to the base file with the exact message the read must give. Rows
// with two edits combine sections, such as the last row. The second LSQR row puts the LSQR section
// before the svd section, so the conflict is found whichever section is read first.
const Refusal kOptionalRefusals[] = {
    {{{14, "* automatic user intervention"}},
     "ORVA_KV does not allow an \"automatic user intervention\" section in the ORVA control file."},
    // Singular value decomposition
    {{{15, "3"}}, "SVDMODE must be \"0\", \"1\" or \"2\" at line 15 of file <file>."},
    {{{15, "x"}}, "Illegal entry on line 15 of file <file>."},
    {{{16, "0 5e-7"}}, "Illegal entry on line 16 of file <file>. Check with ORVACHEK."},
    {{{16, "100 x"}}, "Illegal entry on line 16 of file <file>. Check with ORVACHEK."},
    {{{16, "100"}}, "Insufficient entries on line 16 of file <file>."},
    {{{16, "100 1.0000001"}}, "EIGTHRESH must be (significantly) less than 1 at line 16 of file <file>."},
    {{{16, "100 0"}}, "EIGTHRESH must be (significantly) less than 1 at line 16 of file <file>."},
    {{{16, "100 -1e-7"}}, "EIGTHRESH must be (significantly) less than 1 at line 16 of file <file>."},
    {{{17, "x"}}, "Illegal entry on line 17 of file <file>. Check with ORVACHEK."},
    // LSQR (after the svd section of the base file with SVDMODE 1)
    {{after_enk(lsqr("1", "1 1 1 10"))},
     "LSQR must not be activated if singular value decomposition is also activated."},
    {{{14, lsqr("1", "1 1 1 10") + "\n" + kSvd}},
     "LSQR must not be activated if singular value decomposition is also activated."},
    {{after_enk(lsqr("2", "1 1 1 10"))}, "LSQRMODE must be \"0\" or \"1\" at line 33 of file <file>."},
    {{after_enk(lsqr("x", "1 1 1 10"))}, "Illegal entry on line 33 of file <file>. Check with ORVACHEK."},
    {{after_enk(lsqr("0", "1 1 1 0"))}, "LSQR_ITNLIM must be positive at line 34 of file <file>."},
    {{after_enk(lsqr("0", "1 1 1"))}, "Insufficient entries on line 34 of file <file>."},
    {{after_enk(lsqr("0", "1 x 1 10"))}, "Illegal entry on line 34 of file <file>. Check with ORVACHEK."},
    {{after_enk(lsqr("0", "1 1 1 10 foo"))},
     "The fifth entry on line 34 of file <file> must be \"alt_regwt\" or nothing."},
    {{after_enk(lsqr("0", "1 1 1 10 ALT_REGWT"))},
     "Error reading alternative LSQR settings following \"alt_regwt\" keyword on line 34 of file <file>."},
    {{after_enk(lsqr("0", "1 1 1 10 alt_regwt 1 1 1 x 5"))},
     "Error reading alternative LSQR settings following \"alt_regwt\" keyword on line 34 of file <file>."},
    {{after_enk(lsqr("0", "1 1 1 10 alt_regwt 1 1 1 0 5"))},
     "Alternative LSQR_ITNLIM must be positive at line 34 of file <file>."},
    {{after_enk(lsqr("0", "1 1 1 10", "x"))}, "Illegal entry on line 35 of file <file>. Check with ORVACHEK."},
    // Sensitivity reuse
    {{after_enk("* sensitivity reuse\n-1 5\n3 0.5 yes")}, "Illegal entry on line 33 of file <file>. Check with ORVACHEK."},
    {{after_enk("* sensitivity reuse\n0.1 0\n3 0.5 yes")}, "Illegal entry on line 33 of file <file>. Check with ORVACHEK."},
    {{after_enk("* sensitivity reuse\n0.1 5\n1 0.5 yes")}, "Illegal entry on line 34 of file <file>. Check with ORVACHEK."},
    {{after_enk("* sensitivity reuse\n0.1 5\n3 0.5 nope")}, "Illegal entry on line 34 of file <file>. Check with ORVACHEK."},
    {{after_enk("* sensitivity reuse\n0.1 5\n3 0.5 n")}, "Illegal entry on line 34 of file <file>. Check with ORVACHEK."},
    {{after_enk("* sensitivity reuse\n0.1 5\n3 0.5")}, "Insufficient entries on line 34 of file <file>."},
    // Simultaneous increments (header 32, lines 33 to 37)
    {{after_enk(simult("2 0", "blanking_file=", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "BLANKJCO must be -1,1 or 0 at line 33 of file <file>."},
    {{after_enk(simult("0 1", "blanking_file=", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "If SIMINC is set to 1 then BLANKJCO must also be set to 1 at line 33 of file <file>."},
    {{after_enk(simult("1 2", "blanking_file=", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "SIMINC must be 0 or 1 at line 33 of file <file>."},
    {{after_enk(simult("x 0", "blanking_file=", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "Illegal entry on line 33 of file <file>."},
    {{after_enk(simult("1 0", "blanking_file=", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "If BLANKJCO is one, then a name must be supplied for the blanking file at line 34 of file <file>."},
    {{after_enk(simult("1 0", "blanking_file = x.jco", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "The JCO blanking file must have an extension of \".jcz\" at line 34 of file <file>."},
    {{after_enk(simult("1 0", "BLANKING_FILE=<dir>/case.jcz", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "Filename base supplied of JCO blanking file must not be the same as that of ORVA control file at line 34 of file <file>."},
    {{after_enk(simult("0 0", "file = x.jcz", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "Illegal entry on line 34 of file <file>."},
    {{after_enk(simult("0 0", "blanking_file x.jcz", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "Illegal entry on line 34 of file <file>."},
    {{after_enk(simult("0 0", "=x.jcz", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "Illegal entry on line 34 of file <file>."},
    {{after_enk(simult("1 1", "blanking_file=<dir>/b.jcz", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "If SIMINC is nonzero, then a name must be supplied for the simultaneous increment file at line 35 of file <file>."},
    {{after_enk(simult("1 1", "blanking_file=<dir>/b.jcz", "si_file = <dir>/case.sif", "0", "0.5 0.5 2 0 0 0"))},
     "Simultaneous increment file uses a reserved name at line 35 of file <file>."},
    {{after_enk(simult("-1 0", "blanking_file=", "si_file=", "1", "0.5 0.5 2 0 0 0"))},
     "If JCOBLANK is -1, then SIMINCCALC must be 0."},
    {{after_enk(simult("0 0", "blanking_file=", "si_file=", "2", "0.5 0.5 2 0 0 0"))},
     "SIMINCCALC must be set to 0 or 1 at line 36 of file <file>."},
    {{after_enk(simult("0 0", "blanking_file=", "si_file=", "0", "1.5 0.5 2 0 0 0"))},
     "FRACOBS must be between zero and one (inclusive) at line 37 of file <file>."},
    {{after_enk(simult("0 0", "blanking_file=", "si_file=", "0", "0.5 -1 2 0 0 0"))},
     "FRACPAR must be between zero and one (inclusive) at line 37 of file <file>."},
    {{after_enk(simult("0 0", "blanking_file=", "si_file=", "0", "0.5 0.5 1 0 0 0"))},
     "FULLJCOITN must be greater than one at line 37 of file <file>."},
    {{after_enk(simult("0 0", "blanking_file=", "si_file=", "1", "0.5 0.5 2 1 0 0"))},
     "FULLJCOITN must be greater than 2 if SIMINCACCEL is set to 1 at line 37 of file <file>."},
    {{after_enk(simult("0 0", "blanking_file=", "si_file=", "0", "0.5 0.5 2 2 0 0"))},
     "SIMINCACCEL must be 0 or 1 at line 37 of file <file>."},
    {{after_enk(simult("0 0", "blanking_file=", "si_file=", "0", "0.5 0.5 2 0 0 2"))},
     "MATCHAGENTS must be 0 or 1 at line 37 of file <file>."},
    {{after_enk(simult("0 0", "blanking_file=", "si_file=", "0", "0.5 0.5 2 0 0"))},
     "Insufficient entries on line 37 of file <file>."},
    {{after_enk(simult("-1 0", "blanking_file=", "si_file=", "0", "0 0 2 0 0 0"))},
     "If BLANKJCO is -1 or if SIMINCCALC is 1 then FRACOBS and/or FRACPAR must be greater than zero."},
    // Later checks, after the parameter data.
    {{after_enk(simult("1 0", "blanking_file='<dir>/my blank.jcz'", "si_file=", "0", "0.5 0.5 2 0 0 0"))},
     "Cannot find blanking file \"<dir>/my blank.jcz\"."},
    // Randomized Jacobian (header 14, lines 15..18, schedule from 19)
    {{randomized("2 5", "1 1 2 0.1 1.0", "0.5", "0 0 0")}, "RANDOMJAC must be 0 or 1 at line 15 of file <file>."},
    {{randomized("1", "1 1 2 0.1 1.0", "0.5", "0 0 0")}, "Insufficient entries on line 15 of file <file>."},
    {{randomized("1 x", "1 1 2 0.1 1.0", "0.5", "0 0 0")}, "Illegal entry on line 15 of file <file>."},
    {{randomized("1 1234", "0 1 2 0.1 1.0", "0.5", "0 0 0")},
     "NRANDSETSTART must be greater than zero at line 16 of file <file>."},
    {{randomized("1 1234", "1 -1 2 0.1 1.0", "0.5", "0 0 0")},
     "NRANDSETINC must be zero or greater at line 16 of file <file>."},
    {{randomized("1 1234", "3 1 2 0.1 1.0", "0.5", "0 0 0")},
     "NRANDSETFIN must not be less than NRANDSETSTART at line 16 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.3 1.0", "0.5", "0 0 0")},
     "PHIREDRANDINC must not be less than zero nor greater than 0.2 at line 16 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 0", "0.5", "0 0 0")},
     "RANDINCFAC must be greater than zero on line 16 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "-1", "0 0 0")},
     "RANDJACRETAIN must be zero or greater at line 17 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5 3", "0 0 0")}, "AUTOLOC must be 0, 1 or 2 at line 17 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5 1 2.0", "0 0 0")},
     "If AUTOLOC is nonzero, then line 17 of file <file> must contain a minimum of 4 entries."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5 1 0 5", "0 0 0")},
     "AUTOTHRESH must be greater than zero at line 17 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5 0 1 1 x.jcc", "0 0 0")},
     "LOCJCOFILE must have an extension of \".jco\" at line 17 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5 0 1 1 <dir>/x.jco", "0 0 0")},
     "File <dir>/x.jco cited at line 17 of file <file> does not exist."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "-1 0 0")},
     "NUMINCSCHED must not be negative at line 18 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "11 0 0")},
     "NUMINCSCHED cannot be greater than 10 at line 18 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "0 0")}, "Insufficient entries on line 18 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 -1 0")},
     "RANDSCHEDITN1 must not be negative at line 18 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 1 -1")},
     "RANDSCHEDITN2 must not be negative at line 18 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 1 0")},
     "If one of RANDSCHEDITN1 or RANDSCHEDITN2 is zero, then the other must be zero at line 18 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 3 2")},
     "RANDSCHEDITN2 must be greater than RANDSCHEDITN1 at line 18 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "1 1 2")},
     "If RANDSCHEDITN1 is greater than zero, then NUMINCSCHED must be greater than one at line 18 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 0 0", "0 0.5 fdinc 1 0.5\n1 0.4 fdinc 1 0.5")},
     "NUMITN must be greater than zero at line 19 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 0 0", "1 1.0 fdinc 1 0.5\n1 0.4 fdinc 1 0.5")},
     "FRACORIGPHI must be greater than 0.0 and less than 1.0 at line 19 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 0 0", "1 0.5 fdinc 1 0.5\n1 0.5 fdinc 1 0.5")},
     "Values for FRACORIGPHI are not provided in order of decreasing magnitude at line 20 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 0 0", "1 0.5 inc.JCB 1 0.5\n1 0.4 fdinc 1 0.5")},
     "INCJCBFILE must have an extension of \".jcb\" at line 19 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 0 0", "1 0.5 fdinc 0 0.5\n1 0.4 fdinc 1 0.5")},
     "RANDINCFAC must be greater than zero at line 19 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 0 0", "1 0.5 fdinc 1 1.5\n1 0.4 fdinc 1 0.5")},
     "RANDJACRETAIN must not be negative or greater than one at line 19 of file <file>."},
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "2 0 0", "1 0.5 fdinc 1 0.5\n1 0.4 fdinc 1")},
     "Insufficient entries on line 20 of file <file>."},
    // Randomized Jacobian with simultaneous increments: a later check.
    {{randomized("1 1234", "1 1 2 0.1 1.0", "0.5", "0 0 0"),
      after_enk(simult("0 0", "blanking_file=", "si_file=", "1", "0.5 0.5 2 0 0 0"))},
     "If a randomized Jacobian is calculated then simultaneous increments cannot be employed. However a blanking file can optionally be read."},
};

// Fixture with no state of its own; each row of the table runs as a separate instance.
class OptionalRefusal : public ::testing::TestWithParam<Refusal> {};

// Each row goes through expect_refusal, which compares the read's message with the row's text.
TEST_P(OptionalRefusal, GivesExactMessage) { cftest::expect_refusal(GetParam()); }

// ValuesIn makes one test per element of kOptionalRefusals, so adding a row adds a test.
INSTANTIATE_TEST_SUITE_P(Table, OptionalRefusal, ::testing::ValuesIn(kOptionalRefusals));

// Reads the shared control data that the latest read filled, so each check must come after the
// read it concerns.
const enk::ControlSettings& settings() { return enk::control_data().settings; }

TEST(OptionalValues, NoOptionalSectionKeepsInitialValues) {
    cftest::TempFolder dir;
    std::vector<Edit> edits;
    for (int line = 14; line <= 31; ++line) edits.push_back({line, "<delete>"});
    cftest::ReadResult r = cftest::read_edited(dir, edits);
    // A default-constructed ControlSettings supplies the expected SVDMODE, so this check follows
    // whatever the initial value is.
    const enk::ControlSettings initial;
    EXPECT_EQ(settings().SVDMODE, initial.SVDMODE);
    EXPECT_EQ(settings().svd_line2_integer, 2147483647);
    EXPECT_DOUBLE_EQ(settings().EIGTHRESH, 5.0e-7);
    EXPECT_EQ(settings().alt_LSQR_ITNLIM, -999);
    EXPECT_DOUBLE_EQ(settings().sens_line1_real, 0.10000000149011612);
    EXPECT_EQ(settings().sens_line2_word, "yes");
    EXPECT_EQ(settings().randjac_line3_integer, 9999);
    EXPECT_DOUBLE_EQ(settings().AUTOTHRESH, 1.0);
    EXPECT_EQ(enk::control_data().enk.NREAL, -1);
}

// An indented, upper-case header holding only "SINGULAR" is accepted as the svd header. The
// inserted section (0, 5 0.25, 1) is followed by the base section, and the base section's values
// are the ones stored.
TEST(OptionalValues, IndentedMixedCaseHeadersAndRepeatedSections) {
    cftest::TempFolder dir;
    cftest::ReadResult r = cftest::read_edited(
        dir, {{14, "  * SINGULAR\n0\n5 0.25\n1\n* Singular Value Decomposition"}, {16, "7 1.0"}});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(settings().SVDMODE, 1);           // the second section's values stand
    // The edit at 16 is given in base-file numbering and changes the base section's second line,
    // so 7 and 1.0 come from the section read last.
    EXPECT_EQ(settings().svd_line2_integer, 7);
    EXPECT_DOUBLE_EQ(settings().EIGTHRESH, 1.0);  // 1.0 itself passes
    EXPECT_EQ(settings().svd_line3_switch, 0);
}

TEST(OptionalValues, LsqrAndSensitivityReuse) {
    cftest::TempFolder dir;
    cftest::ReadResult r = cftest::read_edited(
        dir, {{14, "<delete>"}, {15, "<delete>"}, {16, "<delete>"}, {17, "<delete>"},
              after_enk(lsqr("1", "-1 2 -3 10 alt_regwt -1 4 5 6 -7", "3") +
                        "\n* sensitivity reuse\n0 -1\n2 -5 YESTERDAY")});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(settings().LSQRMODE, 1);
    // The LSQR line "-1 2 -3 10" stores -1 and -3 as 0 and keeps 2; the integer 10 is kept as it
    // is.
    EXPECT_DOUBLE_EQ(settings().lsqr_real1, 0.0);
    EXPECT_DOUBLE_EQ(settings().lsqr_real2, 2.0);
    EXPECT_DOUBLE_EQ(settings().lsqr_real3, 0.0);
    EXPECT_EQ(settings().LSQR_ITNLIM, 10);
    // In the alternative settings "-1 4 5 6 -7", the -1 becomes 0 and 6 is the alternative ITNLIM,
    // while the last integer keeps its sign.
    EXPECT_DOUBLE_EQ(settings().lsqr_alt_real1, 0.0);
    EXPECT_EQ(settings().alt_LSQR_ITNLIM, 6);
    EXPECT_EQ(settings().lsqr_alt_integer, -7);
    // The third LSQR line "3" is stored as 1, so any nonzero value there counts as on.
    EXPECT_EQ(settings().lsqr_line3_switch, 1);
    EXPECT_DOUBLE_EQ(settings().sens_line1_real, 0.0);
    // "0 -1" is accepted while "-1 5" and "0.1 0" are refused, so the real may be 0 but not
    // negative, and the integer may be -1 but not 0.
    EXPECT_EQ(settings().sens_line1_integer, -1);
    EXPECT_EQ(settings().sens_line2_integer, 2);
    EXPECT_DOUBLE_EQ(settings().sens_line2_real, -5.0);
    // "YESTERDAY" is stored as "yes", while "nope" and "n" are refused in the table above.
    EXPECT_EQ(settings().sens_line2_word, "yes");

    // The short header "* sens" is accepted. This read keeps the svd section, because sensitivity
    // reuse does not conflict with it.
    r = cftest::read_edited(dir, {after_enk("* sens\n0.1 5\n3 0.5 No")});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(settings().sens_line2_word, "no");
}

// Both files exist, so the existence checks after the parameter data pass. The si file's name
// contains a blank, so it is given in single quotes.
TEST(OptionalValues, SimultaneousIncrements) {
    cftest::TempFolder dir;
    std::string blank = dir.file("b.jcz");
    std::string si = dir.file("S I.sif");
    cftest::write_file(blank, "x");
    cftest::write_file(si, "x");
    cftest::ReadResult r = cftest::read_edited(
        dir, {after_enk(simult("1 1", "  Blanking_File = " + blank + " extra", "si_file='" + si + "'", "1",
                               "0.5 0 3 1 -5 1"))});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(settings().BLANKJCO, 1);
    EXPECT_EQ(settings().SIMINC, 1);
    EXPECT_EQ(settings().blanking_file, blank);
    EXPECT_EQ(settings().si_file, si);
    EXPECT_EQ(settings().SIMINCCALC, 1);
    EXPECT_EQ(settings().FULLJCOITN, 3);
    EXPECT_EQ(settings().SIMINCACCEL, 1);
    // The fifth entry is -5 in this input, and it is still stored as 1.
    EXPECT_EQ(settings().simult_line5_integer, 1);  // MATCHAGENTS 1 turns 0 into 1
    EXPECT_EQ(settings().MATCHAGENTS, 1);

    // The blanking file must exist (checked after the parameter data).
    std::filesystem::remove(blank);
    r = cftest::read_edited(dir, {after_enk(simult("1 0", "blanking_file=" + blank, "si_file=", "0",
                                                   "0.5 0.5 2 0 0 0"))});
    // A name without blanks appears bare in this message, while the table's quoted name with a
    // blank appears in quotes.
    EXPECT_EQ(r.message, "Cannot find blanking file " + blank + ".");
    // A new blanking file c.jcz is created so that only the simultaneous increment file is
    // missing; the section is written out directly instead of through simult.
    std::filesystem::remove(si);
    cftest::write_file(dir.file("c.jcz"), "x");
    r = cftest::read_edited(dir, {{32, "* simultaneous increments\n1 1\nblanking_file=" + dir.file("c.jcz") +
                                           "\nsi_file='" + si + "'\n0\n0.5 0.5 2 0 0 0\n" + kGroups}});
    EXPECT_EQ(r.message, "Cannot find simultaneous increment file \"" + si + "\".");
}

TEST(OptionalValues, RandomizedJacobianSchedule) {
    cftest::TempFolder dir;
    // "2 0 2 0.2 1.5" sits at the limits: NRANDSETINC 0 is allowed, and PHIREDRANDINC 0.2 passes
    // while 0.3 is refused.
    cftest::ReadResult r = cftest::read_edited(
        dir, {randomized("1 1234", "2 0 2 0.2 1.5", "0.25 1 0.5 -5", "2 0 0",
                         "1 0.5 FDINC 2 0.5\n1 0.25 'my inc.jcb' 3 1.0")});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(settings().RANDOMJAC, 1);
    EXPECT_EQ(settings().RANDOMSEED, 1234);
    EXPECT_EQ(settings().AUTOLOC, 1);
    EXPECT_DOUBLE_EQ(settings().AUTOTHRESH, 0.5);
    EXPECT_EQ(settings().randjac_line3_integer, 0);
    EXPECT_EQ(settings().NUMINCSCHED, 2);
    EXPECT_EQ(settings().NUMITN[1], 1);
    // The schedule arrays start at index 1; 1 + 4 gives the five iterations.
    EXPECT_EQ(settings().NUMITN[2], 4);  // raised so the schedule covers NOPTMAX 5
    EXPECT_EQ(settings().INCJCBFILE[1], "");
    EXPECT_EQ(settings().INCJCBFILE[2], "my inc.jcb");
    EXPECT_DOUBLE_EQ(settings().sched_RANDINCFAC[2], 3.0);

    // Three words with AUTOLOC 0: the third is ignored; AUTOTHRESH keeps
    // the section's preset.
    r = cftest::read_edited(dir, {randomized("0 1234", "1 1 2 0.1 1.0", "0.5 0 x", "0 5 6")});
    EXPECT_EQ(r.status, 0) << r.message;
    // The preset here is 0.0, unlike the 1.0 left when no randomized section is read at all.
    EXPECT_DOUBLE_EQ(settings().AUTOTHRESH, 0.0);
    EXPECT_EQ(settings().RANDSCHEDITN1, 0);
    EXPECT_EQ(settings().RANDSCHEDITN2, 0);

    // An existing LOCJCOFILE with a blank in its name.
    std::string jco = dir.file("loc file.jco");
    cftest::write_file(jco, "x");
    // The double quotes let the blank stay in the name, and the file is written first so that the
    // existence check passes.
    r = cftest::read_edited(dir, {randomized("0 1234", "1 1 2 0.1 1.0", "0.5 0 1 1 \"" + jco + "\"", "0 0 0")});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(settings().LOCJCOFILE, jco);
}

// A randomized section is also accepted after the enk section, and its seed 99 is the one stored.
TEST(OptionalValues, RandomizedSectionAfterEnkReplacesSeed) {
    cftest::TempFolder dir;
    cftest::ReadResult r = cftest::read_edited(
        dir, {after_enk("* randomized jacobian\n0 99\n1 1 2 0.1 1.0\n0.5\n0 0 0")});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(settings().RANDOMSEED, 99);
}

}  // namespace
