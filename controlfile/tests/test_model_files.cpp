// "* model command line" and the model input/output files.
#include "test_sections_support.h"

namespace {

using sectiontest::Edit;
using sectiontest::MessageCase;
using sectiontest::TempFolder;

// Base file: line 31 "* model command line", 32 "model.sh", 33 "* model
// input/output", 34 "tpl.tpl model.in", 35 "ins.ins model.out" (the end).
TEST(Model, Refusals) {
    std::vector<MessageCase> cases = {
        {"no command header", {{31, "* model cmd line"}},
         "Cannot find \"model command line\" section header in ORVA control file <file>."},
        {"command missing: the next header is taken as the command", {{32, "<delete>"}},
         "Illegal entry on line 32 of file <file>. Check with ORVACHEK."},
        {"no input header", {{33, "* model in/out"}},
         "Cannot find \"* model input(/output)\" section in file <file>."},
        {"separate sections without the output header", {{33, "* model input"}},
         "\"* model output\" section header expected at line 35 of file <file>."},
        {"output header with a further word", {{33, "* model input"}, {35, "* model output files\nins.ins m.out"}},
         "\"* model output\" section header expected at line 35 of file <file>."},
        {"input line of one word", {{34, "tpl.tpl"}}, "Insufficient entries on line 34 of file <file>."},
        {"output line missing", {{35, "<delete>"}}, "Unexpected end encountered to file <file>."},
        {"command line missing at the end", {{32, "<delete>"}, {33, "<delete>"}, {34, "<delete>"}, {35, "<delete>"}},
         "Unexpected end encountered to file <file>."},
    };
    sectiontest::expect_refusals(cases);
}

TEST(Model, CommandsAndFilePairs) {
    struct Case {
        std::vector<Edit> edits;
        std::string command;
        std::vector<std::string> files;  // template, input, instruction, output
    };
    // 3 + 196 characters put "y" at position 200 and "z" at 201, so the stored command ends with
    // "y".
    const std::string long_command = "run" + std::string(196, 'x') + "yz tail";
    // In the second case, comment and blank lines before the command are skipped, its trailing
    // comment is cut but its inner double blank is kept, quoted file names keep their blanks, a
    // third word on the file line is ignored, and the header matches in any case.
    const std::vector<Case> cases = {
        {{}, "model.sh", {"tpl.tpl", "model.in", "ins.ins", "model.out"}},
        {{{32, "# comment\n\n   run Model.sh  arg #note"},
          {33, "* Model Input/Output"},
          {34, "\"my dir/T.tpl\"  'model in.dat' third"}},
         "run Model.sh  arg",
         {"my dir/T.tpl", "model in.dat", "ins.ins", "model.out"}},
        // A command is kept to its first 200 characters.
        {{{32, long_command}}, "run" + std::string(196, 'x') + "y", {"tpl.tpl", "model.in", "ins.ins", "model.out"}},
        // Separate input and output sections.
        {{{33, "* model input # files"}, {35, "  * MODEL OUTPUT\nIns.ins,Model.out"}},
         "model.sh",
         {"tpl.tpl", "model.in", "Ins.ins", "Model.out"}},
        // A header in upper case where the command should be is stored as the
        // command; the search goes on for an input header.
        {{{32, "<delete>"}, {33, "* MODEL INPUT/OUTPUT\nlines passed over\n* model input/output"}},
         "* MODEL INPUT/OUTPUT",
         {"tpl.tpl", "model.in", "ins.ins", "model.out"}},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        auto r = sectiontest::read_sections_base(dir, c.edits);
        ASSERT_EQ(r.status, 0) << r.message;
        const enk::ModelInterfaceFiles& mf = enk::control_data().model_files;
        // Each list starts from index 1 with an empty entry 0; one command and one file pair are
        // expected here.
        EXPECT_EQ(mf.model_command, (std::vector<std::string>{"", c.command}));
        EXPECT_EQ(mf.template_file, (std::vector<std::string>{"", c.files[0]}));
        EXPECT_EQ(mf.model_input_file, (std::vector<std::string>{"", c.files[1]}));
        EXPECT_EQ(mf.instruction_file, (std::vector<std::string>{"", c.files[2]}));
        EXPECT_EQ(mf.model_output_file, (std::vector<std::string>{"", c.files[3]}));
    }
}

TEST(Model, ForwardRunChecks) {
    struct Case {
        std::vector<Edit> edits;
        int irestart;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{12, "* svd assist\na.pst\nb.pst\n* parameter groups"}},
         0,
         "ORVA cannot be run with the \"/f\" switch if it is undertaking SVD-assisted parameter "
         "estimation."},
        {{{6, "1 1 single point 1 0 0 obsreref"}},
         0,
         "ORVA cannot be run using the \"/f\" switch if observation re-referencing functionality is "
         "implemented."},
        {{}, 5, "ORVA cannot be run with both the \"/i\" and \"/f\" switches."},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        const std::string path = dir.file("case.orv");
        cftest::write_lines(path, cftest::apply_edits(sectiontest::sections_base_lines(), c.edits));
        // Reading directly rather than through read_file lets the two leading arguments be chosen.
        enk::reset_control_data();
        int status = -1;
        enk::read_control_file(status, c.irestart, 1, path, 1, 1);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(enk::ctx().message, c.message);
    }
}

}  // namespace
