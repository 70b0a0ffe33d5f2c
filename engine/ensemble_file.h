// The ensemble matrix file (JCB file): every ensemble enters and leaves the
// system in it.
//
// Layout, a byte stream without record markers, little-endian, int32 and
// float64:
//   NCOL    int32   entities (parameters or observations), positive
//   NROW    int32   realizations; its absolute value is used
//   ICOUNT  int32   stored elements, positive
//   ICOUNT elements of (int32 realization from 0, int32 entity from 0,
//                       float64 value), in any order; the last of a cell wins
//   NCOL entity names, 200 bytes each, blank-padded
//   abs(NROW) realization names, 200 bytes each, blank-padded
//
// Indexing follows the engine's arrays: vectors from 1 (index 0 unused);
// a matrix is one flat vector column by column, entry (row r, column c),
// both from 1, at [(c - 1) * leading_dimension + (r - 1)].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace enk {

// File units of this module (foundation/files.h); no other module uses them.
constexpr int ENSEMBLE_READ_UNIT = 95;
constexpr int ENSEMBLE_WRITE_UNIT = 96;

// Significant characters of an entity name in the file.
constexpr int ENSEMBLE_PARAMETER_NAME_LENGTH = 12;
constexpr int ENSEMBLE_OBSERVATION_NAME_LENGTH = 20;
// Characters kept of a realization name.
constexpr int REALIZATION_NAME_LENGTH = 12;
// Bytes of one name field in the file.
constexpr int ENSEMBLE_NAME_FIELD = 200;

// Reads `wanted` realizations of `file`, starting with file realization
// `first_file_realization` (from 1), into columns first_column ..
// first_column + wanted - 1 of `matrix`. Returns ifail: 0 success, 1
// failure with the text in ctx().message. The file is closed on return in
// either case.
//
//   wanted            realizations to take (>= 0)
//   required_count    entities the caller needs: required_names[1..required_count],
//                     lower case, without trailing blanks; required name r
//                     goes to row r of the matrix
//   entity_map        integer work [1..entity_map_length]; overwritten (grown
//                     when the caller's vector is shorter than that)
//   entity_map_length its length; negative counts as 0. Must be at least the
//                     file's NCOL.
//   matrix            leading_dimension x (first_column - 1 + wanted) at
//                     least; leading_dimension >= required_count. Only the
//                     cells that file elements name are written: every other
//                     cell keeps its value.
//   realization_names when read_names == 1, names[first_column + t - 1]
//                     receives the t-th taken realization's name, leading
//                     blanks removed, cut to 12 characters, case kept, no
//                     trailing blanks (grown when shorter than needed);
//                     otherwise not touched
//   atype             "parameter" (names significant to 12 characters) or
//                     "observation" (20 characters)
//   file              the file's name
//   missing           when not null: cleared on entry; in the case "a
//                     required name is not in the file" it receives the
//                     indices r (into required_names, ascending) of every
//                     required name the file lacks, as a plain list (first
//                     entry at [0]), and *missing_case (when not null) is set
//                     true. *missing_case is set false on every other return.
//
// Entity names in the file are compared after their leading blanks are
// removed, without regard to case, and only on their first 12 or 20
// characters; two file entities that match the same required name are an
// error, file entities that match none are ignored. The file is read twice
// and nothing but the entity map is held between the passes. A file that
// changes between the passes fails with the first pass's "read error" or
// "end of file" message; nothing is ever stored outside the caller's
// matrix. On failure the matrix may already hold values of the second pass
// and realization names may already be set.
int READ_ENSEMBLE_FILE(int wanted, int required_count, std::vector<int>& entity_map, int entity_map_length,
                       std::vector<double>& matrix, int leading_dimension,
                       const std::vector<std::string>& required_names,
                       std::vector<std::string>& realization_names, int first_column, int first_file_realization,
                       const std::string& atype, const std::string& file, int read_names,
                       std::vector<int>* missing = nullptr, bool* missing_case = nullptr);

// Writes an ensemble file in the engine's layout: NCOL = entity_count, NROW =
// realization_count, ICOUNT = NCOL x NROW; the elements realization by
// realization, inside a realization entity by entity, every cell once, the
// value of entity e of realization k taken from
// values[(k - 1) * leading_dimension + (e - 1)]; then entity_names[1..entity_count]
// and realization_names[1..realization_count], each left-adjusted in 200
// bytes (cut at 200). The file is written whole under a temporary name
// (foundation/files.h): an existing file of that name is deleted first, and
// the new one appears under the name only complete, on the disk and closed.
//
// Returns 0 on success;
//   1 when the file cannot be opened (or an older file of that name cannot
//     be deleted): ctx().message := open_failure_message;
//   2 when a write, the close or the rename fails: ctx().message := "Error
//     writing to file <file>." (neither the file nor its temporary file is
//     left); also, with nothing written,
//     when NCOL x NROW does not fit an int32: "Too many entities and
//     realizations to record in an ensemble file: <n> elements exceed the
//     file format's limit of 2147483647." (the start-up refuses such counts
//     first, see ensemble_element_count_fits).
int write_ensemble_file(const std::string& file, int entity_count, int realization_count,
                        const std::vector<double>& values, int leading_dimension,
                        const std::vector<std::string>& entity_names,
                        const std::vector<std::string>& realization_names,
                        const std::string& open_failure_message);

// 0 when an ensemble file of `entities` x `realizations` elements (each
// count within the int32 range) can be written (the element count is an int32 in the file); otherwise 1 with
//   "Too many <atype>s and realizations to record in an ensemble file:
//    <n> elements exceed the file format's limit of 2147483647."
// in ctx().message (one line; atype "parameter" or "observation").
int ensemble_element_count_fits(std::int64_t entities, std::int64_t realizations, const std::string& atype);

}  // namespace enk
