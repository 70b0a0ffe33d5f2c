// A library a test preloads (LD_PRELOAD) into enk to make one disk
// synchronisation fail as a write-back error would (EIO), the way Linux
// reports it: once, on one call, while the calls before and after it on the
// same file succeed.
//
// Only fdatasync calls on files whose name ends with ENK_FAIL_SYNC_SUFFIX
// are looked at; they are numbered from 1 and call ENK_FAIL_SYNC_CALL fails
// (0 or unset: none). Each such call appends a line to ENK_FAIL_SYNC_LOG
// when it is set, so that a test can count them. Every other call goes to
// the C library.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<int> calls{0};

bool names_a_watched_file(int fd) {
    const char* suffix = std::getenv("ENK_FAIL_SYNC_SUFFIX");
    if (suffix == nullptr || suffix[0] == '\0') return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    const std::string name(path, static_cast<std::size_t>(n));
    const std::size_t s = std::strlen(suffix);
    return name.size() >= s && name.compare(name.size() - s, s, suffix) == 0;
}

void log_call(int number, bool failed) {
    const char* log = std::getenv("ENK_FAIL_SYNC_LOG");
    if (log == nullptr || log[0] == '\0') return;
    if (std::FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%d%s\n", number, failed ? " failed" : "");
        std::fclose(f);
    }
}

}  // namespace

extern "C" int fdatasync(int fd) {
    using sync_fn = int (*)(int);
    static const sync_fn real = reinterpret_cast<sync_fn>(::dlsym(RTLD_NEXT, "fdatasync"));
    if (names_a_watched_file(fd)) {
        const int number = ++calls;
        const char* target = std::getenv("ENK_FAIL_SYNC_CALL");
        const bool fail = target != nullptr && std::atoi(target) == number;
        log_call(number, fail);
        if (fail) {
            errno = EIO;
            return -1;
        }
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}
