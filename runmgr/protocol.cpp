// The manager's side of the agent protocol: the run command, the terminate
// command, fixed-length texts, and the file push and file request commands.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk {

void send_model_run(int node, const std::vector<double>& values, const int block[4]) {
    RunManagement& rm = run_management();
    AgentTable& a = rm.agents;
    const int np = rm.run_parameter_count;
    if (np > 0 && values.size() < static_cast<std::size_t>(np) + 1) {
        tcp_fatal_named("Run parameter vector shorter than the run dimensions");
    }
    // The manager holds no SVD-assist data to send, so every run goes as
    // command 1; the mark that such data are due is simply consumed.
    std::int32_t command = 1;
    if (rm.svd_assist_flag == 1 && a.svd_data_due[node] == 1) a.svd_data_due[node] = 0;
    if (rm.transport_active) {
        // Posted before the command goes out, so the result can never arrive
        // before the manager is ready to take it.
        TCPPOST(node, 0, 8, np > 0 ? np : 0);
        TCPPOST(node, 1, 8, rm.run_output_count > 0 ? rm.run_output_count : 0);
        a.receive_state[node] = 1;
    }
    a.run_start_time[node] = get_wall_clock_seconds();
    if (!rm.transport_active) return;
    // The command, the values and the run block go out in one send: the
    // manager never reverses bytes, so the bytes on the wire are those of
    // three typed sends, and the agent is not kept waiting for the tail of
    // the message by the delayed acknowledgement of an earlier piece.
    const std::int32_t run_block[4] = {block[0], block[1], block[2], block[3]};
    std::vector<unsigned char> message(4 + 8 * static_cast<std::size_t>(np > 0 ? np : 0) + 16);
    std::memcpy(message.data(), &command, 4);
    if (np > 0) std::memcpy(message.data() + 4, values.data() + 1, 8 * static_cast<std::size_t>(np));
    std::memcpy(message.data() + message.size() - 16, run_block, 16);
    TCPSEND(node, message.data(), 1, static_cast<int>(message.size()));
}

void send_terminate(int node) {
    if (!run_management().transport_active) return;
    std::int32_t command = 0;
    TCPSEND(node, &command, 4, 1);
}

namespace {

[[noreturn]] void dimensioning_error(const char* routine) {
    std::FILE* out = run_management().screen;
    std::fprintf(out, "\n Array dimensioning error in %s.\n\n", routine);
    std::fflush(out);
    std::exit(1);
}

// A file name as a 256-byte blank-padded field.
std::string name_field(const std::string& name) { return pad_to(name, IDENTIFICATION_LENGTH); }

bool same_name(const std::string& a, const std::string& b) { return text_equal(a, b); }

}  // namespace

void LYNPUTSTRING(int node, const std::string& text, int n) {
    if (n <= 0 || !run_management().transport_active) return;
    if (static_cast<std::size_t>(n) > text.size()) dimensioning_error("LYNPUTSTRING");
    TCPSEND(node, text.data(), 1, n);
}

void LYNGETSTRING(std::string& text, int n) {
    if (n <= 0 || !run_management().transport_active) return;
    if (static_cast<std::size_t>(n) > text.size()) dimensioning_error("LYNGETSTRING");
    std::vector<char> bytes(static_cast<std::size_t>(n));
    TCPRECV(0, bytes.data(), 1, n);
    text.replace(0, static_cast<std::size_t>(n), bytes.data(), static_cast<std::size_t>(n));
}

void push_files_to_agent(int& failure_index, int node) {
    failure_index = 0;
    const DistributionFileRecord& d = control_data().distribution;
    RunManagement& rm = run_management();
    if (d.file_count <= 0) return;

    // Lines of DISTRIB_TYPE 2, less what the node holds already because the
    // files were last retrieved from it.
    std::vector<int> lines;
    for (int i = 1; i <= d.file_count && i <= 5; ++i) {
        if (d.DISTRIB_TYPE[i] != 2) continue;
        bool held = false;
        if (node == rm.retrieved_from_node && trimmed_length(d.distribution_command) == 0 &&
            rm.push_exclusion_setting == 0) {
            for (int j = 1; j <= d.file_count && j <= 5; ++j) {
                if (same_name(d.distribution_entry_4[i], d.TARGETFILE_MANAGER[j]) &&
                    same_name(d.TARGETFILE_AGENT[i], d.distribution_entry_2[j])) {
                    held = true;
                    break;
                }
            }
        }
        if (!held) lines.push_back(i);
    }
    if (lines.empty()) return;

    // Every file is opened before anything is sent: a file that cannot be
    // read then stops the push before the agent has been told to expect it,
    // so the connection never waits for records that will not come.
    std::vector<std::FILE*> files;
    for (int i : lines) {
        std::FILE* f = std::fopen(trim_right(d.distribution_entry_4[i]).c_str(), "rb");
        if (f == nullptr) {
            for (std::FILE* g : files) std::fclose(g);
            failure_index = i;
            return;
        }
        files.push_back(f);
    }

    const int k = static_cast<int>(lines.size());
    std::int32_t command = k - 99999998;
    TCPSEND(node, &command, 4, 1);
    std::string names;
    for (int i : lines) names += name_field(trim_right(d.TARGETFILE_AGENT[i]));
    TCPSEND(node, names.data(), IDENTIFICATION_LENGTH, k);

    for (std::size_t f = 0; f < lines.size(); ++f) {
        std::vector<char> content;
        char piece[FILE_RECORD_BYTES];
        std::size_t got;
        while ((got = std::fread(piece, 1, sizeof piece, files[f])) > 0) {
            content.insert(content.end(), piece, piece + got);
        }
        std::fclose(files[f]);
        const std::size_t whole = content.size() / FILE_RECORD_BYTES;
        std::int32_t count = static_cast<std::int32_t>(whole + 1);
        TCPSEND(node, &count, 4, 1);
        for (std::size_t r = 0; r < whole; ++r) {
            TCPSEND(node, content.data() + r * FILE_RECORD_BYTES, 1, FILE_RECORD_BYTES);
        }
        char last[FILE_RECORD_BYTES];
        std::memset(last, ' ', sizeof last);
        const std::size_t rest = content.size() - whole * FILE_RECORD_BYTES;
        if (rest > 0) std::memcpy(last, content.data() + whole * FILE_RECORD_BYTES, rest);
        TCPSEND(node, last, 1, FILE_RECORD_BYTES);

        const int i = lines[f];
        write_event_line("pushed file " + quote_if_blank(d.distribution_entry_4[i]) +
                         " from manager's drive to file " + quote_if_blank(d.TARGETFILE_AGENT[i]) +
                         " on node " + write_int_to_text(node, 10) + ".");
    }
}

void retrieve_files_from_agent(int& failure_index, int run) {
    failure_index = 0;
    RunManagement& rm = run_management();
    const DistributionFileRecord& d = control_data().distribution;
    int node = 0;
    for (int m = 1; m < static_cast<int>(rm.last_completed_run.size()); ++m) {
        if (rm.last_completed_run[m] == run) {
            node = m;
            break;
        }
    }
    if (node == 0) {
        failure_index = -1;
        rm.retrieved_from_node = 0;
        return;
    }
    rm.retrieved_from_node = node;
    const int k = d.file_count < 5 ? d.file_count : 5;
    if (k <= 0) return;
    std::int32_t command = -99999999 - k;
    TCPSEND(node, &command, 4, 1);
    std::string names;
    for (int j = 1; j <= k; ++j) names += name_field(trim_right(d.distribution_entry_2[j]));
    TCPSEND(node, names.data(), IDENTIFICATION_LENGTH, k);

    const std::string n_text = write_int_to_text(node, 10);
    bool first = true;
    for (int j = 1; j <= k; ++j) {
        const std::string source = quote_if_blank(d.distribution_entry_2[j]);
        const std::string target = quote_if_blank(d.TARGETFILE_MANAGER[j]);
        std::FILE* f = std::fopen(trim_right(d.TARGETFILE_MANAGER[j]).c_str(), "wb");
        if (f == nullptr) {
            failure_index = j + 10000;
            break;
        }
        std::int32_t count = 0;
        TCPRECV(node, &count, 4, 1);
        if (count < 1) {
            std::fclose(f);
            failure_index = j;
            if (first) write_record_line("");
            write_event_line("error retrieving file " + source + " from node " + n_text + ".");
            break;
        }
        bool write_failed = false;
        char record[FILE_RECORD_BYTES];
        for (std::int32_t r = 1; r <= count; ++r) {
            TCPRECV(node, record, 1, FILE_RECORD_BYTES);
            std::size_t len = FILE_RECORD_BYTES;
            if (r == count) {
                while (len > 0 && record[len - 1] == ' ') --len;
            }
            if (!write_failed && len > 0 && std::fwrite(record, 1, len, f) != len) write_failed = true;
        }
        if (std::fclose(f) != 0) write_failed = true;
        if (write_failed) {
            failure_index = j + 10000;
            break;
        }
        if (first) write_record_line("");
        first = false;
        write_event_line("retrieved file " + source + " from node " + n_text + " to store as file " +
                         target + " on manager's drive.");
    }
    flush_run_management_record();
}

}  // namespace enk
