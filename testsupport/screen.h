// A temporary file standing in for the screen: the code under test writes
// to get(), the test reads back what was written.
#pragma once

#include <cstdio>
#include <string>

namespace enk::testsupport {

class ScreenFile {
public:
    ScreenFile() : file_(std::tmpfile()) {}
    ~ScreenFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    ScreenFile(const ScreenFile&) = delete;
    ScreenFile& operator=(const ScreenFile&) = delete;

    // nullptr when no temporary file could be made.
    std::FILE* get() const { return file_; }
    // Everything written so far.
    std::string all() { return text_from(0); }
    // Everything written since the last take().
    std::string take() {
        const std::string text = text_from(taken_);
        taken_ += static_cast<long>(text.size());
        return text;
    }

private:
    std::string text_from(long at) {
        std::string text;
        if (file_ == nullptr) return text;
        std::fflush(file_);
        std::fseek(file_, at, SEEK_SET);
        char buf[4096];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, got);
        std::fseek(file_, 0, SEEK_END);  // the next write goes at the end
        return text;
    }

    std::FILE* file_ = nullptr;
    long taken_ = 0;
};

}  // namespace enk::testsupport
