// Opening and deleting files.
//
// Files are addressed by unit numbers, as every file of the system has a
// fixed role and a fixed unit. open_file connects a unit to a file; the
// caller reads and writes through unit_stream(unit) and closes with
// close_unit(unit). A negative unit opens a binary byte stream on unit
// -unit. Lines are read through read_text_line (or, where a file is read
// in bulk, the LineReader of line_reader.h, which gives the same lines):
// one trailing CR is stripped so files saved on Windows read the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace enk {

// What open_file reports.
constexpr int OPEN_DONE = 0;
// The file is not open: message `number` with its name.
constexpr int OPEN_FAILED = 1;
// Mode "w" only: an existing file of that name could not be deleted
// (message 125, unless the open then failed as well and replaced it with
// its own). The open was still made, on the old file; unit_stream tells
// whether it succeeded.
constexpr int OPEN_OLD_FILE_KEPT = 2;

// Opens `file` (the current file name when blank) on `unit` in mode "r",
// "w" or "a" (only the first character counts; others act as "r").
// "w" first deletes an existing file. A failed open formats message
// `number` with the name (cut to 200 characters in the message). "a" on a
// file that cannot be appended to creates it only when it does not exist.
// A directory cannot be opened. A unit that is still connected is closed
// first. Returns OPEN_DONE, OPEN_FAILED or OPEN_OLD_FILE_KEPT; a caller for
// whom a file that cannot be opened is no error keeps the message it had
// before the call.
int open_file(int unit, const std::string& mode, const std::string& file, int number);

// The stream connected to a unit (positive number), nullptr when none.
std::FILE* unit_stream(int unit);
// Closes the unit; status 1 when the close (the final flush) failed.
int close_unit(int unit);
// Closes every connected unit (used by clean-up paths and tests).
void close_all_units();

// Deletes the file when it exists: removed directly, retried after a pause,
// then tested. Status 0 when it does not exist afterwards; otherwise 1 with
// message 125 and current_file_name() set. Never runs a shell command.
int delete_file(const std::string& file);

// Reads one line (without its line end; one trailing CR stripped).
// Returns 0 on a line, -1 at end of file, 1 on a read error.
int read_text_line(std::FILE* f, std::string& line);

// Writes text and a line end. Status 1 when the write fails.
int write_text_line(std::FILE* f, const std::string& text);

// Little-endian binary values with explicit widths. Status 1 on failure
// (short read or failed write).
int write_i32(std::FILE* f, std::int32_t v);
int write_f64(std::FILE* f, double v);
int write_f32(std::FILE* f, float v);
int read_i32(std::FILE* f, std::int32_t& v);
int read_f64(std::FILE* f, double& v);
int read_f32(std::FILE* f, float& v);

// Writes (reads) exactly n bytes at a byte offset of an open descriptor,
// going on after short transfers and interruptions. Status 1 when a
// transfer fails, or when the file ends before n bytes were read.
int write_all_at(int fd, const unsigned char* data, std::size_t n, std::int64_t offset);
int read_all_at(int fd, unsigned char* data, std::size_t n, std::int64_t offset);


// ---- Files written whole ----------------------------------------------------
//
// A file that must never be seen half-written under its own name is made
// under a temporary name in the same folder (its own name followed by
// ".tmp"; a rename within one folder is atomic) and takes its name only
// when it is complete, on the disk and closed. The older file of that name
// is deleted before the new one is begun, so that a write that fails
// leaves nothing under the name: neither a partial file nor one of an
// earlier run that could pass for this one.

// The temporary name of a file: the trimmed name followed by ".tmp".
std::string temporary_file_name(const std::string& file);

// Deletes an existing `file` and opens its temporary name for writing on
// `unit` (a negative unit opens a binary byte stream, as in open_file; an
// older temporary file is replaced). Returns OPEN_DONE, or OPEN_FAILED with
// message `number` naming `file` when the older file cannot be deleted or
// the temporary file cannot be opened; nothing is then open on the unit.
int open_file_for_replacement(int unit, const std::string& file, int number);

// Ends a file begun by open_file_for_replacement. When `written` is true,
// the unit is flushed, its data written to the disk and closed, and the
// temporary file renamed to `file`: status 0. When `written` is false or
// one of these steps fails, the unit is closed, the temporary file deleted
// and the status is 1 with message 10 ("Error writing to file <file>.").
int finish_file_replacement(int unit, const std::string& file, bool written);

// Flushes a stream and writes its data to the disk. Status 1 when the flush
// or the write to the disk fails; a file that cannot be written to a disk
// (a pipe, a terminal) counts as written once it is flushed.
int flush_to_disk(std::FILE* f);

}  // namespace enk
