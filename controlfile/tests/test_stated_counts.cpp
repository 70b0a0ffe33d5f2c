// Counts stated in the control data section against the lines that follow:
// a count the file cannot back is refused with the message of the rows
// that are missing, and the tables hold no more room than the file's size
// can back, whatever the count says.
#include <functional>

#include "controlfile/name_index.h"
#include "foundation/text.h"
#include "test_sections_support.h"

namespace {

using sectiontest::Edit;
using sectiontest::TempFolder;

constexpr int kHuge = 2000000000;

TEST(StatedCounts, ACountTheFileCannotBackCostsNothing) {
    struct Case {
        std::string label;
        std::vector<Edit> edits;
        std::string message;
        // Capacity of the table the count sizes, after the read.
        std::function<std::size_t()> capacity;
    };
    const enk::ControlData& cd = enk::control_data();
    const std::string huge = std::to_string(kHuge);
    const std::vector<Case> cases = {
        {"observations", {{5, "4 " + huge + " 2 0 2"}},
         "Illegal entry on line 31 of file <file>. Check with ORVACHEK.",
         [&] { return cd.observations.name.capacity(); }},
        {"parameter groups", {{5, "4 5 " + huge + " 0 2"}},
         "Insufficient entries on line 16 of file <file>.",
         [&] { return cd.parameter_groups.name.capacity(); }},
        // The observation lines read as group lines: the first with a
        // second word that is a number gives a target.
        {"observation groups", {{5, "4 5 2 0 " + huge}},
         "A group-specific target measurement objective function cannot be supplied to "
         "observation group \"o1\" unless ORVA is run in \"regularisation\" mode.",
         [&] { return cd.observation_groups.OBGNME.capacity(); }},
        {"prior items", {{5, "4 5 2 " + huge + " 2"}, {35, "ins.ins model.out\n* prior information\npi1 1.0 * p1 = 1 1 obsgp1"}},
         "Unexpected end encountered to file <file> while reading prior information.",
         [&] { return cd.observations.name.capacity(); }},
        {"compressed prior items", {{5, "4 5 2 -" + huge + " 2"}, {35, "ins.ins model.out\n* prior information\npi1 1.0 1 obsgp1"}},
         "Unexpected end encountered to file <file> while reading prior information.",
         [&] { return cd.observations.name.capacity(); }},
        {"parameters", {{5, "999999 5 2 0 2"}},
         "Insufficient entries on line 21 of file <file>.",
         [&] { return cd.parameters.transform.capacity(); }},
        {"model input files", {{6, huge + " 1 single point 1 0 0"}},
         "Unexpected end encountered to file <file>.",
         [&] { return cd.model_files.template_file.capacity(); }},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        const sectiontest::ReadResult r = sectiontest::read_sections_base(dir, c.edits);
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_EQ(r.message, cftest::expand(c.message, dir.file("case.orv"))) << c.label;
        // The file has less than a kilobyte: room for a few hundred rows at
        // the very most.
        EXPECT_LT(c.capacity(), 1000u) << c.label;
        enk::deallocate_control_data();
    }
}

// A worker passes over the prior information yet makes a row for each
// item: a count that the rest of the file cannot hold is refused first.
TEST(StatedCounts, AWorkerRefusesPriorItemsTheFileCannotHold) {
    struct WorkerFlag {
        WorkerFlag() { enk::ctx().is_worker = true; }
        ~WorkerFlag() { enk::ctx().is_worker = false; }
    } worker;
    const std::string items = "ins.ins model.out\n* prior information\npi1 1.0 * p1 = 1 1 obsgp1";
    struct Case {
        std::string counts;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"4 5 2 " + std::to_string(kHuge) + " 2", 1,
         "Unexpected end encountered to file <file> while reading prior information."},
        {"4 5 2 -" + std::to_string(kHuge) + " 2", 1,
         "Unexpected end encountered to file <file> while reading prior information."},
        // A count the rest of the file could hold is the manager's to check.
        {"4 5 2 3 2", 0, ""},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        const sectiontest::ReadResult r =
            sectiontest::read_sections_base(dir, {{5, c.counts}, {35, items}});
        EXPECT_EQ(r.status, c.status) << c.counts;
        EXPECT_EQ(r.message, cftest::expand(c.message, dir.file("case.orv"))) << c.counts;
        EXPECT_LT(enk::control_data().observations.name.capacity(), 1000u) << c.counts;
        enk::deallocate_control_data();
    }
}

// The same count stated honestly: the tables hold exactly the rows read.
TEST(StatedCounts, TablesHoldTheRowsRead) {
    TempFolder dir("cfsec");
    const sectiontest::ReadResult r = sectiontest::read_sections_base(dir, {});
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    EXPECT_EQ(cd.parameters.name.size(), 5u);
    EXPECT_EQ(cd.parameters.value.size(), 5u);
    EXPECT_EQ(cd.parameters.transform.size(), 5u);
    EXPECT_EQ(cd.parameter_groups.name.size(), 3u);
    EXPECT_EQ(cd.observation_groups.OBGNME.size(), 3u);
    EXPECT_EQ(cd.observations.name.size(), 6u);
    EXPECT_EQ(cd.observations.group.size(), 6u);
    EXPECT_EQ(cd.observations.simulated.size(), 6u);
    EXPECT_EQ(cd.model_files.template_file.size(), 2u);
    EXPECT_EQ(cd.model_files.model_command.size(), 2u);
}

// The index gives what a search through the table from the same starting
// point gives, duplicates included.
TEST(NameIndex, AgreesWithTheSearchFromAHint) {
    const std::vector<std::vector<std::string>> tables = {
        {"", "p1", "p2", "p3"},
        {"", "a", "b", "a", "c", "a"},
        {"", "same", "same", "same"},
        {"", "x  ", "y", "x"},
        {""},
    };
    const std::vector<std::string> keys = {"p1", "p3", "P2", "a", "A  ", "b", "c", "same", "x",
                                           "y ", "absent", "", "p"};
    for (const auto& names : tables) {
        const int n = static_cast<int>(names.size()) - 1;
        enk::NameIndex index;
        ASSERT_EQ(index.build(names, n), 0);
        for (const std::string& key : keys) {
            for (int start = 0; start <= n + 1; ++start) {
                int expected_hint = start;
                std::string folded = key;
                const int expected = enk::find_name(n, expected_hint, names, folded);
                int hint = start;
                const int status = index.find(key, hint);
                EXPECT_EQ(status, expected) << key << " from " << start;
                if (expected == 0) {
                    EXPECT_EQ(hint, expected_hint) << key << " from " << start;
                }
            }
            int first = 1;
            std::string folded = key;
            const int found = enk::find_name(n, first, names, folded) == 0 ? first : 0;
            EXPECT_EQ(index.find_first(key), found) << key;
            // With a hint the first entry is found all the same; the hint
            // moves to where the key was met.
            for (int start = -1; start <= n + 1; ++start) {
                int hint = start;
                EXPECT_EQ(index.find_first(key, hint), found) << key << " after " << start;
                if (found == 0) {
                    EXPECT_EQ(hint, start) << key << " after " << start;
                } else {
                    const bool here = start >= 1 && start <= n &&
                                      enk::text_equal(names[static_cast<std::size_t>(start)], folded);
                    const bool next =
                        start >= 0 && start < n &&
                        enk::text_equal(names[static_cast<std::size_t>(start) + 1], folded);
                    EXPECT_EQ(hint, here ? start : next ? start + 1 : found) << key << " after " << start;
                }
            }
        }
    }
}

TEST(NameIndex, CoversOnlyTheFirstNEntries) {
    const std::vector<std::string> names = {"", "a", "b", "c"};
    enk::NameIndex index;
    ASSERT_EQ(index.build(names, 2), 0);
    EXPECT_EQ(index.find_first("b"), 2);
    EXPECT_EQ(index.find_first("c"), 0);
    // A count beyond the table stops at its last entry.
    ASSERT_EQ(index.build(names, 10), 0);
    EXPECT_EQ(index.find_first("c"), 3);
}

}  // namespace
