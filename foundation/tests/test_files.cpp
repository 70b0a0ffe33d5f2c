/*
 * Exercises the numbered file units in a fresh temporary folder: opening in read, write, append
 * and byte modes, closing and flushing, whole-file replacement through a .tmp name, line reading
 * and deletion. The fake clock records the pauses that delete_file takes instead of sleeping, so
 * tests check them through fake().sleeps. current_file_name() and ctx().message are shared state
 * written by the code under test, so each test starts and ends with them cleared and compares them
 * directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "clock_fake.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/messages.h"
#include "testsupport/files.h"

namespace enk {
namespace {

namespace fs = std::filesystem;
using testing_clock::fake;

using testsupport::read_file;
using testsupport::write_file;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path().string();
        testing_clock::install_fake_clock();
        current_file_name().clear();
        ctx().message.clear();
    }
    void TearDown() override {
        // close_all_units drops any stream a failing test left open, so unit numbers reused by
        // later tests start unconnected.
        close_all_units();
        reset_clock_hooks();
        current_file_name().clear();
        std::error_code ec;
        // Tests take rights away; give them back so the folder can be removed.
        for (auto& e : fs::recursive_directory_iterator(dir_, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Root ignores permission bits, so the tests that rely on them are skipped.
    static bool is_root() { return ::geteuid() == 0; }

    testsupport::TempFolder temp_{"enk_files"};
    std::string dir_;
};

TEST_F(Files, WriteModeEmptiesAnExistingFile) {
    std::string p = path("old.txt");
    std::string content;
    for (int i = 0; i < 100; ++i) content += "line " + std::to_string(i) + "\n";
    write_file(p, content);
    ASSERT_EQ(open_file(20, "w", p, 6), 0);
    ASSERT_NE(unit_stream(20), nullptr);
    // The file is already empty right after the open, before anything is written, and no pause is
    // recorded.
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(write_text_line(unit_stream(20), "new"), 0);
    EXPECT_EQ(close_unit(20), 0);
    EXPECT_EQ(unit_stream(20), nullptr);
    EXPECT_EQ(read_file(p), "new\n");
    EXPECT_TRUE(fake().sleeps.empty());
}

TEST_F(Files, FailedOpenGivesTheNumberedMessage) {
    struct Case {
        std::string mode;
        std::string name;
        int number;
        std::string expected_name;  // as shown in the message
    };
    const std::string long_missing = path(std::string(220, 'm'));
    // Mode "r" and any unknown mode use message 1, "w" uses 6 with " for output."; a directory
    // cannot be opened for reading, and a name over 200 characters appears in the message cut at
    // 200.
    const std::vector<Case> cases = {
        {"r", path("missing.txt"), 1, path("missing.txt")},
        {"x", path("missing.txt"), 1, path("missing.txt")},  // any other mode reads
        {"w", path("no/such/folder.txt"), 6, path("no/such/folder.txt")},
        {"r", dir_, 1, dir_},  // a directory is not a file
        {"r", long_missing, 1, long_missing.substr(0, 200)},
    };
    for (const Case& c : cases) {
        int status = open_file(21, c.mode, c.name, c.number);
        EXPECT_EQ(status, OPEN_FAILED) << c.name;
        EXPECT_EQ(unit_stream(21), nullptr);
        std::string expected = c.number == 1 ? "Cannot open file " + c.expected_name + "."
                                             : "Cannot open file " + c.expected_name + " for output.";
        EXPECT_EQ(ctx().message, expected);
    }
}

TEST_F(Files, LongNamesAreOpenedAndDeletedWhole) {
    std::string p = path(std::string(230, 'L'));
    ASSERT_GT(p.size(), 200u);
    // Trailing blanks are dropped from the name, but the 230-character name itself is used whole;
    // only the message text is cut at 200.
    ASSERT_EQ(open_file(22, "w", p + "   ", 6), 0);
    EXPECT_EQ(close_unit(22), 0);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_FALSE(fs::exists(p.substr(0, 200)));
    EXPECT_EQ(delete_file(p), 0);
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(Files, StatusTellsAFailedOpenFromAnOldFileThatStayed) {
    // A caller that may go on without the file tells the cases apart by the
    // status alone; the message says what happened in both.
    std::string bad = path("missing/x.par");
    EXPECT_EQ(open_file(51, "w", bad, 6), OPEN_FAILED);
    EXPECT_EQ(unit_stream(51), nullptr);
    EXPECT_EQ(ctx().message, "Cannot open file " + bad + " for output.");

    // An old file that stays: see DeleteFileInAProtectedFolder and
    // WriteModeOnADirectoryFails.
    EXPECT_EQ(open_file(51, "w", path("ok.par"), 6), OPEN_DONE);
    EXPECT_NE(unit_stream(51), nullptr);
}

TEST_F(Files, NegativeUnitIsALittleEndianByteStream) {
    std::string p = path("m.jcb");
    // A negative unit opens a byte stream that is still looked up and closed by the unit's
    // absolute value; close_unit accepts either sign.
    ASSERT_EQ(open_file(-55, "w", p, 6), 0);
    std::FILE* f = unit_stream(55);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_i32(f, -2), 0);
    EXPECT_EQ(write_f64(f, 1.0), 0);
    EXPECT_EQ(write_f32(f, -2.5f), 0);
    EXPECT_EQ(write_text_line(f, "a"), 0);
    EXPECT_EQ(close_unit(55), 0);
    // -2 is FE FF FF FF in two's complement, low byte first; 1.0 and -2.5 are their IEEE 754 bit
    // patterns, also low byte first: 4 + 8 + 4 + 2 = 18 bytes.
    const std::string expected("\xFE\xFF\xFF\xFF"
                               "\x00\x00\x00\x00\x00\x00\xF0\x3F"
                               "\x00\x00\x20\xC0"
                               "a\n",
                               18);
    EXPECT_EQ(read_file(p), expected);

    ASSERT_EQ(open_file(-55, "r", p, 1), 0);
    f = unit_stream(55);
    std::int32_t i = 0;
    double d = 0;
    float r = 0;
    EXPECT_EQ(read_i32(f, i), 0);
    EXPECT_EQ(read_f64(f, d), 0);
    EXPECT_EQ(read_f32(f, r), 0);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(r, -2.5f);
    std::string line;
    EXPECT_EQ(read_text_line(f, line), 0);
    // The text line used up the file, so an 8-byte read comes up short and gives 1.
    EXPECT_EQ(read_f64(f, d), 1);  // short read
    EXPECT_EQ(close_unit(-55), 0);
}

TEST_F(Files, BlankNameOpensTheCurrentFileName) {
    std::string p = path("current.txt");
    write_file(p, "hello\n");
    current_file_name() = p;
    // An all-blank name stands for current_file_name().
    ASSERT_EQ(open_file(23, "r", "    ", 1), 0);
    std::string line;
    EXPECT_EQ(read_text_line(unit_stream(23), line), 0);
    EXPECT_EQ(line, "hello");
}

TEST_F(Files, AppendModeKeepsOldContentAndCreatesMissingFiles) {
    std::string p = path("log.txt");
    write_file(p, "one\n");
    ASSERT_EQ(open_file(24, "a", p, 6), 0);
    EXPECT_EQ(write_text_line(unit_stream(24), "two"), 0);
    EXPECT_EQ(close_unit(24), 0);
    EXPECT_EQ(read_file(p), "one\ntwo\n");

    std::string q = path("fresh.txt");
    // Both "a" and "append" append, and a missing file is created.
    ASSERT_EQ(open_file(24, "append", q, 6), 0);
    EXPECT_EQ(write_text_line(unit_stream(24), "x"), 0);
    EXPECT_EQ(close_unit(24), 0);
    EXPECT_EQ(read_file(q), "x\n");
}

TEST_F(Files, AppendModeNeverDeletesAFileItCannotAppendTo) {
    if (is_root()) GTEST_SKIP() << "file permissions do not bind root";
    std::string p = path("ro.txt");
    write_file(p, "keep\n");
    fs::permissions(p, fs::perms::owner_read, fs::perm_options::replace);
    // The read-only file cannot be opened for appending: status 1, the output message, no stream,
    // and its content is untouched.
    EXPECT_EQ(open_file(25, "a", p, 6), 1);
    EXPECT_EQ(ctx().message, "Cannot open file " + p + " for output.");
    EXPECT_EQ(unit_stream(25), nullptr);
    EXPECT_EQ(read_file(p), "keep\n");
}

TEST_F(Files, ReconnectingAUnitClosesItsOldFile) {
    std::string a = path("a.txt"), b = path("b.txt");
    ASSERT_EQ(open_file(26, "w", a, 6), 0);
    EXPECT_EQ(write_text_line(unit_stream(26), "A"), 0);
    ASSERT_EQ(open_file(26, "w", b, 6), 0);
    EXPECT_EQ(read_file(a), "A\n");  // flushed by the implicit close
}

TEST_F(Files, CloseReportsAFailedFlush) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // /dev/full opens but every write fails for lack of space; the buffered line fails only when
    // flushed, so close_unit returns 1.
    ASSERT_EQ(open_file(27, "a", "/dev/full", 6), 0);
    write_text_line(unit_stream(27), "lost");
    EXPECT_EQ(close_unit(27), 1);
}

// A file written whole: the older file goes when the new one is begun, the
// new one is under its temporary name until it is finished, and a file
// that is not finished leaves nothing behind.
TEST_F(Files, FileReplacementAppearsOnlyWhenFinished) {
    const std::string p = path("table.csv");
    write_file(p, "older run\n");
    ASSERT_EQ(open_file_for_replacement(28, p, 6), OPEN_DONE);
    // Opening for replacement removes the old file at once and writes to the name plus ".tmp".
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(fs::exists(p + ".tmp"));
    EXPECT_EQ(write_text_line(unit_stream(28), "new"), 0);
    EXPECT_EQ(finish_file_replacement(28, p, true), 0);
    EXPECT_EQ(unit_stream(28), nullptr);
    EXPECT_EQ(read_file(p), "new\n");
    EXPECT_FALSE(fs::exists(p + ".tmp"));
    EXPECT_EQ(ctx().message, "");

    ASSERT_EQ(open_file_for_replacement(-28, p, 6), OPEN_DONE);
    EXPECT_EQ(write_text_line(unit_stream(28), "half"), 0);
    // Finishing with false removes the .tmp file and reports the writing error; the old file is
    // already gone, so nothing remains under the name.
    EXPECT_EQ(finish_file_replacement(-28, p, false), 1);
    EXPECT_EQ(ctx().message, "Error writing to file " + p + ".");
    EXPECT_EQ(unit_stream(28), nullptr);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fs::exists(p + ".tmp"));

    // A name that an entry other than a file holds cannot be replaced.
    fs::create_directories(path("held/keep"));
    // A directory at the name fails the open and leaves no .tmp behind.
    EXPECT_EQ(open_file_for_replacement(28, path("held"), 6), OPEN_FAILED);
    EXPECT_EQ(ctx().message, "Cannot open file " + path("held") + " for output.");
    EXPECT_EQ(unit_stream(28), nullptr);
    EXPECT_FALSE(fs::exists(path("held.tmp")));
}

TEST_F(Files, FlushToDisk) {
    const std::string p = path("record.txt");
    ASSERT_EQ(open_file(29, "w", p, 6), 0);
    EXPECT_EQ(write_text_line(unit_stream(29), "kept"), 0);
    EXPECT_EQ(flush_to_disk(unit_stream(29)), 0);
    EXPECT_EQ(read_file(p), "kept\n");
    // A pipe has no disk: flushed is written.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::FILE* pipe_stream = ::fdopen(ends[1], "w");
    ASSERT_NE(pipe_stream, nullptr);
    std::fputs("x", pipe_stream);
    EXPECT_EQ(flush_to_disk(pipe_stream), 0);
    std::fclose(pipe_stream);
    ::close(ends[0]);
    if (fs::exists("/dev/full")) {
        ASSERT_EQ(open_file(30, "a", "/dev/full", 6), 0);
        write_text_line(unit_stream(30), "lost");
        // On /dev/full the flush reaches no disk space, so it returns 1.
        EXPECT_EQ(flush_to_disk(unit_stream(30)), 1);
    }
}

TEST_F(Files, ReadTextLineStripsOneCarriageReturn) {
    std::string p = path("crlf.txt");
    write_file(p, "a\r\nb\r\r\n\n  c  \r\nlast");
    ASSERT_EQ(open_file(28, "r", p, 1), 0);
    std::FILE* f = unit_stream(28);
    std::vector<std::string> lines;
    std::string line;
    int rc;
    while ((rc = read_text_line(f, line)) == 0) lines.push_back(line);
    EXPECT_EQ(rc, -1);
    // Only one carriage return before the newline is stripped ("b\r\r" keeps one), blanks stay, a
    // last line without a newline is still returned, and the end gives -1.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "", "  c  ", "last"}));
}

TEST_F(Files, DeleteFile) {
    // Missing: nothing to do, no pause.
    EXPECT_EQ(delete_file(path("nothing")), 0);
    // Present: removed at the first try.
    std::string p = path("gone.txt");
    write_file(p, "x");
    // Trailing blanks of the name are ignored; a successful deletion makes no pause and leaves
    // current_file_name() untouched.
    EXPECT_EQ(delete_file(p + "  "), 0);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(fake().sleeps.empty());
    EXPECT_TRUE(current_file_name().empty());
    // A dangling link is an entry of its own and goes too.
    std::string l = path("link");
    ASSERT_EQ(::symlink(path("nowhere").c_str(), l.c_str()), 0);
    // The link itself is removed, not followed to its missing target.
    EXPECT_EQ(delete_file(l), 0);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(l)));
}

TEST_F(Files, DeleteFileThatCannotBeRemoved) {
    // A directory is never removed by delete_file, even for root.
    std::string d = path("sub");
    fs::create_directory(d);
    write_file(d + "/inner.txt", "x");
    EXPECT_EQ(delete_file(d), 1);
    EXPECT_EQ(ctx().message, "Cannot delete file " + d + ".");
    EXPECT_EQ(current_file_name(), d);
    // One 1000 ms pause is taken before the deletion is given up.
    EXPECT_EQ(fake().sleeps, std::vector<int>{1000});
    EXPECT_TRUE(fs::exists(d + "/inner.txt"));

    // The failed deletion's name serves a later blank file argument.
    report_error(125, 1, "");
    // Message 125 with kind 1 and a blank text takes the file name from current_file_name().
    EXPECT_EQ(ctx().message, "Cannot delete file " + d + ".");
}

TEST_F(Files, DeleteFileInAProtectedFolder) {
    if (is_root()) GTEST_SKIP() << "folder permissions do not bind root";
    std::string d = path("locked");
    fs::create_directory(d);
    std::string p = d + "/stuck.txt";
    write_file(p, "old content\n");
    // With write permission removed from the folder, its entries cannot be deleted, while the file
    // itself stays writable.
    fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);

    EXPECT_EQ(delete_file(p), 1);
    EXPECT_EQ(ctx().message, "Cannot delete file " + p + ".");
    EXPECT_EQ(current_file_name(), p);
    EXPECT_TRUE(fs::exists(p));

    // "w": the old file cannot go, the open is still made on it (emptied).
    ctx().message.clear();
    current_file_name().clear();
    // The stream is opened on the old file and truncates it in place; the message is the
    // deletion's.
    EXPECT_EQ(open_file(29, "w", p, 6), OPEN_OLD_FILE_KEPT);
    EXPECT_EQ(ctx().message, "Cannot delete file " + p + ".");
    EXPECT_NE(unit_stream(29), nullptr);
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(Files, WriteModeOnADirectoryFails) {
    std::string d = path("adir");
    fs::create_directory(d);
    // Its deletion fails first, then the open: the entry stays.
    EXPECT_EQ(open_file(30, "w", d, 6), OPEN_OLD_FILE_KEPT);
    // Here the open's message replaces the deletion's and no stream is connected, yet the status
    // is still OPEN_OLD_FILE_KEPT.
    EXPECT_EQ(ctx().message, "Cannot open file " + d + " for output.");
    EXPECT_EQ(current_file_name(), d);  // its deletion failed first
    EXPECT_EQ(unit_stream(30), nullptr);
    EXPECT_TRUE(fs::is_directory(d));
}

}  // namespace
}  // namespace enk
