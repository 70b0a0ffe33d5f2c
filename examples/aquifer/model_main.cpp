// aquifer_model: the example's model program, run by an agent for every
// model run.
//
//   aquifer_model [INPUT [OUTPUT]]          (default model.in, model.out)
//
// INPUT is a parameter value file: a first line with the precision and
// decimal-point words, then one line per parameter: name, value, scale,
// offset. The model uses value x scale + offset. Parameters are found by
// name; all six of the example must be present, others are ignored.
// OUTPUT receives the outputs (see aquifer.h), one number per line, in the
// order of the control file's observations.
//
// Exit status 0 on success; 1 with a line on standard error when the input
// cannot be read or the outputs cannot be written (the agent then counts the
// run as failed).
#include <string>
#include <vector>

#include "aquifer.h"
#include "common/model_files.h"

int main(int argc, char** argv) {
    const std::string program = "aquifer_model";
    if (argc > 3) return examples::fail(program, "usage: aquifer_model [INPUT [OUTPUT]]");
    const std::string input = argc > 1 ? argv[1] : "model.in";
    const std::string output = argc > 2 ? argv[2] : "model.out";

    // The names in the order of the fields below.
    const std::vector<std::string> names{"t1", "t2", "t3", "rch", "hleft", "hriver"};
    std::vector<double> v;
    if (examples::read_parameter_values(program, input, names, v) != 0) return 1;
    aquifer::Parameters p;
    p.t1 = v[0];
    p.t2 = v[1];
    p.t3 = v[2];
    p.rch = v[3];
    p.hleft = v[4];
    p.hriver = v[5];
    std::vector<double> outputs;
    if (aquifer::simulate(p, outputs) != 0) return examples::fail(program, "a transmissivity is zero or negative");
    return examples::write_model_outputs(program, output, outputs, aquifer::OUTPUT_COUNT);
}
