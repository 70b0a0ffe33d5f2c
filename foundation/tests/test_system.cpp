/*
 * Tests the system helpers by their visible effects: the command line rebuilt from argv, host:port
 * parsing that sets the manager and worker flags in the shared context or ends the process, day
 * counts and day-month text, timing through a fake clock, wrapped screen messages and the machine
 * speed line. The host-port tests clear both context flags before each case, because the context
 * is process-wide state that one parse would otherwise leave set for the next. The timed tests
 * install the fake clock in SetUp and reset the clock hooks in TearDown, so the clocks the later
 * tests see are not the fake.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "clock_fake.h"
#include "foundation/context.h"
#include "foundation/system.h"
#include "testsupport/files.h"
#include "testsupport/screen.h"

namespace enk {
namespace {

using testing_clock::fake;

// Puts "enk" in front as argv[0] and builds a null-terminated argv over the strings' own buffers.
// The args vector is not resized after the pointers are taken, so they stay valid. The expected
// results below show that argv[0] does not appear in the rebuilt line.
std::string command_line_of(std::vector<std::string> args) {
    args.insert(args.begin(), "enk");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    set_command_line_args(static_cast<int>(args.size()), argv.data());
    return get_command_line();
}

// By these cases, arguments are joined by single blanks and lose their outer blanks. One with a
// blank left inside is put in double quotes unless it already starts with a quote, and one with
// leading blanks is quoted too. An empty argument adds an extra blank. Only the first ten
// arguments are kept, each cut to 256 characters.
TEST(CommandLine, JoinsQuotesAndCuts) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string a300(300, 'a');
    const std::vector<Case> cases = {
        {{}, ""},
        {{"case.orv", "/h", ":4004"}, "case.orv /h :4004"},
        {{"my case.orv", "/h", ":4004"}, "\"my case.orv\" /h :4004"},
        {{"'my case.orv'", "/h"}, "'my case.orv' /h"},
        {{"\"my case.orv\"", "/h"}, "\"my case.orv\" /h"},
        {{"  lead"}, "\"lead\""},
        {{"trail  ", "x"}, "trail x"},
        {{"a", "", "b"}, "a  b"},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, "1 2 3 4 5 6 7 8 9 10"},
        {{a300, "b"}, std::string(256, 'a') + " b"},
    };
    for (const Case& c : cases) EXPECT_EQ(command_line_of(c.args), c.expected);

    // Ten long arguments fill the 2000-character line and are cut there.
    std::vector<std::string> ten(10, std::string(256, 'z'));
    std::string full = command_line_of(ten);
    EXPECT_EQ(full.size(), 2000u);
    // The first 258 characters are the whole first argument, one blank and the first character of
    // the second.
    EXPECT_EQ(full.substr(0, 258), std::string(256, 'z') + " z");
}

class HostPort : public ::testing::Test {
protected:
    void SetUp() override {
        ctx().is_manager = false;
        ctx().is_worker = false;
    }
};

// A leading colon, even after blanks, makes a manager. A host before the colon makes a worker even
// when the port text is unreadable. Blanks inside the port are accepted. Text with no colon, or
// empty text, returns 1 and sets neither flag.
TEST_F(HostPort, SetsManagerOrWorker) {
    struct Case {
        std::string text;
        int status;
        bool manager, worker;
    };
    const std::vector<Case> cases = {
        {":4004", 0, true, false},   {"  :4004", 0, true, false}, {": 40 04", 0, true, false},
        {"host:4004", 0, false, true}, {"host:abc", 0, false, true}, {"4004", 1, false, false},
        {"", 1, false, false},
    };
    for (const Case& c : cases) {
        ctx().is_manager = false;
        ctx().is_worker = false;
        EXPECT_EQ(parse_host_port_arg(c.text), c.status) << c.text;
        EXPECT_EQ(ctx().is_manager, c.manager) << c.text;
        EXPECT_EQ(ctx().is_worker, c.worker) << c.text;
    }
}

// Runs parse_host_port_arg in a child with its screen output sent to a file;
// the child must end with status 1 and the file holds what it wrote.
std::string screen_of_failed_parse(const std::string& text, const std::string& tag) {
    // A folder of this test's own: two suites may run at once on one machine.
    const testsupport::TempFolder folder("enk_host_port");
    // The output file sits in the test's own folder, under the given tag.
    const std::string out = folder.file(tag + ".txt");
    // The body runs in the child. It exits with 3 if stdout cannot be redirected and with 0 if the
    // parse returns, and either one fails the expected exit code 1. The empty pattern accepts any
    // stderr.
    EXPECT_EXIT(
        {
            if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(3);
            parse_host_port_arg(text);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // This read happens in the parent, after the child has ended and closed its stdout.
    return testsupport::read_file(out);
}

// Zero, negative and empty ports all give the "must be positive" text. Letters and a number too
// big to read give "Cannot read", which echoes the port text with its trailing blanks removed.
TEST_F(HostPort, RefusedPortsEndTheProgram) {
    // "fast": the child is a fork of this process and writes to the file
    // its parent chose (a re-executed child would make a folder of its own).
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string positive = "\n Port number following \":\" must be positive.\n\n";
    EXPECT_EQ(screen_of_failed_parse(":0", "zero"), positive);
    EXPECT_EQ(screen_of_failed_parse(":-5", "negative"), positive);
    EXPECT_EQ(screen_of_failed_parse(":", "blank"), positive);
    EXPECT_EQ(screen_of_failed_parse(":abc", "letters"), "\n Cannot read port number from \"abc\" string.\n\n");
    EXPECT_EQ(screen_of_failed_parse(":99999999999  ", "overflow"),
              "\n Cannot read port number from \"99999999999\" string.\n\n");
}

// Each case is run in both directions: the count is signed, so swapping the dates must negate it.
// Century years follow the four-hundred rule. A hundred years that start on a four-hundred year
// hold 25 leap days, so 36500 + 25 = 36525.
TEST(Dates, CountDaysAcrossLeapYears) {
    struct Case {
        int d1, m1, y1, d2, m2, y2, days;
    };
    const std::vector<Case> cases = {
        {28, 2, 2024, 1, 3, 2024, 2},     {28, 2, 2023, 1, 3, 2023, 1},     {1, 1, 2024, 1, 1, 2025, 366},
        {1, 1, 2023, 1, 1, 2024, 365},    {31, 12, 2023, 1, 1, 2024, 1},    {28, 2, 1900, 1, 3, 1900, 1},
        {28, 2, 2000, 1, 3, 2000, 2},     {1, 1, 2000, 1, 1, 2100, 36525},  {15, 6, 2023, 15, 6, 2023, 0},
        {3, 6, 2023, 10, 6, 2023, 7},     {29, 2, 2024, 28, 2, 2025, 365},  {31, 1, 2024, 1, 3, 2024, 30},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(count_days_between_dates(c.d1, c.m1, c.y1, c.d2, c.m2, c.y2), c.days)
            << c.d1 << "." << c.m1 << "." << c.y1 << " -> " << c.d2 << "." << c.m2 << "." << c.y2;
        EXPECT_EQ(count_days_between_dates(c.d2, c.m2, c.y2, c.d1, c.m1, c.y1), -c.days);
    }
}

TEST(Dates, LeapYears) {
    for (int y : {2000, 2024, 1996, 2400, 4}) EXPECT_TRUE(is_leap_year(y)) << y;
    for (int y : {1900, 2023, 2100, 0, 1}) EXPECT_FALSE(is_leap_year(y)) << y;
}

// The day has two digits with a leading zero and becomes "**" when it needs three. A month outside
// 1..12 is shown as "***".
TEST(Dates, FormatDayMonth) {
    struct Case {
        int day, month;
        std::string text;
    };
    const std::vector<Case> cases = {
        {5, 3, "05 Mar"}, {31, 12, "31 Dec"}, {1, 1, "01 Jan"}, {12, 13, "12 ***"},
        {12, 0, "12 ***"}, {123, 1, "** Jan"}, {0, 6, "00 Jun"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_day_month(c.day, c.month), c.text) << c.day << "/" << c.month;
}

class TimedSystem : public ::testing::Test {
protected:
    void SetUp() override { testing_clock::install_fake_clock(); }
    void TearDown() override { reset_clock_hooks(); }
};

// The call with flag 1 records the start and the call with flag 0 returns whole seconds since
// then, with the fraction cut off: 58.75 to 3.25 on the next minute is 4.5 s, which reads as 4,
// and 20.5 to 60.0 is 39.5, which reads as 39. The day count between the two dates is included.
TEST_F(TimedSystem, ElapsedSecondsSinceTheRecordedStart) {
    struct Case {
        LocalDateTime start, now;
        int seconds;
    };
    const std::vector<Case> cases = {
        {{2023, 12, 31, 23, 59, 58.75}, {2024, 1, 1, 0, 0, 3.25}, 4},
        {{2024, 2, 28, 12, 0, 0.0}, {2024, 3, 1, 12, 0, 0.5}, 172800},
        {{2024, 5, 1, 10, 30, 20.0}, {2024, 5, 1, 10, 30, 20.999}, 0},
        {{2024, 5, 1, 10, 30, 20.5}, {2024, 5, 1, 10, 31, 0.0}, 39},
    };
    for (const Case& c : cases) {
        int seconds = -99;
        fake().local = c.start;
        get_elapsed_seconds(seconds, 1);
        EXPECT_EQ(seconds, -99);  // recording the start leaves it alone
        fake().local = c.now;
        get_elapsed_seconds(seconds, 0);
        EXPECT_EQ(seconds, c.seconds);
    }
}

// A day has 8640000 hundredths, and the count starts three hundredths before midnight. The first
// reading is the start and every later reading moves on one. So a wait of five takes six readings
// and crosses the wrap to 0, which the wait must count as elapsed time and not as negative.
TEST_F(TimedSystem, BusyWaitCountsHundredthsAcrossMidnight) {
    // The clock moves one hundredth per reading, from 23:59:59.97.
    int hundredths = 8639997;
    int readings = 0;
    fake().on_local = [&](LocalDateTime& t) {
        if (readings++ > 0) hundredths = (hundredths + 1) % 8640000;
        // Hundredths become hours by /360000, minutes by /6000 modulo 60 and seconds by the
        // remainder of 6000 divided by 100.
        t = {2024, 1, 1, hundredths / 360000, (hundredths / 6000) % 60, (hundredths % 6000) / 100.0};
    };
    busy_wait_hundredths(5);
    EXPECT_EQ(readings, 6);
}

// Writes through a screen file, expects status 0 and returns everything the screen received.
std::string wrapped(const std::string& text) {
    testsupport::ScreenFile screen;
    EXPECT_NE(screen.get(), nullptr);
    EXPECT_EQ(write_wrapped_message(screen.get(), text), 0);
    return screen.all();
}

// By these cases, output starts with a newline, trailing blanks are dropped and a line holds at
// most 78 columns. A break falls after the last blank that fits, and that blank stays at the end
// of the line. Continuation lines are indented one column past the first non-blank column: 3 for
// text that starts in column 2, 2 for column 1. A word with no blank to break at is cut at column
// 78.
TEST(WrappedMessage, Table) {
    struct Case {
        std::string name, text, expected;
    };
    const std::string s78(78, 'a');
    const std::string at70 = " " + std::string(68, 'a') + " " + std::string(30, 'b');
    const std::string word90(90, 'w');
    const std::string three = " " + std::string(76, 'x') + " " + std::string(70, 'y') + " " + std::string(60, 'z');
    const std::string deep = std::string(25, ' ') + std::string(40, 'd') + " " + std::string(40, 'e');
    const std::vector<Case> cases = {
        {"blank", "    ", "\n"},
        {"empty", "", "\n"},
        {"short", " Short message.   ", "\n Short message.\n"},
        {"exactly 78", s78 + "   ", "\n" + s78 + "\n"},
        {"blank at 70", at70, "\n" + at70.substr(0, 70) + "\n   " + std::string(30, 'b') + "\n"},
        {"unbroken 90", word90, "\n" + std::string(78, 'w') + "\n  " + std::string(12, 'w') + "\n"},
        {"three lines", three,
         "\n" + three.substr(0, 78) + "\n   " + std::string(70, 'y') + " \n   " + std::string(60, 'z') + "\n"},
        // No non-blank among the first 20 columns: continuation indent 22.
        {"deep indent", deep, "\n" + deep.substr(0, 66) + "\n" + std::string(22, ' ') + std::string(40, 'e') + "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(wrapped(c.text), c.expected) << c.name;
}

// The first line is empty. Every continuation line must start with exactly three blanks, and once
// those are removed the pieces joined together must give the text without its trailing blanks, so
// the wrapping drops or adds nothing else.
TEST(WrappedMessage, LinesNeverExceed78Columns) {
    std::string text = " ";
    for (int i = 0; i < 120; ++i) text += "word" + std::to_string(i) + (i % 7 == 0 ? "-and-a-longer-piece " : " ");
    std::istringstream lines(wrapped(text));
    std::string line, rebuilt;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_LE(line.size(), 78u) << line;
        if (count == 1) {
            EXPECT_EQ(line, "");
        } else if (count == 2) {
            rebuilt = line;
        } else {
            ASSERT_EQ(line.substr(0, 3), "   ");
            rebuilt += line.substr(3);
        }
    }
    EXPECT_GT(count, 5);
    EXPECT_EQ(rebuilt, text.substr(0, text.find_last_not_of(' ') + 1));
}

// Every write to /dev/full fails. With no buffer the failure shows up inside write_wrapped_message
// and not later at fclose, and the function must then return 1.
TEST(WrappedMessage, FailedWriteIsReported) {
    std::FILE* f = std::fopen("/dev/full", "w");
    if (f == nullptr) GTEST_SKIP() << "no /dev/full";
    std::setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(write_wrapped_message(f, " text"), 1);
    std::fclose(f);
}

// The fake CPU clock returns t0 on the first call and t1 after that. By these cases the index is
// 10 divided by the elapsed seconds: 2.5 s gives 4.0, and an elapsed time of zero is raised to
// 0.01 s, which gives 1000. The start is reported as t0. The checks on a and b show that the timed
// work really changes them and leaves them finite.
TEST_F(TimedSystem, MachineSpeedWritesItsIndexLine) {
    struct Case {
        double t0, t1;
        float seconds;
        std::string line;
    };
    const std::vector<Case> cases = {
        {1.0, 3.5, 2.5f, " Speed index for this machine =   4.0000    \n"},
        {7.0, 7.0, 0.01f, " Speed index for this machine =   1000.0    \n"},
    };
    for (const Case& c : cases) {
        int calls = 0;
        fake().on_cpu = [&] { return calls++ == 0 ? c.t0 : c.t1; };
        double a = 1.0, b = 1.0;
        float start = -1.0f, seconds = -1.0f;
        ::testing::internal::CaptureStdout();
        measure_machine_speed(a, b, start, seconds);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(start, static_cast<float>(c.t0));
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_TRUE(std::isfinite(a) && std::isfinite(b));
        EXPECT_NE(a, 1.0);
    }
}

}  // namespace
}  // namespace enk
