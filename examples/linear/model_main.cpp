// linear_model: the linear example's model program, run by an agent for
// every model run.
//
//   linear_model [INPUT [OUTPUT]]           (default model.in, model.out)
//
// INPUT is the parameter value file the agent writes (see
// common/model_files.h); the parameters p1..p8 must all be there, others
// are ignored. OUTPUT receives the 30 outputs G p (see linear.h), one per
// line, in the order of the control file's observations.
//
// Exit status 0 on success; 1 with a line on standard error when the input
// cannot be read or the outputs cannot be written (the agent then counts the
// run as failed).
#include <string>
#include <vector>

#include "common/model_files.h"
#include "linear.h"

int main(int argc, char** argv) {
    const std::string program = "linear_model";
    if (argc > 3) return examples::fail(program, "usage: linear_model [INPUT [OUTPUT]]");
    const std::string input = argc > 1 ? argv[1] : "model.in";
    const std::string output = argc > 2 ? argv[2] : "model.out";

    std::vector<std::string> names;
    for (int k = 1; k <= linear::PARAMETER_COUNT; ++k) names.push_back(linear::parameter_name(k));
    std::vector<double> values;
    if (examples::read_parameter_values(program, input, names, values) != 0) return 1;
    std::vector<double> p(linear::PARAMETER_COUNT + 1, 0.0);
    for (int k = 1; k <= linear::PARAMETER_COUNT; ++k) p[k] = values[k - 1];
    std::vector<double> outputs;
    linear::simulate(p, outputs);
    return examples::write_model_outputs(program, output, outputs, linear::OBSERVATION_COUNT);
}
