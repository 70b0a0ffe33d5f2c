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
#include <cstdio>
#include <string>
#include <vector>

#include "aquifer.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace {

int fail(const std::string& why) {
    std::fprintf(stderr, "aquifer_model: %s\n", why.c_str());
    return 1;
}

struct Slot {
    const char* name;
    double aquifer::Parameters::*field;
};

constexpr Slot kSlots[] = {
    {"t1", &aquifer::Parameters::t1},       {"t2", &aquifer::Parameters::t2},
    {"t3", &aquifer::Parameters::t3},       {"rch", &aquifer::Parameters::rch},
    {"hleft", &aquifer::Parameters::hleft}, {"hriver", &aquifer::Parameters::hriver},
};
constexpr int kSlotCount = static_cast<int>(sizeof kSlots / sizeof kSlots[0]);

int read_parameters(const std::string& file, aquifer::Parameters& p) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) return fail("cannot open " + file);
    std::vector<bool> seen(kSlotCount, false);
    std::string line;
    int line_number = 0;
    int status = 0;
    for (;;) {
        const int got = enk::read_text_line(in, line);
        if (got == -1) break;
        if (got != 0) {
            status = fail("cannot read " + file);
            break;
        }
        ++line_number;
        if (line_number == 1) continue;  // precision and decimal point
        std::vector<std::string> words;
        if (enk::split_quoted_words(4, words, line) != 0) {
            if (enk::trimmed_length(line) == 0) continue;
            status = fail("line " + enk::write_int_to_text(line_number, 20) + " of " + file + " has fewer than four entries");
            break;
        }
        enk::lower_case(words[1]);
        double value = 0.0, scale = 0.0, offset = 0.0;
        if (enk::read_double_from_text(words[2], value) != 0 || enk::read_double_from_text(words[3], scale) != 0 ||
            enk::read_double_from_text(words[4], offset) != 0) {
            status = fail("line " + enk::write_int_to_text(line_number, 20) + " of " + file + " holds a word that is not a number");
            break;
        }
        for (int s = 0; s < kSlotCount; ++s) {
            if (words[1] == kSlots[s].name) {
                p.*kSlots[s].field = value * scale + offset;
                seen[s] = true;
            }
        }
    }
    std::fclose(in);
    if (status != 0) return status;
    for (int s = 0; s < kSlotCount; ++s) {
        if (!seen[s]) return fail(std::string("parameter ") + kSlots[s].name + " is missing from " + file);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) return fail("usage: aquifer_model [INPUT [OUTPUT]]");
    const std::string input = argc > 1 ? argv[1] : "model.in";
    const std::string output = argc > 2 ? argv[2] : "model.out";

    aquifer::Parameters p;
    if (read_parameters(input, p) != 0) return 1;
    std::vector<double> outputs;
    if (aquifer::simulate(p, outputs) != 0) return fail("a transmissivity is zero or negative");

    std::FILE* out = std::fopen(output.c_str(), "wb");
    if (out == nullptr) return fail("cannot create " + output);
    int status = 0;
    for (int k = 1; k <= aquifer::OUTPUT_COUNT && status == 0; ++k) {
        // 17 significant digits: the value the agent reads back is the one
        // computed here.
        status = enk::write_text_line(out, enk::fmt_e(outputs[k], 24, 16));
    }
    if (std::fclose(out) != 0) status = 1;
    if (status != 0) return fail("cannot write " + output);
    return 0;
}
