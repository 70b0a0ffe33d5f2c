// "* prior information": the item form, the compressed form and the sparse
// PriorTermRecord list.
#include "test_sections_support.h"

namespace {

using sectiontest::Edit;
using sectiontest::MessageCase;
using sectiontest::TempFolder;

// The base file with two prior-information items and a third observation
// group "prgp": the section header stands on line 37, the items from line 38.
// Parameters: p1 untransformed (adjustable 1), p2 log (adjustable 2), p3
// fixed, p4 tied. Rows 1-5 are the observations, 6 and 7 the items.
std::vector<Edit> prior_edits(const std::string& section, const std::string& counts = "4 5 2 2 3") {
    return {{5, counts}, {24, "obsgp2\nprgp"}, {35, "ins.ins model.out\n* prior information\n" + section}};
}

// One nonzero prior coefficient: the row it sits in (6 or 7 for the two items), the
// adjustable-parameter index and the factor. operator== compares doubles exactly, so expected
// factors must be values that parse to the same double.
struct Term {
    int row;
    int adjustable;
    double factor;
    bool operator==(const Term& o) const {
        return row == o.row && adjustable == o.adjustable && factor == o.factor;
    }
};

// Slot 0 is skipped because the record is one-based. The entries keep their stored order, so every
// comparison also checks ordering.
std::vector<Term> terms() {
    const enk::PriorTermRecord& t = enk::control_data().prior_terms;
    std::vector<Term> out;
    for (std::size_t k = 1; k < t.row.size(); ++k) out.push_back({t.row[k], t.adjustable_index[k], t.factor[k]});
    return out;
}

// gtest calls this to print a Term in failure messages.
void PrintTo(const Term& t, std::ostream* os) { *os << "(" << t.row << "," << t.adjustable << "," << t.factor << ")"; }

TEST(Prior, ItemFormOnOneLineEach) {
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(dir, prior_edits("pi1 1.0 * p1 + 2.0 * log(p2) = 3.5 1.0 prgp\n"
                                               "PI2 -2.0 * P1 = 1 2.0 PRGP words after it\n"));
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    EXPECT_EQ(cd.dims.row_count, 7);
    EXPECT_EQ(cd.dims.prior_term_count, 3);
    EXPECT_EQ(terms(), (std::vector<Term>{{6, 1, 1.0}, {6, 2, 2.0}, {7, 1, -2.0}}));
    const enk::ObservationRecord& o = cd.observations;
    EXPECT_EQ(o.name[6], "pi1");
    EXPECT_EQ(o.name[7], "pi2");
    EXPECT_EQ(o.value[6], 3.5);
    EXPECT_EQ(o.value[7], 1.0);
    EXPECT_EQ(o.weight_squared[6], 1.0);
    EXPECT_EQ(o.weight_squared[7], 4.0);
    EXPECT_EQ(o.group[6], 3);
    EXPECT_EQ(o.group[7], 3);
    EXPECT_TRUE(cd.jacobian.empty());
}

// An item may run over several lines with a comment line inside it and "&" marks at line ends or
// starts, and tabs count as separators. The result equals the one-line form above.
TEST(Prior, ItemFormOverSeveralLinesReadsTheSame) {
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(dir, prior_edits("PI1 1.0 * p1 +\n"
                                               "# a comment inside the item\n"
                                               "    2.0 * LOG(P2)\n"
                                               " =\n"
                                               "3.5 1.0 &\n"
                                               "& prgp   ignored words\n"
                                               "pi2\t-2.0 * p1 = 1\t2.0 & prgp\n"));
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(terms(), (std::vector<Term>{{6, 1, 1.0}, {6, 2, 2.0}, {7, 1, -2.0}}));
    EXPECT_EQ(enk::control_data().observations.name[6], "pi1");
    EXPECT_EQ(enk::control_data().observations.group[6], 3);
}

// Factors for the same parameter within one item are summed: 1.0 - 3.0 gives -2.0, and a sum of
// zero leaves no term. Terms come out ordered by row, then adjustable index: in the third case
// "1e0 * p1" (adjustable 1) comes before log(p2) even though it is written later. Exponents in the
// "D" style, as in 2D0, are read.
TEST(Prior, FactorsOfOneParameterAddUp) {
    struct Case {
        std::string items;
        std::vector<Term> expected;
    };
    const std::vector<Case> cases = {
        {"pi1 1.0 * p1 - 3.0 * p1 = 0 1 prgp\npi2 1.0 * log(p2) = 0 1 prgp\n",
         {{6, 1, -2.0}, {7, 2, 1.0}}},
        {"pi1 1.0 * p1 + 0.0 * p1 = 0 1 prgp\npi2 1.0 * log(p2) = 0 1 prgp\n",
         {{6, 1, 1.0}, {7, 2, 1.0}}},
        // An item whose factors are all zero gives no term.
        {"pi1 0.0 * p1 = 0 1 prgp\npi2 1.0 * log(p2) + 1e0 * p1 = 0 1 prgp\n",
         {{7, 1, 1.0}, {7, 2, 1.0}}},
        // Factors that cancel leave nothing.
        {"pi1 1.0 * p1 - 1.0 * p1 + 2D0 * log(p2) = 0 1 prgp\npi2 1.0 * p1 = 0 1 prgp\n",
         {{6, 2, 2.0}, {7, 1, 1.0}}},
    };
    // Each case reads a fresh copy in its own folder.
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        auto r = sectiontest::read_sections_base(dir, prior_edits(c.items));
        ASSERT_EQ(r.status, 0) << c.items << r.message;
        EXPECT_EQ(terms(), c.expected) << c.items;
    }
}

// Both the parameter line's name and the prior reference are cut to 12 characters and lowercased.
// "LongParamNameX" and "LongParamNameYY" both become "longparamnam", so they match. The tie line
// is changed to "p4 p2" because p1 no longer exists.
TEST(Prior, LongParameterNameLookedUpByItsFirst12Characters) {
    TempFolder dir("cfsec");
    std::vector<Edit> edits = prior_edits("pi1 1.0 * LongParamNameYY = 0 1 prgp\npi2 1.0 * log(p2) = 0 1 prgp\n");
    edits.push_back({17, "LongParamNameX none relative 1.0 -10.0 10.0 g1 1.0 0.0"});
    edits.push_back({21, "p4 p2"});
    auto r = sectiontest::read_sections_base(dir, edits);
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk::control_data().parameters.name[1], "longparamnam");
    EXPECT_EQ(terms(), (std::vector<Term>{{6, 1, 1.0}, {7, 2, 1.0}}));
}

TEST(Prior, ItemFormRefusals) {
    const std::string second = "pi2 1.0 * p1 = 1 1 prgp\n";
    // Reported line numbers follow the line being read when the error appears. A value read on the
    // next line gives 39, and a group on the next line is not taken, so that item is refused at
    // 38. Group names are lowercased before the message echoes them.
    std::vector<MessageCase> cases = {
        {"no header", {{5, "4 5 2 2 3"}, {24, "obsgp2\nprgp"}},
         "Cannot find \"prior information\" section header in ORVA control file <file>."},
        {"operator not a word of its own", prior_edits("pi1 2.0*p1 = 1 1 prgp\n" + second),
         "Error reading prior information from line 38 of file <file>"},
        {"sign before the first factor", prior_edits("pi1 - 2.0 * p1 = 1 1 prgp\n" + second),
         "Error reading prior information from line 38 of file <file>"},
        {"two equal signs", prior_edits("pi1 2.0 * p1 = = 1 1 prgp\n" + second),
         "Error reading prior information from line 38 of file <file>"},
        {"value unreadable", prior_edits("pi1 2.0 * p1 =\n x 1 prgp\n" + second),
         "Error reading prior information from line 39 of file <file>"},
        {"number where an operator is due", prior_edits("pi1 2.0 * p1 3.0 = 1 1 prgp\n" + second),
         "Error reading prior information from line 38 of file <file>"},
        {"unknown parameter", prior_edits("pi1 1.0 * p9 = 1 1 prgp\n" + second),
         "Incorrect parameter name or improper syntax in prior information: line 38 of file <file>"},
        {"log( without its bracket looks up a shorter name",
         prior_edits("pi1 1.0 * log(p2 = 1 1 prgp\n" + second),
         "Incorrect parameter name or improper syntax in prior information: line 38 of file <file>"},
        {"fixed parameter", prior_edits("pi1 1.0 * p3 = 1 1 prgp\n" + second),
         "Parameter cited in prior information is fixed or tied: parameter \"p3\" on line 38 of file "
         "<file>"},
        {"tied parameter", prior_edits("pi1\n1.0 * P4 = 1 1 prgp\n" + second),
         "Parameter cited in prior information is fixed or tied: parameter \"p4\" on line 39 of file "
         "<file>"},
        {"log parameter without log(", prior_edits("pi1 1.0 * p2 = 1 1 prgp\n" + second),
         "Log transformed parameter referenced as untransformed in prior information: parameter "
         "\"p2\" on line 38 of file <file>"},
        {"untransformed parameter with log(", prior_edits("pi1 1.0 * log(p1) = 1 1 prgp\n" + second),
         "Untransformed parameter referenced as log-transformed in prior information: parameter "
         "\"p1\" on line 38 of file <file>"},
        {"unknown group", prior_edits("pi1 1.0 * p1 = 1 1 prgx\n" + second),
         "Unrecognised observation group (\"prgx\") on line 38 of file <file>"},
        {"unknown group named in capitals", prior_edits("pi1 1.0 * p1 = 1 1 PRGX\n" + second),
         "Unrecognised observation group (\"prgx\") on line 38 of file <file>"},
        {"log( in mixed case on an untransformed parameter",
         prior_edits("pi1 1.0 * LoG(P1) = 1 1 prgp\n" + second),
         "Untransformed parameter referenced as log-transformed in prior information: parameter "
         "\"p1\" on line 38 of file <file>"},
        {"item without a group", prior_edits("pi1 1.0 * p1 = 1 1\nprgp\n" + second),
         "No observation group supplied for prior information item \"pi1\" on line 38 of file <file>"},
        {"file ends inside an item", prior_edits("pi1 1.0 * p1 = 1 1 prgp\npi2 1.0 * p1 =\n"),
         "Unexpected end encountered to file <file> while reading prior information."},
        {"all factors zero", prior_edits("pi1 0.0 * p1 = 1 1 prgp\npi2 0 * log(p2) = 1 1 prgp\n"),
         "All prior information equations contain zero-valued factors."},
    };
    sectiontest::expect_refusals(cases);
}

// Compressed form: each item line gives name, value, weight and group. Then comes a coefficient
// count, followed by triples of adjustable index, row and factor. The row is the observation row
// (6 or 7), not the item number. Quotes and commas serve as separators.
TEST(Prior, CompressedForm) {
    struct Case {
        std::string section;
        std::vector<Term> expected;
    };
    const std::vector<Case> cases = {
        {"pi1 3.5 1.0 prgp\n'PI 2',1.0,2.0,'PRGP'\n3\n1 6 0.5\n2 6 -1.0\n1 7 2.0\n",
         {{6, 1, 0.5}, {6, 2, -1.0}, {7, 1, 2.0}}},
        // Reads go on over lines; a later coefficient replaces an earlier
        // one; zeros are dropped from the list.
        {"pi1\n3.5 1.0\nprgp the rest ignored\npi2 1.0 2.0 prgp\n4\n1 6\n0.5\n1 6 0.7 extra\n2 7 0.0\n"
         "2,7,1D-1\n",
         {{6, 1, 0.7}, {7, 2, 0.1}}},
        // Coefficients in any order come out by item, then parameter; a
        // later zero removes an earlier coefficient.
        {"pi1 3.5 1.0 prgp\npi2 1.0 2.0 prgp\n5\n2 7 1.0\n1 7 2.0\n2 6 3.0\n1 6 4.0\n1 7 0\n",
         {{6, 1, 4.0}, {6, 2, 3.0}, {7, 2, 1.0}}},
    };
    // Item-level results are the same in every case. The fourth count -2 still gives prior_count
    // 2.
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        auto r = sectiontest::read_sections_base(dir, prior_edits(c.section, "4 5 2 -2 3"));
        ASSERT_EQ(r.status, 0) << c.section << r.message;
        EXPECT_EQ(terms(), c.expected) << c.section;
        const enk::ObservationRecord& o = enk::control_data().observations;
        EXPECT_EQ(o.name[6], "pi1");
        EXPECT_EQ(o.value[6], 3.5);
        EXPECT_EQ(o.weight_squared[7], 4.0);
        EXPECT_EQ(o.group[7], 3);
        EXPECT_EQ(enk::control_data().dims.prior_count, 2);
    }
    // A quoted name keeps its inner space and is lowercased: 'PI 2' gives "pi 2".
    TempFolder dir("cfsec");
    auto r = sectiontest::read_sections_base(dir, prior_edits("pi1 3.5 1.0 prgp\n'PI 2',1.0,2.0,'PRGP'\n1\n1 6 0.5\n",
                                               "4 5 2 -2 3"));
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(enk::control_data().observations.name[7], "pi 2");
}

TEST(Prior, CompressedFormRefusals) {
    const std::string items = "pi1 3.5 1.0 prgp\npi2 1.0 2.0 prgp\n";
    // Line numbers traced: header 37, items 38 and 39, count 40, first triple 41. Rows 1-5 belong
    // to observations, so row 5 is refused, as is row 8, which is past row_count 7. Adjustable
    // indices must lie in 1..2 and be written without a decimal point. A count of 0 leaves every
    // item without a term. The last two cases show that an item read over several lines still
    // advances the reported line by one.
    auto compressed = [](const std::string& section) { return prior_edits(section, "4 5 2 -2 3"); };
    std::vector<MessageCase> cases = {
        {"row of an observation", compressed(items + "1\n1 5 0.5\n"),
         "Row index out of range at or near line 41 of file <file>."},
        {"row beyond the items", compressed(items + "1\n1 8 0.5\n"),
         "Row index out of range at or near line 41 of file <file>."},
        {"adjustable parameter 0", compressed(items + "1\n0 6 0.5\n"),
         "Adjustable parameter index out of range at or near line 41 of file <file>."},
        {"adjustable parameter beyond the count", compressed(items + "2\n1 6 1\n3 8 0.5\n"),
         "Adjustable parameter index out of range at or near line 42 of file <file>."},
        {"index with a decimal point", compressed(items + "1\n1.0 6 0.5\n"),
         "Error reading compressed prior information on or near line 41 of file <file>"},
        {"value unreadable", compressed("pi1 x 1.0 prgp\npi2 1.0 2.0 prgp\n"),
         "Error reading compressed prior information on or near line 38 of file <file>"},
        {"unknown group", compressed("pi1 3.5 1.0 prgp\npi2 1.0 2.0 prgx\n"),
         "Unrecognised observation group (\"prgx\") on line 39 of file <file>"},
        {"file ends before the coefficients", compressed(items + "3\n1 6 0.5\n2 6 1.0\n"),
         "Unexpected end encountered to file <file> while reading prior information."},
        {"no coefficients", compressed(items + "0\n"),
         "All prior information equations contain zero-valued factors."},
        // The line counter counts reads, not the lines a read spans.
        {"group after an item read over three lines",
         compressed("pi1\n3.5 1.0\nprgp\npi2 1.0 2.0 prgx\n"),
         "Unrecognised observation group (\"prgx\") on line 39 of file <file>"},
        {"row after an item read over two lines", compressed("pi1 3.5\n1.0 prgp\npi2 1.0 2.0 prgp\n1\n1 5 0.5\n"),
         "Row index out of range at or near line 41 of file <file>."},
    };
    sectiontest::expect_refusals(cases);
}

}  // namespace
