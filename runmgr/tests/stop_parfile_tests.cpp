// The stop file codes (with the pause driven through the clock seam) and the
// parameter value file.
#include "test_support.h"

namespace enk::test {
namespace {

class StopFileTest : public RunManagerTest {};

// The cases show the rules of the stop file: only a first number of 1 or 2 sets the code and
// prints the STOPPED line, and anything after that number on the line is ignored ("2 7" gives 2).
// A CRLF ending is accepted, and a leading blank line is skipped before -1 is read, which is taken
// without any screen text. No file, an empty file, a word, 0, 10 and 4 all leave the code at 0.
TEST_F(StopFileTest, CodesReadFromTheFile) {
    struct Case {
        const char* content;  // nullptr: no file
        int stop_code;
        const char* screen;
    } cases[] = {
        {nullptr, 0, ""},
        {"", 0, ""},
        {"word\n", 0, ""},
        {"0\n", 0, ""},
        {"10\n", 0, ""},
        {"4\n", 0, ""},
        {"2 7\n", 2, "\n ENK_KV execution has been STOPPED: tidying up...\n"},
        {"1\r\n", 1, "\n ENK_KV execution has been STOPPED: tidying up...\n"},
        {"\n  -1\n", -1, ""},
    };
    for (const Case& c : cases) {
        // The code must be reset for each case, because a code that has taken effect is not
        // cleared by a later file (see the next test).
        run_management().stop_code = 0;
        // Removing the file first lets the nullptr case mean that no stop file exists at all.
        std::filesystem::remove(STOP_FILE_NAME);
        if (c.content != nullptr) write_file(STOP_FILE_NAME, c.content);
        // A marker message is set so the check below can show that reading the stop file never
        // touches the context message, whatever the content.
        ctx().message = "kept";
        check_stop_file();
        EXPECT_EQ(run_management().stop_code, c.stop_code) << (c.content ? c.content : "(none)");
        EXPECT_EQ(screen(), c.screen) << (c.content ? c.content : "(none)");
        EXPECT_EQ(ctx().message, "kept");
    }
}

// Once -1 has been read, rewriting the file with 0 and checking again still leaves the code at -1.
TEST_F(StopFileTest, ACodeOfEffectIsNotUndoneByClearingTheFile) {
    write_file(STOP_FILE_NAME, "-1\n");
    check_stop_file();
    write_file(STOP_FILE_NAME, "0\n");
    check_stop_file();
    EXPECT_EQ(run_management().stop_code, -1);
}

// Code 3 pauses the run: check_stop_file then waits one second at a time through FakeClock until
// the file changes. The new content then decides what happens: 0 unpauses, 2 stops and prints both
// lines, and -1 leaves only the PAUSED line.
TEST_F(StopFileTest, PauseUntilTheFileChanges) {
    struct Case {
        const char* later;
        int stop_code;
        const char* screen;
    } cases[] = {
        {"0\n", 0, "\n ENK_KV execution has been PAUSED...\n ENK_KV execution has been UNPAUSED.\n\n"},
        {"2\n", 2,
         "\n ENK_KV execution has been PAUSED...\n\n ENK_KV execution has been STOPPED: tidying up...\n"},
        {"-1\n", -1, "\n ENK_KV execution has been PAUSED...\n"},
    };
    for (const Case& c : cases) {
        run_management().stop_code = 0;
        write_file(STOP_FILE_NAME, "3\n");
        // The sleep counter is reset so that on_sleep's test for the third wait counts from the
        // start of this case.
        FakeClock::sleeps = 0;
        const std::string later = c.later;
        // The user changes the file during the third one-second wait.
        FakeClock::on_sleep = [later] {
            if (FakeClock::sleeps == 3) write_file(STOP_FILE_NAME, later);
        };
        const std::int64_t start = FakeClock::now_ms;
        check_stop_file();
        // The callback is cleared so that no later case or test rewrites the stop file.
        FakeClock::on_sleep = nullptr;
        EXPECT_EQ(FakeClock::sleeps, 3);
        // Three one-second waits advance the fake clock by 3 × 1000 = 3000 ms.
        EXPECT_EQ(FakeClock::now_ms - start, 3000);
        EXPECT_EQ(run_management().stop_code, c.stop_code);
        EXPECT_EQ(screen(), c.screen);
    }
}

class ParamFileTest : public RunManagerTest {};

// A positive second argument gives the suffix "second_third" (2, 7 gives ".2_7"). Otherwise a
// non-negative first argument gives ".first", and a negative first argument gives the bare name.
TEST_F(ParamFileTest, Names) {
    EXPECT_EQ(run_param_file_name(5, 2, 7), "case.par.2_7");
    EXPECT_EQ(run_param_file_name(0, 0, 7), "case.par.0");
    EXPECT_EQ(run_param_file_name(-1, 0, 7), "case.par");
    EXPECT_EQ(run_param_file_name(4, -3, 7), "case.par.4");
}

TEST_F(ParamFileTest, LayoutOfTheFile) {
    // Entry 0 of each vector is padding: only entries 1..n are written. The expected text also
    // shows the scale -1.1e35 written as 1.000000.
    const std::vector<std::string> names = {"", "abcdefghijkl", "k", "ro"};
    const std::vector<double> values = {0.0, 2.5, -0.5, 0.0};
    const std::vector<double> scales = {0.0, 1.0, -1.1e35, 2.0};
    const std::vector<double> offsets = {0.0, 0.0, 7.0, 1.0};
    // The count 3 selects names 1..3, and the trailing 2, 7 name the file case.par.2_7 as in
    // Names.
    ASSERT_EQ(write_run_param_file(3, names, values, "single", "point", scales, offsets, 0, 2, 7), 0);
    EXPECT_EQ(read_file("case.par.2_7"),
              "  single point\n"
              "  abcdefghijkl     2.500000000000000         1.000000         0.000000    \n"
              "             k   -0.5000000000000000         1.000000         0.000000    \n"
              "            ro     0.000000000000000         2.000000         1.000000    \n");
    // A file of the same name is replaced; n = 0 writes line 1 only.
    ASSERT_EQ(write_run_param_file(0, names, values, "double", "nopoint", scales, offsets, 0, 2, 7), 0);
    EXPECT_EQ(read_file("case.par.2_7"), "  double nopoint\n");
}

TEST_F(ParamFileTest, FileThatCannotBeMadeIsSkippedQuietly) {
    // The folder does not exist, so the file cannot be created. The call still returns 0 and keeps
    // the earlier message.
    ctx().case_name = "no_such_folder/case";
    ctx().message = "an earlier failure";
    const std::vector<std::string> names = {"", "a"};
    const std::vector<double> v = {0.0, 1.0};
    EXPECT_EQ(write_run_param_file(1, names, v, "single", "point", v, v, 0, 2, 1), 0);
    EXPECT_EQ(ctx().message, "an earlier failure");
}

TEST_F(ParamFileTest, OlderFileThatCannotBeDeletedIsAFailure) {
    // A non-empty directory under the target name cannot be removed, so writing fails with status
    // 1 and a message naming it.
    std::filesystem::create_directory("case.par.2_1");
    write_file("case.par.2_1/inside", "x");
    const std::vector<std::string> names = {"", "a"};
    const std::vector<double> v = {0.0, 1.0};
    EXPECT_EQ(write_run_param_file(1, names, v, "single", "point", v, v, 0, 2, 1), 1);
    EXPECT_EQ(ctx().message, "Cannot delete file case.par.2_1.");
}

}  // namespace
}  // namespace enk::test
