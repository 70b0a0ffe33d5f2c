// The stop file: the user pauses, resumes or stops a run by writing a code
// into "orva.stp" in the working folder.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

// The file's first item as an integer; 0 when the file is absent, holds
// nothing, or its first item is not an integer. Opening and reading it never
// touches the shared message.
int read_stop_code() {
    const std::string saved_message = ctx().message;
    const int status = open_file(STOP_FILE_UNIT, "r", STOP_FILE_NAME, 1);
    if (status != OPEN_DONE || unit_stream(STOP_FILE_UNIT) == nullptr) {
        ctx().message = saved_message;
        return 0;
    }
    std::FILE* f = unit_stream(STOP_FILE_UNIT);
    int code = 0;
    std::string line;
    // Free format: the first item may stand on a later line when the first
    // lines are blank.
    while (read_text_line(f, line) == 0) {
        std::vector<int> first;
        std::vector<int> last;
        if (split_line(1, first, last, line) != 0) continue;
        int value = 0;
        if (read_int_from_text(substr_pos(line, first[1], last[1]), value) == 0) code = value;
        break;
    }
    close_unit(STOP_FILE_UNIT);
    ctx().message = saved_message;
    return code;
}

}  // namespace

void check_stop_file(int unit_to_close) {
    RunManagement& rm = run_management();
    bool paused = false;
    for (;;) {
        int code = read_stop_code();
        if (code == 10 && ctx().is_worker) code = 1;
        if (code == 3) {
            if (!paused) {
                run_screen_line("");
                run_screen_line(" ENK_KV execution has been PAUSED...");
                std::fflush(rm.screen);
                paused = true;
            }
            wait_hundredths(100);
            continue;
        }
        if (code == 1 || code == 2) {
            rm.stop_code = code;
            run_screen_line("");
            if (ctx().is_worker) {
                run_screen_line(" ENK_KV agent execution has been terminated by user.");
            } else {
                run_screen_line(" ENK_KV execution has been STOPPED: tidying up...");
            }
            std::fflush(rm.screen);
            if (unit_to_close != 0) close_unit(unit_to_close);
            return;
        }
        if (code < 0) {
            rm.stop_code = code;
            return;
        }
        if (paused) {
            run_screen_line(" ENK_KV execution has been UNPAUSED.");
            run_screen_line("");
            std::fflush(rm.screen);
        }
        return;
    }
}

}  // namespace enk
