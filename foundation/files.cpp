#include "files.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "bytes.h"
#include "clock.h"
#include "messages.h"
#include "text.h"

namespace enk {

namespace {

// Unit number -> stream. Text and binary units share one number space.
std::map<int, std::FILE*>& units() {
    static std::map<int, std::FILE*> table;
    return table;
}

int unit_key(int unit) { return unit < 0 ? -unit : unit; }

// True when a directory entry of that name exists (a dangling link counts:
// it is an entry that a deletion can remove).
bool entry_exists(const std::string& name) {
    struct stat st;
    return !name.empty() && ::lstat(name.c_str(), &st) == 0;
}

// fopen that refuses directories: on Linux a directory opens for reading,
// and every read would then fail.
std::FILE* open_stream(const std::string& name, const char* how) {
    if (name.empty()) return nullptr;
    std::FILE* f = std::fopen(name.c_str(), how);
    if (f == nullptr) return nullptr;
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

int open_once(int unit, char mode, const std::string& name, int number) {
    int status = OPEN_DONE;
    const int key = unit_key(unit);
    // A unit holds one file: connecting it again closes the old one first.
    close_unit(key);

    // A file opened for writing starts empty and new: the old one is removed
    // first. When that fails the open is still made, on the old file.
    if (mode == 'w' && entry_exists(name)) {
        if (delete_file(name) != 0) status = OPEN_OLD_FILE_KEPT;
    }

    // Files are opened in binary mode everywhere so no line-end translation
    // ever happens; text units write "\n" line ends.
    const char* how = mode == 'w' ? "wb" : mode == 'a' ? "ab" : "rb";
    std::FILE* f = open_stream(name, how);
    if (f != nullptr) {
        units()[key] = f;
        return status;
    }

    // Appending to a file that is not there means creating it; a file that
    // is there but refuses appending is left alone and reported.
    if (mode == 'a' && !entry_exists(name)) return open_once(unit, 'w', name, number);
    report_error(number, 1, name);
    return status == OPEN_OLD_FILE_KEPT ? status : OPEN_FAILED;
}

int write_bytes(std::FILE* f, const unsigned char* b, std::size_t n) {
    if (f == nullptr) return 1;
    return std::fwrite(b, 1, n, f) == n ? 0 : 1;
}

int read_bytes(std::FILE* f, unsigned char* b, std::size_t n) {
    if (f == nullptr) return 1;
    return std::fread(b, 1, n, f) == n ? 0 : 1;
}

}  // namespace

int open_file(int unit, const std::string& mode, const std::string& file, int number) {
    std::string name = trimmed_length(file) == 0 ? current_file_name() : file;
    name = trim_right(name);
    char m = mode.empty() ? 'r' : mode[0];
    if (m != 'w' && m != 'a') m = 'r';
    return open_once(unit, m, name, number);
}

std::FILE* unit_stream(int unit) {
    auto it = units().find(unit_key(unit));
    return it == units().end() ? nullptr : it->second;
}

int close_unit(int unit) {
    auto it = units().find(unit_key(unit));
    if (it == units().end()) return 0;
    std::FILE* f = it->second;
    units().erase(it);
    bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0) failed = true;
    return failed ? 1 : 0;
}

void close_all_units() {
    while (!units().empty()) close_unit(units().begin()->first);
}

int delete_file(const std::string& file) {
    const std::string name = trim_right(file);
    if (!entry_exists(name)) return 0;
    if (::unlink(name.c_str()) == 0) return 0;
    // The file system may hold the file briefly (another process closing it):
    // wait a second and try once more before giving up.
    wait_hundredths(100);
    ::unlink(name.c_str());
    if (!entry_exists(name)) return 0;
    current_file_name() = name;
    report_error(125, 1, name);
    return 1;
}

int read_text_line(std::FILE* f, std::string& line) {
    line.clear();
    if (f == nullptr) return 1;
    static char* buffer = nullptr;
    static std::size_t capacity = 0;
    ssize_t n = ::getline(&buffer, &capacity, f);
    if (n < 0) return std::ferror(f) ? 1 : -1;
    std::size_t len = static_cast<std::size_t>(n);
    if (len > 0 && buffer[len - 1] == '\n') --len;
    if (len > 0 && buffer[len - 1] == '\r') --len;
    line.assign(buffer, len);
    return 0;
}

int write_text_line(std::FILE* f, const std::string& text) {
    if (f == nullptr) return 1;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) return 1;
    return std::fputc('\n', f) == EOF ? 1 : 0;
}

int write_i32(std::FILE* f, std::int32_t v) {
    unsigned char b[4];
    put_i32_le(b, v);
    return write_bytes(f, b, 4);
}

int write_f64(std::FILE* f, double v) {
    unsigned char b[8];
    put_f64_le(b, v);
    return write_bytes(f, b, 8);
}

int write_f32(std::FILE* f, float v) {
    unsigned char b[4];
    put_f32_le(b, v);
    return write_bytes(f, b, 4);
}

int read_i32(std::FILE* f, std::int32_t& v) {
    unsigned char b[4];
    if (read_bytes(f, b, 4) != 0) return 1;
    v = get_i32_le(b);
    return 0;
}

int read_f64(std::FILE* f, double& v) {
    unsigned char b[8];
    if (read_bytes(f, b, 8) != 0) return 1;
    v = get_f64_le(b);
    return 0;
}

int read_f32(std::FILE* f, float& v) {
    unsigned char b[4];
    if (read_bytes(f, b, 4) != 0) return 1;
    v = get_f32_le(b);
    return 0;
}

int write_all_at(int fd, const unsigned char* data, std::size_t n, std::int64_t offset) {
    while (n > 0) {
        const ssize_t done = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return 1;
        data += done;
        n -= static_cast<std::size_t>(done);
        offset += done;
    }
    return 0;
}

int read_all_at(int fd, unsigned char* data, std::size_t n, std::int64_t offset) {
    while (n > 0) {
        const ssize_t done = ::pread(fd, data, n, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return 1;  // an error, or fewer bytes than asked for
        data += done;
        n -= static_cast<std::size_t>(done);
        offset += done;
    }
    return 0;
}


std::string temporary_file_name(const std::string& file) { return trim_right(file) + ".tmp"; }

int open_file_for_replacement(int unit, const std::string& file, int number) {
    const std::string name = trim_right(file);
    close_unit(unit_key(unit));
    if (delete_file(name) != 0) {
        report_error(number, 1, name);
        return OPEN_FAILED;
    }
    open_file(unit, "w", temporary_file_name(name), number);
    if (unit_stream(unit) != nullptr) return OPEN_DONE;
    report_error(number, 1, name);
    return OPEN_FAILED;
}

int finish_file_replacement(int unit, const std::string& file, bool written) {
    const std::string name = trim_right(file);
    const std::string temporary = temporary_file_name(name);
    bool ok = written && unit_stream(unit) != nullptr && flush_to_disk(unit_stream(unit)) == 0;
    if (close_unit(unit) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), name.c_str()) != 0) ok = false;
    if (ok) return 0;
    ::unlink(temporary.c_str());
    report_error(10, 1, name);
    return 1;
}

int flush_to_disk(std::FILE* f) {
    if (f == nullptr || std::fflush(f) != 0) return 1;
    if (::fdatasync(::fileno(f)) == 0) return 0;
    // EINVAL: the file is of a kind that is not kept on a disk.
    return errno == EINVAL ? 0 : 1;
}

}  // namespace enk
