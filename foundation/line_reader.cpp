#include "line_reader.h"

#include <cstring>

namespace enk {

LineReader::LineReader(std::size_t buffer_size) : buffer_size_(buffer_size > 0 ? buffer_size : 1) {}

void LineReader::attach(std::FILE* f) {
    file_ = f;
    begin_ = 0;
    end_ = 0;
    consumed_ = 0;
    at_end_ = false;
    failed_ = false;
    start_ = f != nullptr ? static_cast<long long>(std::ftell(f)) : 0;
}

long long LineReader::position() const { return start_ < 0 ? -1 : start_ + consumed_; }

bool LineReader::refill() {
    begin_ = 0;
    end_ = 0;
    if (at_end_) return false;
    if (buffer_.size() != buffer_size_) buffer_.resize(buffer_size_);
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    if (end_ < buffer_.size()) {
        // A short read is the end of the file or a failure; either way
        // nothing more comes, and what was read still counts.
        at_end_ = true;
        failed_ = std::ferror(file_) != 0;
    }
    return end_ > 0;
}

int LineReader::read(std::string& line) {
    line.clear();
    if (file_ == nullptr) return 1;
    bool any = false;  // a byte of this line was met (an empty line has its line end)
    for (;;) {
        if (begin_ == end_ && !refill()) break;
        const char* const from = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const void* const found = std::memchr(from, '\n', available);
        if (found != nullptr) {
            const char* const line_end = static_cast<const char*>(found);
            const std::size_t length = static_cast<std::size_t>(line_end - from);
            line.append(from, length);
            begin_ += length + 1;
            consumed_ += static_cast<long long>(length) + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return 0;
        }
        // The line goes on past the buffer.
        line.append(from, available);
        begin_ = end_;
        consumed_ += static_cast<long long>(available);
        any = true;
    }
    if (!any) return failed_ ? 1 : -1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return 0;
}

}  // namespace enk
