// Observation groups and observation data: inline, "oof" file, external file.
#include "test_sections_support.h"

namespace {

using sectiontest::Edit;
using sectiontest::MessageCase;
using sectiontest::TempFolder;

// Base file: line 4 the run mode, 20 p4 tied, 21 its tie line, 22 the
// observation groups header, 23-24 the groups, 25 the observation data
// header, 26-30 the observations o1..o5, 31 "* model command line", 32 its
// command.
const std::vector<Edit> NO_TIE_PHASE = {{20, "p4 fixed relative 4.0 -10.0 10.0 g1 1.0 0.0"},
                                        {21, "<delete>"}};
const std::string OBS_LINES =
    "o1 1.0 1.0 obsgp1\no2 2.0 1.0 obsgp1\no3 3.0 0.5 obsgp2\no4 4.0 0.5 obsgp2\no5 5.0 -2.0 obsgp2\n";

// Joins two edit lists; since apply_edits works from the highest line down, both lists keep the
// base file's numbering.
std::vector<Edit> with(std::vector<Edit> a, const std::vector<Edit>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The observation data from a file: header line 25, file name line 26,
// the inline observations removed.
std::vector<Edit> data_file(const std::string& header, const std::string& name) {
    return {{25, header + "\n" + name}, {26, "<delete>"}, {27, "<delete>"}, {28, "<delete>"},
            {29, "<delete>"}, {30, "<delete>"}};
}

TEST(Observations, GroupRefusals) {
    // Regularisation mode for the cases that must get past the mode check.
    const Edit reg_mode{4, "restart regularisation"};
    std::vector<MessageCase> cases = {
        {"no groups header", with(NO_TIE_PHASE, {{22, "* observations"}}),
         "Cannot find \"observation groups\" section header in ORVA control file <file>."},
        {"group lines cut short by the end of the file",
         {{24, "<delete>"}, {25, "<delete>"}, {26, "<delete>"}, {27, "<delete>"}, {28, "<delete>"},
          {29, "<delete>"}, {30, "<delete>"}, {31, "<delete>"}, {32, "<delete>"}, {33, "<delete>"},
          {34, "<delete>"}, {35, "<delete>"}},
         "Unexpected end encountered to file <file>."},
        {"target outside regularisation mode", {{23, "OBSGP1 2.5"}},
         "A group-specific target measurement objective function cannot be supplied to observation "
         "group \"obsgp1\" unless ORVA is run in \"regularisation\" mode."},
        {"target of a group named regul...", {reg_mode, {23, "regul1 2.0"}},
         "A group-specific target measurement objective function must not be supplied to a "
         "regularisation group."},
        {"target of a group with the keyword", {reg_mode, {23, "obsgp1 2.0 Regulgroup"}},
         "A group-specific target measurement objective function must not be supplied to a "
         "regularisation group."},
        {"target zero", {reg_mode, {23, "obsgp1 0"}},
         "Target measurement objective function for group \"obsgp1\" has been supplied as zero or "
         "negative."},
        {"targets on some groups", {reg_mode, {5, "4 5 2 0 3"}, {23, "obsgp1 2.0\nobsgp3"}, {24, "obsgp2 3.0"}},
         "A group-specific target measurement objective function must be supplied for all "
         "non-regularisation observation groups or for none of them."},
        {"target on the only non-regularisation group",
         {reg_mode, {23, "obsgp1 2.0"}, {24, "obsgp2 regulgroup"}},
         "Individual target measurement objective functions can only be supplied if there is more "
         "than one non-regularisation observation group."},
    };
    sectiontest::expect_refusals(cases);
}

TEST(Observations, DataRefusals) {
    // An unknown section starting "* observation" is echoed folded to lower case, with its
    // trailing blanks dropped. A group entry is shown to its first 20 characters. Deleting o5
    // makes "* model command line" the fifth observation line, which is refused. "{dir}" stands
    // for the test folder, and a case's last field gives files written there.
    std::vector<MessageCase> cases = {
        {"unknown observation section", {{25, "* Observation Stuff  "}},
         "Unknown section in ORVA control file: \"* observation stuff\""},
        {"no observation data header", {{25, "observation data"}},
         "Cannot find \"observation data\" section in file <file>."},
        {"three entries", {{26, "o1 1.0 1.0"}}, "Insufficient entries on line 26 of file <file>."},
        {"value", {{27, "o2 two 1.0 obsgp1"}},
         "Illegal entry on line 27 of file <file>. Check with ORVACHEK."},
        {"weight", {{27, "o2 2.0 1.0.0 obsgp1"}},
         "Illegal entry on line 27 of file <file>. Check with ORVACHEK."},
        {"unknown group", {{28, "o3 3.0 0.5 obsgp9"}},
         "Unknown observation group \"obsgp9\" at line 28 of file <file>."},
        {"group entry longer than a group name", {{28, "o3 3.0 0.5 obsgp2_and_more_than_twenty"}},
         "Unknown observation group \"obsgp2_and_more_than\" at line 28 of file <file>."},
        {"fewer observation lines than observations: the next header is read as one",
         {{30, "<delete>"}}, "Illegal entry on line 30 of file <file>. Check with ORVACHEK."},
        {"file name line without a word", data_file("* observation data file", " , ,"),
         "Error reading line 26 of ORVA control file <file>."},
        {"observation data file missing", data_file("* observation data file", "{dir}/none.txt"),
         "Cannot open observation data file {dir}/none.txt"},
        {"oof first line", data_file("* observation file", "{dir}/obs.txt"),
         "First line of ORVA observation data file must be \"oof\".",
         {{"obs.txt", "# note\nof\n" + OBS_LINES}}},
        {"empty observation data file", data_file("* observation file", "{dir}/obs.txt"),
         "Unexpected end encountered to file {dir}/obs.txt.", {{"obs.txt", "# only a comment\n"}}},
        {"error on the third observation names the data file and its line",
         data_file("* observation data file", "{dir}/obs.txt"),
         "Illegal entry on line 5 of file {dir}/obs.txt. Check with ORVACHEK.",
         {{"obs.txt", "oof\no1 1.0 1.0 obsgp1\n# comment\no2 2.0 1.0 obsgp1\no3 x 0.5 obsgp2\n"}}},
        {"data file too short", data_file("* observation data file", "{dir}/obs.txt"),
         "Unexpected end encountered to file {dir}/obs.txt.",
         {{"obs.txt", "oof\no1 1.0 1.0 obsgp1\no2 2.0 1.0 obsgp1\n"}}},
        {"after the data file, control file lines again",
         with(data_file("* observation data file", "{dir}/obs.txt"), {{32, "* model"}}),
         "Illegal entry on line 28 of file <file>. Check with ORVACHEK.",
         {{"obs.txt", "oof\n" + OBS_LINES}}},
        {"external header order", data_file("* observation data external", "{dir}/obs.txt"),
         "First line of file {dir}/obs.txt must contain OBSNME OBSVAL WEIGHT OGBNME "
         "STANDARD_DEVIATION headers in that order.",
         {{"obs.txt", "obsnme obsval obgnme weight standard_deviation\n"}}},
        {"external header too short", data_file("* observation data external", "{dir}/obs.txt"),
         "First line of file {dir}/obs.txt must contain OBSNME OBSVAL WEIGHT OGBNME "
         "STANDARD_DEVIATION headers in that order.",
         {{"obs.txt", "obsnme obsval weight obgnme\n"}}},
        {"external without deviation", data_file("* observation data external", "{dir}/obs.txt"),
         "Cannot read observation standard deviation from line 2 of file {dir}/obs.txt.",
         {{"obs.txt", "obsnme obsval weight obgnme standard_deviation\no1 10.0 1.0 obsgp1\n"}}},
        {"external deviation unreadable", data_file("* observation data external", "{dir}/obs.txt"),
         "Cannot read observation standard deviation from line 2 of file {dir}/obs.txt.",
         {{"obs.txt", "obsnme obsval weight obgnme standard_deviation\no1 10.0 1.0 obsgp1 sd\n"}}},
        {"external deviation negative", data_file("* observation data external", "{dir}/obs.txt"),
         "Negative observation standard deviation supplied at line 2 of file {dir}/obs.txt.",
         {{"obs.txt", "obsnme obsval weight obgnme standard_deviation\no1 10.0 1.0 obsgp1 -0.5\n"}}},
    };
    sectiontest::expect_refusals(cases);
}

void expect_base_observations() {
    const enk::ControlData& cd = enk::control_data();
    const enk::ObservationRecord& o = cd.observations;
    // Entry 0 of each list is unused.
    EXPECT_EQ(o.name, (std::vector<std::string>{"", "o1", "o2", "o3", "o4", "o5"}));
    EXPECT_EQ(o.value, (std::vector<double>{0.0, 1.0, 2.0, 3.0, 4.0, 5.0}));
    // Squared at the end of the read; a negative weight too.
    EXPECT_EQ(o.weight_squared, (std::vector<double>{0.0, 1.0, 1.0, 0.25, 0.25, 4.0}));
    // Group numbers index OBGNME from 1: o1 and o2 belong to obsgp1, and o3 to o5 to obsgp2.
    EXPECT_EQ(o.group, (std::vector<int>{0, 1, 1, 2, 2, 2}));
    // One simulated slot per observation, plus slot 0.
    EXPECT_EQ(o.simulated.size(), 6u);
}

TEST(Observations, InlineGroupsAndData) {
    TempFolder dir("cfsec");
    // Group names are folded to lower case, a trailing comment and a comma are ignored, and a
    // comment line between the data header and o1 is passed over.
    auto r = sectiontest::read_sections_base(dir, {{23, "OBSGP1 # first group"}, {24, "obsgp2 , # second"},
                                    {25, "* observation data\n# comment between"}});
    ASSERT_EQ(r.status, 0) << r.message;
    expect_base_observations();
    const enk::ControlData& cd = enk::control_data();
    const enk::ObservationGroupRecord& og = cd.observation_groups;
    EXPECT_EQ(og.OBGNME, (std::vector<std::string>{"", "obsgp1", "obsgp2"}));
    // Groups without a target hold -1.1e35, entry 0 included.
    EXPECT_EQ(og.target_phi, (std::vector<double>{-1.1e35, -1.1e35, -1.1e35}));
    EXPECT_EQ(og.regulgroup, (std::vector<int>{0, 0, 0}));
    // Inline data leaves the external flag at 0 and stores no standard deviations.
    EXPECT_EQ(cd.settings.external_observation_data, 0);
    EXPECT_TRUE(cd.observations.standard_deviation.empty());
}

TEST(Observations, RegulgroupKeywordAndLongNames) {
    TempFolder dir("cfsec");
    // The keyword counts in any case after the first entry; a long group
    // name is cut to 12 characters; a repeated observation name is accepted.
    auto r = sectiontest::read_sections_base(
        dir, {{23, "obsgp1 REGULGROUP"}, {24, "Obsgp2_Longer_Name"}, {28, "o3 3.0 0.5 obsgp2_longe"},
              {29, "o3 4.0 0.5 obsgp2_longe"}, {30, "o5 5.0 -2.0 obsgp2_longe"}});
    ASSERT_EQ(r.status, 0) << r.message;
    const enk::ControlData& cd = enk::control_data();
    EXPECT_EQ(cd.observation_groups.OBGNME[2], "obsgp2_longe");
    // Only the group carrying REGULGROUP is marked.
    EXPECT_EQ(cd.observation_groups.regulgroup, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(cd.observations.name[4], "o3");
    EXPECT_EQ(cd.observations.group[4], 2);
}

TEST(Observations, DataFileForms) {
    struct Case {
        std::string header;
        std::string file;
        int external;
    };
    // Both "oof" headers, a data file with CR LF ends, and the external form with its header row
    // must all give the base observations.
    const std::vector<Case> cases = {
        {"* observation data file", "obs_oof.txt", 0},
        {"* Observation File", "obs_oof.txt", 0},
        {"* observation data file", "obs_crlf.txt", 0},
        {"* observation data external", "obs_external.txt", 1},
    };
    for (const Case& c : cases) {
        TempFolder dir("cfsec");
        auto r = sectiontest::read_sections_base(dir, data_file(c.header, cftest::fixture_path(c.file)));
        ASSERT_EQ(r.status, 0) << c.header << " " << c.file << ": " << r.message;
        expect_base_observations();
        const enk::ControlData& cd = enk::control_data();
        EXPECT_EQ(cd.settings.external_observation_data, c.external);
        if (c.external == 1) {
            // Only the external form stores deviations, one per observation after entry 0.
            EXPECT_EQ(cd.observations.standard_deviation,
                      (std::vector<double>{0.0, 0.1, 0.2, 0.0, 0.1, 3.0}));
        } else {
            EXPECT_TRUE(cd.observations.standard_deviation.empty());
        }
    }
}

TEST(Observations, QuotedDataFileNameWithBlank) {
    TempFolder dir("cfsec");
    cftest::write_file(dir.file("obs data.txt"), "oof\n" + OBS_LINES);
    // The quotes keep the blank in the name, and the comment after them is dropped.
    auto r = sectiontest::read_sections_base(dir, data_file("* observation data file", "'{dir}/obs data.txt'  # note"));
    ASSERT_EQ(r.status, 0) << r.message;
    expect_base_observations();
}

}  // namespace
