// The engine's start-up routines called in-process: the command-line
// pieces, the start-up checks over a hand-made data model, the control
// variable listing, the error exit and the clean-up.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "runmgr/runmgr.h"
#include "test_support.h"

using namespace enk;
using namespace enk_test;

// ---- Command line ------------------------------------------------------------

TEST(HostPortSwitch, Cases) {
    using K = HostPortSwitch::Kind;
    // Each row gives the arguments, the kind expected and, checked only when the kind is FOUND,
    // the port and the arguments left once the switch is taken out.
    struct Case {
        std::vector<std::string> args;
        K kind;
        int port;
        std::vector<std::string> remaining;
    };
    // Worked rows: "/h" followed by ":4004", the joined "/h:4004" and "/H" all give port 4004.
    // "/kvstart" is dropped from what remains as well. "/home/h/case" is a file name, not the
    // switch. A field with text before the colon is a WORKER. A bare colon reads as port 0, which
    // is not positive. When both "/H" and "/h" occur, the lower-case one is used and the "/H" pair
    // stays among the remaining arguments.
    const std::vector<Case> cases = {
        {{"case", "/h", ":4004"}, K::FOUND, 4004, {"case"}},
        {{"case", "/h:4004"}, K::FOUND, 4004, {"case"}},
        {{"/h", ":4004", "case"}, K::FOUND, 4004, {"case"}},
        {{"case", "/H", ":4004"}, K::FOUND, 4004, {"case"}},
        {{"case", "/h", " :40 04"}, K::FOUND, 4004, {"case"}},          // blanks in the field ignored
        {{"/kvstart", "case", "/h", ":4004"}, K::FOUND, 4004, {"case"}},
        {{"/home/h/case", "/h", ":4004"}, K::FOUND, 4004, {"/home/h/case"}},
        {{"c:/home/x/case", "/h", ":4004"}, K::FOUND, 4004, {"c:/home/x/case"}},
        {{"/H", ":1", "case", "/h", ":2"}, K::FOUND, 2, {"/H", ":1", "case"}},  // "/h" first
        {{"case", "/h", ":4004", "/r"}, K::FOUND, 4004, {"case", "/r"}},
        {{"case", "/h", "4004"}, K::USAGE, 0, {}},
        {{"case", "/h"}, K::USAGE, 0, {}},
        {{"case", "/home/x:4004"}, K::USAGE, 0, {}},
        {{"case"}, K::USAGE, 0, {}},
        {{"case", "/h", "host:4004"}, K::WORKER, 0, {}},
        {{"case", "/h", "host:40x4"}, K::WORKER, 0, {}},  // the port of a worker is not read
        {{"case", "/h", ":40x4"}, K::PORT_UNREADABLE, 0, {}},
        {{"case", "/h", ":0"}, K::PORT_NOT_POSITIVE, 0, {}},
        {{"case", "/h", ":"}, K::PORT_NOT_POSITIVE, 0, {}},
    };
    // PrintToString puts the argument list of a failing row into the failure text.
    for (const auto& c : cases) {
        HostPortSwitch r = find_host_port_switch(c.args);
        EXPECT_EQ(r.kind, c.kind) << ::testing::PrintToString(c.args);
        if (c.kind == K::FOUND) {
            EXPECT_EQ(r.port, c.port) << ::testing::PrintToString(c.args);
            EXPECT_EQ(r.remaining, c.remaining) << ::testing::PrintToString(c.args);
        }
    }
    // An unreadable port keeps the text after the colon in port_text, here "40x4". In the next
    // check ":000000000000004004" holds 14 zeros and then "4004", so its first 15 columns are 14
    // zeros and a "4", which read as 4.
    EXPECT_EQ(find_host_port_switch({"case", "/h", ":40x4"}).port_text, "40x4");
    // Only the 15 columns after the colon count.
    EXPECT_EQ(find_host_port_switch({"case", "/h", ":000000000000004004"}).port, 4);
}

TEST(ControlFileArgument, Cases) {
    using K = ControlFileArgument::Kind;
    // Each row gives the argument list, the kind expected and the control-file name, which stays
    // empty for every kind but FOUND.
    struct Case {
        std::vector<std::string> args;
        K kind;
        std::string name;
    };
    // ".orv" is added unless the name already ends in it in any letter case. So "CASE.ORV" stays
    // as it is, "x.orv.bak" becomes "x.orv.bak.orv" and "orv" becomes "orv.orv". Surrounding
    // quotes are removed and inner blanks are kept. More than one argument, a comma or an empty
    // argument gives USAGE. "/r" or "/s" in either case anywhere gives RESTART, even with extra
    // arguments.
    const std::vector<Case> cases = {
        {{"case"}, K::FOUND, "case.orv"},
        {{"case.orv"}, K::FOUND, "case.orv"},
        {{"CASE.ORV"}, K::FOUND, "CASE.ORV"},
        {{"Case.Orv"}, K::FOUND, "Case.Orv"},
        {{"my.case"}, K::FOUND, "my.case.orv"},
        {{"x.orv.bak"}, K::FOUND, "x.orv.bak.orv"},
        {{"orv"}, K::FOUND, "orv.orv"},
        {{"my case"}, K::FOUND, "my case.orv"},
        {{"\"my case.orv\""}, K::FOUND, "my case.orv"},
        {{"/home/hydro/case"}, K::FOUND, "/home/hydro/case.orv"},
        {{}, K::USAGE, ""},
        {{"a", "b"}, K::USAGE, ""},
        {{"a,b"}, K::USAGE, ""},
        {{""}, K::USAGE, ""},
        {{"case", "/r"}, K::RESTART, ""},
        {{"/R", "case"}, K::RESTART, ""},
        {{"/s"}, K::RESTART, ""},
        {{"case", "/S", "extra"}, K::RESTART, ""},
    };
    // The name is compared for every kind, so a refused argument list must leave it empty.
    for (const auto& c : cases) {
        ControlFileArgument r = find_control_file_argument(c.args);
        EXPECT_EQ(r.kind, c.kind) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.name, c.name) << ::testing::PrintToString(c.args);
    }
}

TEST(CommandLine, OnlyTheFirstTenArgumentsCount) {
    // Twelve arguments follow the program name, the last 300 characters long, so both the count
    // cut and the length cut are reached. storage must outlive argv, which only points into it.
    std::vector<std::string> storage = {"enk", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",
                                        std::string(300, 'x')};
    std::vector<char*> argv;
    // std::string::data() gives a writable char* here, as an argv array needs.
    for (auto& s : storage) argv.push_back(s.data());
    // Only arguments 1 to 10 come back: argv[0] is skipped, and "k" and the long argument beyond
    // the tenth are dropped.
    std::vector<std::string> args = command_line_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(args, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
    // Assigning storage anew frees the old strings, so argv is rebuilt from the new ones. A single
    // 300-character argument comes back cut to 256 characters.
    storage = {"enk", std::string(300, 'y')};
    argv = {storage[0].data(), storage[1].data()};
    EXPECT_EQ(command_line_arguments(2, argv.data()), std::vector<std::string>{std::string(256, 'y')});
}

// ---- Floating point ----------------------------------------------------------

TEST(FloatingPoint, DenormalsAreFlushed) {
    // The modes must be set before the arithmetic. The volatile operands keep the products from
    // being worked out at build time, so they run under those modes.
    set_floating_point_modes();
    // DBL_MIN is the smallest normal double, so halving it lands in the denormal range.
    volatile double tiny = DBL_MIN;
    volatile double half = 0.5;
    EXPECT_EQ(tiny * half, 0.0);  // a denormal result becomes 0
    volatile double denormal_bits = 0.0;
    {
        // A denormal input reads as 0.
        unsigned long long bits = 1;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        denormal_bits = d;
    }
    volatile double one = 1.0;
    // Multiplying by 1 would return the denormal unchanged if denormal inputs were not read as
    // zero.
    EXPECT_EQ(denormal_bits * one, 0.0);
}

// ---- Start-up checks -----------------------------------------------------------

namespace {

// Three parameters (p1 adjustable, p2 log, p3 fixed), two observations in
// two groups: a data model every check accepts.
ControlData passing_model() {
    // Every table leaves index 0 empty, so parameters, observations and groups are numbered from
    // 1. o1 is in "heads" with weight 1 and o2 is in "regul_a" with weight 0, giving the one
    // non-zero weight the checks need.
    ControlData cd;
    cd.dims.parameter_count = 3;
    cd.dims.all_parameter_count = 3;
    cd.dims.adjustable_count = 2;
    cd.dims.observation_count = 2;
    cd.dims.row_count = 2;
    cd.dims.NOBSGP = 2;
    // ORVAMODE 1 is the mode the diversity cases call estimation mode, outside regularisation.
    cd.settings.ORVAMODE = 1;
    cd.settings.NOPTMAX = 5;
    // The change limits start at 99 so the tests can see them replaced by ENK_RELPARMAX and
    // ENK_FACPARMAX.
    cd.settings.relative_change_limit = 99.0;
    cd.settings.factor_change_limit = 99.0;
    cd.enk.NREAL = 10;
    cd.enk.ENK_RELPARMAX = 2.0;
    cd.enk.ENK_FACPARMAX = 3.0;
    cd.parameters.name = {"", "p1", "p2", "p3"};
    cd.parameters.value = {0.0, 1.0, 2.0, 3.0};
    cd.parameters.transform = {0, 0, 1, TRANSFORM_FIXED};
    // p2 has change-limit code 1. The refusal cases use -1 on p2 to mean an absolute limit.
    cd.parameters.change_limit = {0, 0, 1, 0};
    cd.observations.name = {"", "o1", "o2"};
    cd.observations.weight_squared = {0.0, 1.0, 0.0};
    cd.observations.group = {0, 1, 2};
    cd.observation_groups.OBGNME = {"", "heads", "regul_a"};
    cd.observation_groups.regulgroup = {0, 0, 0};
    return cd;
}

// Resets the engine run so no state carries over between cases, and sets the argument that the
// messages quote. It returns the phase code and leaves everything printed meanwhile in screen.
int run_checks(ControlData& cd, std::string& screen) {
    reset_engine_run();
    ctx().control_file_argument = "case.orv";
    ::testing::internal::CaptureStdout();
    int end = startup_checks(cd, engine_run());
    // stdout is flushed so that buffered text is in the capture before the capture is taken.
    std::fflush(stdout);
    screen = ::testing::internal::GetCapturedStdout();
    return end;
}

}  // namespace

TEST(StartupChecks, PassingModelAndTheValuesTheEngineChanges) {
    ControlData cd = passing_model();
    // noptmax_was_zero with NOPTMAX -1 is accepted and turned into 0, although a negative NOPTMAX
    // on its own is refused.
    cd.settings.noptmax_was_zero = 1;
    cd.settings.NOPTMAX = -1;
    // precision 1 and decimal_point 1 give the words "double" and "nopoint". A fresh model gives
    // "single" and "point".
    cd.settings.precision = 1;
    cd.settings.decimal_point = 1;
    std::string screen;
    // The "read ok" line is the only thing a passing run prints.
    EXPECT_EQ(run_checks(cd, screen), PHASE_OK);
    EXPECT_EQ(screen, "    - file case.orv read ok.\n");
    EXPECT_EQ(cd.settings.NOPTMAX, 0);
    EXPECT_EQ(ctx().precision_word, "double");
    EXPECT_EQ(ctx().decimal_point_word, "nopoint");
    // The 99 limits are replaced by ENK_RELPARMAX 2.0 and ENK_FACPARMAX 3.0.
    EXPECT_EQ(cd.settings.relative_change_limit, 2.0);
    EXPECT_EQ(cd.settings.factor_change_limit, 3.0);
    // Outside regularisation mode no group is a regularisation group.
    EXPECT_EQ(engine_run().is_regularisation_group, (std::vector<int>{0, 0, 0}));

    cd = passing_model();
    EXPECT_EQ(run_checks(cd, screen), PHASE_OK);
    EXPECT_EQ(ctx().precision_word, "single");
    EXPECT_EQ(ctx().decimal_point_word, "point");

    // A file name with a blank is quoted.
    cd = passing_model();
    // The engine is reset by hand because run_checks would set the argument back to "case.orv".
    reset_engine_run();
    ctx().control_file_argument = "my case.orv";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(startup_checks(cd, engine_run()), PHASE_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "    - file \"my case.orv\" read ok.\n");
}

// Each case changes one field of the passing model. A refusal returns END_ERROR, leaves its text
// in ctx().message and prints nothing, not even the "read ok" line.
TEST(StartupChecks, Refusals) {
    struct Case {
        const char* what;
        void (*edit)(ControlData&);
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no enk section", [](ControlData& cd) { cd.enk.NREAL = -1; },
         "File case.orv does not contain an \"enk\" section."},
        {"NREAL 1", [](ControlData& cd) { cd.enk.NREAL = 1; },
         "The value or NREAL (number of realizations) provided in file case.orv must be greater than 1."},
        {"negative NOPTMAX", [](ControlData& cd) { cd.settings.NOPTMAX = -1; },
         "ENK_KV does not accept a negative value for NOPTMAX."},
        {"svd assist", [](ControlData& cd) { cd.settings.svd_assist = 1; },
         "ENK_KV does not allow ORVA to use SVD-assisted parameter estimation."},
        {"no adjustable", [](ControlData& cd) { cd.dims.adjustable_count = 0; },
         "There are no adjustable parameters cited in ORVA control file case.orv."},
        {"no observations", [](ControlData& cd) { cd.dims.observation_count = 0; },
         "No observations are cited in ORVA control file case.orv."},
        {"file parameters", [](ControlData& cd) { cd.dims.NPARFILE = 1; }, "ENK_KV cannot handle file parameters."},
        {"too many parameters", [](ControlData& cd) { cd.dims.parameter_count = 1000000; },
         "As presently programmed, ENK_KV can handle a maximum of 999,999 parameters."},
        {"no weights", [](ControlData& cd) { cd.observations.weight_squared = {0.0, 0.0, 0.0}; },
         "ORVA control file case.orv contains no observations with non-zero weights."},
        {"tied with zero value",
         [](ControlData& cd) {
             // p3 is tied with value 0 and p1 is also 0. The message names p3, so the tied
             // parameter's own value is tested before its parent's.
             cd.parameters.transform[3] = -1;
             cd.parameters.value[3] = 0.0;
             cd.parameters.value[1] = 0.0;
         },
         "A tied parameter cannot have a value of zero. This is violated for parameter \"p3\"."},
        {"tied to a zero parent",
         [](ControlData& cd) {
             // Here only p1's value is zero, and the message names p1.
             cd.parameters.transform[3] = -1;
             cd.parameters.value[1] = 0.0;
         },
         "The parameter to which a parameter is tied cannot have a value of zero. This is violated for parameter "
         "\"p1\"."},
        {"absolute change limit", [](ControlData& cd) { cd.parameters.change_limit[2] = -1; },
         "ENK_KV does not allow a parameter to have an absolute change limit. This is violated by parameter "
         "\"p2\"."},
        {"distribution files", [](ControlData& cd) { cd.distribution.file_count = 1; },
         "ENK_KV does not allow file distribution, nor the use of a file distribution command."},
        {"distribution command", [](ControlData& cd) { cd.distribution.distribution_command = "copy.sh"; },
         "ENK_KV does not allow file distribution, nor the use of a file distribution command."},
        {"REG2MEASRAT",
         [](ControlData& cd) {
             // Regularisation mode is ORVAMODE 3. With REGDIVERSE left unset, a REG2MEASRAT of
             // -0.5 is refused, while the passing case uses 0.5.
             cd.settings.ORVAMODE = 3;
             cd.regularisation.REG2MEASRAT = -0.5;
         },
         "If running in \"regularisation\" mode, and REGDIVERSE is not set to 2, ENK_KV requires that the "
         "REG2MEASRAT regularisation control variable be set to a non-zero value."},
        // The first failing check decides.
        {"NREAL before NOPTMAX",
         [](ControlData& cd) {
             // NREAL 0 and NOPTMAX -2 both fail, and only the NREAL message is kept, so NREAL is
             // tested first.
             cd.enk.NREAL = 0;
             cd.settings.NOPTMAX = -2;
         },
         "The value or NREAL (number of realizations) provided in file case.orv must be greater than 1."},
    };
    for (const auto& c : cases) {
        // A fresh model per case keeps each edit on its own.
        ControlData cd = passing_model();
        c.edit(cd);
        std::string screen;
        // Clears any message left from an earlier case, so only this run's text is compared.
        set_message("");
        EXPECT_EQ(run_checks(cd, screen), END_ERROR) << c.what;
        EXPECT_EQ(ctx().message, c.message) << c.what;
        EXPECT_EQ(screen, "") << c.what;
    }
}

// These are edge cases the checks must accept. When one fails, the leftover message is printed
// with it.
TEST(StartupChecks, WhatPasses) {
    struct Case {
        const char* what;
        void (*edit)(ControlData&);
    };
    const std::vector<Case> cases = {
        {"NREAL 2", [](ControlData& cd) { cd.enk.NREAL = 2; }},
        {"only prior weights",
         [](ControlData& cd) {
             // Row 3, one prior item after the two observations, carries weight 4. That is enough
             // even though both observation weights are zero.
             cd.dims.prior_count = 1;
             cd.dims.row_count = 3;
             cd.observations.weight_squared = {0.0, 0.0, 0.0, 4.0};
             cd.observations.group = {0, 1, 2, 2};
         }},
        {"tied and fixed with absolute limits",
         [](ControlData& cd) {
             // An absolute change-limit code of -1 passes on p3 with transform -2, unlike the same
             // code on the adjustable p2.
             cd.parameters.transform[3] = -2;
             cd.parameters.change_limit[3] = -1;
         }},
        {"regularisation mode with REG2MEASRAT", [](ControlData& cd) {
             // The same mode that refused -0.5 accepts 0.5.
             cd.settings.ORVAMODE = 3;
             cd.regularisation.REG2MEASRAT = 0.5;
         }}};
    for (const auto& c : cases) {
        ControlData cd = passing_model();
        c.edit(cd);
        std::string screen;
        EXPECT_EQ(run_checks(cd, screen), PHASE_OK) << c.what << ": " << ctx().message;
    }
}

TEST(StartupChecks, RegularisationGroups) {
    ControlData cd = passing_model();
    // There are four groups. "regul_a" is marked by its name and "prefer" by its regulgroup flag,
    // so both become -1 in regularisation mode. "heads" stays 0, and so does "regu", which stops
    // short of "regul".
    cd.dims.NOBSGP = 4;
    cd.observation_groups.OBGNME = {"", "heads", "regul_a", "prefer", "regu"};
    cd.observation_groups.regulgroup = {0, 0, 0, 1, 0};
    cd.settings.ORVAMODE = 3;
    cd.regularisation.REG2MEASRAT = 1.0;
    std::string screen;
    ASSERT_EQ(run_checks(cd, screen), PHASE_OK) << ctx().message;
    // One entry per group, plus the unused slot 0.
    EXPECT_EQ(engine_run().is_regularisation_group, (std::vector<int>{0, 0, -1, -1, 0}));
}

namespace {

// REGDIVERSE 2 set up as it must be: regularisation mode, one preferred-value
// prior item per adjustable parameter, all in regularisation groups.
ControlData diversity_model() {
    // Rows 1 and 2 are the observations in group 1. Rows 3 and 4 are the two prior items, one term
    // each, in "regul_a", matching the two adjustable parameters. REG2MEASRAT 0 is accepted here
    // because REGDIVERSE is 2.
    ControlData cd = passing_model();
    cd.settings.ORVAMODE = 3;
    cd.enk.REGDIVERSE = 2;
    cd.enk.REGDIVFRAC = 0.3;
    cd.regularisation.REG2MEASRAT = 0.0;
    cd.dims.prior_count = 2;
    cd.dims.prior_term_count = 2;
    cd.dims.row_count = 4;
    cd.observations.weight_squared = {0.0, 1.0, 1.0, 1.0, 1.0};
    cd.observations.group = {0, 1, 1, 2, 2};
    return cd;
}

// The expected screen text begins with an empty line. It must match the printed text character for
// character, so it is kept exactly as the program writes it.
const std::string DIVERSITY_LINES = lines({"", " REGDIVERSE must not be set to 2 unless the following conditions are met:",
                                           "    (a) ORVAMODE is set to \"regularisation\";",
                                           "    (b) prior information equationa exist for all adjustable parameters;",
                                           "    (c) each assigns a preferred value to an individual parameter;",
                                           "    (c) these all belong to \"regul*\" groups;",
                                           "    (d) there are no other \"regul*\" groups."});

}  // namespace

TEST(StartupChecks, DiversityRegularisation) {
    ControlData cd = diversity_model();
    std::string screen;
    ASSERT_EQ(run_checks(cd, screen), PHASE_OK) << ctx().message;
    // On success REG2MEASRAT takes the REGDIVFRAC value 0.3.
    EXPECT_EQ(cd.regularisation.REG2MEASRAT, 0.3);

    // Each case breaks exactly one of the printed conditions.
    struct Case {
        const char* what;
        void (*edit)(ControlData&);
    };
    const std::vector<Case> cases = {
        {"estimation mode", [](ControlData& cd) { cd.settings.ORVAMODE = 1; }},
        {"prior count", [](ControlData& cd) {
             // There is one prior item for two adjustable parameters.
             cd.dims.prior_count = 1;
             cd.dims.row_count = 3;
         }},
        {"prior terms", [](ControlData& cd) { cd.dims.prior_term_count = 3; }},
        {"observation in a regularisation group", [](ControlData& cd) { cd.observations.group[2] = 2; }},
        {"prior item outside", [](ControlData& cd) { cd.observations.group[4] = 1; }},
    };
    for (const auto& c : cases) {
        cd = diversity_model();
        c.edit(cd);
        set_message("");
        // A broken condition ends with END_RELEASE, not END_ERROR: the conditions are printed and
        // ctx().message stays empty.
        EXPECT_EQ(run_checks(cd, screen), END_RELEASE) << c.what;
        EXPECT_EQ(screen, DIVERSITY_LINES) << c.what;
        EXPECT_EQ(ctx().message, "") << c.what;
        // Replaced before the conditions are tested.
        EXPECT_EQ(cd.regularisation.REG2MEASRAT, 0.3) << c.what;
    }
}

TEST(FirstAllocations, KeepsInitialValuesAndReleasesUnusedArrays) {
    ControlData cd = passing_model();
    // all_parameter_count 4 is above parameter_count 3. initial_value must still hold all five
    // entries of value, slot 0 and the fourth parameter included.
    cd.dims.all_parameter_count = 4;
    cd.parameters.value = {0.0, 1.0, 2.0, 3.0, 4.0};
    cd.parameters.DERCOM = {0, 1, 1, 1};
    cd.parameter_groups.name = {"", "g1"};
    cd.parameter_groups.FORCEN = {0, 1};
    cd.prior_terms.row = {0};
    cd.covariance_group = {0, 0};
    cd.order = {0, 0};
    cd.observation_groups.has_covariance_file = {0, 0, 0};
    // With prior_count and covariance_count at 0, the listed tables are emptied, while the
    // parameter group names are kept.
    ASSERT_EQ(first_allocations(cd, engine_run()), PHASE_OK);
    EXPECT_EQ(cd.parameters.initial_value, (std::vector<double>{0.0, 1.0, 2.0, 3.0, 4.0}));
    EXPECT_TRUE(cd.parameters.change_limit.empty());
    EXPECT_TRUE(cd.parameters.DERCOM.empty());
    EXPECT_TRUE(cd.parameter_groups.FORCEN.empty());
    EXPECT_EQ(cd.parameter_groups.name, (std::vector<std::string>{"", "g1"}));
    EXPECT_TRUE(cd.prior_terms.row.empty());
    EXPECT_TRUE(cd.covariance_group.empty());
    EXPECT_TRUE(cd.order.empty());
    EXPECT_TRUE(cd.observation_groups.has_covariance_file.empty());

    // Prior terms and covariance tables stay when they are used.
    cd = passing_model();
    // Counts of 1 keep prior_terms.row and covariance_group as given.
    cd.dims.prior_count = 1;
    cd.dims.covariance_count = 1;
    cd.prior_terms.row = {0, 3};
    cd.covariance_group = {0, 2};
    ASSERT_EQ(first_allocations(cd, engine_run()), PHASE_OK);
    EXPECT_EQ(cd.prior_terms.row, (std::vector<int>{0, 3}));
    EXPECT_EQ(cd.covariance_group, (std::vector<int>{0, 2}));
}

// ---- Run record ----------------------------------------------------------------

TEST(RunRecord, OutputFileNames) {
    struct Case {
        std::string argument, rmr, case_name;
    };
    // The ".orv" end is cut in any letter case to give the case name, and the run-management name
    // takes ".rmr" in its place. For ".orv" the case name becomes ".", so the run record is
    // "..rec" while the run-management record is ".rmr". The stop file is always "orva.stp".
    const std::vector<Case> cases = {
        {"case.orv", "case.rmr", "case"},
        {"my.case.orv", "my.case.rmr", "my.case"},
        {"CASE.ORV", "CASE.rmr", "CASE"},
        {"/home/h/x.orv", "/home/h/x.rmr", "/home/h/x"},
        {".orv", ".rmr", "."},
    };
    for (const auto& c : cases) {
        ctx().control_file_argument = c.argument;
        set_output_file_names();
        EXPECT_EQ(ctx().run_management_record_file_name, c.rmr);
        EXPECT_EQ(ctx().case_name, c.case_name);
        EXPECT_EQ(ctx().run_record_file_name, c.case_name + ".rec");
        EXPECT_EQ(ctx().objective_function_file_name, c.case_name + ".phi.summary.csv");
        EXPECT_EQ(ctx().error_file_name, c.case_name + ".per");
        EXPECT_EQ(ctx().stop_file_name, "orva.stp");
    }
}

TEST(RunRecord, ControlVariableListingWithEveryOptionalRow) {
    // Each optional row is switched on so the whole listing can be compared with a stored expected
    // text. The blank in the file name and the very large EIGTHRESH are part of what is compared.
    ControlData cd;
    ctx().control_file_argument = "my case.orv";
    EnkSettings& e = cd.enk;
    cd.settings.ORVAMODE = 3;
    cd.settings.NOPTMAX = 0;
    cd.settings.relative_change_limit = 2.0;
    cd.settings.factor_change_limit = 3.0;
    cd.settings.EIGTHRESH = 1.0e300;
    e.PARENSFILE = "ens.jcb";
    e.OBSENSFILE = "nul";
    e.READ_OBS_ENSEMBLE = 0;
    e.NREAL = 25;
    e.INCLUDE_BASE = 1;
    e.LOSE_IF_NO_IMP = 2;
    e.LOSE_PHI_QUANTILE = 0.75;
    e.NMDA = 4;
    e.REJECT_UPDATE = 1;
    e.REJECT_THRESHOLD = 1.5;
    e.SUPPARMAX = 123456.7;
    e.IBOUNDOPT = 3;
    e.NUMREALLAM = 5;
    e.NUMLAMTEST = 4;
    e.REALLAMSELECT = 2;
    e.REGDIVERSE = 1;
    e.REGDIVFRAC = 0.25;
    e.MINREGWTFAC = 0.0;
    e.NREALSEC = 3;
    e.PARENSECFILE = "sec ens.jcb";
    e.ASYMSEC = -1;
    e.NUMSECITER = 3;
    // SECITER is filled from index 1 up to NUMSECITER, here 3.
    e.SECITER[1] = 2;
    e.SECITER[2] = 5;
    e.SECITER[3] = 9;
    e.USESUPINT = 2;
    e.PARENSUPFILE = "sup.jcb";
    e.MAXSUPITN = 6;
    e.SUPREPLACE = 1;
    e.SUPFRAC = 0.5;
    e.TEMP_REJECT_THRESHOLD = 2.0;
    e.PHIREDTYPE = 3;
    e.RELPHIRED = 0.1;
    e.NPHIRED = 3;
    // lines adds a line end after each listing row, to match the fixture file.
    EXPECT_EQ(lines(control_variable_listing(cd)), fixture("listing_rich.golden"));
}

TEST(RunRecord, ControlVariableListingConditionalRows) {
    ControlData cd;
    ctx().control_file_argument = "case.orv";
    cd.settings.ORVAMODE = 3;
    cd.enk.REGDIVERSE = 0;
    cd.regularisation.REG2MEASRAT = -0.5;
    cd.enk.READ_OBS_ENSEMBLE = -1;
    // Everything not set keeps the ControlData defaults, which makes NOPTMAX 40 in the expected
    // rows.
    std::string text = lines(control_variable_listing(cd));
    // A label follows three blanks and is padded to 66 columns before ": " and the value, so each
    // label must be at most 66 characters.
    auto row = [](const std::string& label, const std::string& value) {
        return "   " + label + std::string(66 - label.size(), ' ') + ": " + value + "\n";
    };
    // Regularisation mode without diversity: the weight factor row after an
    // extra empty line, no minimum weight factor row.
    EXPECT_NE(text.find(row("Employ diversity regularization [REGDIVERSE]", "no") + "\n" +
                        row("Regul-to-meas phi weight factor for regularization [REG2MEASRAT]", "-0.50000") +
                        "\n" + row("Use secondary parameter ensembles [NREALSEC]", "no") + "\n" +
                        row("Use supplementary parameter ensembles [USESUPINT]", "no") + "\n" +
                        row("Maximum number of iterations [NOPTMAX]", "40")),
              std::string::npos)
        << text;
    // READ_OBS_ENSEMBLE -1 reads "yes", and no observation ensemble file row follows.
    EXPECT_NE(text.find(row("ENK generates noise-contaminated observations [READ_OBS_ENSEMBLE]", "yes")),
              std::string::npos);
    EXPECT_EQ(text.find("MINREGWTFAC"), std::string::npos);
    EXPECT_EQ(text.find("Observation ensemble file"), std::string::npos);

    // Outside regularisation mode neither row appears.
    cd.settings.ORVAMODE = 1;
    text = lines(control_variable_listing(cd));
    EXPECT_EQ(text.find("REG2MEASRAT"), std::string::npos);
    // REGDIVERSE 2 changes the label to a setting row showing 2, and still no MINREGWTFAC row
    // appears.
    cd.enk.REGDIVERSE = 2;
    text = lines(control_variable_listing(cd));
    EXPECT_NE(text.find(row("Diversity regularization setting [REGDIVERSE]", "2")), std::string::npos);
    EXPECT_EQ(text.find("MINREGWTFAC"), std::string::npos);
}

// ---- Error exit and clean-up -------------------------------------------------------

TEST(ErrorExit, WrapsAt78Columns) {
    ::testing::internal::CaptureStdout();
    // 38 a's, a blank and 39 b's make 78 characters, or 79 with the one-blank indent. So the line
    // breaks at the blank, which stays at the end of the first line, and the b's go on a line
    // indented three blanks.
    write_error_message(std::string(38, 'a') + " " + std::string(39, 'b'));
    write_error_message("short message");
    write_error_message("");
    // A word longer than a line is cut at 75 characters, 78 with the three-blank indent, so 100
    // x's give pieces of 75 and 25.
    write_error_message(std::string(100, 'x'));
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              lines({"", " " + std::string(38, 'a') + " ", "   " + std::string(39, 'b'), "", " short message", "",
                     "", " ", "   " + std::string(75, 'x'), "   " + std::string(25, 'x')}));
}

TEST(CleanUp, OutputFileList) {
    // The case name is put into each file name. "N" stands in the text just as written.
    EXPECT_EQ(lines(output_file_list("case")),
              lines({"", " ENK_KV output files --->", "",
                     "   Run record file                : case.rec",
                     "   Run management record file     : case.rmr",
                     "   Run management efficiency file : case.rme",
                     "   Parameter error file (if any)  : case.per",
                     "   Obj. fns. for itn. N           : case.N.phi.csv",
                     "   Obj. fns. \"actual\" for itn. N  : case.N.phi.actual.csv",
                     "   Realizations for itn. N        : case.N.par.jcb",
                     "   Model outputs for itn. N       : case.N.obs.jcb",
                     "   Objective function history     : case.phi.summary.csv", "",
                     "   See TABVIEW and other ORVA utilities for processing of JCB files."}));
}

TEST(CleanUp, ReportListGoesToScreenAndRunRecordAndFilesAreClosed) {
    TempWorkFolder folder;
    reset_engine_run();
    EngineRun& run = engine_run();
    ctx().control_file_argument = "case.orv";
    set_output_file_names();
    ctx().lambda_test_file_name = "t###.##1";
    // The run record is opened and holds one line before the queue files and a scratch lambda-test
    // file are made, so finish_run has open units and files to deal with.
    ASSERT_EQ(open_file(RUN_RECORD_UNIT, "w", ctx().run_record_file_name, 6), 0);
    ASSERT_EQ(write_run_record_line(" first line"), 0);
    ASSERT_EQ(open_queue_file(run.parameter_queue, "orva####.dap"), 0);
    ASSERT_EQ(open_queue_file(run.observation_queue, "orva####.dao"), 0);
    write_file("t###.##1", "scratch");
    run.report_written = true;

    ::testing::internal::CaptureStdout();
    // END_ORDERLY returns 0. It writes the file list to the screen and also after the existing
    // run-record line.
    EXPECT_EQ(finish_run(END_ORDERLY), 0);
    std::string screen = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(screen, lines(output_file_list("case")));
    EXPECT_EQ(read_file("case.rec"), " first line\n" + lines(output_file_list("case")));
    // Afterwards the run-record unit has no stream and the lambda-test file is deleted. The queue
    // files stay on disk, with the parameter queue's descriptor set to -1.
    EXPECT_EQ(unit_stream(RUN_RECORD_UNIT), nullptr);
    EXPECT_FALSE(fs::exists("t###.##1"));
    EXPECT_TRUE(fs::exists("orva####.dap"));
    EXPECT_TRUE(fs::exists("orva####.dao"));
    EXPECT_EQ(run.parameter_queue.fd, -1);
}

TEST(CleanUp, ErrorExitWithMissingNames) {
    TempWorkFolder folder;
    struct Case {
        int kind;
        std::string message;
        std::string list;
    };
    const std::string featured = "Parameter \"p9\" is not featured in file \"ens.jcb\".";
    // Kinds 1 and 3 list missing parameters, kind 2 missing observations, and kind 0 nothing. With
    // kind 1 but the open-failure message no list follows. The heading line ends with a blank.
    const std::vector<Case> cases = {
        {1, featured, lines({"", " Missing parameters are as follows: ", " p1", " p2"})},
        {3, featured, lines({"", " Missing parameters are as follows: ", " p1", " p2"})},
        {2, featured, lines({"", " Missing observations are as follows: ", " p1", " p2"})},
        {1, "Cannot open file \"ens.jcb\".", ""},
        {0, featured, ""},
    };
    for (const auto& c : cases) {
        reset_engine_run();
        engine_run().missing_list_kind = c.kind;
        engine_run().missing_names = {"p1", "p2"};
        engine_run().report_written = false;
        set_message(c.message);
        ::testing::internal::CaptureStdout();
        // END_ERROR returns 1, and the screen gets an empty line and then the message after one
        // blank.
        EXPECT_EQ(finish_run(END_ERROR), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), lines({"", " " + c.message}) + c.list) << c.kind;
    }
}

TEST(CleanUp, ReleaseEndPrintsNothing) {
    TempWorkFolder folder;
    reset_engine_run();
    set_message("left over");
    engine_run().report_written = true;  // a refusal before any report
    ::testing::internal::CaptureStdout();
    // END_RELEASE returns 1 and prints nothing, even with a message left set.
    EXPECT_EQ(finish_run(END_RELEASE), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}
