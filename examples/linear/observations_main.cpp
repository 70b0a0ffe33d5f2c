// linear_observations: makes the linear example's observation data file
// once: the model's outputs at the true parameters plus normal noise of a
// fixed seed. The file is committed; running the program again writes the
// same bytes.
//
//   linear_observations [FILE]                (default linear.obs)
//
// The file is an external observation data file: a header of the five
// column names, then name, observed value, weight (1 / standard
// deviation), group and standard deviation per observation.
#include <cstdio>
#include <string>
#include <vector>

#include "common/deviates.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "linear.h"

namespace {

constexpr std::uint64_t kSeed = 20261215;

std::string row(const std::string& name, double value, double deviation) {
    std::string first = name;
    first.resize(10, ' ');
    return first + enk::fmt_e(value, 16, 8) + enk::fmt_e(1.0 / deviation, 16, 8) + "  data    " +
           enk::fmt_e(deviation, 16, 8);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: linear_observations [FILE]\n");
        return 1;
    }
    const std::string file = argc > 1 ? argv[1] : "linear.obs";
    std::vector<double> outputs;
    linear::simulate(linear::true_parameters(), outputs);

    examples::Deviates noise(kSeed);
    std::vector<std::string> lines{
        "# Observations of the linear example: the model's outputs at the true",
        "# parameters plus normal noise. Made by linear_observations; remake, do not edit.",
        "obsnme            obsval          weight  obgnme    standard_deviation",
    };
    for (int j = 1; j <= linear::OBSERVATION_COUNT; ++j) {
        const double sd = linear::noise_deviation(j);
        lines.push_back(row(linear::observation_name(j), outputs[j] + sd * noise.normal(), sd));
    }

    std::FILE* out = std::fopen(file.c_str(), "wb");
    int status = out == nullptr ? 1 : 0;
    for (const std::string& line : lines) {
        if (status == 0) status = enk::write_text_line(out, line);
    }
    if (out != nullptr && std::fclose(out) != 0) status = 1;
    if (status != 0) {
        std::fprintf(stderr, "linear_observations: cannot write %s\n", file.c_str());
        return 1;
    }
    return 0;
}
