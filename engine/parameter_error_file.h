// The parameter error file (CASE.per): one record per failed model run with
// the parameter values that made the model fail. The file is opened by the
// start-up on unit PARAMETER_ERROR_UNIT and stays open for the whole run.
#pragma once

#include <string>
#include <vector>

namespace enk {

// Appends one record: from the second record of the run on, three empty
// lines first; the date and time (hundredths rounded, the carry reaching
// the date), the purpose text of `purpose` and its detail line (lambda and
// fraction are read for code 2 only, detail for the codes that show it),
// " Parameter values follow :", an empty line, the precision and decimal-
// point words, and one line per parameter 1..parameter_count (names,
// values, scales and offsets indexed from 1; scale and offset written as
// stored). The file is flushed. Status 0, or 1 with "Error writing to file
// <name>." in `message` when a write fails (what was written stays).
int record_failed_run(int parameter_count, const std::vector<std::string>& names, const std::vector<double>& values,
                      std::string& message, const std::string& precision_word,
                      const std::string& decimal_point_word, const std::vector<double>& scales,
                      const std::vector<double>& offsets, int purpose, double lambda, double fraction, int detail);

// Forgets the records written (a new run, or a test).
void reset_failed_run_records();

// The date and time text of a record: "dd Mon yyyy  hh:mm:ss.ss", the
// seconds rounded to hundredths with the carry reaching minutes, hours and
// the date.
std::string failed_run_time_stamp(int year, int month, int day, int hour, int minute, double seconds);

}  // namespace enk
