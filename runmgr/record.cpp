// The run management record CASE.rmr (header, settings, event lines) and
// the run management efficiency table CASE.rme.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/messages.h"
#include "foundation/numbers.h"
#include "foundation/system.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

// A function-local static holds the record's name for later error messages from close and
// settings.
std::string& record_file_name() {
    static std::string name;
    return name;
}

// Text of a number as the settings lines show it: G11.5, left-adjusted and
// trimmed.
std::string setting_value(double v) {
    // The G11.5 text is shifted left and trimmed, so it carries no blanks on either side.
    std::string text = fmt_g(v, 11, 5);
    shift_left(text);
    return trim_right(text);
}

// Puts text (trailing blanks removed) at column col of the line.
void put_at(std::string& line, int col, const std::string& text) {
    fmt_t(line, col);
    line += trim_right(text);
}

}  // namespace

std::FILE* run_management_record() { return unit_stream(RUN_MANAGEMENT_RECORD_UNIT); }

// Reports error 10 and copies the resulting message into the record as an event line. It then
// flushes and restores ctx().message, so the caller's message is unchanged.
void note_write_failure(const std::string& file_name) {
    const std::string saved_message = ctx().message;
    report_error(10, 1, file_name);
    write_event_line(ctx().message);
    flush_run_management_record();
    ctx().message = saved_message;
}

bool run_management_record_open() { return run_management_record() != nullptr; }

// A failed write does not return a status; it sets record_write_failed for callers to check later.
void write_record_line(const std::string& text) {
    std::FILE* f = run_management_record();
    if (f == nullptr) return;
    if (write_text_line(f, text) != 0) run_management().record_write_failed = true;
}

void flush_run_management_record() {
    std::FILE* f = run_management_record();
    if (f != nullptr && std::fflush(f) != 0) run_management().record_write_failed = true;
}

// The name is stored before the open so that later error reports can use it. The case line is
// centred with column max(1, (47-length)/2). For example, a 7-character case name gives column 20
// and 19 leading blanks, and names of 46 or more characters get none.
int open_run_management_record(const std::string& file_name) {
    const std::string name = trim_right(file_name);
    record_file_name() = name;
    // If the open reports failure but still left a stream, that stream is closed.
    if (open_file(RUN_MANAGEMENT_RECORD_UNIT, "w", name, 1) != 0 || !run_management_record_open()) {
        if (run_management_record_open()) close_unit(RUN_MANAGEMENT_RECORD_UNIT);
        return 1;
    }
    const std::string case_name = trim_right(ctx().case_name);
    const int length = static_cast<int>(case_name.size());
    const int column = std::max(1, (47 - length) / 2);
    const std::string stars(50, '*');
    const std::vector<std::string> lines = {
        std::string(static_cast<std::size_t>(column - 1), ' ') + " RUN MANAGEMENT RECORD: CASE " + case_name,
        "",
        "",
        " " + stars,
        " RUN MANAGEMENT UNDERTAKEN FOR A KV SUITE PROGRAM",
        " COMMUNICATIONS PROTOCOL = TCP.",
        " " + stars,
        "",
    };
    std::FILE* f = run_management_record();
    for (const std::string& line : lines) {
        // Any failed header write or flush closes the unit, so the record is never left open after
        // a failed start.
        if (write_text_line(f, line) != 0) {
            report_error(10, 1, name);
            close_unit(RUN_MANAGEMENT_RECORD_UNIT);
            return 1;
        }
    }
    if (std::fflush(f) != 0) {
        report_error(10, 1, name);
        close_unit(RUN_MANAGEMENT_RECORD_UNIT);
        return 1;
    }
    return 0;
}

// A record that is not open counts as closed successfully; a failed close reports error 124 under
// the stored name.
int close_run_management_record() {
    if (!run_management_record_open()) return 0;
    if (close_unit(RUN_MANAGEMENT_RECORD_UNIT) != 0) {
        report_error(124, 1, record_file_name());
        return 1;
    }
    return 0;
}

// With no record open, it returns 0 silently. A nonzero indent prefixes three blanks.
// RUN_ABANDON_FAC and WIN_MRUN_HOURS show "not set" when nonpositive, while RUN_SLOW_FAC is always
// shown as a number.
int write_run_management_settings(int indent) {
    std::FILE* f = run_management_record();
    if (f == nullptr) return 0;
    const RunManagementSettings& s = control_data().run_management;
    const std::string pad = indent != 0 ? "   " : "";
    const std::vector<std::string> lines = {
        pad + " Factor for re-assigning slow model runs to " +
            "other agents [RUN_SLOW_FAC]            : " + setting_value(s.RUN_SLOW_FAC),
        pad + " Factor for abandoning late model runs " +
            "[parameter upgrades only - RUN_ABANDON_FAC] : " +
            (s.RUN_ABANDON_FAC <= 0.0 ? std::string("not set") : setting_value(s.RUN_ABANDON_FAC)),
        pad + " Time in hours model can run before being " +
            "killed [WIN_MRUN_HOURS]                  : " +
            (s.WIN_MRUN_HOURS <= 0.0 ? std::string("not set") : setting_value(s.WIN_MRUN_HOURS)),
    };
    for (const std::string& line : lines) {
        if (write_text_line(f, line) != 0) {
            report_error(10, 1, record_file_name());
            return 1;
        }
    }
    if (std::fflush(f) != 0) {
        report_error(10, 1, record_file_name());
        return 1;
    }
    return 0;
}

std::string event_time_stamp() {
    const LocalDateTime t = local_date_time();
    // A leading blank in the seconds field, at index 6, becomes '0', so seconds below 10 still
    // show two digits.
    std::string time = fmt_i(t.hour, 2, 2) + ":" + fmt_i(t.minute, 2, 2) + ":" + fmt_f(t.seconds, 5, 2);
    if (time.size() >= 7 && time[6] == ' ') time[6] = '0';
    return "   " + format_day_month(t.day, t.month) + " " + time;
}

void write_event_line_at(const std::string& stamp, const std::string& text) {
    write_record_line(stamp + ":- " + text);
}

// Nothing is stamped or written while the record is closed.
void write_event_line(const std::string& text) {
    if (!run_management_record_open()) return;
    write_event_line_at(event_time_stamp(), text);
}

// The last three characters of the control file name become "rme", so "case.ctl" gives "case.rme";
// a name shorter than 3 characters gives just "rme".
std::string efficiency_table_file_name() {
    const std::string name = trim_right(ctx().control_file_name);
    const std::size_t keep = name.size() >= 3 ? name.size() - 3 : 0;
    return name.substr(0, keep) + "rme";
}

// Supplies a scratch vector for callers that do not need the new nodes.
void write_run_efficiency_file(int user_termination) {
    std::vector<int> new_nodes;
    write_run_efficiency_file(user_termination, new_nodes);
}

// Agents are registered first, so the table covers nodes up to the highest that
// register_new_agents reports.
void write_run_efficiency_file(int user_termination, std::vector<int>& new_nodes) {
    RunManagement& rm = run_management();
    const double now = get_wall_clock_seconds();
    int lowest = 1;
    int highest = 0;
    int new_count = 0;
    register_new_agents(lowest, highest, new_nodes, new_count);

    // The table never fails the caller: nothing it does may disturb the
    // shared message. A table that cannot be written is noted once in the
    // record instead.
    const std::string saved_message = ctx().message;
    const std::string name = efficiency_table_file_name();
    const int status = open_file(EFFICIENCY_TABLE_UNIT, "w", name, 6);
    std::FILE* f = unit_stream(EFFICIENCY_TABLE_UNIT);
    // Restored at once, because a failed open may have replaced the message.
    ctx().message = saved_message;
    // Only the first failure is noted in the record; efficiency_write_failed silences the later
    // ones.
    if (status != OPEN_DONE || f == nullptr) {
        if (f != nullptr) close_unit(EFFICIENCY_TABLE_UNIT);
        if (!rm.efficiency_write_failed) note_write_failure(name);
        rm.efficiency_write_failed = true;
        return;
    }

    std::vector<std::string> lines;
    std::string header = "  agent";
    put_at(header, 10, "status");
    put_at(header, 21, "runs");
    put_at(header, 32, "successes");
    put_at(header, 43, "failures");
    put_at(header, 54, "abandons");
    put_at(header, 65, "min_runtime");
    put_at(header, 80, "max_runtime");
    put_at(header, 95, "ave_runtime");
    put_at(header, 110, "cum_runtime");
    put_at(header, 125, "alive_time");
    put_at(header, 140, "efficiency");
    put_at(header, 155, "working_folder");
    lines.push_back(header);

    const AgentTable& a = rm.agents;
    const std::string none = "     --";
    const auto value_text = [](double v) { return " " + fmt_g(v, 13, 6); };
    bool any_abandons = false;
    // Rows stop at highest or at the end of the successes table, whichever comes first.
    const int last_node = std::min(highest, static_cast<int>(a.successes.size()) - 1);
    for (int i = 1; i <= last_node; ++i) {
        const int state = i < static_cast<int>(a.receive_state.size()) ? a.receive_state[i] : 0;
        // State 1 shows as busy and -1 as idle; any other state, including a node beyond
        // receive_state, shows as lost.
        const std::string status_text = state == 1 ? "busy" : (state == -1 ? "idle" : "lost");
        int runs = a.successes[i] + a.failures[i] + a.abandons[i];
        int abandons = a.abandons[i];
        // On user termination, a busy agent's current run counts as one run and one abandon. For
        // example, 3 successes, 1 failure and busy gives runs 5 and abandons 1.
        const bool busy_counted = user_termination == 1 && state == 1;
        if (busy_counted) {
            runs += 1;
            abandons += 1;
        }
        if (abandons > 0) any_abandons = true;

        std::string line = " " + fmt_i(i, 6);
        put_at(line, 10, status_text);
        put_at(line, 21, write_int_to_text(runs, 10));
        if (runs == 0) {
            put_at(line, 32, "--");
            put_at(line, 43, "--");
            put_at(line, 54, "--");
            put_at(line, 65, none);
            put_at(line, 80, none);
            put_at(line, 95, none);
            put_at(line, 110, none);
        } else {
            put_at(line, 32, write_int_to_text(a.successes[i], 10));
            put_at(line, 43, write_int_to_text(a.failures[i], 10));
            put_at(line, 54, write_int_to_text(abandons, 10));
            // The average excludes the run counted for termination, so 5 runs average over 4. When
            // runs is 1, it divides by 1, which keeps the divisor nonzero.
            const int divisor = busy_counted && runs > 1 ? runs - 1 : runs;
            put_at(line, 65, value_text(a.min_run_time[i]));
            put_at(line, 80, value_text(a.max_run_time[i]));
            put_at(line, 95, value_text(a.cumulative_run_time[i] / divisor));
            put_at(line, 110, value_text(a.cumulative_run_time[i]));
        }
        // A lost agent's alive time ends at lost_time; every other agent's ends at now.
        const double alive = (state == 0 ? a.lost_time[i] : now) - a.appeared_time[i];
        put_at(line, 125, value_text(alive));
        // For example, 300 seconds of runs within 400 seconds alive gives 0.75; a step of the wall
        // clock cannot push the figure above 1.
        if (alive > 0.0 && runs > 0) {
            // Runs lie within the alive time; only a step of the wall clock
            // could make them seem longer.
            put_at(line, 140, value_text(std::min(1.0, a.cumulative_run_time[i] / alive)));
        } else {
            put_at(line, 140, none);
        }
        // The identification is shown when nonblank, otherwise the working folder.
        const std::string folder =
            trimmed_length(a.identification[i]) > 0 ? a.identification[i] : a.working_folder[i];
        put_at(line, 155, folder);
        lines.push_back(line);
    }
    if (any_abandons) {
        lines.push_back("");
        lines.push_back(" Note.");
        lines.push_back("");
        lines.push_back(" Model runs can be abandoned for three reasons:-");
        lines.push_back(std::string("   (a) for completion by another agent during ") + "derivatives calculation;");
        lines.push_back(std::string("   (b) to prevent possible model convergence ") +
                        "failure from stalling inversion progress during " + "parameter upgrades;");
        lines.push_back(std::string("   (c) user-termination of execution while ") + "a model run is in progress.");
        lines.push_back("");
        lines.push_back(std::string(" Times undertaking abandoned model runs are ") +
                        "included in the above efficiency statistics.");
        lines.push_back(std::string(" \"Efficiency\"") + " should therefore be interpreted in " +
                        "terms of preventing agent idleness rather than");
        lines.push_back(" model-run parsimony of the inversion process.");
    }
    // Writing stops at the first failure, but the close is still attempted.
    bool bad = false;
    for (const std::string& line : lines) {
        if (write_text_line(f, line) != 0) {
            bad = true;
            break;
        }
    }
    if (close_unit(EFFICIENCY_TABLE_UNIT) != 0) bad = true;
    if (bad) {
        if (!rm.efficiency_write_failed) note_write_failure(name);
        rm.efficiency_write_failed = true;
    }
    // Restored again because closing or noting a failure may have changed the message.
    ctx().message = saved_message;
}

}  // namespace enk
