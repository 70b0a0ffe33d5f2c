// A line reader for files of many lines: the lines of read_text_line, read
// through a large buffer of the reader's own, so that a line costs a search
// for its end and one copy instead of a stdio call.
//
// The reader reads ahead: while it is attached to a file, nothing else may
// read from that file or move its position; position() tells where the
// lines handed out end. Whoever opened the file closes it, after the reader
// is done with it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace enk {

class LineReader {
public:
    // buffer_size: bytes read from the file at a time (at least 1).
    explicit LineReader(std::size_t buffer_size = 256 * 1024);

    // Starts reading f (nullptr for none) from its current position,
    // dropping what was read ahead from the file before.
    void attach(std::FILE* f);
    std::FILE* file() const { return file_; }

    // As read_text_line: the next line without its line end (one trailing
    // CR stripped) and 0; -1 at the end of the file; 1 on a read error or
    // when no file is attached. A last line without a line end is a line.
    // The buffer is allocated on the first read; without memory for it
    // std::bad_alloc is thrown, which the caller turns into its message.
    int read(std::string& line);

    // The file position just after the last line handed out (its line end
    // included), as ftell would give it had the lines been read by
    // read_text_line; -1 when the position at attach was unknown.
    long long position() const;

private:
    // Reads the next part of the file into the buffer. False at the end of
    // the file or on a read error (failed_ set).
    bool refill();

    std::FILE* file_ = nullptr;
    std::size_t buffer_size_;
    std::vector<char> buffer_;
    // The unread bytes are buffer_[begin_, end_).
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    long long start_ = 0;      // ftell at attach
    long long consumed_ = 0;   // bytes handed out since
    bool at_end_ = false;
    bool failed_ = false;
};

}  // namespace enk
