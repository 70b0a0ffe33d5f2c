// The agent's end of the agent protocol. See agent_end.h.
#include "runmgr/agent_end.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk {

// One function-local static holds the agent's SVD-assist data, shared by receive_svd_assist_data
// and write_super_param_template across commands.
SvdAssistData& agent_svd_data() {
    static SvdAssistData data;
    return data;
}

namespace {

// An agent's screen lines show at once: its user watches them as runs go.
void screen_line(const std::string& text) {
    run_screen_line(text);
    std::fflush(run_management().screen);
}

// Receives k file names of 256 characters, keeping the first `keep` of them
// (trailing blanks removed). The rest are read and dropped, so the stream
// stays in step whatever k the manager sent.
std::vector<std::string> receive_names(std::int64_t k, int keep) {
    std::vector<std::string> names;
    char field[IDENTIFICATION_LENGTH];
    for (std::int64_t i = 0; i < k; ++i) {
        TCPRECV(0, field, 1, IDENTIFICATION_LENGTH);
        if (i < keep) names.push_back(trim_right(std::string(field, sizeof field)));
    }
    return names;
}

// Sets the shared message and status 1; every caller returns right after it.
void fail_recording(int& status, const std::string& name) {
    set_message("Error recording distributed file " + trim_right(name) + " on local disk.");
    status = 1;
}

// Allocation of what a command 2 carries; anything the memory cannot hold
// ends the agent, as the data cannot be skipped.
template <typename T>
void grow_or_die(std::vector<T>& v, std::size_t n) {
    // A vector that is already long enough is left untouched, so a later command 2 with fewer
    // values reuses the old storage and its contents.
    if (v.size() >= n) return;
    try {
        // When it grows, assign replaces every element with T{}, so earlier contents are lost.
        v.assign(n, T{});
    } catch (const std::bad_alloc&) {
        tcp_fatal_named("Failed to allocate TBX.");
    } catch (const std::length_error&) {
        tcp_fatal_named("Failed to allocate TBX.");
    }
}

void receive_svd_assist_data(int& status) {
    RunManagement& rm = run_management();
    SvdAssistData& d = agent_svd_data();
    // A negative parameter count from the manager is treated as 0, so no parameter values are
    // read.
    const int np = rm.run_parameter_count > 0 ? rm.run_parameter_count : 0;
    std::int32_t m = 0;
    TCPRECV(0, &m, 4, 1);
    // The product is taken in 64 bits so it cannot wrap: m = 100000 and np = 50000 give 5e9,
    // checked against AGENT_MAX_SVD_VALUES before anything is allocated; a negative m also ends
    // the agent.
    if (m < 0 || static_cast<std::int64_t>(m) * np > AGENT_MAX_SVD_VALUES) {
        tcp_fatal_named("Failed to allocate TBX.");
    }
    d.super_count = m;
    grow_or_die(d.base_set, static_cast<std::size_t>(np) + 1);
    receive_double_array(0, d.base_set.data() + 1, np);

    // The number of base values read comes from base_names held locally, not from the stream; a
    // size of 0 or 1 means none.
    const int b = d.base_names.size() > 1 ? static_cast<int>(d.base_names.size()) - 1 : 0;
    if (b > 0) {
        grow_or_die(d.base_values, static_cast<std::size_t>(b) + 1);
        grow_or_die(d.base_integers, static_cast<std::size_t>(b) + 1);
        std::vector<double> column(static_cast<std::size_t>(b));
        receive_double_array(0, column.data(), b);
        // Only element 0 of each base_values row, from index 1, is set; the row's other columns
        // keep what they held.
        for (int i = 1; i <= b; ++i) d.base_values[i][0] = column[i - 1];
        std::vector<std::int32_t> integers(static_cast<std::size_t>(b));
        receive_int_array(0, integers.data(), b);
        for (int i = 1; i <= b; ++i) d.base_integers[i] = integers[i - 1];
    }
    // Eigenvectors are stored column after column with no index-0 slot: column j starts at j * np.
    const std::size_t values = static_cast<std::size_t>(np) * static_cast<std::size_t>(m);
    grow_or_die(d.eigenvectors, values);
    for (int j = 0; j < m; ++j) {
        receive_double_array(0, d.eigenvectors.data() + static_cast<std::size_t>(j) * np, np);
    }
    // Scale factors are read only when they are in use and there are base names.
    if (d.scale_factors_in_use != 0 && b > 0) {
        grow_or_die(d.scale_factors, static_cast<std::size_t>(b) + 1);
        receive_double_array(0, d.scale_factors.data() + 1, b);
    }
    screen_line("");
    screen_line(" ORVA_KV agent writing new solmark.tpl....");
    // A failed write leaves status 1 and the message set by write_super_param_template; the data
    // already received stays in agent_svd_data.
    if (write_super_param_template(d.scale_factors_in_use) == 0) {
        screen_line(" - file solmark.tpl written ok.");
        screen_line("");
    } else {
        status = 1;
    }
}

}  // namespace

// Cuts at the first NUL, drops trailing blanks and everything up to the last '/', '\\' or ':':
// "dir/sub\\a.dat   " gives "a.dat"; an empty result, "." or ".." gives an empty name, which
// callers take as unusable.
std::string agent_local_file_name(const std::string& received) {
    std::string name = received;
    const std::size_t nul = name.find('\0');
    if (nul != std::string::npos) name.resize(nul);
    name = trim_right(name);
    const std::size_t cut = name.find_last_of("/\\:");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return std::string();
    return name;
}

// These four helpers do nothing when n is not positive or the transport is inactive; a receive
// then leaves the array as it was.
void send_double_array(int node, const double* array, int n) {
    if (n > 0 && run_management().transport_active) TCPSEND(node, array, 8, n);
}

void send_int_array(int node, const std::int32_t* array, int n) {
    if (n > 0 && run_management().transport_active) TCPSEND(node, array, 4, n);
}

void receive_double_array(int node, double* array, int n) {
    if (n > 0 && run_management().transport_active) TCPRECV(node, array, 8, n);
}

void receive_int_array(int node, std::int32_t* array, int n) {
    if (n > 0 && run_management().transport_active) TCPRECV(node, array, 4, n);
}

void agent_exchange_run_dimensions(int& run_parameter_count, int& run_output_count,
                                   int& run_time_limit, int& svd_assist_flag, int& reserved) {
    RunManagement& rm = run_management();
    rm.protocol_version = PROTOCOL_VERSION;
    char version[8];
    std::memset(version, ' ', sizeof version);
    std::int32_t dims[5] = {0, 0, 0, 0, 0};
    // Without an active transport the version stays eight blanks and all five counts stay 0.
    if (rm.transport_active) {
        TCPRECV(0, version, 1, 8);
        TCPRECV(0, dims, 4, 5);
    }
    // The counts are stored in run_management and copied to the caller before the version is
    // checked, so they are in place even on the fatal paths.
    rm.received_version.assign(version, sizeof version);
    rm.run_parameter_count = dims[0];
    rm.run_output_count = dims[1];
    rm.run_time_limit = dims[2];
    rm.svd_assist_flag = dims[3];
    rm.reserved = dims[4];
    run_parameter_count = dims[0];
    run_output_count = dims[1];
    run_time_limit = dims[2];
    svd_assist_flag = dims[3];
    reserved = dims[4];

    // A first version character that is not a digit ends the agent; the blank version of an
    // inactive transport does so too.
    if (!std::isdigit(static_cast<unsigned char>(version[0]))) {
        tcp_fatal_named("ORVA_KV manager appears to have shut down.");
    }
    // The comparison covers all eight characters, trailing blanks included.
    if (rm.received_version != rm.protocol_version) {
        tcp_fatal_named("ORVA_KV versions differ.  Expected " + trim_right(rm.protocol_version) +
                        " but got " + trim_right(rm.received_version));
    }
}

int agent_receive_command(std::vector<double>& values, int& status, int block[4]) {
    RunManagement& rm = run_management();
    status = 0;
    std::int32_t code = 0;
    TCPRECV(0, &code, 4, 1);

    if (code < FILE_REQUEST_BASE) {
        // Codes below FILE_REQUEST_BASE ask for files, their count taken in 64 bits:
        // FILE_REQUEST_BASE - 3 asks for 3 files.
        agent_send_requested_files(static_cast<int>(-(static_cast<std::int64_t>(code) - FILE_REQUEST_BASE)));
        status = FILE_TRANSFER_STATUS;
        return -1;
    }
    // Codes from FILE_REQUEST_BASE up to -99999981 push code - FILE_PUSH_BASE files; a failed push
    // returns 1 with status 1, a successful one -1 with FILE_TRANSFER_STATUS, as a request does.
    if (code <= -99999981) {
        agent_receive_pushed_files(status, code - FILE_PUSH_BASE);
        if (status != 0) {
            status = 1;
            return 1;
        }
        status = FILE_TRANSFER_STATUS;
        return -1;
    }
    // Only a positive code carries a run; 0 and the remaining negative codes return 0 with status
    // 0 and read nothing more.
    if (code > 0) {
        const int np = rm.run_parameter_count > 0 ? rm.run_parameter_count : 0;
        // The values vector is 1-based (np + 1 slots) and only ever grows; an allocation failure
        // ends the agent.
        if (values.size() < static_cast<std::size_t>(np) + 1) {
            try {
                values.assign(static_cast<std::size_t>(np) + 1, 0.0);
            } catch (const std::bad_alloc&) {
                tcp_fatal_named("Cannot allocate buffer memory");
            } catch (const std::length_error&) {
                tcp_fatal_named("Cannot allocate buffer memory");
            }
        }
        receive_double_array(0, values.data() + 1, np);
        std::int32_t run_block[4] = {0, 0, 0, 0};
        TCPRECV(0, run_block, 4, 4);
        for (int i = 0; i < 4; ++i) block[i] = run_block[i];
        // Code 2 also carries SVD-assist data and is accepted only when the agent was started with
        // flag 1; a failed template write sets status 1 while the call still returns -1.
        if (code == 2) {
            if (rm.svd_assist_flag != 1) tcp_fatal_named("Agent not started with SVDA");
            receive_svd_assist_data(status);
        }
        return -1;
    }
    return 0;
}

void agent_receive_pushed_files(int& status, int k) {
    status = 0;
    // A negative count is treated as no files.
    if (k < 0) k = 0;
    // Every name is read before any file, and each usable name is deleted first, keeping the
    // shared message, so a failed delete leaves no message behind.
    const std::vector<std::string> names = receive_names(k, k);
    for (const std::string& name : names) {
        const std::string local = agent_local_file_name(name);
        if (!local.empty()) {
            const std::string saved = ctx().message;
            delete_file(local);
            ctx().message = saved;
        }
    }
    char record[FILE_RECORD_BYTES];
    for (const std::string& name : names) {
        const std::string local = agent_local_file_name(name);
        std::FILE* f = local.empty() ? nullptr : std::fopen(local.c_str(), "wb");
        if (f == nullptr) {
            fail_recording(status, name);
            return;
        }
        std::int32_t count = 0;
        TCPRECV(0, &count, 4, 1);
        // The record count must be 1..AGENT_MAX_FILE_RECORDS; otherwise the file, already opened
        // for writing, is closed and status set to 1.
        if (count < 1 || count > AGENT_MAX_FILE_RECORDS) {
            std::fclose(f);
            set_message("Error receiving file size from master.");
            status = 1;
            return;
        }
        for (std::int32_t r = 1; r <= count; ++r) {
            TCPRECV(0, record, 1, FILE_RECORD_BYTES);
            std::size_t len = FILE_RECORD_BYTES;
            // Only the last record loses its trailing blanks, matching the blank padding the
            // sender puts after a file's end.
            if (r == count) {
                while (len > 0 && record[len - 1] == ' ') --len;
            }
            if (len > 0 && std::fwrite(record, 1, len, f) != len) {
                std::fclose(f);
                fail_recording(status, name);
                return;
            }
        }
        if (std::fclose(f) != 0) {
            fail_recording(status, name);
            return;
        }
    }
}

void agent_send_requested_files(int k) {
    if (k < 0) k = 0;
    // At most AGENT_MAX_REQUESTED_FILES names are kept, but all k are read; a name beyond the kept
    // ones is answered with -1.
    const std::vector<std::string> names = receive_names(k, AGENT_MAX_REQUESTED_FILES);
    char record[FILE_RECORD_BYTES];
    for (int i = 0; i < k; ++i) {
        std::FILE* f = nullptr;
        std::int64_t count = -1;
        if (i < static_cast<int>(names.size())) {
            const std::string local = agent_local_file_name(names[static_cast<std::size_t>(i)]);
            if (!local.empty()) f = std::fopen(local.c_str(), "rb");
            struct stat st {};
            if (f != nullptr && ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
                // One record more than whole records: with records of R bytes a file of exactly 2R
                // bytes goes as 3 records, the last all blanks.
                count = static_cast<std::int64_t>(st.st_size) / FILE_RECORD_BYTES + 1;
            }
            if (count > AGENT_MAX_FILE_RECORDS) count = -1;
        }
        // A file that cannot be opened, is not a regular file or needs too many records is
        // answered with -1, and no later file is sent.
        if (count < 1) {
            if (f != nullptr) std::fclose(f);
            const std::int32_t none = -1;
            TCPSEND(0, &none, 4, 1);
            return;
        }
        const std::int32_t n = static_cast<std::int32_t>(count);
        TCPSEND(0, &n, 4, 1);
        // The count was fixed before the first byte was read: a file that
        // changes meanwhile still travels as exactly n records.
        for (std::int32_t r = 1; r <= n; ++r) {
            // Each record is blank-filled first, so a short or failed read sends blanks for the
            // bytes not read.
            std::memset(record, ' ', sizeof record);
            std::size_t got = 0;
            while (got < sizeof record) {
                const std::size_t k2 = std::fread(record + got, 1, sizeof record - got, f);
                if (k2 == 0) break;
                got += k2;
            }
            TCPSEND(0, record, 1, FILE_RECORD_BYTES);
        }
        std::fclose(f);
    }
}

void agent_send_run_results(const std::vector<double>& values, const std::vector<double>& outputs) {
    const RunManagement& rm = run_management();
    const int np = rm.run_parameter_count > 0 ? rm.run_parameter_count : 0;
    const int no = rm.run_output_count > 0 ? rm.run_output_count : 0;
    // One send for the whole result: two small writes in a row would wait
    // for the manager's delayed acknowledgement of the first.
    std::vector<double> result(static_cast<std::size_t>(np) + static_cast<std::size_t>(no));
    // Both inputs are 1-based, element 0 skipped: values needs np + 1 elements, outputs no + 1.
    std::copy(values.begin() + 1, values.begin() + 1 + np, result.begin());
    std::copy(outputs.begin() + 1, outputs.begin() + 1 + no, result.begin() + np);
    send_double_array(0, result.data(), np + no);
}

int write_super_param_template(int scale_flag) {
    const RunManagement& rm = run_management();
    const SvdAssistData& d = agent_svd_data();
    const int np = rm.run_parameter_count > 0 ? rm.run_parameter_count : 0;
    const int b = d.base_names.size() > 1 ? static_cast<int>(d.base_names.size()) - 1 : 0;
    const int m = d.super_count;
    // Counts come from the vector sizes less the index-0 slot; entries missing from shorter
    // vectors are written as a blank name or 0.
    const int pairs = d.template_files.size() > 1 ? static_cast<int>(d.template_files.size()) - 1 : 0;

    std::vector<std::string> lines;
    lines.push_back("otf $");
    lines.push_back("* control data");
    // The control line holds four 20-wide integers: base count, parameter count, eigenvector count
    // and the scale flag.
    lines.push_back(" " + write_int_to_text(b, 20) + " " + write_int_to_text(np, 20) + " " +
                    write_int_to_text(m, 20) + " " + write_int_to_text(scale_flag, 20));
    // The file-pair count includes one more pair when the prior calculator is in use, which adds
    // the teldra line further down.
    lines.push_back(" " + write_int_to_text(pairs + (d.prior_calculator_in_use != 0 ? 1 : 0), 20));
    lines.push_back("* ORVA parameter data");
    for (int i = 1; i <= np; ++i) {
        const std::string name =
            i < static_cast<int>(d.parameter_names.size()) ? trim_right(d.parameter_names[i]) : std::string();
        const double value = i < static_cast<int>(d.base_set.size()) ? d.base_set[i] : 0.0;
        // Each name is right-aligned to 23 characters between '$' marks; a longer name gets no
        // padding.
        lines.push_back("$" + std::string(name.size() < 23 ? 23 - name.size() : 0, ' ') + name + "$  " +
                        fmt_g(value, 23, 16));
    }
    lines.push_back("* base parameter data");
    for (int i = 1; i <= b; ++i) {
        std::string line = " " + trim_right(d.base_names[i]);
        fmt_t(line, 15);
        line += fmt_i(i < static_cast<int>(d.base_integers.size()) ? d.base_integers[i] : 0, 8);
        for (int j = 0; j < 5; ++j) {
            const double v = i < static_cast<int>(d.base_values.size()) ? d.base_values[i][j] : 0.0;
            line += "  " + fmt_g(v, 23, 16);
        }
        lines.push_back(line);
    }
    lines.push_back("* model input files");
    for (int i = 1; i <= pairs; ++i) {
        const std::string input =
            i < static_cast<int>(d.model_input_files.size()) ? d.model_input_files[i] : std::string();
        lines.push_back(" " + quote_if_blank(d.template_files[i]) + "  " + quote_if_blank(input));
    }
    if (d.prior_calculator_in_use != 0) lines.push_back(" teldra.tpl  teldra.in");
    lines.push_back("* eigenvector matrix");
    // Each column starts a line of its own, five values to a line.
    for (int j = 0; j < m; ++j) {
        std::string line;
        for (int i = 0; i < np; ++i) {
            const std::size_t at = static_cast<std::size_t>(j) * np + static_cast<std::size_t>(i);
            line += " " + fmt_g(at < d.eigenvectors.size() ? d.eigenvectors[at] : 0.0, 23, 16);
            // With np = 12 each column takes lines of 5, 5 and 2 values.
            if ((i + 1) % 5 == 0 || i + 1 == np) {
                lines.push_back(line);
                line.clear();
            }
        }
    }
    if (scale_flag != 0) {
        lines.push_back("* scale factor matrix");
        std::string line;
        for (int i = 1; i <= b; ++i) {
            const double v = i < static_cast<int>(d.scale_factors.size()) ? d.scale_factors[i] : 0.0;
            line += " " + fmt_g(v, 23, 16);
            // Unlike the eigenvectors, scale factors run on across lines, five to a line, with a
            // short last line.
            if (i % 5 == 0 || i == b) {
                lines.push_back(line);
                line.clear();
            }
        }
    }

    // The text is built in memory first, so any failure to open, write a line or close gives
    // status 1 with the message; an existing solmark.tpl is truncated.
    std::FILE* f = std::fopen("solmark.tpl", "w");
    bool bad = f == nullptr;
    for (std::size_t i = 0; i < lines.size() && !bad; ++i) bad = write_text_line(f, lines[i]) != 0;
    if (f != nullptr && std::fclose(f) != 0) bad = true;
    if (bad) {
        set_message("Cannot write to SOLMARK template file solmark.tpl to update this file.");
        return 1;
    }
    return 0;
}

}  // namespace enk
