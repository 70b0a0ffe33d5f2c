// "* svd assist" and the parameter groups.
#include "test_sections_support.h"

namespace {

using sectiontest::Edit;
using sectiontest::MessageCase;
using sectiontest::TempFolder;

// Line 12 of the base file is the groups header, 13 and 14 the group lines.
TEST(Groups, Refusals) {
    const std::string svd = "* svd assist\nsvd1.pst\nsvd2.pst\n";
    // Each case is a label, the edits to the base file and the exact message expected.
    std::vector<MessageCase> cases = {
        {"header missing", {{12, "parameter groups"}},
         "\"Parameter groups\" header expected at line 12 of file <file>."},
        {"unknown header", {{12, "* parameter stuff"}},
         "Unrecognized section header at line 12 of file <file>."},
        {"svd assist with a further word", {{12, "* svd assist now\n* parameter groups"}},
         "Unrecognized section header at line 12 of file <file>."},
        {"header after an SVDA line compared as written",
         {{12, svd + "1 0\n* Parameter groups"}},
         "Unrecognized section header at line 16 of file <file>."},
        {"SVDA line not a number", {{12, svd + "x\n* parameter groups"}},
         "\"Parameter groups\" header or SVDA control variables expected at line 15 of file <file>."},
        {"SVDA_MULBPA", {{12, svd + "2\n* parameter groups"}},
         "Value of SVDA_MULBPA variable must be \"0\" or \"1\" at line 15 of file <file>."},
        {"SVDA_SCALADJ unreadable", {{12, svd + "0 x\n* parameter groups"}},
         "Cannot read value for SVDA_SCALADJ variable from line 15 of file <file>."},
        {"SVDA_SCALADJ range", {{12, svd + "0 -5\n* parameter groups"}},
         "Absolute Value of SVDA_SCALADJ variable must be less four or less at line 15 of file "
         "<file>."},
        {"SVDA_EXTSUPER unreadable", {{12, svd + "0 0 1.5\n* parameter groups"}},
         "Cannot read value for SVDA_EXTSUPER variable from line 15 of file <file>."},
        {"SVDA_EXTSUPER range", {{12, svd + "0 0 -1\n* parameter groups"}},
         "SVDA_EXTSUPER variable must be supplied as 0, 1, 2, -2 or 3 at line 15 of file <file>."},
        {"SVDA_SUPDERCALC unreadable", {{12, svd + "0 0 0 y\n* parameter groups"}},
         "Cannot read value for SVDA_SUPDERCALC variable from line 15 of file <file>."},
        {"SVDA_SUPDERCALC range", {{12, svd + "0 0 0 2\n* parameter groups"}},
         "SVDA_SUPDERCALC variable must be supplied as 0 or 1 at line 15 of file <file>."},
        {"SVDA_SUPDERCALC with SVDA_EXTSUPER 1", {{12, svd + "0 0 1 1\n* parameter groups"}},
         "If SVDA_EXTSUPER is supplied as 1 on line 15 of file <file> then SVDA_SUPDERCALC must be "
         "supplied as 0."},
        {"SVDA_PAR_EXCL unreadable", {{12, svd + "0 0 0 0 z\n* parameter groups"}},
         "Cannot read value for SVDA_PAR_EXCL variable from line 15 of file <file>."},
        {"SVDA_PAR_EXCL range", {{12, svd + "0 0 0 0 2\n* parameter groups"}},
         "SVDA_PAR_EXCL variable must be supplied as 0, 1 or -1 at line 15 of file <file>."},
        {"SVDA_PAR_EXCL outside pareto mode", {{12, svd + "0 0 0 0 -1\n* parameter groups"}},
         "SVDA_PAR_EXCL must not be set to 1 or -1 at line 15 of file <file> unless ORVA is run in "
         "\"pareto\" mode."},
        {"svd assist with rrfsave", {{11, "0 0 0 rrfsave"}, {12, svd + "* parameter groups"}},
         "ORVA_KV cannot write a run results file recording base parameters if it is estimating "
         "super parameters using SVD assist. Remove the \"rrfsave\" setting in the \"control data\" "
         "section of the ORVA control file."},
        {"seven entries needed", {{13, "g1 relative 0.01 0.0 switch 2.0"}},
         "Insufficient entries on line 13 of file <file>."},
        {"group none", {{14, "NONE relative 0.01 0.0 switch 2.0 parabolic"}},
         "Parameter group \"none\" is reserved for some fixed and tied parameters. No information "
         "must be provided for this group in the \"parameter groups\" section of the ORVA control "
         "file."},
        {"increment type", {{13, "g1 relativ 0.01 0.0 switch 2.0 parabolic"}},
         "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
        {"increment", {{13, "g1 relative 1e 0.0 switch 2.0 parabolic"}},
         "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
        {"FORCEN word", {{13, "g1 relative 0.01 0.0 always_4 2.0 parabolic"}},
         "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
        {"first bad entry reported, entry 5 before entry 7",
         {{13, "g1 relative 0.01 0.0 always_4 2.0 nomethod"}},
         "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
        {"DERMTHD word", {{13, "g1 relative 0.01 0.0 switch 2.0 best"}},
         "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
        {"FORCEN switch with minvar", {{13, "g1 relative 0.01 0.0 switch 2.0 minvar"}},
         "If FORCEN is supplied as \"always_2\", \"always_3\" or \"switch\", then DERMTHD must be "
         "\"best_fit\" \"outside_pts\" or \"parabolic\" in \"parameter groups\" section of ORVA "
         "control file at line 13."},
        {"FORCEN always_5 with best_fit", {{14, "g2 relative 0.01 0.0 always_5 2.0 best_fit"}},
         "If FORCEN is suplied as \"switch_5\" or \"always_5\" than DERMTHD must be \"minvar\" or "
         "\"maxprec\" in \"parameter groups\" section of ORVA control file at line 14."},
        {"eight entries", {{13, "g1 relative 0.01 0.0 switch 2.0 parabolic 0.1"}},
         "Each line in the \"parameter groups\" section of a ORVA control file must have either 7 "
         "or 10 entries."},
        {"negative SPLITTHRESH", {{13, "g1 relative 0.01 0.0 switch 2.0 parabolic -0.1 0.5 zero"}},
         "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
        {"zero relative difference", {{13, "g1 relative 0.01 0.0 switch 2.0 parabolic 0.1 0 zero"}},
         "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
        {"split action smal", {{13, "g1 relative 0.01 0.0 switch 2.0 parabolic 0.1 0.5 smal"}},
         "Illegal entry on line 13 of file <file>. Check with ORVACHEK."},
        {"split with FORCEN always_5", {{14, "g2 absolute 0.5 3.0 always_5 2 minvar 0.1 0.5 zero"}},
         "If SPLITTHRESH is set greater than zero in the \"parameter groups\" section of a ORVA "
         "control file, FORCEN for same group must not be set to \"switch_5\" or \"always_5\". "
         "Error at line 14."},
        {"too few group lines: the next header is a group line", {{14, "<delete>"}},
         "Insufficient entries on line 15 of file <file>."},
    };
    // Runs every case through the read and compares each message with its expected text.
    sectiontest::expect_refusals(cases);
}

TEST(Groups, BaseGroupsAndTables) {
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(dir, {});
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    const enk::ParameterGroupRecord& g = cd.parameter_groups;
    // Groups are stored from index 1, so two groups give a size of 3.
    ASSERT_EQ(g.name.size(), 3u);
    EXPECT_EQ(g.name[1], "g1");
    EXPECT_EQ(g.increment_type[1], 1);
    EXPECT_EQ(g.increment[1], 0.01);
    EXPECT_EQ(g.FORCEN[1], 1);
    EXPECT_EQ(g.DERMTHD[1], 1);
    // "absolute" sets the lower bound of the increment to 0.
    EXPECT_EQ(g.name[2], "g2");
    EXPECT_EQ(g.increment_type[2], 2);
    EXPECT_EQ(g.increment[2], 0.5);
    EXPECT_EQ(g.increment_lower_bound[2], 0.0);
    EXPECT_EQ(g.increment_multiplier[2], 2.0);
    EXPECT_EQ(g.FORCEN[2], 5);
    EXPECT_EQ(g.DERMTHD[2], 4);
    EXPECT_EQ(cd.settings.svd_assist, 0);
    EXPECT_EQ(cd.dims.all_parameter_count, 4);
    // Parameters are also stored from index 1: four parameters give five slots.
    EXPECT_EQ(cd.parameters.initial_value.size(), 5u);
    // The base file has no equations, so no end text is recorded.
    EXPECT_TRUE(cd.equations.text_end.empty());
}

TEST(Groups, SplitFieldsAndNames) {
    struct Case {
        std::string line;
        std::string name;
        double threshold;
        double difference;
        int action;
    };
    const std::vector<Case> cases = {
        {"g1 relative 0.01 0.0 switch 2.0 parabolic 0.0 0.5 smaller", "g1", 0.0, 0.0, 0},
        {"g1 relative 0.01 0.0 switch 2.0 parabolic 0.1 0.5 smallest", "g1", 0.1, 0.5, 1},
        {"g1 relative 0.01 0.0 switch 2.0 parabolic 0.1 0.5 SMALLISH extra", "g1", 0.1, 0.5, 1},
        {"g1 relative 0.01 0.0 switch 2.0 parabolic 0.2 1e-2 zero", "g1", 0.2, 0.01, 2},
        {"g1 rel_to_max 0.01 0.0 switch 2.0 parabolic 0.2 1 previous", "g1", 0.2, 1.0, 3},
        {"A_Longer_GroupName relative 0.01 0.0 switch 2.0 parabolic", "a_longer_gro", 0.0, 0.0, 0},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps one case's files from affecting the next.
        TempFolder dir("cfsec");
        // The parameters of g1 move to g2 so that a renamed g1 is not needed.
        auto r = sectiontest::read_sections_base(
            dir, {{13, c.line},
                  {17, "p1 none relative 1.0 -10.0 10.0 g2 1.0 0.0"},
                  {20, "p4 tied relative 4.0 -10.0 10.0 none 1.0 0.0"}});
        ASSERT_EQ(r.status, 0) << c.line << ": " << r.message;
        const enk::ParameterGroupRecord& g = enk::control_data().parameter_groups;
        EXPECT_EQ(g.name[1], c.name) << c.line;
        EXPECT_EQ(g.SPLITTHRESH[1], c.threshold) << c.line;
        EXPECT_EQ(g.split_relative_difference[1], c.difference) << c.line;
        EXPECT_EQ(g.split_action[1], c.action) << c.line;
    }
}

TEST(Groups, SvdAssistSection) {
    struct Case {
        std::string text;
        std::string file1;
        std::string file2;
        int mulbpa, scaladj, extsuper, supdercalc;
    };
    const std::vector<Case> cases = {
        // The third line is already the header (any case).
        {"* svd assist\nBase.PST\n'my base.pst'\n* Parameter Groups", "Base.PST", "my base.pst", 0,
         0, 0, 0},
        // An SVDA line of one entry is complete.
        {"* svd assist   \na.pst\nb.pst\n1\n* parameter groups", "a.pst", "b.pst", 1, 0, 0, 0},
        // SVDA_EXTSUPER 1 sets SVDA_SCALADJ to 0.
        {"* SVD Assist\na.pst\nb.pst\n0 3 1 0 0 ignored\n* group definitions", "a.pst", "b.pst", 0, 0,
         1, 0},
        {"* svd assist\na.pst\nb.pst\n0,-4,2,1\n* parameter groups", "a.pst", "b.pst", 0, -4, 2, 1},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        auto r = sectiontest::read_sections_base(dir, {{12, c.text}});
        ASSERT_EQ(r.status, 0) << c.text << ": " << r.message;
        const enk::ControlSettings& s = enk::control_data().settings;
        EXPECT_EQ(s.svd_assist, 1);
        EXPECT_EQ(s.svd_assist_file_1, c.file1);
        EXPECT_EQ(s.svd_assist_file_2, c.file2);
        EXPECT_EQ(s.SVDA_MULBPA, c.mulbpa) << c.text;
        EXPECT_EQ(s.SVDA_SCALADJ, c.scaladj) << c.text;
        EXPECT_EQ(s.SVDA_EXTSUPER, c.extsuper) << c.text;
        EXPECT_EQ(s.SVDA_SUPDERCALC, c.supdercalc) << c.text;
        // No case sets SVDA_PAR_EXCL, and each case stores 0.
        EXPECT_EQ(s.SVDA_PAR_EXCL, 0);
    }
}

}  // namespace
