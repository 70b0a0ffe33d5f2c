// The parallel run queue files: fixed records of 1000 float64 values, one
// run's vector in consecutive records addressed by the run's number.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "equations/equations.h"
#include "foundation/bytes.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

// Records per run for a vector of n values.
std::int64_t records_per_run(int n) { return (n - 1) / QUEUE_RECORD_VALUES + 1; }

// Computes the secondary parameters' values into values, equation by
// equation. Status 1 with the equation module's message.
int derive_values(std::vector<double>& values) {
    // The vector must reach index max(na, np+nf+ns). Secondary slots np+nf+1 to np+nf+ns are first
    // set to MISSING_DERIVED_VALUE, so a secondary that no equation has set yet reads as missing.
    // Equations run in order, and each evaluation receives values as the earlier equations left
    // them.
    ControlData& cd = control_data();
    const int np = cd.dims.parameter_count;
    const int nf = cd.dims.NPARFILE;
    const int ns = cd.dims.NPARSEC;
    const int na = cd.dims.all_parameter_count;
    if (values.size() < static_cast<std::size_t>(na) + 1 ||
        values.size() < static_cast<std::size_t>(np + nf + ns) + 1) {
        set_message("Cannot evaluate equation: the parameter vector is shorter than the parameter list.");
        return 1;
    }
    for (int i = np + nf + 1; i <= np + nf + ns; ++i) values[i] = MISSING_DERIVED_VALUE;
    const EquationRecord& eq = cd.equations;
    for (int k = 1; k <= cd.dims.NEQUATION; ++k) {
        // Equation k spans text_end[k-1]+1 to text_end[k]. For example, ends 0, 12, 30 make
        // equation 2 characters 13 to 30.
        const int first = eq.text_end[k - 1] + 1;
        const int last = eq.text_end[k];
        ctx().line_buffer = substr_pos(eq.text, first, last);
        if (eqn_compile(ctx().line_buffer, ctx().message) != 0) return 1;
        int result_type = 0;
        double number = 0.0;
        std::int32_t truth = 0;
        if (eqn_evaluate(na, cd.parameters.name, values, result_type, number, truth, ctx().message,
                         MISSING_DERIVED_VALUE) != 0) {
            return 1;
        }
        // A result of type 1 becomes 1.0 or 0.0 from the low bit of truth; any other type keeps
        // the number.
        const double result = result_type == 1 ? ((truth & 1) != 0 ? 1.0 : 0.0) : number;
        values[np + nf + eq.secondary_index[k]] = result;
    }
    return 0;
}

}  // namespace

// Any previous descriptor is closed first. The file is created or truncated; on failure the call
// returns 1 and fd stays -1.
int open_queue_file(QueueFile& file, const std::string& name) {
    close_queue_file(file);
    const std::string path = trim_right(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    file.fd = fd;
    file.name = path;
    return 0;
}

// fd is set to -1 so that a second close does nothing.
void close_queue_file(QueueFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
}

// Optionally derives the secondaries first. A run of n values occupies records_per_run(n)
// consecutive records, and unused slots are filled with QUEUE_FILL_VALUE. For example, n 2500
// needs 3 records, so run 4 starts at record 10, at byte offset 9 records in. With n 0,
// records_per_run still gives 1, so one record of fill is written.
int store_run_results(int n, QueueFile& file, int run, std::vector<double>& values,
                      const std::string& file_name, int derive) {
    if (derive == 1 && derive_values(values) != 0) return 1;
    const std::string failure = "Parallel run management error: cannot store data in parallel run queue file " +
                                trim_right(file_name) + ".";
    if (run < 1 || file.fd < 0 || (n > 0 && values.size() < static_cast<std::size_t>(n) + 1)) {
        set_message(failure);
        return 1;
    }
    const std::int64_t k = records_per_run(n);
    std::int64_t record = (static_cast<std::int64_t>(run) - 1) * k + 1;
    int status = 0;
    unsigned char buffer[QUEUE_RECORD_BYTES];
    int written = 0;
    for (std::int64_t r = 0; r < k; ++r, ++record) {
        int j = 0;
        for (; j < QUEUE_RECORD_VALUES && written < n; ++j) put_f64_le(buffer + 8 * j, values[++written]);
        for (; j < QUEUE_RECORD_VALUES; ++j) put_f64_le(buffer + 8 * j, QUEUE_FILL_VALUE);
        // A failed record does not stop the others of the run.
        if (write_all_at(file.fd, buffer, sizeof buffer, (record - 1) * QUEUE_RECORD_BYTES) != 0) {
            set_message(failure);
            status = 1;
        }
    }
    return status;
}

// values is enlarged when it is too short. Only count*8 bytes of each record are read, so fill
// values are never taken in.
int retrieve_run_results(int n, QueueFile& file, int run, std::vector<double>& values,
                         const std::string& file_name, int adjust, bool* run_failed) {
    if (run_failed != nullptr) *run_failed = false;
    const std::string failure =
        "Parallel run management error: cannot retrieve data from parallel run queue file " +
        trim_right(file_name) + ".";
    if (run < 1 || file.fd < 0) {
        set_message(failure);
        return 1;
    }
    if (n > 0 && values.size() < static_cast<std::size_t>(n) + 1) values.resize(static_cast<std::size_t>(n) + 1);
    const std::int64_t k = records_per_run(n);
    std::int64_t record = (static_cast<std::int64_t>(run) - 1) * k + 1;
    unsigned char buffer[QUEUE_RECORD_BYTES];
    int read = 0;
    for (std::int64_t r = 0; r < k && read < n; ++r, ++record) {
        // For example, n 2500 reads 1000, 1000, then 500 values.
        const int count = n - read < QUEUE_RECORD_VALUES ? n - read : QUEUE_RECORD_VALUES;
        if (read_all_at(file.fd, buffer, static_cast<std::size_t>(count) * 8, (record - 1) * QUEUE_RECORD_BYTES) != 0) {
            set_message(failure);
            return 1;
        }
        for (int j = 0; j < count; ++j) values[++read] = get_f64_le(buffer + 8 * j);
    }
    // The failure sentinel is judged on the values as the agent returned
    // them, before the clamp below can replace it by an observed value.
    if (run_failed != nullptr) *run_failed = run_outputs_failed(values, n);
    // The first two characters of the group name decide the clamp. "<@" and ">~" lower the value
    // to the observed value, while ">@" and "<~" raise it. For example, observed 5 and returned 7
    // under "<@" gives 5. Observations with out-of-range groups are left alone.
    if (adjust == 1) {
        const ControlData& cd = control_data();
        for (int i = 1; i <= n; ++i) {
            const int g = i < static_cast<int>(cd.observations.group.size()) ? cd.observations.group[i] : 0;
            if (g < 1 || g >= static_cast<int>(cd.observation_groups.OBGNME.size())) continue;
            const std::string code = cd.observation_groups.OBGNME[g].substr(0, 2);
            const double observed = cd.observations.value[i];
            if (code == "<@" || code == ">~") {
                if (observed < values[i]) values[i] = observed;
            } else if (code == ">@" || code == "<~") {
                if (observed > values[i]) values[i] = observed;
            }
        }
    }
    return 0;
}

}  // namespace enk
