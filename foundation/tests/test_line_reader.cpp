// The buffered line reader must hand out exactly the lines read_text_line
// reads from the same file, whatever the buffer size, and report the same
// end and failure.
#include "foundation/line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "testsupport/files.h"

namespace enk {
namespace {

// Holds what one reading pass produced: each line, the file offset after it, and the status that
// ended the loop. The tests below use 0 for a line read, -1 for the end and 1 for a failure.
struct Read {
    std::vector<std::string> lines;
    std::vector<long long> positions;  // after each line
    int last_status = 0;
};

// The file opens in binary mode, so the ftell offsets count every byte, carriage returns included.
// These are the reference values for what position() must report.
Read with_read_text_line(const std::string& path) {
    Read r;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    // The EXPECT has already recorded the failure; returning an empty Read lets the comparison run
    // and report as well.
    if (f == nullptr) return r;
    std::string line;
    while ((r.last_status = read_text_line(f, line)) == 0) {
        r.lines.push_back(line);
        r.positions.push_back(std::ftell(f));
    }
    std::fclose(f);
    return r;
}

Read with_line_reader(const std::string& path, std::size_t buffer_size) {
    Read r;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return r;
    LineReader reader(buffer_size);
    reader.attach(f);
    std::string line;
    while ((r.last_status = reader.read(line)) == 0) {
        r.lines.push_back(line);
        r.positions.push_back(reader.position());
    }
    // The end stays the end.
    EXPECT_EQ(reader.read(line), r.last_status);
    EXPECT_EQ(line, "");
    std::fclose(f);
    return r;
}

void expect_same_lines(const std::string& path, const std::string& label) {
    const Read expected = with_read_text_line(path);
    // Buffers of 1 to 3 bytes force a carriage return and its line feed to straddle a refill. The
    // largest buffer holds any test file whole.
    for (const std::size_t size : {1u, 2u, 3u, 5u, 8u, 64u, 256u * 1024u}) {
        const Read got = with_line_reader(path, size);
        EXPECT_EQ(got.lines, expected.lines) << label << ", buffer " << size;
        EXPECT_EQ(got.positions, expected.positions) << label << ", buffer " << size;
        EXPECT_EQ(got.last_status, expected.last_status) << label << ", buffer " << size;
    }
}

TEST(LineReader, LinesAsReadTextLineReadsThem) {
    testsupport::TempFolder dir;
    const std::string path = (dir.path() / "lines.txt").string();
    // The cases cover lone CR, CRLF, CR CR LF, a last line without a terminator, and lines longer
    // than the small buffers. The length-14 constructor keeps the embedded NULs, which a C-string
    // literal would cut off.
    const std::vector<std::string> contents = {
        "",
        "a",
        "a\n",
        "a\r\n",
        "a\r",
        "a\r\r\n\r",
        "\r",
        "\n",
        "\n\n\r\n",
        "first\nsecond\r\nthird",
        std::string("nul\0inside\n\0\n", 14),
        "line with trailing blanks   \n\tTAB\n",
        std::string(1000, 'x') + "\r\n" + std::string(3000, 'y'),
    };
    for (const std::string& text : contents) {
        testsupport::write_file(path, text);
        expect_same_lines(path, "file '" + text.substr(0, 40) + "'");
    }
}

TEST(LineReader, RandomFilesOfShortLines) {
    testsupport::TempFolder dir;
    const std::string path = (dir.path() / "lines.txt").string();
    std::mt19937 random(11);
    // Repeating CR and LF in the alphabet makes the short files dense with line ends in every
    // combination.
    const std::string alphabet = "ab \r\r\n\n\n";
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 60);
        for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
        testsupport::write_file(path, text);
        expect_same_lines(path, "round " + std::to_string(round));
    }
}

// After read_text_line consumes "skip\n", the FILE stands at offset 5. attach must start there
// without rewinding, and position() counts from the start of the file. For example, "keep\r\n"
// ends at 11 and the unterminated "last" ends at 15.
TEST(LineReader, StartsWhereTheFileStands) {
    testsupport::TempFolder dir;
    const std::string path = (dir.path() / "lines.txt").string();
    testsupport::write_file(path, "skip\nkeep\r\nlast");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string line;
    ASSERT_EQ(read_text_line(f, line), 0);
    LineReader reader(4);
    reader.attach(f);
    EXPECT_EQ(reader.position(), 5);
    ASSERT_EQ(reader.read(line), 0);
    EXPECT_EQ(line, "keep");
    EXPECT_EQ(reader.position(), 11);
    ASSERT_EQ(reader.read(line), 0);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(reader.position(), 15);
    EXPECT_EQ(reader.read(line), -1);
    std::fclose(f);
}

TEST(LineReader, FailuresAreReportedAsReadTextLineReportsThem) {
    std::string line = "stale";
    // A reader with no file attached fails with 1 and clears the stale line.
    LineReader none;
    EXPECT_EQ(none.read(line), 1);
    EXPECT_EQ(line, "");

    // A folder opens for reading but cannot be read.
    testsupport::TempFolder dir;
    std::FILE* f = std::fopen(dir.path().string().c_str(), "rb");
    if (f == nullptr) GTEST_SKIP() << "a folder cannot be opened as a file here";
    LineReader reader(16);
    reader.attach(f);
    EXPECT_EQ(reader.read(line), 1);
    // Rewinding gives read_text_line the same starting state the reader had, so both failures are
    // compared under like conditions.
    std::rewind(f);
    EXPECT_EQ(read_text_line(f, line), 1);
    std::fclose(f);
}

}  // namespace
}  // namespace enk
