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
#include "common/observation_file.h"
#include "linear.h"

namespace {

constexpr std::uint64_t kSeed = 20261215;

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
        examples::OBSERVATION_HEADER,
    };
    for (int j = 1; j <= linear::OBSERVATION_COUNT; ++j) {
        const double sd = linear::noise_deviation(j);
        const double observed = outputs[j] + sd * noise.normal();
        lines.push_back(examples::observation_row(linear::observation_name(j), observed, sd, "data"));
    }
    return examples::write_lines("linear_observations", file, lines);
}
