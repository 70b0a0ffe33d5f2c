// The run package manager's restart file: completed runs kept on disk so a
// package interrupted can be taken up again.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/package_internal.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk::package_detail {

// A restart file is a convenience: one that cannot be written does not stop
// the package, but it is not lost in silence either.
void close_restart_file(PackageCall& c) {
    if (c.restart_mode != 0 && c.restart_unit != 0 && close_unit(c.restart_unit) != 0) {
        note_write_failure(c.restart_file_name);
    }
}

namespace {

// Restart is switched off after a failed write; the file is noted in the
// record.
void give_up_restart_file(PackageCall& c, int unit) {
    close_unit(unit);
    c.restart_mode = 0;
    note_write_failure(c.restart_file_name);
}

// Opens the restart file afresh for writing. One that cannot be opened does
// not stop the package: restart is switched off and the open's message
// undone (saved_message put back); false then.
bool open_restart_file_for_writing(PackageCall& c, int unit, const std::string& saved_message) {
    if (open_file(-unit, "w", c.restart_file_name, 1) == OPEN_DONE && unit_stream(unit) != nullptr) return true;
    ctx().message = saved_message;
    c.status = 0;
    give_up_restart_file(c, unit);
    return false;
}

}  // namespace

// Restart handling of the set-up; false when the package must return with a
// failure.
bool restart_setup(PackageCall& c) {
    RunPackageState& s = ps();
    const int no = rm().run_output_count;
    const int unit = c.restart_unit;
    const std::string saved = ctx().message;
    if (unit <= 0) {
        c.restart_mode = 0;
        return true;
    }
    if (c.restart_mode == 1) {
        if (!open_restart_file_for_writing(c, unit, saved)) return true;
        std::FILE* f = unit_stream(unit);
        if (write_i32(f, c.restart_id) != 0 || std::fflush(f) != 0) give_up_restart_file(c, unit);
        return true;
    }
    if (c.restart_mode != 2) return true;

    // No restart file yet is the normal case of a first start.
    if (open_file(-unit, "r", c.restart_file_name, 1) != OPEN_DONE || unit_stream(unit) == nullptr) {
        ctx().message = saved;
        c.status = 0;
    } else {
        std::FILE* f = unit_stream(unit);
        std::int32_t id = 0;
        int k = 0;
        if (read_i32(f, id) == 0 && id == c.restart_id) {
            if (c.work_vector.size() < static_cast<std::size_t>(no > 0 ? no : 0) + 1) {
                c.work_vector.resize(static_cast<std::size_t>(no > 0 ? no : 0) + 1);
            }
            for (;;) {
                std::int32_t run = 0;
                if (read_i32(f, run) != 0 || run < 1 || run > c.run_count) break;
                bool whole = true;
                for (int i = 1; i <= no && whole; ++i) whole = read_f64(f, c.work_vector[i]) == 0;
                if (!whole) break;
                if (store_run_results(no, c.observation_queue, run, c.work_vector, c.observation_queue.name, 0) != 0) {
                    close_unit(unit);
                    c.status = 1;
                    return false;
                }
                if (s.run_state[run] != 0) {
                    set_run_state(run, 0);
                    ++k;
                }
            }
        }
        close_unit(unit);
        const std::string keep = ctx().message;
        delete_file(c.restart_file_name);
        ctx().message = keep;
        run_screen_line("    Results from " + num(k) + " model runs read from restart file.");
        c.completed_count = k;
        if (k >= c.lead) c.lead = 0;
    }
    // Start the file afresh with everything completed so far.
    if (!open_restart_file_for_writing(c, unit, saved)) return true;
    std::FILE* f = unit_stream(unit);
    bool bad = write_i32(f, c.restart_id) != 0;
    std::vector<double> outputs;
    for (int r = 1; r <= c.run_count && !bad; ++r) {
        if (s.run_state[r] != 0) continue;
        if (retrieve_run_results(no, c.observation_queue, r, outputs, c.observation_queue.name, 0) != 0) {
            c.status = 1;
            return false;
        }
        bad = write_i32(f, r) != 0;
        for (int i = 1; i <= no && !bad; ++i) bad = write_f64(f, outputs[i]) != 0;
    }
    if (!bad) bad = std::fflush(f) != 0;
    if (bad) give_up_restart_file(c, unit);
    c.progress_header_due = true;
    return true;
}

}  // namespace enk::package_detail
