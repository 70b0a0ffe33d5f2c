// The observation data files the examples commit: external observation
// data files (see the control file's "* observation data external"), made
// once by each example's observations program.
#pragma once

#include <string>
#include <vector>

namespace examples {

// The column names line.
inline const std::string OBSERVATION_HEADER = "obsnme            obsval          weight  obgnme    standard_deviation";

// One observation line: the name in 10 columns, the value, the weight
// (1 / deviation), two blanks, the group in 8 columns, the deviation; the
// numbers in 9 significant digits.
std::string observation_row(const std::string& name, double value, double deviation, const std::string& group);

// Writes the lines to `file`. Returns 0, or 1 after fail() with
// "cannot write FILE".
int write_lines(const std::string& program, const std::string& file, const std::vector<std::string>& lines);

}  // namespace examples
