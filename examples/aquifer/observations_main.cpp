// aquifer_observations: makes the example's observation data file once:
// the model's outputs at the true parameters plus normal noise of a fixed
// seed. The file is committed; running the program again writes the same
// bytes, so the example can be checked and remade.
//
//   aquifer_observations [FILE]               (default aquifer.obs)
//
// The file is an external observation data file: a header of the five
// column names, then name, observed value, weight (1 / standard
// deviation), group and standard deviation per observation.
#include <cstdio>
#include <string>
#include <vector>

#include "aquifer.h"
#include "common/deviates.h"
#include "common/observation_file.h"

namespace {

constexpr std::uint64_t kSeed = 20261214;
constexpr double kHeadDeviation = 0.10;  // m
constexpr double kFlowDeviation = 0.05;  // m2/d

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: aquifer_observations [FILE]\n");
        return 1;
    }
    const std::string file = argc > 1 ? argv[1] : "aquifer.obs";
    std::vector<double> outputs;
    if (aquifer::simulate(aquifer::true_parameters(), outputs) != 0) return 1;

    examples::Deviates noise(kSeed);
    std::vector<std::string> lines{
        "# Observations of the example aquifer: the model's outputs at the true",
        "# parameters plus normal noise. Made by aquifer_observations; remake, do not edit.",
        examples::OBSERVATION_HEADER,
    };
    for (int k = 1; k <= aquifer::OUTPUT_COUNT; ++k) {
        const bool head = k <= aquifer::WELL_COUNT;
        const double sd = head ? kHeadDeviation : kFlowDeviation;
        const double observed = outputs[k] + sd * noise.normal();
        lines.push_back(examples::observation_row(aquifer::output_name(k), observed, sd, head ? "heads" : "flows"));
    }
    return examples::write_lines("aquifer_observations", file, lines);
}
