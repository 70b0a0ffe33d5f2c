// Pieces shared by the reader's later sections (parameter groups to the
// distribution files) and by their tests. Not part of the library's
// interface: only controlfile/*.cpp and its tests include it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "controlfile/reader_internal.h"

namespace enk {

// ---- Free-format reads -------------------------------------------------------
//
// One read takes a fixed number of entries. It starts at the beginning of the
// next line, takes entries separated by blanks, TABs or commas (a run of them
// separates like one), goes on to the following lines until it has them all
// and passes over whatever follows the last one on its line. An entry in
// single or double quotes may hold blanks and commas; the quotes are not
// kept. Numbers are read from the entries by the foundation's field reader,
// so E or D exponents are allowed. The observation data file, the
// covariance matrix files, the compressed prior information and the
// abandonment schedule file use it.

// Supplies the next line: 0 a line, -1 end of file, 1 read error.
using FreeFormatSource = std::function<int(std::string&)>;

// Status 0: fields[1..count] hold the entries (index 0 unused). -1: the
// source ended before the count was reached; 1: read error.
int free_format_fields(const FreeFormatSource& source, int count, std::vector<std::string>& fields);
// A read of count reals into values[0..count-1]. -1 end of file; 1 read
// error or an entry that does not read as a number.
int free_format_reals(const FreeFormatSource& source, int count, double* values);

// A source over an open file (read_text_line: one trailing CR stripped).
FreeFormatSource file_line_source(std::FILE* file);

// ---- Observation groups ------------------------------------------------------

// The covariance matrix file names of the groups as the control file wrote
// them ([1..NOBSGP], blank for none): a name is opened as written first and
// only then as folded to lower case (st.covariance_file_name). Filled by the
// observation groups, emptied when the covariance phase ends.
std::vector<std::string>& covariance_file_name_as_written();

// ---- Mode sections -----------------------------------------------------------

// "* regularisation" (search, REG2MEASRAT preset and three lines).
int read_regularisation_section(ReaderState& st);
// "* pareto" (parameter group check, search and its lines). Reachable only
// with ensemble_mode 0; kept complete and tested by direct calls.
int read_pareto_section(ReaderState& st);

// ---- Covariance matrix files -------------------------------------------------

// Reads one covariance matrix file of order n into matrix (n x n, column
// by column, already sized). The file is opened as `written`, and only when
// that fails as `folded`; messages name `folded` (quoted when it holds a
// blank).
int read_covariance_matrix_file(const std::string& written, const std::string& folded, int n,
                                std::vector<double>& matrix);

}  // namespace enk
