// Files and folders for tests: whole files read and written, a private
// temporary folder, and the current folder switched into one.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace enk::testsupport {

// The whole content of a file, byte for byte ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes or empties the file and writes the text into it.
inline void write_file(const std::filesystem::path& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

// A folder of its own under the system's temporary folder, removed with
// everything in it. Its name is <prefix>_<process id>_<count>: digits only
// after the prefix, since the programs under test fold some file names to
// lower case. A folder that cannot be made throws (the test fails instead
// of writing somewhere else).
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "enk_test") {
        static std::atomic<unsigned> count{0};
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        const std::string stem = prefix + "_" + std::to_string(::getpid()) + "_";
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const std::filesystem::path p = base / (stem + std::to_string(count++));
            if (std::filesystem::create_directory(p, ec)) {
                path_ = p;
                return;
            }
            if (ec) break;  // not just a name in use
        }
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        throw std::system_error(ec, "cannot make a folder " + (base / stem).string() + "N");
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of a file in the folder, as text.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A TempFolder that is the current folder while the object lives; the
// folder current before is restored first, then the temporary one removed.
class TempWorkFolder {
public:
    explicit TempWorkFolder(const std::string& prefix = "enk_test")
        : folder_(prefix), old_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder_.path());
    }
    ~TempWorkFolder() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    TempWorkFolder(const TempWorkFolder&) = delete;
    TempWorkFolder& operator=(const TempWorkFolder&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

private:
    TempFolder folder_;
    std::filesystem::path old_;
};

}  // namespace enk::testsupport
