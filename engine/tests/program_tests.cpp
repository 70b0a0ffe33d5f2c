// The built `enk` run as a process in a folder of its own, with a free port:
// what it writes on the screen, the files it leaves and its exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using namespace enk_test;

namespace {

// Every expected screen output starts with this banner, including its leading blank line.
const std::string BANNER = "\n ENK_KV Version 18.7.\n";
// The usage text follows the banner whenever the arguments are not one control file name plus the
// /h switch with a port.
const std::string USAGE = lines({"", " ENK_KV is run using the command:", "", "     enk orvafile /h :nnnn", "",
                                 " where", "", "     orvafile is the name of a ORVA control file, and",
                                 "     nnnn     is a port number."});

// This line is shown before parsing starts. The name is passed as displayed, with ".orv" added by
// the program or quoted when it has a blank.
std::string reading(const std::string& name) {
    return lines({"", "    - reading ORVA control file " + name + "...."});
}

// This line is shown only after the whole control file has been parsed; reader errors replace it
// with error_lines.
std::string read_ok(const std::string& name) { return lines({"    - file " + name + " read ok."}); }

// The fixtures name an initial ensemble file that these tests do not
// supply: after its header the run ends when that file cannot be opened.
const std::string NO_ENSEMBLE = lines(
    {"    - reading initial parameter ensemble...", "", " Cannot open file ens.jcb to read parameter ensemble."});

// The error exit's screen lines for an already wrapped message.
std::string error_lines(const std::vector<std::string>& wrapped) {
    // The empty first element puts a blank line before the message, as the program does before
    // every error.
    std::vector<std::string> v{""};
    v.insert(v.end(), wrapped.begin(), wrapped.end());
    return lines(v);
}

// This builds the ":nnnn" form that follows the /h switch.
std::string port_arg(int port) { return ":" + std::to_string(port); }

// good.orv with one text replaced (the text must occur in it).
std::string good_with(const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced. EXPECT is used instead of ASSERT because gtest's
    // ASSERT macros need a void function. On a miss, the text comes back unchanged and the test is
    // marked failed.
    std::string text = fixture("good.orv");
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// This header is the whole content of the phi summary file when the run stops before any
// iteration.
const std::string SUMMARY_HEADER =
    "iteration,model_runs,ave_phi,min_phi,min_phi_par_realization_name,min_phi_obs_realization_name,max_phi,"
    "max_phi_par_realization_name,max_phi_obs_realization_name,ave_phi_actual,min_phi_actual,"
    "min_phi_actual_par_realization_name,min_phi_actual_obs_realization_name,max_phi_actual,"
    "max_phi_actual_par_realization_name,max_phi_actual_obs_realization_name,improved_realizations,"
    "rejected_realizations,lost_realizations\n";

}  // namespace

TEST(EnkProgram, UsageTextWhenTheCommandLineIsIncomplete) {
    TempFolder dir;
    // The port is one that free_port reports as unused, so a case can only fail for the reason
    // being tested.
    const int port = free_port();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"case"},
        {"case", "/h", "4004"},            // no colon
        {"case", "/h"},                    // nothing after the switch
        {"/h", port_arg(port)},            // no control file
        {"a", "b", "/h", port_arg(port)},  // two words
        {"a,b", "/h", port_arg(port)},     // a comma separates words
        {"case", "/hx:4004"},              // not the switch
    };
    // Every malformed form gets the same exit status 1 and the same output: the banner and usage
    // text, nothing else.
    for (const auto& args : cases) {
        ProcessResult r = run_enk(dir.path(), args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, BANNER + USAGE) << ::testing::PrintToString(args);
    }
}

// The text after the colon must be a whole positive number. An empty port, as in ":", is reported
// as not positive rather than unreadable.
TEST(EnkProgram, PortMessages) {
    TempFolder dir;
    struct Case {
        std::vector<std::string> args;
        std::string screen;
    };
    const std::vector<Case> cases = {
        {{"case", "/h", ":40x4"}, lines({"", " Cannot read port number from \"40x4\" string.", ""})},
        {{"case", "/h:4.5"}, lines({"", " Cannot read port number from \"4.5\" string.", ""})},
        // The colon of "/h:" belongs to the switch: what follows is the port.
        {{"case", "/h:myhost:4004"}, lines({"", " Cannot read port number from \"myhost:4004\" string.", ""})},
        {{"case", "/h", ":0"}, lines({"", " Port number following \":\" must be positive.", ""})},
        {{"case", "/h", ":-7"}, lines({"", " Port number following \":\" must be positive.", ""})},
        {{"case", "/h", ":"}, lines({"", " Port number following \":\" must be positive.", ""})},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_enk(dir.path(), c.args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, BANNER + c.screen) << ::testing::PrintToString(c.args);
    }
}

// A host name before the colon asks for the worker role, which is refused. The upper-case /H and
// blanks inside the argument are both accepted as this form.
TEST(EnkProgram, RefusesToRunAsAWorker) {
    TempFolder dir;
    for (const auto& args : std::vector<std::vector<std::string>>{{"case", "/h", "myhost:4004"},
                                                                  {"case", "/H", " myhost :4004"}}) {
        ProcessResult r = run_enk(dir.path(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, BANNER + error_lines({" ENK_KV cannot be run as a worker; it can only be run as the manager. "
                                               "Run ",
                                               "   ORVA_KV as the worker."}));
    }
}

TEST(EnkProgram, RefusesARestart) {
    TempFolder dir;
    // The control file exists, so the refusal cannot come from a missing file.
    write_file(dir.path() / "good.orv", fixture("good.orv"));
    const int port = free_port();
    // /r and /s are refused in any position and in either case.
    const std::vector<std::vector<std::string>> cases = {
        {"good", "/r", "/h", port_arg(port)},
        {"/r", "good", "/h", port_arg(port)},
        {"good", "/h", port_arg(port), "/s"},
        {"good", "/S", "/h", port_arg(port)},
    };
    for (const auto& args : cases) {
        ProcessResult r = run_enk(dir.path(), args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, BANNER + error_lines({" As presently programmed, an ENK_KV run cannot be restarted. Do not "
                                               "include ",
                                               "   \"/s\" or \"/r\" on the command line."}))
            << ::testing::PrintToString(args);
        // No run record exists, so the refusal comes before the record is written.
        EXPECT_FALSE(fs::exists(dir.path() / "good.rec"));
    }
}

// ".orv" is added to the name given before the lookup.
TEST(EnkProgram, MissingControlFile) {
    TempFolder dir;
    ProcessResult r = run_enk(dir.path(), {"nofile", "/h", port_arg(free_port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + error_lines({" Cannot find ORVA control file nofile.orv."}));

    // The name keeps its case: Case.orv is not case.orv.
    write_file(dir.path() / "case.orv", fixture("good.orv"));
    // The upper-case name is looked up as given. It fails even though case.orv exists, so the
    // lookup is case-sensitive and the name is not folded to lower case.
    r = run_enk(dir.path(), {"Case", "/h", port_arg(free_port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + error_lines({" Cannot find ORVA control file Case.orv."}));
}

// A malformed agent allow-list ends the run at start, before the control
// file is read: serving every address instead would drop the user's guard.
TEST(EnkProgram, AMalformedAgentAllowListIsRefusedAtStart) {
    TempFolder dir;
    write_file(dir.path() / "good.orv", fixture("good.orv"));
    ::setenv("ENK_AGENT_ALLOW", "127.0.0.1, 10.0.0.0/33", 1);
    ProcessResult r = run_enk(dir.path(), {"good", "/h", port_arg(free_port())});
    ::unsetenv("ENK_AGENT_ALLOW");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + error_lines({" The ENK_AGENT_ALLOW setting \"10.0.0.0/33\" is not an IPv4 or IPv6 address or ",
                                           "   CIDR range (such as 192.168.1.0/24 or fd00::/8)."}));
    // Nothing goes to standard error; the refusal is written only to the screen output.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir.path() / "good.rec"));
}

// A valid control file is read in full. The run then ends with status 1 at the missing ensemble
// file, and by then it has written the run record, the summary and the run management record.
TEST(EnkProgram, GoodControlFileWritesTheRunRecordHeader) {
    TempFolder dir;
    write_file(dir.path() / "good.orv", fixture("good.orv"));
    // The stop file from an earlier run must be removed when the program starts.
    write_file(dir.path() / "orva.stp", "1\n");  // left by an earlier run
    ProcessResult r = run_enk(dir.path(), {"good", "/h", port_arg(free_port())});

    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, BANNER + reading("good.orv") + read_ok("good.orv") + NO_ENSEMBLE);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir.path() / "orva.stp"));
    // The run record must match the stored golden copy byte for byte.
    EXPECT_EQ(read_file(dir.path() / "good.rec"), fixture("good.rec.golden"));
    EXPECT_EQ(read_file(dir.path() / "good.phi.summary.csv"), SUMMARY_HEADER);

    // The run management record holds its header and, as no run package ran,
    // no closing statistics.
    std::string rmr = read_file(dir.path() / "good.rmr");
    // The first line of the run management record is 20 blanks followed by the title with the case
    // name.
    EXPECT_EQ(rmr.substr(0, rmr.find('\n')), std::string(20, ' ') + " RUN MANAGEMENT RECORD: CASE good");
    EXPECT_EQ(rmr.find("STATISTICS"), std::string::npos);

    // The run queue files are created and stay on disk.
    for (const char* queue : {"orva####.dap", "orva####.dao"}) {
        // ASSERT comes first because std::filesystem::file_size throws when the file does not
        // exist.
        ASSERT_TRUE(fs::exists(dir.path() / queue)) << queue;
        EXPECT_EQ(fs::file_size(dir.path() / queue), 0u) << queue;
    }
    // The parameter error file belongs to a later phase.
    EXPECT_FALSE(fs::exists(dir.path() / "good.per"));
}

// A run record that cannot be written ends the run as failed, with the
// foundation's message.
TEST(EnkProgram, RunRecordThatCannotBeWritten) {
    TempFolder dir;
    write_file(dir.path() / "good.orv", fixture("good.orv"));
    // Only the status and the presence of the foundation's message line are checked, so the text
    // around that line can vary.
    ProcessResult r = run_enk(dir.path(), {"good", "/h", port_arg(free_port())}, 20, 1500);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\n Error writing to file good.rec.\n"), std::string::npos) << r.out;
}

TEST(EnkProgram, SwitchFormsAndNameCase) {
    TempFolder dir;
    // Both spellings of the file exist, so each case shows which file the given name chose.
    write_file(dir.path() / "GOOD.ORV", fixture("good.orv"));
    write_file(dir.path() / "good.orv", fixture("good.orv"));
    struct Case {
        std::vector<std::string> args;
        std::string shown;
        std::string record;
    };
    const int port = free_port();
    // A name given with an extension is shown as given. A bare name gets ".orv" in lower case. The
    // record takes the name without its extension, so "GOOD.ORV" gives "GOOD.rec". The switch may
    // also be written as "/h:port" or "/H", and /kvstart is accepted anywhere.
    const std::vector<Case> cases = {
        {{"GOOD.ORV", "/h", port_arg(port)}, "GOOD.ORV", "GOOD.rec"},
        {{"good", "/h" + port_arg(port)}, "good.orv", "good.rec"},
        {{"/kvstart", "good", "/H", port_arg(port)}, "good.orv", "good.rec"},
        {{"good.orv", "/H" + port_arg(port), "/kvstart"}, "good.orv", "good.rec"},
    };
    for (const auto& c : cases) {
        // The old record is removed first, so the exists check proves that this run wrote it.
        fs::remove(dir.path() / c.record);
        ProcessResult r = run_enk(dir.path(), c.args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args) << r.out;
        EXPECT_EQ(r.out, BANNER + reading(c.shown) + read_ok(c.shown) + NO_ENSEMBLE)
            << ::testing::PrintToString(c.args);
        EXPECT_TRUE(fs::exists(dir.path() / c.record)) << c.record;
    }
}

TEST(EnkProgram, ControlFileUnderAFolderNamedLikeHome) {
    TempFolder dir;
    fs::path folder = dir.path() / "home" / "hydro";
    fs::create_directories(folder);
    write_file(folder / "good.orv", fixture("good.orv"));
    // The base name is passed with its folder, and every output file is expected in that same
    // folder.
    const std::string base = (folder / "good").string();

    ProcessResult r = run_enk(dir.path(), {base, "/h", port_arg(free_port())});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, BANNER + reading(base + ".orv") + read_ok(base + ".orv") + NO_ENSEMBLE);
    // CASE is the name as given, folder included.
    EXPECT_TRUE(fs::exists(folder / "good.rec"));
    EXPECT_TRUE(fs::exists(folder / "good.phi.summary.csv"));
    EXPECT_TRUE(fs::exists(folder / "good.rmr"));
}

TEST(EnkProgram, ControlFileNameWithABlank) {
    TempFolder dir;
    write_file(dir.path() / "my case.orv", fixture("good.orv"));
    // The name with a blank is passed as one argument. On the screen it is quoted, while the
    // record file keeps the blank without quotes.
    ProcessResult r = run_enk(dir.path(), {"my case", "/h", port_arg(free_port())});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, BANNER + reading("\"my case.orv\"") + read_ok("\"my case.orv\"") + NO_ENSEMBLE);
    EXPECT_TRUE(fs::exists(dir.path() / "my case.rec"));
}

// A control file with an error in each section: the reader's message on the
// screen, wrapped at 78 columns, exit status 1, no run record.
TEST(EnkProgram, ControlFileErrors) {
    struct Case {
        std::string from, to;
        std::vector<std::string> wrapped;
    };
    const std::vector<Case> cases = {
        {"ocf\n", "xyz\n", {" ORVA control file good.orv should begin with \"ocf\"."}},
        {"1 1 single point 1 0 0\n", "1 1 single point 2 0 0\n",
         {" ENK_KV does not permit the use of more than one model command line."}},
        {"0.1\n30 0.005 4 4 0.005 4\n0 0 0\n", "0.1\n30 0.005 4 4 0.005 4\n0 0\n",
         {" Insufficient entries on line 11 of file good.orv."}},
        {"10 0 0 0.5 1\n", "10 2 0 0.5 1\n", {" INCLUDE_BASE must be 0 or 1 at line 14 of file good.orv."}},
        {"switch 2.0 parabolic\n",
         "switch 2.0 parabolic extra\n",
         {" Each line in the \"parameter groups\" section of a ORVA control file must have ",
          "   either 7 or 10 entries."}},
        {"p2 none relative 2.0 -10.0 10.0 g1", "p2 none relative 2.0 -10.0 10.0 g2",
         {" Unknown parameter group \"g2\" at line 29 of file good.orv."}},
        {"o3 3.0 2.0 flux", "o3 3.0 2.0 flow", {" Unknown observation group \"flow\" at line 37 of file good.orv."}},
        {"* model input/output\n", "",
         {" Cannot find \"* model input(/output)\" section in file good.orv."}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder so no file from an earlier case is left behind.
        TempFolder dir;
        write_file(dir.path() / "good.orv", good_with(c.from, c.to));
        ProcessResult r = run_enk(dir.path(), {"good", "/h", port_arg(free_port())});
        EXPECT_EQ(r.status, 1) << c.to;
        EXPECT_EQ(r.out, BANNER + reading("good.orv") + error_lines(c.wrapped)) << c.to;
        // The reader stops before the run record is written, so no record may exist in any case.
        EXPECT_FALSE(fs::exists(dir.path() / "good.rec")) << c.to;
    }
}

// The engine's own refusals of control data the reader accepts: the message
// on the screen, exit status 1, no run record.
TEST(EnkProgram, StartUpCheckMessages) {
    using Edits = std::vector<std::pair<std::string, std::string>>;
    // The observation groups heading is used as an anchor: tied-parameter lines are inserted just
    // before it.
    const std::string observation_groups = "* observation groups\n";
    struct Case {
        Edits edits;
        std::vector<std::string> wrapped;
    };
    // These cases cover a missing enk section, NREAL 1, a negative NOPTMAX, a file parameter, all
    // weights zero, a tied parameter or its parent at zero, an absolute change limit and
    // distribution files. None of them fails the reader itself.
    const std::vector<Case> cases = {
        {{{"* enk\n1234\n10 0 0 0.5 1\n10.0 10.0 10.0 0 0 1.5\n5 3 1\n0\n1 0.01 2\n0\n0\n"
           "ens.jcb\nobsens.jcb\nunused.jcb\nunused.jcb\n",
           ""}},
         {" File good.orv does not contain an \"enk\" section."}},
        {{{"10 0 0 0.5 1\n", "1 0 0 0.5 1\n"}},
         {" The value or NREAL (number of realizations) provided in file good.orv must ",
          "   be greater than 1."}},
        {{{"30 0.005 4 4", "-1 0.005 4 4"}}, {" ENK_KV does not accept a negative value for NOPTMAX."}},
        {{{"3 4 1 0 2\n", "nparfile=1 fileparfile=fp.txt 3 4 1 0 2\n"},
          {"p1 log factor", "fp1 file_parameter\np1 log factor"}},
         {" ENK_KV cannot handle file parameters."}},
        {{{"o1 1.0 1.0", "o1 1.0 0.0"}, {"o2 2.0 1.0", "o2 2.0 0.0"}, {"o3 3.0 2.0", "o3 3.0 0.0"}},
         {" ORVA control file good.orv contains no observations with non-zero weights."}},
        {{{"p3 fixed relative 3.0", "p3 tied relative 0.0"}, {observation_groups, "p3 p1\n" + observation_groups}},
         {" A tied parameter cannot have a value of zero. This is violated for parameter ", "   \"p3\"."}},
        {{{"p2 none relative 2.0", "p2 none relative 0.0"}, {"p3 fixed", "p3 tied"},
          {observation_groups, "p3 p2\n" + observation_groups}},
         {" The parameter to which a parameter is tied cannot have a value of zero. This ",
          "   is violated for parameter \"p2\"."}},
        {{{"10.0 10.0 0.001\n", "10.0 10.0 0.001 absparmax(1)=0.5\n"}, {"p2 none relative", "p2 none absolute(1)"}},
         {" ENK_KV does not allow a parameter to have an absolute change limit. This is ",
          "   violated by parameter \"p2\"."}},
        // A fixed parameter may carry an absolute change limit; p2 is checked.
        {{{"10.0 10.0 0.001\n", "10.0 10.0 0.001 absparmax(1)=0.5\n"},
          {"p3 fixed relative", "p3 fixed absolute(1)"},
          {"p2 none relative", "p2 none absolute(1)"}},
         {" ENK_KV does not allow a parameter to have an absolute change limit. This is ",
          "   violated by parameter \"p2\"."}},
        {{{"model.ins model.out\n", "model.ins model.out\n* distribution files\ncommand = copy.sh\n"}},
         {" ENK_KV does not allow file distribution, nor the use of a file distribution ", "   command."}},
    };
    for (const auto& c : cases) {
        std::string text = fixture("good.orv");
        // The edits are applied in order, each to the first occurrence. A later edit therefore
        // sees the text left by the one before.
        for (const auto& [from, to] : c.edits) {
            size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        TempFolder dir;
        write_file(dir.path() / "good.orv", text);
        ProcessResult r = run_enk(dir.path(), {"good", "/h", port_arg(free_port())});
        // The first wrapped line is printed on failure to show which case broke.
        EXPECT_EQ(r.status, 1) << c.wrapped[0];
        EXPECT_EQ(r.out, BANNER + reading("good.orv") + error_lines(c.wrapped)) << c.wrapped[0];
        EXPECT_FALSE(fs::exists(dir.path() / "good.rec")) << c.wrapped[0];
    }
}

// REGDIVERSE 2 outside regularisation mode: the conditions on the screen, no
// error message, no run record, a failed end.
TEST(EnkProgram, DiversityRegularisationRefusal) {
    TempFolder dir;
    // Setting REGDIVERSE to 2, with its two extra values, in estimation mode breaks condition (a).
    write_file(dir.path() / "good.orv", good_with("5 3 1\n0\n", "5 3 1\n2 0.5 0.1\n"));
    ProcessResult r = run_enk(dir.path(), {"good", "/h", port_arg(free_port())});
    EXPECT_EQ(r.status, 1);
    // The conditions follow straight after the reading line, with no read_ok line. The check
    // therefore runs before reading is reported as done.
    EXPECT_EQ(r.out, BANNER + reading("good.orv") +
                         lines({"", " REGDIVERSE must not be set to 2 unless the following conditions are met:",
                                "    (a) ORVAMODE is set to \"regularisation\";",
                                "    (b) prior information equationa exist for all adjustable parameters;",
                                "    (c) each assigns a preferred value to an individual parameter;",
                                "    (c) these all belong to \"regul*\" groups;",
                                "    (d) there are no other \"regul*\" groups."}));
    EXPECT_FALSE(fs::exists(dir.path() / "good.rec"));
}

// Regularisation mode: the banner on the screen with four leading blanks and
// in the run record with one, its middle lines after REGDIVERSE.
TEST(EnkProgram, RegularisationBanner) {
    using Edits = std::vector<std::pair<std::string, std::string>>;
    // These edits switch good.orv to regularisation mode. They change the mode word and the counts
    // line, add the regul_p group, and insert prior information and a regularisation section
    // before the model input/output lines.
    const Edits regularisation = {
        {"restart estimation", "restart regularisation"},
        {"3 4 1 0 2\n", "3 4 1 2 3\n"},
        {"head\nflux\n", "head\nflux\nregul_p\n"},
        {"model.ins model.out\n",
         "model.ins model.out\n* prior information\npi1 1.0 * p2 = 2.0 1.0 regul_p\n"
         "pi2 1.0 * log(p1) = 0.0 1.0 regul_p\n* regularisation\nreg2measrat=0.3 100 104\n1 1e-10 1e10\n"
         "1.3 0.01\n"},
    };
    struct Case {
        std::string regdiverse_line;
        std::string preferred, encourages, last_row;
    };
    // REGDIVERSE 0 gives the similarity wording and the REG2MEASRAT row (0.3 shown as 0.30000).
    // REGDIVERSE 2 gives the diversity wording and the MINREGWTFAC row (0.1 shown as 0.10000).
    const std::vector<Case> cases = {
        {"0\n", "Preferred param values are the same for all realisations.",
         "Regularisation encourages realisation similarity.",
         "   Regul-to-meas phi weight factor for regularization [REG2MEASRAT]  : 0.30000\n"},
        {"2 0.5 0.1\n", "Preferred param values are different for all realisations.",
         "Regularisation encourages realisation diversity.",
         "   Minimum allowed regularization weight factor [MINREGWTFAC]        : 0.10000\n"},
    };
    const std::string stars(64, '*');
    for (const auto& c : cases) {
        Edits edits = regularisation;
        // The REGDIVERSE edit is added last to the shared list, so each case differs only in that
        // line.
        edits.push_back({"5 3 1\n0\n", "5 3 1\n" + c.regdiverse_line});
        std::string text = fixture("good.orv");
        for (const auto& [from, to] : edits) {
            size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        TempFolder dir;
        write_file(dir.path() / "reg.orv", text);
        ProcessResult r = run_enk(dir.path(), {"reg", "/h", port_arg(free_port())});
        EXPECT_EQ(r.status, 1) << r.out;
        // On the screen, a blank line comes before and after the starred banner, which sits
        // between read_ok and the ensemble lines.
        EXPECT_EQ(r.out, BANNER + reading("reg.orv") + read_ok("reg.orv") +
                             lines({"", "    " + stars, "    ENK is running in regularisation mode.",
                                    "    " + c.preferred, "    " + c.encourages, "    " + stars, ""}) +
                             NO_ENSEMBLE)
            << c.regdiverse_line;
        const std::string record = read_file(dir.path() / "reg.rec");
        // The record is compared only up to the control variables heading. The title is indented
        // 24 blanks and the banner follows the version line.
        EXPECT_EQ(record.substr(0, record.find(" ENK_KV control variables")),
                  lines({"", std::string(24, ' ') + "ENK_KV RUN RECORD: CASE reg", "", "", " ENK_KV version: 18.7",
                         "", " " + stars, " ENK is running in regularisation mode.", " " + c.preferred,
                         " " + c.encourages, " " + stars, ""}))
            << c.regdiverse_line;
        // The row that is checked depends on REGDIVERSE, which shows that the record lists the
        // matching regularisation setting.
        EXPECT_NE(record.find(c.last_row), std::string::npos) << record;
    }
}
