// Routines of the wider suite that the ensemble method itself never calls:
// the objective-function component table, the readers of file-parameter
// values, of a run results file and of a simultaneous increment file, the
// parameter-and-observation file, a random permutation and a near-equality
// test. They keep the engine module's interface whole.
//
// Conventions: vectors indexed from 1 (index 0 unused). Routines that can
// fail return 0 or 1 with the text in ctx().message. File names in messages
// are trimmed and put in double quotes when they hold a blank.
#pragma once

#include <string>
#include <vector>

namespace enk {

// File units of these routines (foundation/files.h).
constexpr int PARAMETER_VALUE_INPUT_UNIT = 97;  // read_file_param_values
constexpr int RUN_RESULTS_UNIT = 98;            // read_run_results_file
constexpr int PAROBS_UNIT = 99;                 // write_parobs_file
constexpr int SIMUL_INCREMENT_UNIT = 100;       // read_simul_increment_file

// Appends one row to the objective-function table in the file open on
// SUMMARY_UNIT (engine.h), first writing the table's header when iteration
// is 0 or NOPTMAX is 0:
//   " OBJECTIVE FUNCTION COMPONENTS AT END OF ITERATION"
//   " (Regularisation groups are excluded as they are weight-factor
//     dependent.)"                                     (ORVAMODE 3 only)
//   an empty line
//   " iteration    " then, with ORVAMODE 3, "measurement" and
//   "regularisation" padded to 20 columns and every observation group that
//   is not a regularisation group (name beginning "regul" or a regulgroup)
//   padded to 15; otherwise "total" and every group padded to 15.
// A row: three blanks, the iteration left-adjusted in 10 columns (0 when
// NOPTMAX is 0), then in the header's order the values (phi, or measurement
// and regularisation phi, then group_phi[g]) each G13.6 padded to its
// column's width. The file is flushed after the row. Returns 0, or 1 with
// "Error writing to file <name>." when a write fails.
int write_obj_fn_components(int iteration, double phi, double measurement_phi, double regularisation_phi,
                            const std::vector<double>& group_phi);

// Reads the next non-blank line of the external file-parameter file open on
// `external_unit` (named `external_file`; `line_number` counts its lines
// read so far and is advanced), takes its integer into `file_integer` and
// the parameter value file it names (quotes allowed), opens that on
// PARAMETER_VALUE_INPUT_UNIT and stores the value of every file parameter
// it lists in values[parameter_count + 1 .. parameter_count + NPARFILE]
// (preset -1.1E300; names[] holds all parameter names, lower case). Every
// file parameter must receive a value. Returns 0 or 1 with the message.
int read_file_param_values(int& line_number, int external_unit, const std::string& external_file,
                           int parameter_count, int NPARFILE, const std::vector<std::string>& names,
                           std::vector<double>& values, int& file_integer);

// Reads a run results file: the header's dimensions and names must match
// the control file (parameter_names[1..parameter_count],
// observation_names[1..observation_count], compared without regard to
// case); then the first block whose parameter values all lie within
// 1.0E-4 x (|v| + |r|) of reference_values[i] gives its outputs[1..
// observation_count]. Returns 0 or 1 with the message.
int read_run_results_file(int parameter_count, int observation_count, const std::vector<std::string>& parameter_names,
                          const std::vector<double>& reference_values,
                          const std::vector<std::string>& observation_names, std::vector<double>& outputs,
                          const std::string& file);

// Writes CASE.parobs (index < 0) or CASE.parobs.<index> (CASE from
// ctx().case_name): "  <precision> <point>", one stored_parameter_line per
// parameter, then one line per observation: two blanks, the name
// right-adjusted in 20 columns, three blanks, the value G23.16. Opened like
// the parameter value file: a file that cannot be opened is skipped (0); a
// failed deletion of an older file gives 1 with "Cannot delete file
// <name>."; a failed write 1 with "Error writing to file <name>.".
int write_parobs_file(int parameter_count, const std::vector<std::string>& parameter_names,
                      const std::vector<double>& parameter_values, const std::string& precision_word,
                      const std::string& decimal_point_word, const std::vector<double>& scales,
                      const std::vector<double>& offsets, int observation_count,
                      const std::vector<std::string>& observation_names,
                      const std::vector<double>& observation_values, int index);

// Reads a simultaneous increment file against control_data(): the counts on
// its first lines (each the integer after the first "=" of its line) must
// match the data model; increment_count receives the number of
// simultaneous increments and increment_numbers[k] the increment number of
// adjustable parameter k (k = 1..adjustable_count, parameters neither fixed
// nor tied in control-file order). Returns 0 or 1 with the message.
int read_simul_increment_file(const std::string& file, int& increment_count, std::vector<int>& increment_numbers);

// Fills x[1..n] with 1..n in random order drawn from the run's generator
// (x is resized to n + 1 when shorter). n < 1 does nothing.
void fill_with_random_seq_num(int n, std::vector<double>& x);

// True when |a - b| is less than 7 times the spacing of doubles at a (the
// distance from |a| to the next larger double; the smallest normal double
// where that is smaller).
bool is_nearly_equal(double a, double b);

}  // namespace enk
