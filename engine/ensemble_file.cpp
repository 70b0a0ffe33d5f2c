// Reading and writing ensemble matrix files.
#include "engine/ensemble_file.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

#include "foundation/bytes.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/messages.h"
#include "foundation/text.h"

namespace enk {

namespace {

// Shared by the reader and the writer as the message set when a buffer or vector cannot be
// allocated (std::bad_alloc).
constexpr const char* ALLOCATION_MESSAGE = "Cannot allocate sufficient memory to continue execution.";

// Bytes of one stored element: realization, entity, value.
constexpr std::size_t ELEMENT_BYTES = 16;
// Elements moved per read or write: large files go through a fixed buffer.
constexpr std::size_t ELEMENTS_PER_CHUNK = 4096;

// An integer as it stands in a message: left-adjusted, without blanks.
std::string int_text(std::int64_t v) {
    // The value is first formatted in a 24-wide field; only its leading blanks are dropped, so
    // 4096 appears in a message as "4096".
    std::string s = fmt_i(v, 24);
    return s.substr(s.find_first_not_of(' '));
}

// Outcome of a read: whole, cut short by the end of the file, or failed.
enum ReadOutcome { READ_OK = 0, READ_END = -1, READ_ERROR = 1 };

// A short fread alone does not tell end of file from a stream error, so ferror decides. A request
// of 0 bytes succeeds without touching the stream.
ReadOutcome read_exact(std::FILE* f, unsigned char* b, std::size_t n) {
    if (n == 0) return READ_OK;
    if (std::fread(b, 1, n, f) == n) return READ_OK;
    return std::ferror(f) ? READ_ERROR : READ_END;
}

// One reading of the file: the stream, its name as the messages show it,
// and the messages of a failed read.
class Reader {
public:
    // The shown name is computed once and then used by every message of both passes.
    Reader(const std::string& file) : shown_(quote_if_blank(file)) {}

    // Set by open_pass at the start of each pass. The stream belongs to ENSEMBLE_READ_UNIT and is
    // closed through close_unit, never through this pointer.
    std::FILE* f = nullptr;

    // Sets the message of a failed read and gives 1.
    int fail_read(ReadOutcome why) const {
        // READ_END gives the premature-end message; any other outcome gives the read-error
        // message. It returns 1 so that callers can write return rd.fail_read(r).
        if (why == READ_END) {
            set_message("Premature end encountered to JCB file " + shown_ + ".");
        } else {
            set_message("Error encountered while reading JCB file " + shown_ + ".");
        }
        return 1;
    }
    const std::string& shown() const { return shown_; }

private:
    std::string shown_;
};

// The three header integers.
struct Header {
    std::int32_t ncol = 0;
    std::int32_t nrow = 0;
    std::int32_t icount = 0;
};

// v is assigned only when all four bytes arrive, decoded as little-endian. On a short read v keeps
// its previous value.
ReadOutcome read_header_value(std::FILE* f, std::int32_t& v) {
    unsigned char b[4];
    ReadOutcome r = read_exact(f, b, 4);
    if (r == READ_OK) v = get_i32_le(b);
    return r;
}

// Opens the file for the pass; the unit is left connected only on success.
int open_pass(const std::string& file, const std::string& atype, Reader& rd) {
    // The caller's message is saved because open_file may change it. It is restored on success, so
    // a successful open leaves ctx().message as it was.
    const std::string saved = ctx().message;
    const int opened = open_file(-ENSEMBLE_READ_UNIT, "r", file, 1);
    rd.f = unit_stream(ENSEMBLE_READ_UNIT);
    // Both the open status and the stream are checked. The unit is closed on failure so that no
    // half-opened unit survives into the next pass or call.
    if (opened != OPEN_DONE || rd.f == nullptr) {
        close_unit(ENSEMBLE_READ_UNIT);
        set_message("Cannot open file " + rd.shown() + " to read " + atype + " ensemble.");
        return 1;
    }
    ctx().message = saved;
    return 0;
}

// A name field as the lookup sees it: leading blanks removed.
std::string left_adjusted(const unsigned char* b) {
    // The whole 200-byte field is copied. An all-blank field yields the empty string.
    std::string s(reinterpret_cast<const char*>(b), ENSEMBLE_NAME_FIELD);
    const std::size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

// Skips `count` elements, reading them so that a short file is noticed here.
ReadOutcome skip_elements(std::FILE* f, std::int64_t count, std::vector<unsigned char>& buffer) {
    // The file is read in chunks of at most 4096 elements; for example, 10000 elements are read as
    // 4096, 4096 and 1808. The buffer must hold ELEMENTS_PER_CHUNK * ELEMENT_BYTES bytes.
    while (count > 0) {
        const std::int64_t n = count < static_cast<std::int64_t>(ELEMENTS_PER_CHUNK) ? count : ELEMENTS_PER_CHUNK;
        ReadOutcome r = read_exact(f, buffer.data(), static_cast<std::size_t>(n) * ELEMENT_BYTES);
        if (r != READ_OK) return r;
        count -= n;
    }
    return READ_OK;
}

// The first pass: header checks, the elements read over, the entity names
// mapped to required names and, when asked, the realization names taken.
int first_pass(Reader& rd, Header& h, int wanted, int required_count, std::vector<int>& entity_map,
               int entity_map_length, const std::vector<std::string>& required_names,
               std::vector<std::string>& realization_names, int first_column, int first_file_realization,
               const std::string& atype, int read_names, std::vector<int>* missing, bool* missing_case,
               std::vector<unsigned char>& buffer) {
    // NCOL and NROW are checked before ICOUNT is read, so a bad NCOL or NROW is reported even when
    // ICOUNT is also bad or missing.
    ReadOutcome r = read_header_value(rd.f, h.ncol);
    if (r == READ_OK) r = read_header_value(rd.f, h.nrow);
    if (r != READ_OK) return rd.fail_read(r);
    if (h.ncol < 1) {
        set_message("File " + rd.shown() +
                    " does not appear to use enhanced Jacobian matrix file format. The first integer in the file "
                    "must be positive.");
        return 1;
    }
    // With fewer file columns than required names, some required name cannot possibly be present,
    // so the read stops before the names are scanned.
    if (h.ncol < required_count) {
        set_message("The number of " + atype + "s featured in the matrix stored in file " + rd.shown() +
                    " is less than required.");
        return 1;
    }
    // A negative map length counts as 0. Any file with NCOL >= 1 then fails the next check.
    const int map_length = entity_map_length < 0 ? 0 : entity_map_length;
    // Every file column needs its own slot in entity_map, because second_pass indexes the map by
    // column number (from 1).
    if (map_length < h.ncol) {
        set_message("Error in call to subroutine READ_ENSEMBLE_FILE: the dimension of IWORK must be at least " +
                    int_text(h.ncol) + " to read contents of file " + rd.shown() +
                    ". There are too many parameters or observations stored in this file.");
        return 1;
    }
    // abs(NROW) in 64 bits: the most negative int32 has no 32-bit absolute value.
    const std::int64_t f_rows = h.nrow < 0 ? -static_cast<std::int64_t>(h.nrow) : h.nrow;
    if (f_rows < 1) {
        set_message("NROW or NCOL is not positive in file " + rd.shown() +
                    "; is this a valid enhanced Jacobian matrix file?");
        return 1;
    }
    // The sum is formed in 64 bits. Taking wanted = 50 realizations from file realization 11 on
    // needs 50 + 11 - 1 = 60 file realizations.
    const std::int64_t needed = static_cast<std::int64_t>(wanted) + first_file_realization - 1;
    if (f_rows < needed) {
        set_message("File " + rd.shown() + " must contain at least " + int_text(needed) + " realizations.");
        return 1;
    }
    r = read_header_value(rd.f, h.icount);
    if (r != READ_OK) return rd.fail_read(r);
    if (h.icount < 1) {
        set_message("ICOUNT is non-positive in file " + rd.shown() + ". Is this a valid enhanced Jacobian matrix file?");
        return 1;
    }
    // The elements precede the names in the file. The first pass reads over them only to reach the
    // names, and a file too short for ICOUNT elements fails here.
    r = skip_elements(rd.f, h.icount, buffer);
    if (r != READ_OK) return rd.fail_read(r);

    // Entity names. taken[r] tells whether required name r has matched, so
    // a duplicate is found without searching the map.
    if (static_cast<int>(entity_map.size()) < map_length + 1) entity_map.resize(map_length + 1);
    // Every column starts unmapped (0); second_pass skips any column still 0 after the scan.
    for (int k = 1; k <= map_length; ++k) entity_map[k] = 0;
    // Sized required_count + 1 because required indices run from 1; a negative count gives a
    // single unused slot.
    std::vector<unsigned char> taken(static_cast<std::size_t>(required_count < 0 ? 0 : required_count) + 1, 0);
    const int significant = atype == "parameter" ? ENSEMBLE_PARAMETER_NAME_LENGTH : ENSEMBLE_OBSERVATION_NAME_LENGTH;
    int matches = 0;
    // hint is passed to find_name by reference and persists across columns. When find_name returns
    // 0, hint holds the index of the matched required name.
    int hint = 1;
    unsigned char field[ENSEMBLE_NAME_FIELD];
    for (int k = 1; k <= h.ncol; ++k) {
        r = read_exact(rd.f, field, ENSEMBLE_NAME_FIELD);
        if (r != READ_OK) return rd.fail_read(r);
        std::string name = left_adjusted(field);
        lower_case(name);
        // Only the first 12 (parameter) or 20 (observation) characters take part in the lookup; a
        // shorter name is used whole.
        std::string key = name.substr(0, static_cast<std::size_t>(significant));
        // A nonzero result means this file entity matches no required name; it is ignored and its
        // map entry stays 0.
        if (find_name(required_count, hint, required_names, key) != 0) continue;
        if (taken[hint] != 0) {
            set_message("Entity name \"" + trim_right(name.substr(0, 20)) + "\" is featured more than once in file " +
                        rd.shown() +
                        ". Recall that this name is shortened to 12 characters for parameters and 20 characters for "
                        "observations.");
            return 1;
        }
        taken[hint] = 1;
        // The map takes the file column (from 1) to the matrix row of the required name it
        // matched.
        entity_map[k] = hint;
        ++matches;
    }
    // Each required name can match at most once, so matches below required_count means at least
    // one required name is absent. The absent indices are collected in ascending order.
    if (matches != required_count) {
        if (missing != nullptr) {
            for (int q = 1; q <= required_count; ++q) {
                if (taken[q] == 0) missing->push_back(q);
            }
        }
        if (missing_case != nullptr) *missing_case = true;
        set_message("At least one " + atype + " featured in the ORVA control file is not featured in file " +
                    rd.shown() + ".");
        return 1;
    }

    // The realization names follow the NCOL entity names. The first first_file_realization - 1 of
    // them are read over, so that the t-th name read belongs to the t-th taken realization.
    if (read_names == 1) {
        for (int t = 1; t < first_file_realization; ++t) {
            r = read_exact(rd.f, field, ENSEMBLE_NAME_FIELD);
            if (r != READ_OK) return rd.fail_read(r);
        }
        // The vector is grown so that index first_column + wanted - 1, the last one written,
        // exists.
        const std::size_t last = static_cast<std::size_t>(first_column) + wanted;
        if (realization_names.size() < last) realization_names.resize(last);
        for (int t = 1; t <= wanted; ++t) {
            r = read_exact(rd.f, field, ENSEMBLE_NAME_FIELD);
            if (r != READ_OK) return rd.fail_read(r);
            // The name is left-adjusted, cut to 12 characters and stripped of trailing blanks; its
            // case is kept.
            realization_names[first_column + t - 1] = trim_right(left_adjusted(field).substr(0, REALIZATION_NAME_LENGTH));
        }
    }
    return 0;
}

// The second pass: the wanted cells stored. The header must be the one the
// first pass checked, so every index is bounded by what was validated.
int second_pass(Reader& rd, const Header& h, int wanted, const std::vector<int>& entity_map,
                std::vector<double>& matrix, int leading_dimension, int first_column, int first_file_realization,
                std::vector<unsigned char>& buffer) {
    // The file is reopened, so the header is read again. Any difference from the first pass's
    // header is reported as a read error, because every bound below rests on that header.
    Header again;
    ReadOutcome r = read_header_value(rd.f, again.ncol);
    if (r == READ_OK) r = read_header_value(rd.f, again.nrow);
    if (r == READ_OK) r = read_header_value(rd.f, again.icount);
    if (r != READ_OK) return rd.fail_read(r);
    if (again.ncol != h.ncol || again.nrow != h.nrow || again.icount != h.icount) return rd.fail_read(READ_ERROR);

    const std::int64_t f_rows = h.nrow < 0 ? -static_cast<std::int64_t>(h.nrow) : h.nrow;
    const std::int64_t skipped = first_file_realization - 1;
    const auto ld = static_cast<std::int64_t>(leading_dimension);
    std::int64_t left = h.icount;
    while (left > 0) {
        const std::int64_t n = left < static_cast<std::int64_t>(ELEMENTS_PER_CHUNK) ? left : ELEMENTS_PER_CHUNK;
        r = read_exact(rd.f, buffer.data(), static_cast<std::size_t>(n) * ELEMENT_BYTES);
        if (r != READ_OK) return rd.fail_read(r);
        for (std::int64_t i = 0; i < n; ++i) {
            const unsigned char* e = buffer.data() + i * ELEMENT_BYTES;
            const std::int64_t r0 = get_i32_le(e);
            const std::int64_t c0 = get_i32_le(e + 4);
            // Both indices are checked against the validated header. An accepted c0 therefore
            // gives c0 + 1 <= NCOL <= map_length, a valid index into entity_map.
            if (r0 < 0 || r0 >= f_rows || c0 < 0 || c0 >= h.ncol) {
                set_message("Array index is out of range in file " + rd.shown() + ".");
                return 1;
            }
            // w is the taken-realization number from 1. With first_file_realization = 11, r0 = 10
            // gives w = 1, and r0 = 9 gives w = 0, which is skipped.
            const std::int64_t w = r0 + 1 - skipped;
            if (w < 1 || w > wanted) continue;
            const int row = entity_map[static_cast<std::size_t>(c0 + 1)];
            if (row == 0) continue;
            // The matrix column is first_column - 1 + w (from 1). For example, first_column = 1, w
            // = 1, row = 3 and leading_dimension = 100 give index 2. A later element for the same
            // cell overwrites an earlier one.
            matrix[static_cast<std::size_t>((first_column - 2 + w) * ld + (row - 1))] = get_f64_le(e + 8);
        }
        left -= n;
    }
    return 0;
}

// The element count of a file must be an int32.
int check_element_count(std::int64_t entities, std::int64_t realizations, const std::string& what) {
    // ICOUNT is stored as int32, so its largest value, 2147483647, bounds the element count.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    // Both counts are int32 values, so the product cannot overflow 64 bits.
    const std::int64_t count = entities * realizations;
    if (count <= limit) return 0;
    set_message("Too many " + what + " and realizations to record in an ensemble file: " + int_text(count) +
                " elements exceed the file format's limit of 2147483647.");
    return 1;
}

}  // namespace

// The flow is: reset the missing-name outputs, accept only "parameter" or "observation" after
// trailing blanks are trimmed, run first_pass, close, reopen, run second_pass, close. The entity
// map is the only state carried between the passes.
int READ_ENSEMBLE_FILE(int wanted, int required_count, std::vector<int>& entity_map, int entity_map_length,
                       std::vector<double>& matrix, int leading_dimension,
                       const std::vector<std::string>& required_names,
                       std::vector<std::string>& realization_names, int first_column, int first_file_realization,
                       const std::string& atype, const std::string& file, int read_names,
                       std::vector<int>* missing, bool* missing_case) {
    if (missing != nullptr) missing->clear();
    if (missing_case != nullptr) *missing_case = false;
    const std::string kind = trim_right(atype);
    if (kind != "parameter" && kind != "observation") {
        set_message(
            "Error in call to subroutine READ_ENSEMBLE_FILE: as presently programmed ATYPE must be \"parameter\" or "
            "\"observation\".");
        return 1;
    }
    // The chunk buffer, and any resizing of entity_map or realization_names, may throw
    // std::bad_alloc. The handler closes the unit so that an allocation failure does not leave it
    // connected.
    try {
        std::vector<unsigned char> buffer(ELEMENTS_PER_CHUNK * ELEMENT_BYTES);
        Reader rd(trim_right(file));
        if (open_pass(file, kind, rd) != 0) return 1;
        Header h;
        int status = first_pass(rd, h, wanted, required_count, entity_map, entity_map_length, required_names,
                                realization_names, first_column, first_file_realization, kind, read_names, missing,
                                missing_case, buffer);
        // The unit is closed before the status is tested, so it is closed on both success and
        // failure.
        close_unit(ENSEMBLE_READ_UNIT);
        if (status != 0) return 1;

        // The header h comes from the first pass; second_pass compares it with the reopened file.
        if (open_pass(file, kind, rd) != 0) return 1;
        status = second_pass(rd, h, wanted, entity_map, matrix, leading_dimension, first_column,
                             first_file_realization, buffer);
        close_unit(ENSEMBLE_READ_UNIT);
        return status == 0 ? 0 : 1;
    } catch (const std::bad_alloc&) {
        close_unit(ENSEMBLE_READ_UNIT);
        set_message(ALLOCATION_MESSAGE);
        return 1;
    }
}

// The trimmed atype with "s" appended makes the message read "Too many parameters" or "Too many
// observations".
int ensemble_element_count_fits(std::int64_t entities, std::int64_t realizations, const std::string& atype) {
    return check_element_count(entities, realizations, trim_right(atype) + "s");
}

int write_ensemble_file(const std::string& file, int entity_count, int realization_count,
                        const std::vector<double>& values, int leading_dimension,
                        const std::vector<std::string>& entity_names,
                        const std::vector<std::string>& realization_names,
                        const std::string& open_failure_message) {
    const std::string name = trim_right(file);
    // The engine refuses such counts at start-up; this keeps any other
    // caller from writing a wrapped element count.
    if (check_element_count(entity_count, realization_count, "entities") != 0) return 2;
    // Written under a temporary name: under its own name the file is never
    // a partial one.
    const std::string saved = ctx().message;
    // On a failed open the caller's own message is shown. On success the message saved above is
    // restored.
    if (open_file_for_replacement(-ENSEMBLE_WRITE_UNIT, name, 6) != OPEN_DONE) {
        set_message(open_failure_message);
        return 1;
    }
    std::FILE* f = unit_stream(ENSEMBLE_WRITE_UNIT);
    ctx().message = saved;
    bool bad = false;
    try {
        std::vector<unsigned char> buffer(ELEMENTS_PER_CHUNK * ELEMENT_BYTES);
        unsigned char head[12];
        // The product entity_count * realization_count was checked above to be at most 2147483647,
        // so it fits the int32 ICOUNT field.
        put_i32_le(head, entity_count);
        put_i32_le(head + 4, realization_count);
        put_i32_le(head + 8, entity_count * realization_count);
        bad = std::fwrite(head, 1, 12, f) != 12;

        // used counts the buffered bytes. The buffer is flushed each time it fills, that is every
        // 4096 elements or 65536 bytes.
        std::size_t used = 0;
        const auto ld = static_cast<std::size_t>(leading_dimension);
        for (int k = 1; k <= realization_count && !bad; ++k) {
            for (int e = 1; e <= entity_count && !bad; ++e) {
                unsigned char* b = buffer.data() + used;
                put_i32_le(b, k - 1);
                put_i32_le(b + 4, e - 1);
                // Each realization occupies one stored column of the values. With
                // leading_dimension = 10, realization k = 2 and entity e = 3 are read from
                // values[12].
                put_f64_le(b + 8, values[(static_cast<std::size_t>(k) - 1) * ld + static_cast<std::size_t>(e - 1)]);
                used += ELEMENT_BYTES;
                if (used == buffer.size()) {
                    bad = std::fwrite(buffer.data(), 1, used, f) != used;
                    used = 0;
                }
            }
        }
        // This flushes the last, partly filled chunk. When the element count is a multiple of
        // 4096, used is 0 here and nothing more is written.
        if (!bad && used > 0) bad = std::fwrite(buffer.data(), 1, used, f) != used;

        // Each name is passed through pad_to for one 200-byte field. A short write of the field
        // counts as failure.
        auto write_name = [&](const std::string& text) {
            const std::string field = pad_to(text, ENSEMBLE_NAME_FIELD);
            return std::fwrite(field.data(), 1, field.size(), f) == field.size();
        };
        // Both name vectors are indexed from 1, like the engine's other vectors.
        for (int e = 1; e <= entity_count && !bad; ++e) bad = !write_name(entity_names[e]);
        for (int k = 1; k <= realization_count && !bad; ++k) bad = !write_name(realization_names[k]);
    } catch (const std::bad_alloc&) {
        // Finishing with false discards the partial output before the allocation message is set.
        finish_file_replacement(-ENSEMBLE_WRITE_UNIT, name, false);
        set_message(ALLOCATION_MESSAGE);
        return 2;
    }
    // Any failed write is passed on as false. Any nonzero result from finish_file_replacement
    // becomes return code 2.
    return finish_file_replacement(-ENSEMBLE_WRITE_UNIT, name, !bad) == 0 ? 0 : 2;
}

}  // namespace enk
