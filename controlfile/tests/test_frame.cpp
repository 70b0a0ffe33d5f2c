// The reader's frame: the comment rule, keyword items, the header search,
// the first line, line counting, line ends, TABs, a quoted file name, long
// lines, files cut short, and the data model after a good read.
#include "controlfile/reader_internal.h"
#include "test_frame_support.h"

namespace {

// ---- Comment rule --------------------------------------------------------------

struct CommentCase {
    // Text handed to strip_comment_line, which rewrites it in place.
    const char* in;
    // -1 when the line is dropped, as the table shows for an empty line, a line of blanks, a
    // leading "++" and a leading "#"; 0 when the line is kept.
    int result;
    const char* out;  // the line afterwards (when kept)
};

// A "#" cuts the line only at its start or after a blank or TAB, and only outside a closed quote,
// so "a#b" and "'a #b' c" stay whole. Leading and trailing blanks are removed but TABs are not:
// "value\t# comment" becomes "value\t", and "\tx" is unchanged.
const CommentCase kComments[] = {
    {"", -1, ""},
    {"    ", -1, ""},
    {"  ++anything", -1, ""},
    {"# comment", -1, ""},
    {"   # comment", -1, ""},
    {"  value # comment", 0, "value"},
    {"value\t# comment", 0, "value\t"},
    {"a#b", 0, "a#b"},
    {"'a #b' c", 0, "'a #b' c"},
    {"\"a b # c", 0, "\"a b # c"},
    {"\"a\" # c", 0, "\"a\""},
    {"\tx", 0, "\tx"},
    {"x #", 0, "x"},
    {"+ x", 0, "+ x"},
};

TEST(FrameCommentRule, Table) {
    for (const CommentCase& c : kComments) {
        std::string line = c.in;
        EXPECT_EQ(enk::strip_comment_line(line), c.result) << "[" << c.in << "]";
        // Only a kept line's rewritten text is compared; for a dropped line the out field is not
        // used.
        if (c.result == 0) {
            EXPECT_EQ(line, c.out) << "[" << c.in << "]";
        }
    }
}

// ---- Keyword items -------------------------------------------------------------

enk::ReaderState keyword_state() {
    enk::ReaderState st;
    st.line_counter = 7;
    st.quoted_control_file_name = "f.orv";
    return st;
}

TEST(FrameKeyword, NumberFoundCutAndFolded) {
    enk::ReaderState st = keyword_state();
    std::string line = "10 RUN_SLOW_FAC = 2.5 X";
    double value = 5.0;
    std::string text;
    // The lower-case keyword is searched for in the folded line; the upper-case one names the
    // variable in messages, as the failure cases show.
    ASSERT_EQ(enk::read_keyword_value(st, line, "run_slow_fac", "RUN_SLOW_FAC", enk::KEYWORD_NUMBER, value,
                                      text),
              0);
    EXPECT_DOUBLE_EQ(value, 2.5);
    // The item "run_slow_fac = 2.5" is gone and only "10" and "x" remain: two words, folded to
    // lower case, with no trace of the keyword.
    EXPECT_EQ(enk::count_words(line), 2);
    EXPECT_EQ(line.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_EQ(line.find("run_slow_fac"), std::string::npos);
}

TEST(FrameKeyword, BlanksBeforeTheSignDoNotUseUpTheField) {
    // The rest of the line is shifted left before it is held in its
    // 256-character field, so a long run of blanks before "=" is harmless.
    enk::ReaderState st = keyword_state();
    // 300 blanks lie between the keyword and "=", more than the 256-character field could hold if
    // they were kept.
    std::string line = "10 run_slow_fac" + std::string(300, ' ') + "=  2.5 7";
    double value = 5.0;
    std::string text;
    ASSERT_EQ(enk::read_keyword_value(st, line, "run_slow_fac", "RUN_SLOW_FAC", enk::KEYWORD_NUMBER, value,
                                      text),
              0)
        << enk::ctx().message;
    EXPECT_DOUBLE_EQ(value, 2.5);
    EXPECT_EQ(enk::count_words(line), 2);
}

TEST(FrameKeyword, AbsentKeepsDefaultAndFolds) {
    enk::ReaderState st = keyword_state();
    std::string line = "A B";
    double value = 42.0;
    std::string text = "x";
    // An absent keyword leaves the number untouched but empties the text, and the line is still
    // folded to lower case.
    ASSERT_EQ(enk::read_keyword_value(st, line, "nparsec", "NPARSEC", enk::KEYWORD_TEXT, value, text), 0);
    EXPECT_DOUBLE_EQ(value, 42.0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(line, "a b");
}

TEST(FrameKeyword, Failures) {
    struct Case {
        const char* line;
        int kind;
        const char* message;
    };
    // In order: no value after "=", a value that is no number, the keyword twice on one line, an
    // unclosed quote, and an empty quoted name; each returns 1 and sets the message.
    const Case cases[] = {
        {"run_slow_fac=", enk::KEYWORD_NUMBER, "Cannot read value of RUN_SLOW_FAC variable on line 7 of file f.orv."},
        {"run_slow_fac=x", enk::KEYWORD_NUMBER, "Cannot read value of RUN_SLOW_FAC variable on line 7 of file f.orv."},
        {"run_slow_fac=2 run_slow_fac=3", enk::KEYWORD_NUMBER,
         "RUN_SLOW_FAC variable appears twice on line 7 of file f.orv."},
        {"run_slow_fac='abc", enk::KEYWORD_TEXT, "Cannot read RUN_SLOW_FAC filename on line 7 of file f.orv."},
        {"run_slow_fac='' 1", enk::KEYWORD_TEXT, "Cannot read RUN_SLOW_FAC filename on line 7 of file f.orv."},
    };
    for (const Case& c : cases) {
        enk::ReaderState st = keyword_state();
        std::string line = c.line;
        double value = 0.0;
        std::string text;
        EXPECT_EQ(enk::read_keyword_value(st, line, "run_slow_fac", "RUN_SLOW_FAC", c.kind, value, text), 1)
            << c.line;
        // The message takes its line number and file name from the state built by keyword_state.
        EXPECT_EQ(enk::ctx().message, c.message) << c.line;
    }
}

TEST(FrameKeyword, QuotedTextKeepsCaseAndBlank) {
    enk::ReaderState st = keyword_state();
    // The quoted value keeps its blank and its upper case although the rest of the line is folded;
    // removing the item leaves "3" and "4".
    std::string line = "3 fileparfile='My File.txt' 4";
    double value = 0.0;
    std::string text;
    ASSERT_EQ(enk::read_keyword_value(st, line, "fileparfile", "FILEPARFILE", enk::KEYWORD_TEXT, value, text),
              0);
    EXPECT_EQ(text, "My File.txt");
    EXPECT_EQ(enk::count_words(line), 2);
    // Unquoted text keeps its case too, and the keyword matches "FilePar" in any case; afterwards
    // only blanks come before the "3".
    line = "FilePar=Data.TXT 3";
    ASSERT_EQ(enk::read_keyword_value(st, line, "filepar", "FILEPAR", enk::KEYWORD_TEXT, value, text), 0);
    EXPECT_EQ(text, "Data.TXT");
    EXPECT_EQ(line.find_first_not_of(' '), line.find('3'));
}

TEST(FrameKeyword, IntegerRounding) {
    int v = 0;
    // Halves round away from zero: 1.5 gives 2 and -2.5 gives -3.
    EXPECT_EQ(enk::keyword_to_int(1.5, v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(enk::keyword_to_int(-2.5, v), 0);
    EXPECT_EQ(v, -3);
    // 2147483647.4 rounds down to the largest int and is accepted.
    EXPECT_EQ(enk::keyword_to_int(2147483647.4, v), 0);
    EXPECT_EQ(v, 2147483647);
    // 2147483647.5 would round to 2147483648, one past the largest int, so it fails with 1, as
    // -1e12 does.
    EXPECT_EQ(enk::keyword_to_int(2147483647.5, v), 1);
    EXPECT_EQ(enk::keyword_to_int(-1e12, v), 1);
}

// ---- Header search -------------------------------------------------------------

TEST(FrameHeaderSearch, FindsHeaderAnywhereAndCountsLines) {
    cftest::TempFolder dir;
    std::string f = dir.file("h.orv");
    cftest::write_lines(f, {"foo", "# * parameter data", "", "xx * Parameter Data", "after"});
    enk::ReaderState st;
    st.quoted_control_file_name = f;
    st.file = std::fopen(f.c_str(), "rb");
    ASSERT_NE(st.file, nullptr);
    EXPECT_EQ(enk::find_section_header(st, "* parameter data"), 0);
    // The count includes the comment and blank lines passed over on the way.
    EXPECT_EQ(st.line_counter, 4);
    // The buffer holds the found line folded to lower case.
    EXPECT_EQ(enk::line_buffer(), "xx * parameter data");
    EXPECT_EQ(enk::find_section_header(st, "* regularisation"), 1);
    EXPECT_EQ(enk::ctx().message,
              "Cannot find \"regularisation\" section header in ORVA control file " + f + ".");
    std::fclose(st.file);
}

TEST(FrameHeaderSearch, RegularizationSpellingAccepted) {
    cftest::TempFolder dir;
    std::string f = dir.file("h.orv");
    // The z spelling in the file still matches the s spelling searched for.
    cftest::write_lines(f, {"* Regularization"});
    enk::ReaderState st;
    st.file = std::fopen(f.c_str(), "rb");
    ASSERT_NE(st.file, nullptr);
    EXPECT_EQ(enk::find_section_header(st, "* regularisation"), 0);
    std::fclose(st.file);
}

// ---- Whole files -----------------------------------------------------------------

struct FileCase {
    const char* name;
    std::vector<cftest::Edit> edits;
    int keep_lines;  // cut the file to this many lines (0: all)
    const char* message;
};

TEST(FrameFile, FirstLineAndMissingHeader) {
    const FileCase cases[] = {
        {"OCF", {{1, "OCF"}}, 0, ""},
        {"ocf extra", {{1, "ocf extra"}}, 0, ""},
        {"comment first", {{1, "# first\nocf"}}, 0, ""},
        {"not ocf", {{1, "xyz"}}, 0, "ORVA control file <file> should begin with \"ocf\"."},
        {"oc", {{1, "oc"}}, 0, "ORVA control file <file> should begin with \"ocf\"."},
        {"no header", {{3, "* control"}}, 0,
         "Cannot find \"control data\" section header in ORVA control file <file>."},
        {"only ocf", {}, 1, "Cannot find \"control data\" section header in ORVA control file <file>."},
        {"indented header", {{3, "   * CONTROL DATA"}}, 0, ""},
    };
    for (const FileCase& c : cases) {
        cftest::TempFolder dir;
        std::string f = dir.file("case.orv");
        auto lines = cftest::apply_edits(cftest::base_lines(), c.edits);
        // Cutting to one line leaves only "ocf", which must report the missing header rather than
        // an unexpected end.
        if (c.keep_lines > 0) lines.resize(c.keep_lines);
        cftest::write_lines(f, lines);
        cftest::ReadResult r = cftest::read_file(f);
        if (std::string(c.message).empty()) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.message;
            // NREAL is stored from the "* enk" section, so a value of 20 shows the read went well
            // past the header.
            EXPECT_EQ(enk::control_data().enk.NREAL, 20) << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.message, cftest::expand(c.message, f)) << c.name;
        }
    }
}

TEST(FrameFile, CannotOpen) {
    cftest::TempFolder dir;
    std::string missing = dir.file("missing.orv");
    cftest::ReadResult r = cftest::read_file(missing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, "Cannot open ORVA control file " + missing + ".");
    // A folder exists but cannot be opened as a control file, and it gives the same message.
    r = cftest::read_file(dir.path().string());
    EXPECT_EQ(r.message, "Cannot open ORVA control file " + dir.path().string() + ".");
    // The name is recorded even when the open fails.
    EXPECT_EQ(enk::ctx().control_file_name, dir.path().string());
}

TEST(FrameFile, EmptyFile) {
    cftest::TempFolder dir;
    std::string f = dir.file("empty.orv");
    cftest::write_file(f, "");
    cftest::ReadResult r = cftest::read_file(f);
    // An empty file ends before its first line, so it reports an unexpected end rather than a
    // missing "ocf".
    EXPECT_EQ(r.message, "Unexpected end encountered to file " + f + ".");
}

// The data model after reading the base file.
const char* const kGoldenDump =
    "parameter_count=3\nobservation_count=4\nparameter_group_count=2\nprior_count=0\nNOBSGP=2\n"
    "NEQUATION=0\nNPARFILE=0\nNPARSEC=0\ntemplate_count=1\ninstruction_count=1\nNUMCOM=1\n"
    "ORVAMODE=1\nprecision=0\ndecimal_point=0\nrelative_change_limit=10\nfactor_change_limit=10\n"
    "relative_change_floor_factor=0.001\n"
    "ABSPARMAX=-1.0999999999999999e+35,-1.0999999999999999e+35,-1.0999999999999999e+35,"
    "-1.0999999999999999e+35,-1.0999999999999999e+35,-1.0999999999999999e+35,-1.0999999999999999e+35,"
    "-1.0999999999999999e+35,-1.0999999999999999e+35,-1.0999999999999999e+35\n"
    "sensitivity_reuse=nosenreuse\nstop_hours=-1.1e+100\nstop_hours_kind=-1\nNOPTMAX=5\n"
    "noptmax_was_zero=0\nrrfsave=0\nRANDOMSEED=1234\nparfile_base_name=\nparfile_number_offset=0\n"
    "WIN_MRUN_HOURS=-1\nRUN_SLOW_FAC=2\nRUN_ABANDON_FAC=0\nOBSREREF=0\nobsreref_wait=0\nDERFORGIVE=0\n"
    "JACUPDATE=0\nPARSAVERUN=0\n"
    "RANDOMJAC=0\nSVDMODE=1\nsvd_line2_integer=100\nEIGTHRESH=4.9999999999999998e-07\nsvd_line3_switch=0\n"
    "LSQRMODE=0\nsens_line1_real=0.10000000149011612\nsens_line2_word=yes\nBLANKJCO=0\nSIMINC=0\n"
    "SIMINCCALC=0\n"
    "NREAL=20\nINCLUDE_BASE=0\nLOSE_IF_NO_IMP=2\nLOSE_PHI_QUANTILE=0.90000000000000002\n"
    "READ_OBS_ENSEMBLE=1\nNMDA=0\nENK_RELPARMAX=5\nENK_FACPARMAX=10\nSUPPARMAX=10\nIBOUNDOPT=1\n"
    "REJECT_UPDATE=0\nREJECT_THRESHOLD=1.5\nNUMREALLAM=4\nNUMLAMTEST=2\nREALLAMSELECT=1\nREGDIVERSE=0\n"
    "REGDIVFRAC=0\nMINREGWTFAC=0\nPHIREDTYPE=1\nRELPHIRED=0.050000000000000003\nNPHIRED=3\nNREALSEC=0\n"
    "ASYMSEC=0\nNUMSECITER=0\nSECITER=0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\nUSESUPINT=0\nMAXSUPITN=3\n"
    "SUPREPLACE=0\nSUPTHRESHVAL=1e+30\nSUPFRAC=1\nTEMP_REJECT_THRESHOLD=2\nPARENSFILE=ens.jcb\n"
    "OBSENSFILE=obsens.jcb\nPARENSECFILE=\nPARENSUPFILE=\n";

TEST(FrameFile, GoldenDumpOfBaseFile) {
    cftest::TempFolder dir;
    std::string f = dir.file("base.orv");
    cftest::write_lines(f, cftest::base_lines());
    cftest::ReadResult r = cftest::read_file(f);
    EXPECT_EQ(r.status, 0) << r.message;
    // With 17 significant digits, any change in how a real is read or stored changes the text; for
    // example, EIGTHRESH prints as 4.9999999999999998e-07.
    EXPECT_EQ(cftest::dump_first_sections(), kGoldenDump);
    EXPECT_EQ(enk::ctx().control_file_name, f);
}

// Line ends, TABs, a name with a blank: the same model as the base file.
TEST(FrameFile, CrlfTabsAndQuotedNameReadTheSame) {
    cftest::TempFolder dir;
    auto lines = cftest::base_lines();

    std::string crlf = dir.file("crlf.orv");
    // Every line ends with CR LF here, yet the model must come out identical.
    cftest::write_lines(crlf, lines, "\r\n");
    cftest::ReadResult r = cftest::read_file(crlf);
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(cftest::dump_first_sections(), kGoldenDump);

    std::vector<std::string> tabbed = lines;
    for (auto& l : tabbed) {
        // Data lines only: a comment line with a leading TAB would be data.
        if (!l.empty() && l[0] != '*' && l[0] != '#' && l.find("++") == std::string::npos)
            std::replace(l.begin(), l.end(), ' ', '\t');
    }
    std::string tabs = dir.file("tabs.orv");
    cftest::write_lines(tabs, tabbed);
    r = cftest::read_file(tabs);
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(cftest::dump_first_sections(), kGoldenDump);

    // A folder name with a blank puts a blank into the control file path.
    std::filesystem::create_directories(dir.file("my dir"));
    std::string blank = dir.file("my dir/base.orv");
    cftest::write_lines(blank, lines);
    r = cftest::read_file(blank);
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(cftest::dump_first_sections(), kGoldenDump);

    cftest::write_lines(blank, cftest::apply_edits(lines, {{5, "3 x 2 0 2"}}), "\r\n");
    r = cftest::read_file(blank);
    EXPECT_EQ(r.message, "Illegal entry on line 5 of file \"" + blank + "\". Check with ORVACHEK.");
}

TEST(FrameFile, LongLinesAreCutAt2000Characters) {
    cftest::TempFolder dir;
    std::string f = dir.file("long.orv");
    std::string beyond = "0 0 0" + std::string(1995, ' ') + "x";   // x is character 2001
    cftest::write_lines(f, cftest::apply_edits(cftest::base_lines(), {{13, beyond}}));
    cftest::ReadResult r = cftest::read_file(f);
    EXPECT_EQ(r.status, 0) << r.message;

    std::string within = "0 0 0" + std::string(1994, ' ') + "x";   // x is character 2000
    cftest::write_lines(f, cftest::apply_edits(cftest::base_lines(), {{13, within}}));
    r = cftest::read_file(f);
    EXPECT_EQ(r.message, "Illegal entry on line 13 of file " + f + ". Check with ORVACHEK.");
}

// Cut the file after each line: the read fails, and releasing the model
// afterwards is clean.
TEST(FrameFile, CutAfterEachLine) {
    const bool later = cftest::later_sections_read();
    auto lines = cftest::base_lines();
    const int groups_header = 32;  // the first line the later sections read
    ASSERT_EQ(lines[groups_header - 1], "* parameter groups");
    cftest::TempFolder dir;
    std::string f = dir.file("cut.orv");
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // The file holds the first k lines; k = 0 gives an empty file.
        cftest::write_lines(f, std::vector<std::string>(lines.begin(), lines.begin() + k));
        cftest::ReadResult r = cftest::read_file(f);
        if (static_cast<int>(k) < groups_header) {
            EXPECT_EQ(r.status, 1) << "cut after line " << k;
            std::string expected = (k == 1 || k == 2)
                ? "Cannot find \"control data\" section header in ORVA control file " + f + "."
                : "Unexpected end encountered to file " + f + ".";
            EXPECT_EQ(r.message, expected) << "cut after line " << k;
        } else if (later) {
            EXPECT_EQ(r.status, 1) << "cut after line " << k;
            EXPECT_FALSE(r.message.empty()) << "cut after line " << k;
        }
        // Preset to -1, so a status left unwritten would fail the check.
        int status = -1;
        enk::deallocate_control_data(status);
        EXPECT_EQ(status, 0);
        // The model's arrays must be empty after release, whatever point the read reached.
        const auto& cd = enk::control_data();
        EXPECT_TRUE(cd.parameters.name.empty());
        EXPECT_TRUE(cd.observations.name.empty());
        EXPECT_TRUE(cd.parameter_groups.name.empty());
        EXPECT_TRUE(cd.model_files.model_command.empty());
        EXPECT_TRUE(cd.jacobian.empty());
    }
}

TEST(FrameFile, ReleaseTwiceAndAfterFirstSectionFailure) {
    cftest::TempFolder dir;
    std::string f = dir.file("bad.orv");
    cftest::write_lines(f, cftest::apply_edits(cftest::base_lines(), {{4, "x"}}));
    cftest::ReadResult r = cftest::read_file(f);
    EXPECT_EQ(r.status, 1);
    // The second call finds nothing left to release and still returns 0.
    EXPECT_EQ(enk::deallocate_control_data(), 0);
    EXPECT_EQ(enk::deallocate_control_data(), 0);
}

}  // namespace
