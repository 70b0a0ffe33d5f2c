// The "* enk" section: each refusal with its exact message and line number,
// and the values stored.
#include "test_frame_support.h"

namespace {

using cftest::Edit;
using cftest::Refusal;

// Physical lines of the base file: the header is line 18, the section's
// lines 1..12 are 19, 20, 21, 23 (a comment stands before it), 24 .. 31.
const Refusal kEnkRefusals[] = {
    {{{19, "x"}}, "Illegal entry on line 19 of file <file>."},
    {{{20, "20 2 2 0.9 1"}}, "INCLUDE_BASE must be 0 or 1 at line 20 of file <file>."},
    {{{20, "20 0 -1 0.9 1"}}, "LOSE_IF_NO_IMP must not be negative at line 20 of file <file>."},
    {{{20, "20 0 2 1.0 1"}}, "LOSE_PHI_QUANTILE must be greater than zero and less than one at line 20 of file <file>."},
    {{{20, "20 0 2 0 1"}}, "LOSE_PHI_QUANTILE must be greater than zero and less than one at line 20 of file <file>."},
    {{{20, "20 0 2 0.9 2"}}, "READ_OBS_ENSEMBLE must be -1, 0 or 1 at line 20 of file <file>."},
    {{{20, "20 0 2 0.9 1 3"}}, "If NMDA is greater than 0, READ_OBS_ENSEMBLE must be set to -1."},
    {{{20, "20 0 2 0.9 1 x"}}, "Illegal entry on line 20 of file <file>."},
    {{{20, "20 0 2 0.9"}}, "Insufficient entries on line 20 of file <file>."},
    {{{20, "20.5 0 2 0.9 1"}}, "Illegal entry on line 20 of file <file>."},
    {{{21, "0 10.0 10.0 1 0 1.5"}}, "ENK_RELPARMAX must be greater than zero at line 21 of file <file>."},
    {{{21, "5.0 1.0 10.0 1 0 1.5"}}, "ENK_FACPARMAX must be greater than one at line 21 of file <file>."},
    {{{21, "5.0 10.0 0 1 0 1.5"}}, "SUPPARMAX must be greater than zero at line 21 of file <file>."},
    {{{21, "5.0 10.0 10.0 4 0 1.5"}}, "IBOUNDOPT must be 0, 1, 2 or 3 at line 21 of file <file>."},
    {{{21, "5.0 10.0 10.0 -1 0 1.5"}}, "IBOUNDOPT must be 0, 1, 2 or 3 at line 21 of file <file>."},
    {{{21, "5.0 10.0 10.0 1 2 1.5"}}, "REJECT_UPDATE must be 0 or 1 at line 21 of file <file>."},
    {{{21, "5.0 10.0 10.0 1 0 0.99"}}, "REJECT_THRESHOLD must be 1.0 or greater at line 21 of file <file>."},
    {{{21, "5.0 10.0 10.0 1 0"}}, "Insufficient entries on line 21 of file <file>."},
    {{{23, "0 2 1"}}, "NUMREALLAM must be greater than 0 at line 23 of file <file>."},
    {{{23, "4 0 1"}}, "NUMLAMTEST must greater than 0 at line 23 of file <file>."},
    {{{23, "4 2 3"}}, "REALLAMSELECT must be 1 or 2 at line 23 of file <file>."},
    {{{24, "3"}}, "REGDIVERSE must be 0, 1 or 2 at line 24 of file <file>."},
    {{{24, "1"}}, "Insufficient entries on line 24 of file <file>."},
    {{{24, "1 1.0"}}, "REGDIVFRAC must be greater than 0 and less than 1 at line 24 of file <file>."},
    {{{24, "2 0.5"}}, "Insufficient entries on line 24 of file <file>."},
    {{{24, "2 0.5 0"}}, "MINREGWTFAC must be greater than 0 at line 24 of file <file>."},
    {{{4, "restart regularisation"}, {24, "1 0.5"}},
     "If ORVAMODE is set to \"regularisation\" then REGDIVERSE must be set to 0 or 2."},
    {{{25, "4 0.05 3"}}, "PHIREDTYPE must be 1, 2 or 3 at line 25 of file <file>."},
    {{{25, "1 1 3"}}, "RELPHIRED must be greater than 0 and less than 1 at line 25 of file <file>."},
    {{{25, "1 0 3"}}, "RELPHIRED must be greater than 0 and less than 1 at line 25 of file <file>."},
    {{{25, "1 0.05 0"}}, "NPHIRED must be 1 or greater at line 25 of file <file>."},
    {{{26, "-1"}}, "NREALSEC must be 0 or greater at line 26 of file <file>."},
    {{{26, "2 2 1 1"}}, "ASYMSEC must be -1, 0 or 1 at line 26 of file <file>."},
    {{{26, "2 0 0"}}, "If NREALSEC is greater than 0 then NUMSECITER must be greater than 0 at line 26 of file <file>."},
    {{{26, "2 0 21"}}, "NUMSECITER must be 20 or less at line 26 of file <file>."},
    {{{26, "2 0 3 1 2"}}, "Insufficient entries on line 26 of file <file>."},
    {{{26, "2 0 3 3 1 3"}}, "Iteration number for secondary iterations is repeated at line 26 of file <file>."},
    {{{26, "2 0 2 0 1"}},
     "Iteration number for use of secondary realizations must be greater than zero at line 26 of file <file>."},
    {{{27, "1"}}, " USESUPINT must be 0 or greater than 1 at line 27 of file <file>."},
    {{{27, "-1"}}, " USESUPINT must be 0 or greater than 1 at line 27 of file <file>."},
    {{{27, "2 1 0 1 1 1"}},
     "If USESUPINT is greater than 0, then MAXSUPITN must be equal to or greater than USESUPINT at line 27 of file <file>."},
    {{{26, "1 0 1 1"}, {27, "2 2 0 1 1 1"}},
     "ENK_KV does not permit the use of secondary realizations and supplementary realizations at the same time."},
    {{{27, "2 2 2 1 1 1"}}, "SUPREPLACE must be 0 or 1 at line 27 of file <file>."},
    {{{27, "2 2 0 0 1 1"}}, "SUPTHRESHVAL must be greater than 0.0 at line 27 of file <file>."},
    {{{27, "2 2 0 1 0 1"}}, "SUPFRAC must be greater than 0.0 at line 27 of file <file>."},
    {{{27, "2 2 0 1 1 0"}}, "TEMP_REJECT_THRESHOLD must be greater than 0.0 at line 27 of file <file>."},
    {{{27, "2 2 0 1 1"}}, "Insufficient entries on line 27 of file <file>."},
    {{{28, "ens.txt"}}, "The PARENSFILE filename on line 28 of file <file> must have an extension of \".jcb\"."},
    {{{28, "jcb"}}, "The PARENSFILE filename on line 28 of file <file> must have an extension of \".jcb\"."},
    {{{28, "ens.jcb.bak"}}, "The PARENSFILE filename on line 28 of file <file> must have an extension of \".jcb\"."},
    {{{28, "* parameter groups"}}, "The name of a parameter realization file is expected on line 28 of file <file>."},
    {{{29, "obs.txt"}}, "The OBSENSFILE filename on line 29 of file <file> must have an extension of \".jcb\"."},
    {{{29, "*"}}, "The name of a observation realization file is expected on line 29 of file <file>."},
    {{{30, "* x"}}, "The name of a secondary parameter realization file is expected on line 30 of file <file>."},
    {{{31, "<delete>"}}, "The name of a supplementary realization file is expected on line 31 of file <file>."},
    {{{26, "1 0 1 1"}, {30, "ENS.JCB"}},
     "The name of the secondary parameter ensemble file must not be the same as that of the parameter ensemble file."},
    {{{26, "1 0 1 1"}, {30, "sec.txt"}},
     "The PARENSECFILE filename on line 30 of file <file> must have an extension of \".jcb\"."},
    {{{26, "1 0 1 1"}, {30, "'<dir>/my sec.jcb'"}}, "Cannot find secondary parameter ensemble file \"<dir>/my sec.jcb\"."},
    {{{27, "2 2 0 1 1 1"}, {31, "Ens.jcb"}},
     "The name of the supplementary parameter ensemble file must not be the same as that of the parameter ensemble file."},
    {{{27, "2 2 0 1 1 1"}, {31, "<dir>/sup.jcb"}}, "Cannot find supplementary parameter ensemble file <dir>/sup.jcb."},
    // A randomized Jacobian section with another seed before the section.
    {{{14, "* randomized jacobian\n1 99\n1 1 2 0.1 1.0\n0.5\n0 0 0\n* singular value decomposition"}},
     "If a value is supplied twice for RANDOMSEED the two values must agree. This is violated at line 24 of file <file>."},
    // The file ends inside the section.
    {{{23, "4 2 1\n<cut>"}}, "Unexpected end encountered to file <file>."},
};

// Each row of the table becomes one test instance through the instantiation below.
class EnkRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(EnkRefusal, GivesExactMessage) {
    // A copy is taken so the loop below can work on the case's edits by reference.
    Refusal c = GetParam();
    // "<cut>" ends the file at that point.
    for (auto& e : c.edits) {
        // Only a case whose edit holds the "\n<cut>" marker takes this path; every other case goes
        // on to the shared refusal check.
        std::size_t p = e.text.find("\n<cut>");
        if (p == std::string::npos) continue;
        cftest::TempFolder dir;
        std::string f = dir.file("case.orv");
        // The text before the marker replaces the edited line, so the truncated file still has the
        // edited content on its last line.
        auto lines = cftest::apply_edits(cftest::base_lines(), {{e.line, e.text.substr(0, p)}});
        lines.resize(e.line);
        cftest::write_lines(f, lines);
        cftest::ReadResult r = cftest::read_file(f);
        EXPECT_EQ(r.message, cftest::replace_all(c.message, "<file>", f));
        // Returning here means only the first cut edit is used, and such a case never reaches
        // expect_refusal.
        return;
    }
    cftest::expect_refusal(c);
}

INSTANTIATE_TEST_SUITE_P(Table, EnkRefusal, ::testing::ValuesIn(kEnkRefusals));

// Reads from the global control data, so each check sees the values left by the most recent
// read_edited call.
const enk::EnkSettings& enk_settings() { return enk::control_data().enk; }

TEST(EnkValues, LambdaRealizationsFollowNreal) {
    cftest::TempFolder dir;
    cftest::read_edited(dir, {{20, "3 1 0 0.5 1"}});
    EXPECT_EQ(enk_settings().NREAL, 3);
    EXPECT_EQ(enk_settings().NUMREALLAM, 3);
    // The status is not checked here; the test only expects the negative NREAL to carry over into
    // NUMREALLAM as well.
    cftest::read_edited(dir, {{20, "-5 1 0 0.5 1"}});
    EXPECT_EQ(enk_settings().NUMREALLAM, -5);
}

TEST(EnkValues, ObservationEnsembleAndNmda) {
    cftest::TempFolder dir;
    cftest::ReadResult r = cftest::read_edited(dir, {{20, "20 0 2 0.9 -1 5"}, {29, "whatever.txt"}});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk_settings().NMDA, 5);
    EXPECT_EQ(enk_settings().READ_OBS_ENSEMBLE, -1);
    EXPECT_EQ(enk_settings().OBSENSFILE, "nul");
    // A negative NMDA is accepted with READ_OBS_ENSEMBLE 1, because the table only refuses that
    // combination when NMDA is greater than 0.
    r = cftest::read_edited(dir, {{20, "20 0 2 0.9 1 -2"}});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk_settings().NMDA, -2);
    // With READ_OBS_ENSEMBLE 0 and no sixth entry, NMDA is expected to be 0 and OBSENSFILE "nul".
    r = cftest::read_edited(dir, {{20, "20 0 2 0.9 0"}});
    EXPECT_EQ(enk_settings().OBSENSFILE, "nul");
    EXPECT_EQ(enk_settings().NMDA, 0);
}

TEST(EnkValues, FileNamesKeepCaseAndBlanks) {
    cftest::TempFolder dir;
    // The quoted name keeps its blank, the text after the closing quote is ignored, and the ".JCB"
    // extension is accepted in capitals.
    cftest::ReadResult r = cftest::read_edited(dir, {{28, "\"My Ens.JCB\" extra"}, {29, "OBS.jcb"}});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk_settings().PARENSFILE, "My Ens.JCB");
    EXPECT_EQ(enk_settings().OBSENSFILE, "OBS.jcb");
}

TEST(EnkValues, SecondaryAndSupplementaryEnsembles) {
    cftest::TempFolder dir;
    std::string sec = dir.file("sec.jcb");
    // The secondary file has to exist, or the read is refused with "Cannot find secondary
    // parameter ensemble file".
    cftest::write_file(sec, "x");
    // NREALSEC 2, ASYMSEC 1 and NUMSECITER 3 are followed by exactly three iteration numbers, 5, 1
    // and 9; the extra 77 is expected to be ignored.
    cftest::ReadResult r = cftest::read_edited(dir, {{26, "2 1 3 5 1 9 77"}, {30, sec}});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk_settings().NREALSEC, 2);
    EXPECT_EQ(enk_settings().ASYMSEC, 1);
    EXPECT_EQ(enk_settings().NUMSECITER, 3);
    EXPECT_EQ(enk_settings().SECITER[1], 5);
    EXPECT_EQ(enk_settings().SECITER[2], 1);
    EXPECT_EQ(enk_settings().SECITER[3], 9);
    // The slot after the last iteration number read is expected to be 0.
    EXPECT_EQ(enk_settings().SECITER[4], 0);
    EXPECT_EQ(enk_settings().PARENSECFILE, sec);
    EXPECT_EQ(enk_settings().PARENSUPFILE, "");

    // Twenty iteration numbers is the upper limit, since NUMSECITER 21 is refused in the table.
    std::string twenty = "2 0 20";
    for (int i = 1; i <= 20; ++i) twenty += " " + std::to_string(i);
    r = cftest::read_edited(dir, {{26, twenty}, {30, sec}});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk_settings().SECITER[20], 20);

    // The fields are USESUPINT 2, MAXSUPITN 2, SUPREPLACE 1, SUPTHRESHVAL 0.5, SUPFRAC 0.25 and
    // TEMP_REJECT_THRESHOLD 3; the existing file is reused as the supplementary ensemble.
    r = cftest::read_edited(dir, {{27, "2 2 1 0.5 0.25 3"}, {31, sec}});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk_settings().USESUPINT, 2);
    EXPECT_EQ(enk_settings().MAXSUPITN, 2);
    EXPECT_EQ(enk_settings().SUPREPLACE, 1);
    EXPECT_DOUBLE_EQ(enk_settings().SUPTHRESHVAL, 0.5);
    EXPECT_DOUBLE_EQ(enk_settings().SUPFRAC, 0.25);
    EXPECT_DOUBLE_EQ(enk_settings().TEMP_REJECT_THRESHOLD, 3.0);
    EXPECT_EQ(enk_settings().PARENSUPFILE, sec);
    EXPECT_EQ(enk_settings().PARENSECFILE, "");
}

TEST(EnkValues, DiversityRegularisation) {
    cftest::TempFolder dir;
    // REGDIVERSE 2 needs both REGDIVFRAC and MINREGWTFAC, and the trailing word is ignored.
    cftest::read_edited(dir, {{24, "2 0.25 0.5 extra"}});
    EXPECT_EQ(enk_settings().REGDIVERSE, 2);
    EXPECT_DOUBLE_EQ(enk_settings().REGDIVFRAC, 0.25);
    EXPECT_DOUBLE_EQ(enk_settings().MINREGWTFAC, 0.5);
    // REGDIVERSE 0 reads nothing more from the line, so "x y" is not refused and REGDIVFRAC is
    // expected to be 0.0.
    cftest::read_edited(dir, {{24, "0 x y"}});
    EXPECT_EQ(enk_settings().REGDIVERSE, 0);
    EXPECT_DOUBLE_EQ(enk_settings().REGDIVFRAC, 0.0);
    // In regularisation mode, REGDIVERSE 2 is accepted, while 1 is refused in the table.
    cftest::read_edited(dir, {{4, "restart regularisation"}, {24, "2 0.25 0.5"}});
    EXPECT_EQ(enk_settings().REGDIVERSE, 2);
}

TEST(EnkValues, NoSectionLeavesInitialValues) {
    cftest::TempFolder dir;
    std::vector<Edit> edits;
    for (int line = 18; line <= 31; ++line) edits.push_back({line, "<delete>"});
    cftest::read_edited(dir, edits);
    // A default-constructed EnkSettings supplies the expected NUMREALLAM, so this check does not
    // depend on that default's value.
    const enk::EnkSettings initial;
    EXPECT_EQ(enk_settings().NREAL, -1);
    EXPECT_EQ(enk_settings().NUMREALLAM, initial.NUMREALLAM);
    EXPECT_EQ(enk_settings().READ_OBS_ENSEMBLE, 1);
    EXPECT_DOUBLE_EQ(enk_settings().SUPTHRESHVAL, 1.0e30);
    // OBSENSFILE is expected to stay empty, not "nul", which shows that "nul" is only stored when
    // the section is read.
    EXPECT_EQ(enk_settings().OBSENSFILE, "");
    // The seed is read from the section's first line, so removing the section leaves it at the
    // not-given marker.
    EXPECT_EQ(enk::control_data().settings.RANDOMSEED, enk::RANDOMSEED_NOT_GIVEN);
}

TEST(EnkValues, SecondSectionReplacesTheFirst) {
    cftest::TempFolder dir;
    std::string second = "none\n* enk\n1234\n30 1 0 0.5 0\n6 7 8 2 1 1.0\n40 3 2\n0\n2 0.5 4\n0\n0\n"
                         "second.jcb\nx\nx\nx";
    cftest::ReadResult r = cftest::read_edited(dir, {{31, second}});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk_settings().NREAL, 30);
    // NUMREALLAM is expected to follow the second section's NREAL, not the 40 on its own line.
    EXPECT_EQ(enk_settings().NUMREALLAM, 30);
    EXPECT_EQ(enk_settings().NUMLAMTEST, 3);
    EXPECT_EQ(enk_settings().REALLAMSELECT, 2);
    EXPECT_EQ(enk_settings().IBOUNDOPT, 2);
    EXPECT_EQ(enk_settings().PARENSFILE, "second.jcb");
    EXPECT_EQ(enk_settings().OBSENSFILE, "nul");

    // Another seed in the second section is refused (header at line 32).
    second = cftest::replace_all(second, "* enk\n1234", "* enk\n4321");
    r = cftest::read_edited(dir, {{31, second}});
    // The refusal names the line of the second seed, 33, and not the header line.
    EXPECT_EQ(r.message, "If a value is supplied twice for RANDOMSEED the two values must agree. This is "
                         "violated at line 33 of file " + dir.file("case.orv") + ".");
}

TEST(EnkValues, HeaderNeedsTwoBlanksAfterEnk) {
    cftest::TempFolder dir;
    // A letter joined to "enk", or a word after it set off by a single blank, is expected to leave
    // the header unrecognised; the section is then skipped, so NREAL keeps its initial -1.
    for (const char* header : {"* enkx", "* enk section"}) {
        cftest::read_edited(dir, {{18, header}});
        EXPECT_EQ(enk_settings().NREAL, -1) << header;
    }
    for (const char* header : {"* ENK", "  * enk   settings"}) {
        cftest::ReadResult r = cftest::read_edited(dir, {{18, header}});
        EXPECT_EQ(r.status, 0) << header << ": " << r.message;
        EXPECT_EQ(enk_settings().NREAL, 20) << header;
    }
}

}  // namespace
