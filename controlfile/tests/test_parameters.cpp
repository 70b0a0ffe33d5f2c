// "* parameter data": parameter lines, equations, file parameters, tie lines
// and the closing checks.
#include "test_sections_support.h"

namespace {

using sectiontest::Edit;
using sectiontest::MessageCase;
using sectiontest::TempFolder;

// Base file: line 5 the counts, line 8 the change limits, line 16 the
// header, 17-20 p1 (none), p2 (log), p3 (fixed), p4 (tied), 21 the tie line
// "p4 p1", 22 the observation groups header.
const std::string P1 = "p1 none relative 1.0 -10.0 10.0 g1 1.0 0.0";

TEST(Parameters, Refusals) {
    // long_rhs is 2 + 150 + 1 + 150 + 1 = 304 characters. With nequation=1 the equation text pool
    // holds 300 characters, so this right-hand side alone overflows it in the "equation texts too
    // long" case.
    const std::string long_rhs = "p1" + std::string(150, ' ') + "+" + std::string(150, ' ') + "1";
    std::vector<MessageCase> cases = {
        {"no header", {{16, "* parameters"}},
         "Cannot find \"parameter data\" section header in ORVA control file <file>."},
        {"equation sign first", {{17, "=p1 none relative 1.0 -10.0 10.0 g1 1.0 0.0"}},
         "Improper equation syntax at line 17 of file <file>."},
        {"one word", {{17, "p1"}}, "Insufficient entries on line 17 of file <file>."},
        {"eight words", {{17, "p1 none relative 1.0 -10.0 10.0 g1 1.0"}},
         "Insufficient entries on line 17 of file <file>."},
        {"transformation", {{17, "p1 logged relative 1.0 -10.0 10.0 g1 1.0 0.0"}},
         "Illegal entry on line 17 of file <file>. Check with ORVACHEK."},
        {"file parameter without NPARFILE", {{17, "fp file_parameter\n" + P1}},
         "Number of file-parameters exceeds NPARFILE in file <file>."},
        {"equation without NEQUATION", {{17, "a = p1 + 1\n" + P1}},
         "Number of equations exceeds NEQUATIONS in file <file>."},
        {"change limit word", {{17, "p1 none relativ 1.0 -10.0 10.0 g1 1.0 0.0"}},
         "Illegal entry on line 17 of file <file>. Check with ORVACHEK."},
        {"absolute without bracket", {{17, "p1 none absolute(2 1.0 -10.0 10.0 g1 1.0 0.0"}},
         "Illegal entry on line 17 of file <file>. Check with ORVACHEK."},
        {"absolute with nothing after the bracket", {{17, "p1 none absolute( 1.0 -10.0 10.0 g1 1.0 0.0"}},
         "Illegal entry on line 17 of file <file>. Check with ORVACHEK."},
        {"absolute with empty brackets", {{17, "p1 none absolute() 1.0 -10.0 10.0 g1 1.0 0.0"}},
         "Absolute change index out of range at line 17 of file <file>."},
        {"absolute with a letter", {{17, "p1 none absolute(a) 1.0 -10.0 10.0 g1 1.0 0.0"}},
         "Cannot read absolute change index at line 17 of file <file>."},
        {"absolute(11)", {{17, "p1 none absolute(11) 1.0 -10.0 10.0 g1 1.0 0.0"}},
         "Absolute change index out of range at line 17 of file <file>."},
        {"absolute limit not given", {{17, "p1 none absolute(3) 1.0 -10.0 10.0 g1 1.0 0.0"}},
         "Absolute change index (3) not assigned a value, yet referenced at line 17 of file <file>."},
        {"absolute limit of a log parameter",
         {{8, "10.0 10.0 0.001 absparmax(2)=0.5"},
          {18, "p2 log absolute(2) 2.0 0.1 100.0 g2 2.0 0.5 1"}},
         "Absolute change limit must not be assigned to log-transformed parameter at line 18 of file "
         "<file>."},
        {"value", {{17, "p1 none relative x -10.0 10.0 g1 1.0 0.0"}},
         "Illegal entry on line 17 of file <file>. Check with ORVACHEK."},
        {"log parameter of value 0", {{18, "p2 log factor 0.0 0.1 100.0 g2 2.0 0.5 1"}},
         "Illegal entry on line 18 of file <file>. Check with ORVACHEK."},
        {"log parameter with lower bound 0", {{18, "p2 log factor 2.0 0.0 100.0 g2 2.0 0.5 1"}},
         "Illegal entry on line 18 of file <file>. Check with ORVACHEK."},
        {"bounds equal", {{17, "p1 none relative 1.0 10.0 10.0 g1 1.0 0.0"}},
         "Illegal entry on line 17 of file <file>. Check with ORVACHEK."},
        {"adjustable parameter in group none", {{17, "p1 none relative 1.0 -10.0 10.0 none 1.0 0.0"}},
         "Only fixed and tied parameters can be assigned to the parameter group \"none\"; error at "
         "line 17 of file <file>."},
        {"unknown group", {{17, "p1 none relative 1.0 -10.0 10.0 gx 1.0 0.0"}},
         "Unknown parameter group \"gx\" at line 17 of file <file>."},
        {"group name longer than 12", {{17, "p1 none relative 1.0 -10.0 10.0 g1xxxxxxxxxxxxx 1.0 0.0"}},
         "Unknown parameter group \"g1xxxxxxxxxxxxx\" at line 17 of file <file>."},
        {"scale 0", {{17, "p1 none relative 1.0 -10.0 10.0 g1 0.0 0.0"}},
         "Parameter assigned a scale of zero at line 17 of file <file>."},
        {"offset", {{17, "p1 none relative 1.0 -10.0 10.0 g1 1.0 o"}},
         "Illegal entry on line 17 of file <file>. Check with ORVACHEK."},
        {"DERCOM with a decimal point", {{18, "p2 log factor 2.0 0.1 100.0 g2 2.0 0.5 1.0"}},
         "Illegal entry on line 18 of file <file>. Check with ORVACHEK."},
        {"DERCOM out of range", {{18, "p2 log factor 2.0 0.1 100.0 g2 2.0 0.5 2"}},
         "Value of DERCOM out of range at line 18 of ORVA control file <file>."},
        {"tie: unknown child", {{21, "p5 p1"}}, "Unrecognised parameter \"p5\" at line 21 of file <file>."},
        {"tie: child not tied", {{21, "p1 p2"}},
         "Parameter \"p1\" is not a tied parameter at line 21 of file <file>."},
        {"tie: child fixed", {{21, "p3 p2"}},
         "Parameter \"p3\" is not a tied parameter at line 21 of file <file>."},
        {"tie: unknown parent", {{21, "p4 p9"}}, "Unrecognised parameter \"p9\" at line 21 of file <file>."},
        {"tie: to itself", {{21, "p4 p4"}}, "Parameter cannot be tied to itself at line 21 of file <file>."},
        {"tie: to a fixed parameter", {{21, "p4 p3"}},
         "Parameter is tied to fixed or tied parameter at line 21 of file <file>."},
        {"tie: one word", {{21, "p4"}}, "Insufficient entries on line 21 of file <file>."},
        {"tied parameter without tie line", {{21, "<delete>"}},
         "Tied parameter \"p4\" has not been assigned a parent parameter in \"parameter data\" section "
         "of ORVA control file."},
        {"tie phase reaches the end of the file",
         {{22, "<delete>"}, {23, "<delete>"}, {24, "<delete>"}, {25, "<delete>"}, {26, "<delete>"},
          {27, "<delete>"}, {28, "<delete>"}, {29, "<delete>"}, {30, "<delete>"}, {31, "<delete>"},
          {32, "<delete>"}, {33, "<delete>"}, {34, "<delete>"}, {35, "<delete>"}},
         "Unexpected end encountered to file <file>."},
        {"equations short", {{5, "4 5 2 0 2 nequation=2 nparsec=1"}, {17, "a = 1\n" + P1}},
         "Insufficient equations found in \"parameter data\" section of file <file>."},
        {"secondary parameters short",
         {{5, "4 5 2 0 2 nequation=2 nparsec=2"}, {17, "a = 1\n" + P1}, {21, "p4 p1\na = 2"}},
         "Insufficient secondary parameters found in \"parameter data\" section of file <file>."},
        {"secondary parameters exceed", {{5, "4 5 2 0 2 nequation=2 nparsec=1"}, {17, "a = 1\nb=2\n" + P1}},
         "Number of secondary parameters exceeds NPARSEC in file <file>."},
        {"equations exceed in the tie phase",
         {{5, "4 5 2 0 2 nequation=1 nparsec=1"}, {21, "p4 p1\na = 1\nb = 2"}},
         "Number of equations exceeds NEQUATIONS in file <file>."},
        {"equation sign first in the tie phase", {{5, "4 5 2 0 2 nequation=1 nparsec=1"}, {21, "p4 p1\n= 1"}},
         "Improper equation syntax at line 22 of file <file>."},
        {"file parameters short", {{5, "4 5 2 0 2 nparfile=1 fileparfile=fp.txt"}},
         "Insufficient file-parameters found in \"parameter data\" section of file <file>."},
        {"file parameters exceed in the tie phase",
         {{5, "4 5 2 0 2 nparfile=1 fileparfile=fp.txt"}, {21, "p4 p1\nf1 file_parameter\nf2 file_parameter"}},
         "Number of file-parameters exceeds NPARFILE in file <file>."},
        {"equation syntax", {{5, "4 5 2 0 2 nequation=1 nparsec=1"}, {17, "a = (p1 + 1\n" + P1}},
         "[Line 17 of ORVA control file] Error in equation: unbalanced parantheses."},
        {"equation texts too long", {{5, "4 5 2 0 2 nequation=1 nparsec=1"}, {17, "a = " + long_rhs + "\n" + P1}},
         "Equations texts are too long in \"parameter data\" section of ORVA control file."},
        {"equations with svd assist",
         {{5, "4 5 2 0 2 nequation=1 nparsec=1"}, {12, "* svd assist\na.pst\nb.pst\n* parameter groups"},
          {17, "a = 1\n" + P1}},
         "Secondary parameters cannot be used if ORVA_KV is undertaking SVD-assisted inversion."},
        {"no adjustable parameter",
         {{17, "p1 fixed relative 1.0 -10.0 10.0 g1 1.0 0.0"},
          {18, "p2 fixed factor 2.0 0.1 100.0 g2 2.0 0.5 1"},
          {20, "p4 fixed relative 4.0 -10.0 10.0 g1 1.0 0.0"}, {21, "<delete>"}},
         "There are no adjustable parameters in file <file>."},
    };
    // Every refusal goes through the one helper, so a new refusal needs only another row in the
    // table above.
    sectiontest::expect_refusals(cases);
}

// Slot 0 of every vector is unused, so the records are one-based and p1..p4 sit at 1..4. transform
// holds 0 for none, 1 for log and -1000000 for fixed. For tied p4 it holds -1, which matches its
// parent p1 at index 1 (compare -2 for "p4 p2" in the next test). change_limit is 1 for "factor"
// and 0 for "relative". adjustable_count counts only p1 and p2. row_count is the five
// observations. Reading the sections leaves the jacobian empty.
TEST(Parameters, BaseTable) {
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(dir, {});
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    const enk::ParameterRecord& p = cd.parameters;
    EXPECT_EQ(p.name, (std::vector<std::string>{"", "p1", "p2", "p3", "p4"}));
    EXPECT_EQ(p.transform, (std::vector<int>{0, 0, 1, -1000000, -1}));
    EXPECT_EQ(p.change_limit, (std::vector<int>{0, 0, 1, 0, 0}));
    EXPECT_EQ(p.value, (std::vector<double>{0.0, 1.0, 2.0, 3.0, 4.0}));
    EXPECT_EQ(p.lower_bound, (std::vector<double>{0.0, -10.0, 0.1, -10.0, -10.0}));
    EXPECT_EQ(p.upper_bound, (std::vector<double>{0.0, 10.0, 100.0, 10.0, 10.0}));
    // Fixed p3 ends in group 0, while tied p4 keeps group 1.
    EXPECT_EQ(p.group, (std::vector<int>{0, 1, 2, 0, 1}));
    EXPECT_EQ(p.scale, (std::vector<double>{0.0, 1.0, 2.0, 1.0, 1.0}));
    EXPECT_EQ(p.offset, (std::vector<double>{0.0, 0.0, 0.5, 0.0, 0.0}));
    EXPECT_EQ(p.DERCOM, (std::vector<int>{0, 1, 1, 1, 1}));
    EXPECT_EQ(cd.dims.adjustable_count, 2);
    EXPECT_EQ(cd.dims.row_count, 5);
    EXPECT_TRUE(cd.jacobian.empty());
}

// Equations and file parameters may come before the parameter lines and after the tie line. Names
// are lowercased ("A", "B"). all_parameter_count 8 is the 4 ordinary parameters, then file
// parameters fp1 and fp2, then secondaries a and b, in that order.
TEST(Parameters, EquationsFileParametersAndLimits) {
    TempFolder dir("cfsec");
    // At 404 characters this right-hand side is longer than 300 on its own, yet it is accepted.
    // Together with the other two equations the total is 6 + 3 + 404 = 413, within 3 x 300.
    const std::string long_rhs = "p1" + std::string(200, ' ') + "+" + std::string(200, ' ') + "1";
    auto r = sectiontest::read_sections_base(
        dir, {{5, "4 5 2 0 2 nequation=3 nparsec=2 nparfile=2 fileparfile='fp file.txt'"},
              {8, "10.0 10.0 0.001 absparmax(2)=0.5"},
              {17, "A = P1 + 1\nfp1 file_parameter\np1 none absolute(2) 20.0 -5.0 5.0 g1 1.0 0.0"},
              // A fixed parameter may have its bounds crossed and a real group.
              {19, "p3 fixed relative 30.0 10.0 -10.0 g2 1.0 0.0"},
              {21, "B=a*2\np4 p2\nfp2 file_parameter\na = " + long_rhs + "\n\n# tail"}});
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    const enk::ParameterRecord& p = cd.parameters;
    // With 8 named parameters the vectors have 9 slots, counting unused slot 0.
    EXPECT_EQ(cd.dims.all_parameter_count, 8);
    EXPECT_EQ(p.name, (std::vector<std::string>{"", "p1", "p2", "p3", "p4", "fp1", "fp2", "a", "b"}));
    EXPECT_EQ(p.value.size(), 9u);
    // A secondary parameter starts at value 0.0.
    EXPECT_EQ(p.value[7], 0.0);
    // absolute(2) is stored as the negative index -2, while relative and factor store 0 and 1.
    EXPECT_EQ(p.change_limit[1], -2);
    // Tying p4 to p2 stores -2, the negated index of the parent.
    EXPECT_EQ(p.transform[4], -2);
    // Fixed p3 keeps its real group g2 here, unlike the base file.
    EXPECT_EQ(p.group[3], 2);
    const enk::EquationRecord& e = cd.equations;
    // Right-hand sides in lower case, one after another; the long one fits
    // because the pool holds 3 x 300 characters.
    const std::string third = "p1" + std::string(200, ' ') + "+" + std::string(200, ' ') + "1";
    // Left sides and spaces around "=" are dropped and each right side is stored lowercased, back
    // to back without separators.
    EXPECT_EQ(e.text, "p1 + 1a*2" + third);
    // text_end holds cumulative end offsets: "p1 + 1" ends at 6, "a*2" at 6 + 3 = 9, and the long
    // side at 9 + 404.
    EXPECT_EQ(e.text_end, (std::vector<int>{0, 6, 9, static_cast<int>(9 + third.size())}));
    // secondary_index maps each equation to the secondary it defines. "a" is 1, "b" is 2, and the
    // third equation redefines "a", so it points back to 1.
    EXPECT_EQ(e.secondary_index, (std::vector<int>{0, 1, 2, 1}));
    EXPECT_EQ(p.value[1], 20.0);
}

// Redefining a name adds no new secondary: three equations define only a and p2. The left side
// "p2" becomes a new entry at index 6 even though p2 is also ordinary parameter 2.
TEST(Parameters, EquationCountsAndSecondaryIndex) {
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(
        dir, {{5, "4 5 2 0 2 nequation=3 nparsec=2"},
              {17, "a = p1 + 1\n" + P1},
              // An equation whose left side is a parameter's name is a new
              // secondary parameter.
              {21, "p4 p1\np2 = a * 2\na = 3"}});
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    EXPECT_EQ(cd.parameters.name[5], "a");
    EXPECT_EQ(cd.parameters.name[6], "p2");
    // Offsets traced: "p1 + 1" gives 6, "a * 2" gives 6 + 5 = 11, and "3" gives 12.
    EXPECT_EQ(cd.equations.text, "p1 + 1a * 23");
    EXPECT_EQ(cd.equations.text_end, (std::vector<int>{0, 6, 11, 12}));
    EXPECT_EQ(cd.equations.secondary_index, (std::vector<int>{0, 1, 2, 1}));
}

// Making p4 fixed means no parameter needs a parent. The read still succeeds, and p4 gets the
// fixed code.
TEST(Parameters, ExtraLinesAfterParametersPassedOver) {
    TempFolder dir("cfsec");
    // No tie line owed: a stray tie line and any text before the next header
    // are passed over.
    auto r = sectiontest::read_sections_base(
        dir, {{20, "p4 fixed relative 4.0 -10.0 10.0 g1 1.0 0.0"}, {21, "p4 p1\nrubbish here"}});
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk::control_data().parameters.transform[4], -1000000);
}

}  // namespace
