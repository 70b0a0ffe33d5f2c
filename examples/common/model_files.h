// The two files between enk_agent and the examples' model programs: the
// model input file the agent writes before each run and the model output
// file it reads after it (see agent/README.md).
//
// Model input: a parameter value file, a first line with the precision and
// decimal-point words, then one line per parameter: name, value, scale,
// offset. The value a model uses is value x scale + offset.
// Model output: the outputs as plain numbers, one per line, in the order of
// the control file's observations.
#pragma once

#include <string>
#include <vector>

namespace examples {

// Writes "<program>: <why>" and a line end to standard error; returns 1.
int fail(const std::string& program, const std::string& why);

// Reads the parameter value file `file` and sets values[i] (i from 0) to
// value x scale + offset of the parameter names[i] (lower case; the file's
// names are folded). Lines of other parameters are ignored; blank lines are
// passed over. Returns 0, or 1 after fail() with the first of:
//   "cannot open FILE", "cannot read FILE",
//   "line N of FILE has fewer than four entries",
//   "line N of FILE holds a word that is not a number",
//   "parameter NAME is missing from FILE".
int read_parameter_values(const std::string& program, const std::string& file,
                          const std::vector<std::string>& names, std::vector<double>& values);

// Writes outputs[1..count] to `file`, one per line in 17 significant digits
// (so the value the agent reads back is the one computed). Returns 0, or 1
// after fail() with "cannot create FILE" or "cannot write FILE".
int write_model_outputs(const std::string& program, const std::string& file, const std::vector<double>& outputs,
                        int count);

}  // namespace examples
