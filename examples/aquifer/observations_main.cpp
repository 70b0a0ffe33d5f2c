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
#include "foundation/files.h"
#include "foundation/format.h"

namespace {

constexpr std::uint64_t kSeed = 20261214;
constexpr double kHeadDeviation = 0.10;  // m
constexpr double kFlowDeviation = 0.05;  // m2/d

std::string row(const std::string& name, double value, double deviation, const std::string& group) {
    std::string first = name, fourth = group;
    first.resize(10, ' ');
    fourth.resize(8, ' ');
    return first + enk::fmt_e(value, 16, 8) + enk::fmt_e(1.0 / deviation, 16, 8) + "  " + fourth +
           enk::fmt_e(deviation, 16, 8);
}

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
        "obsnme            obsval          weight  obgnme    standard_deviation",
    };
    for (int k = 1; k <= aquifer::OUTPUT_COUNT; ++k) {
        const bool head = k <= aquifer::WELL_COUNT;
        const double sd = head ? kHeadDeviation : kFlowDeviation;
        lines.push_back(row(aquifer::output_name(k), outputs[k] + sd * noise.normal(), sd, head ? "heads" : "flows"));
    }

    std::FILE* out = std::fopen(file.c_str(), "wb");
    int status = out == nullptr ? 1 : 0;
    for (const std::string& line : lines) {
        if (status == 0) status = enk::write_text_line(out, line);
    }
    if (out != nullptr && std::fclose(out) != 0) status = 1;
    if (status != 0) {
        std::fprintf(stderr, "aquifer_observations: cannot write %s\n", file.c_str());
        return 1;
    }
    return 0;
}
