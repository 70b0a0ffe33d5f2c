/*
 * Tests the numbered message table and the two routines that fill its <n> slots into the shared
 * ctx().message. report_error picks its arguments by kind and passes them to the formatter.
 * format_error_message substitutes them and replaces the message whole. If it finds an unknown
 * number or a wrong argument count, it writes a fallback text of its own instead. When a file name
 * given to report_error is blank, current_file_name() stands in for it. The fixture clears both
 * globals because they persist from one test to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/messages.h"

namespace enk {
namespace {

class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        current_file_name().clear();
        ctx().message.clear();
    }
    void TearDown() override { current_file_name().clear(); }
};

TEST_F(Messages, TableHoldsExactlyTheNumberedEntries) {
    // 31 numbers in 1..188 have no template and 157 do, which covers all 188. Numbers outside the
    // range also give an empty template.
    const std::vector<int> missing_expected = {49, 51, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 76, 77, 79,
                                               80, 83, 85, 86, 87, 89, 91, 99, 100, 104, 111, 119, 120, 121, 122};
    std::vector<int> missing;
    int present = 0;
    for (int n = 1; n <= 188; ++n) {
        std::string t = message_template(n);
        if (t.empty()) {
            missing.push_back(n);
        } else {
            ++present;
            // Each present template is at most 256 characters long and does not begin with a
            // blank.
            EXPECT_LE(t.size(), 256u) << n;
            EXPECT_NE(t[0], ' ') << n;
        }
    }
    EXPECT_EQ(present, 157);
    EXPECT_EQ(missing, missing_expected);
    EXPECT_EQ(message_template(0), "");
    EXPECT_EQ(message_template(189), "");
}

// Texts whose odd spacing, quotes or spelling must survive exactly.
TEST_F(Messages, TemplatesKeepTheirExactWording) {
    struct Case {
        int number;
        const char* text;
    };
    const Case cases[] = {
        {1, "Cannot open file <1>."},
        {8, "Error reading file ORVA.HLT. Dont know whether to continue execution or not."},
        {70, "Tab moves beyond end of line:  line <1> of model output file <2>. Instruction line follows -"},
        {140, "ORVAMODE must be `estimation`, `prediction` or `regularisation`  on line 3 of file <1>"},
        {155, "Derivative for observation `<1>` with respect to parameter `<2>` expected  in derivatives file <3>."},
        {163, "Prediction must be final observation when ORVA is run in predictive  analysis mode and JACFILE is "
              "set to 1."},
        {169, "Cannot calc eigenvalues of covariance matrix supplied for obs grp \"<1>\"."},
        {176, "IREGADJ variable must be 0, 1 or 2 in regularisation section of ORVA  control file."},
        {185, "\"/s\" switch can only be used for restart with Parallel ORVA."},
        {188, "There are no active slaves left."},
    };
    for (const Case& c : cases) EXPECT_EQ(message_template(c.number), c.text) << c.number;
}

// current is what current_file_name() holds when report_error is called.
TEST_F(Messages, ReportErrorBuildsArgumentsByKind) {
    struct Case {
        int number, kind;
        std::string text1;
        int line;
        std::string text2, current, expected;
    };
    // At 230 characters, this name is longer than the 200 characters that are kept.
    const std::string long_name(230, 'n');
    // The rows show how each kind fills the slots. Kind 1 uses text1 as a file name. Kind 2 uses
    // line and text2. Kind 3 uses text1, line and text2. Kind 6 uses text2. Kind 7 uses text1,
    // text2 and then the current file. Kinds 0 and 5 fill nothing. Trailing blanks are trimmed,
    // and a blank file name becomes the current file. An empty argument with no fallback prints as
    // a single blank.
    const std::vector<Case> cases = {
        {1, 1, "case.1.par.jcb", 0, "", "", "Cannot open file case.1.par.jcb."},
        {6, 1, "out file.txt   ", 0, "", "", "Cannot open file out file.txt for output."},
        {125, 1, "   ", 0, "", "orva.stp", "Cannot delete file orva.stp."},
        {1, 1, "", 0, "", "", "Cannot open file  ."},
        {1, 1, long_name, 0, "", "", "Cannot open file " + std::string(200, 'n') + "."},
        // Only the first 200 characters count: blank there means blank.
        {1, 1, std::string(200, ' ') + "tail", 0, "", "cur.dat", "Cannot open file cur.dat."},
        {2, 2, "", 4, std::string(210, ' ') + "x", "cur.dat",
         "Error reading line 4 of file cur.dat: incorrect data type or data missing."},
        {2, 2, "ignored", 17, "a.dat", "", "Error reading line 17 of file a.dat: incorrect data type or data missing."},
        {2, 4, "", -3, "", "cur.dat", "Error reading line -3 of file cur.dat: incorrect data type or data missing."},
        {13, 3, "p1", 2147483647, "c.orv", "", "Unrecognized parameter name (`p1`): line 2147483647 of file c.orv."},
        {13, 3, "", 9, "", "cur.orv", "Unrecognized parameter name (` `): line 9 of file cur.orv."},
        {3, 6, "ignored", 0, "f.dat", "", "Unexpected end to file f.dat: data missing."},
        {3, 6, "", 0, "  ", "cur.dat", "Unexpected end to file cur.dat: data missing."},
        {155, 7, "obs1", 0, "par1", "d.txt",
         "Derivative for observation `obs1` with respect to parameter `par1` expected  in derivatives file d.txt."},
        {155, 7, "", 0, "", "", "Derivative for observation ` ` with respect to parameter ` ` expected  in derivatives "
                                "file  ."},
        {21, 0, "x", 5, "y", "", "Improper command line syntax."},
        {21, 5, "x", 5, "y", "", "Improper command line syntax."},
        {49, 1, "x", 0, "", "",
         "Pertinent error message not in error message list; please contact programmer. Error number =  49"},
    };
    for (const Case& c : cases) {
        // This is set for every row, because blank file names fall back to it.
        current_file_name() = c.current;
        report_error(c.number, c.kind, c.text1, c.line, c.text2);
        EXPECT_EQ(ctx().message, c.expected) << c.number << " kind " << c.kind;
    }
}

TEST_F(Messages, FormatterEdgeCases) {
    struct Case {
        int number, count;
        std::vector<std::string> args;
        std::string expected;
    };
    // For unknown numbers, the number follows this text right-justified in four columns, so 12345
    // gives "****".
    const std::string pert = "Pertinent error message not in error message list; please contact programmer. Error number =";
    // count must equal the number of distinct slots in the template. A mismatch gives the "Error
    // writing error message" text with the number in four columns. Arguments are substituted once,
    // so "<2>" inside an argument stays literal.
    const std::vector<Case> cases = {
        {10, 1, {"          "}, "Error writing to file  ."},
        {21, 0, {}, "Improper command line syntax."},
        {49, 0, {}, pert + "  49"},
        {-7, 0, {}, pert + "  -7"},
        {12345, 0, {}, pert + "****"},
        // An argument's own text is never taken for a slot.
        {15, 3, {"<2>", "4", "<3>"}, "Unknown parameter group (`<2>`): line 4 of file <3>."},
        // Slots and count that do not match give the formatter's own text.
        {7, 0, {}, "Error writing error message   7: contact programmer."},
        {21, 1, {"x"}, "Error writing error message  21: contact programmer."},
        {15, 2, {"a", "b"}, "Error writing error message  15: contact programmer."},
    };
    for (const Case& c : cases) {
        // nullptr stands for no arguments when the count is 0.
        format_error_message(c.number, c.count, c.args.empty() ? nullptr : c.args.data());
        EXPECT_EQ(ctx().message, c.expected) << c.number;
    }
}

TEST_F(Messages, MessageIsReplacedWhole) {
    // The 1500-character earlier message must be discarded, not appended to.
    ctx().message = std::string(1500, 'z');
    format_error_message(21, 0, nullptr);
    EXPECT_EQ(ctx().message, "Improper command line syntax.");
}

}  // namespace
}  // namespace enk
