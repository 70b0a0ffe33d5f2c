// aquifer_ensemble: writes the initial parameter ensemble of a control
// file: NREAL realizations of its adjustable parameters, into the file its
// "* enk" section names (PARENSFILE), in the engine's own ensemble file
// layout.
//
//   aquifer_ensemble CONTROLFILE [SEED]      (SEED: default RANDOMSEED)
//
// Each adjustable parameter is drawn from a normal distribution centred on
// its control-file value, with a standard deviation of one sixth of the
// range between its bounds, truncated to the bounds (a draw outside them is
// drawn again). A log-transformed parameter is drawn so in the logarithm of
// its value. The realizations are named r1, r2, ...
//
// Exit status 0 on success; 1 with a message on standard error otherwise.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "deviates.h"
#include "engine/ensemble_file.h"
#include "foundation/context.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace {

int fail(const std::string& why) {
    std::fprintf(stderr, "aquifer_ensemble: %s\n", why.c_str());
    return 1;
}

// A draw of the truncated normal; after many misses (a control-file value
// far outside its bounds) the draw is clamped instead.
double draw(aquifer::Deviates& deviates, double centre, double deviation, double low, double high) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const double v = centre + deviation * deviates.normal();
        if (v >= low && v <= high) return v;
    }
    return centre < low ? low : (centre > high ? high : centre);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return fail("usage: aquifer_ensemble CONTROLFILE [SEED]");
    int status = 0;
    enk::read_control_file(status, 0, 0, argv[1], 1, 1);
    if (status != 0) return fail(enk::ctx().message);

    const enk::ControlData& cd = enk::control_data();
    const int realizations = cd.enk.NREAL;
    if (realizations < 1) return fail(std::string(argv[1]) + " has no \"* enk\" section with NREAL above 0");
    int seed = cd.settings.RANDOMSEED;
    if (argc == 3 && enk::read_int_from_text(argv[2], seed) != 0) return fail("cannot read the seed " + std::string(argv[2]));

    std::vector<int> adjustable;  // parameter index of each adjustable parameter
    for (int p = 1; p <= cd.dims.parameter_count; ++p) {
        const int t = cd.parameters.transform[p];
        if (t == enk::TRANSFORM_NONE || t == enk::TRANSFORM_LOG) adjustable.push_back(p);
    }
    const int count = static_cast<int>(adjustable.size());
    if (count == 0) return fail(std::string(argv[1]) + " has no adjustable parameter");

    std::vector<std::string> names(count + 1);
    for (int a = 1; a <= count; ++a) names[a] = cd.parameters.name[adjustable[a - 1]];
    std::vector<std::string> realization_names(realizations + 1);
    for (int k = 1; k <= realizations; ++k) realization_names[k] = "r" + enk::write_int_to_text(k, 20);

    // Realization by realization, so NREAL can grow without changing the
    // realizations drawn before.
    aquifer::Deviates deviates(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)));
    std::vector<double> values(static_cast<std::size_t>(count) * realizations);
    for (int k = 1; k <= realizations; ++k) {
        for (int a = 1; a <= count; ++a) {
            const int p = adjustable[a - 1];
            const double value = cd.parameters.value[p];
            const double low = cd.parameters.lower_bound[p];
            const double high = cd.parameters.upper_bound[p];
            double v;
            if (cd.parameters.transform[p] == enk::TRANSFORM_LOG) {
                if (!(value > 0.0) || !(low > 0.0)) {
                    return fail("log-transformed parameter " + names[a] + " needs a positive value and bounds");
                }
                const double l = std::log10(low), h = std::log10(high);
                v = std::pow(10.0, draw(deviates, std::log10(value), (h - l) / 6.0, l, h));
                if (v < low) v = low;  // 10^log10(x) need not give x back
                if (v > high) v = high;
            } else {
                v = draw(deviates, value, (high - low) / 6.0, low, high);
            }
            values[static_cast<std::size_t>(k - 1) * count + (a - 1)] = v;
        }
    }

    const std::string& file = cd.enk.PARENSFILE;
    if (enk::write_ensemble_file(file, count, realizations, values, count, names, realization_names,
                                 "Cannot open file " + enk::quote_if_blank(file) + " to write the parameter ensemble.") != 0) {
        return fail(enk::ctx().message);
    }
    const std::string done = "aquifer_ensemble: " + enk::write_int_to_text(realizations, 20) + " realizations of " +
                             enk::write_int_to_text(count, 20) + " parameters written to " + file;
    std::printf("%s\n", done.c_str());
    return 0;
}
