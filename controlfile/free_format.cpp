// Free-format reads of numbers and words spread over lines.
#include "controlfile/reader_sections.h"
#include "foundation/files.h"
#include "foundation/numbers.h"

namespace enk {

namespace {

// Blanks, tabs and commas all separate fields, and a run of them counts as one gap, so only a
// quoted '' can give an empty field.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

}  // namespace

// Pulls lines from source until count fields are collected into fields[1..count], with fields[0]
// left empty; fields left over on the last line read are dropped.
int free_format_fields(const FreeFormatSource& source, int count, std::vector<std::string>& fields) {
    fields.assign(1, std::string());
    if (count <= 0) return 0;
    fields.reserve(static_cast<std::size_t>(count) + 1);
    std::string line;
    while (static_cast<int>(fields.size()) - 1 < count) {
        int rc = source(line);
        // A negative status from the source comes back as -1 and any other failure as 1.
        if (rc != 0) return rc < 0 ? -1 : 1;
        std::size_t i = 0;
        const std::size_t n = line.size();
        while (i < n && static_cast<int>(fields.size()) - 1 < count) {
            if (is_separator(line[i])) {
                ++i;
                continue;
            }
            if (line[i] == '\'' || line[i] == '"') {
                // The closing quote must be on the same line, or the read fails with 1.
                std::size_t close = line.find(line[i], i + 1);
                if (close == std::string::npos) return 1;
                fields.push_back(line.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
            std::size_t end = i;
            while (end < n && !is_separator(line[end])) ++end;
            fields.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    return 0;
}

int free_format_reals(const FreeFormatSource& source, int count, double* values) {
    std::vector<std::string> fields;
    int rc = free_format_fields(source, count, fields);
    if (rc != 0) return rc;
    for (int k = 1; k <= count; ++k) {
        // Example: count 2 over the line "1.5, '' 7" fails, since the second field is empty.
        if (fields[k].empty() || read_double_from_text(fields[k], values[k - 1]) != 0) return 1;
    }
    return 0;
}

FreeFormatSource file_line_source(std::FILE* file) {
    // The lambda holds the raw FILE pointer, so the file must stay open while the source is used.
    return [file](std::string& line) { return read_text_line(file, line); };
}

}  // namespace enk
