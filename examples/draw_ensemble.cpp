// draw_ensemble: writes the initial parameter ensemble of any control file:
// NREAL realizations of its adjustable parameters, into the file its
// "* enk" section names (PARENSFILE), in the engine's own ensemble file
// layout.
//
//   draw_ensemble CONTROLFILE [/s SEED] [/f FRACTION]
//
// Each adjustable parameter is drawn from a normal distribution centred on
// its control-file value; a log-transformed parameter is drawn so in the
// base-10 logarithm of its value. Its standard deviation (in log10 units for
// a log-transformed parameter) is
//   - 1 / weight of the parameter's own prior-information item, when it has
//     one: an item of one term with the factor 1 ("name 1.0 * p = value
//     weight group", or "1.0 * log(p)") and a weight above 0, in a group
//     without a covariance matrix file. The ensemble is then drawn from the
//     prior that the prior information states;
//   - otherwise FRACTION times the range between its bounds (default 1/6,
//     so that the bounds lie three standard deviations from the middle).
// A draw outside the bounds is drawn again (after many misses, a
// control-file value far outside its bounds, it is clamped instead). The
// seed is the control file's RANDOMSEED unless /s gives one. The
// realizations are named r1, r2, ... and drawn realization by realization,
// so NREAL can grow without changing the realizations drawn before.
//
// The program prints, per adjustable parameter, the centre and the standard
// deviation it used and where that came from, then one line naming the file.
// Exit status 0 on success; 1 with a message on standard error otherwise.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/deviates.h"
#include "common/model_files.h"
#include "controlfile/control_data.h"
#include "engine/ensemble_file.h"
#include "foundation/context.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace {

const std::string kProgram = "draw_ensemble";
const std::string kUsage = "usage: draw_ensemble CONTROLFILE [/s SEED] [/f FRACTION]";

// A draw of the truncated normal; after many misses the draw is clamped.
double draw(examples::Deviates& deviates, double centre, double deviation, double low, double high) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const double v = centre + deviation * deviates.normal();
        if (v >= low && v <= high) return v;
    }
    return centre < low ? low : (centre > high ? high : centre);
}

std::string trimmed_g(double v) {
    std::string s = enk::fmt_g(v, 14, 7);
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::string padded(std::string s, std::size_t width) {
    if (s.size() < width) s.resize(width, ' ');
    return s + " ";
}

// The standard deviation each adjustable parameter's own prior-information
// item gives (index: adjustable number), 0 where there is none. Returns 1
// after fail() when a parameter has two such items.
int prior_deviations(const enk::ControlData& cd, const std::vector<std::string>& names,
                     std::vector<double>& deviation) {
    const int adjustable = static_cast<int>(names.size()) - 1;
    deviation.assign(adjustable + 1, 0.0);
    const int first_row = cd.dims.observation_count + 1;
    std::vector<int> terms(cd.dims.row_count + 1, 0);
    for (int t = 1; t <= cd.dims.prior_term_count; ++t) ++terms[cd.prior_terms.row[t]];
    for (int t = 1; t <= cd.dims.prior_term_count; ++t) {
        const int row = cd.prior_terms.row[t];
        const int a = cd.prior_terms.adjustable_index[t];
        const int group = cd.observations.group[row];
        const double w2 = cd.observations.weight_squared[row];
        const bool unit_factor = std::fabs(1.0 - cd.prior_terms.factor[t]) < 1.5543122344752192e-15;
        if (row < first_row || terms[row] != 1 || !unit_factor || !(w2 > 0.0)) {
            continue;
        }
        if (group >= 1 && cd.observation_groups.covariance_index[group] != 0) continue;
        if (deviation[a] != 0.0) {
            return examples::fail(kProgram,
                                  "parameter " + names[a] + " has more than one prior-information item of its own");
        }
        deviation[a] = 1.0 / std::sqrt(w2);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return examples::fail(kProgram, kUsage);
    const std::string control_file = argv[1];
    bool seed_given = false;
    int seed = 0;
    bool fraction_given = false;
    double fraction = 0.0;
    for (int i = 2; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc || (option != "/s" && option != "/f")) return examples::fail(kProgram, kUsage);
        const std::string value = argv[i + 1];
        if (option == "/s") {
            if (enk::read_int_from_text(value, seed) != 0) {
                return examples::fail(kProgram, "cannot read the seed " + value);
            }
            seed_given = true;
        } else if (enk::read_double_from_text(value, fraction) != 0 || !(fraction > 0.0)) {
            return examples::fail(kProgram, "the fraction " + value + " is not a number above 0");
        } else {
            fraction_given = true;
        }
    }

    int status = 0;
    enk::read_control_file(status, 0, 0, control_file, 1, 1);
    if (status != 0) return examples::fail(kProgram, enk::ctx().message);

    const enk::ControlData& cd = enk::control_data();
    const int realizations = cd.enk.NREAL;
    if (realizations < 1) {
        return examples::fail(kProgram, control_file + " has no \"* enk\" section with NREAL above 0");
    }
    if (!seed_given) seed = cd.settings.RANDOMSEED;

    std::vector<int> adjustable{0};  // parameter index of each adjustable parameter, from 1
    for (int p = 1; p <= cd.dims.parameter_count; ++p) {
        const int t = cd.parameters.transform[p];
        if (t == enk::TRANSFORM_NONE || t == enk::TRANSFORM_LOG) adjustable.push_back(p);
    }
    const int count = static_cast<int>(adjustable.size()) - 1;
    if (count == 0) return examples::fail(kProgram, control_file + " has no adjustable parameter");
    std::vector<std::string> names(count + 1);
    for (int a = 1; a <= count; ++a) names[a] = cd.parameters.name[adjustable[a]];

    // Centre, standard deviation and bounds of each parameter in the space
    // it is drawn in.
    std::vector<double> prior;
    if (prior_deviations(cd, names, prior) != 0) return 1;
    std::vector<double> centre(count + 1), deviation(count + 1), low(count + 1), high(count + 1);
    std::printf(" parameter    drawn in  centre          standard deviation  from\n");
    for (int a = 1; a <= count; ++a) {
        const int p = adjustable[a];
        const bool log = cd.parameters.transform[p] == enk::TRANSFORM_LOG;
        double value = cd.parameters.value[p];
        low[a] = cd.parameters.lower_bound[p];
        high[a] = cd.parameters.upper_bound[p];
        if (log) {
            if (!(value > 0.0) || !(low[a] > 0.0)) {
                return examples::fail(kProgram,
                                      "log-transformed parameter " + names[a] + " needs a positive value and bounds");
            }
            value = std::log10(value);
            low[a] = std::log10(low[a]);
            high[a] = std::log10(high[a]);
        }
        centre[a] = value;
        std::string source;
        if (prior[a] > 0.0) {
            deviation[a] = prior[a];
            source = "prior information";
        } else if (fraction_given) {
            deviation[a] = (high[a] - low[a]) * fraction;
            source = "bounds range x " + trimmed_g(fraction);
        } else {
            deviation[a] = (high[a] - low[a]) / 6.0;
            source = "bounds range / 6";
        }
        std::printf(" %s%s%s%s%s\n", padded(names[a], 12).c_str(), padded(log ? "log10" : "value", 9).c_str(),
                    padded(trimmed_g(centre[a]), 15).c_str(), padded(trimmed_g(deviation[a]), 19).c_str(),
                    source.c_str());
    }

    examples::Deviates deviates(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)));
    std::vector<double> values(static_cast<std::size_t>(count) * realizations);
    for (int k = 1; k <= realizations; ++k) {
        for (int a = 1; a <= count; ++a) {
            double v = draw(deviates, centre[a], deviation[a], low[a], high[a]);
            if (cd.parameters.transform[adjustable[a]] == enk::TRANSFORM_LOG) {
                // 10^log10(x) need not give x back: keep the value within its bounds.
                v = std::pow(10.0, v);
                if (v < cd.parameters.lower_bound[adjustable[a]]) v = cd.parameters.lower_bound[adjustable[a]];
                if (v > cd.parameters.upper_bound[adjustable[a]]) v = cd.parameters.upper_bound[adjustable[a]];
            }
            values[static_cast<std::size_t>(k - 1) * count + (a - 1)] = v;
        }
    }

    std::vector<std::string> realization_names(realizations + 1);
    for (int k = 1; k <= realizations; ++k) realization_names[k] = "r" + enk::write_int_to_text(k, 20);
    const std::string& file = cd.enk.PARENSFILE;
    const std::string cannot_open = "Cannot open file " + enk::quote_if_blank(file) + " to write the parameter ensemble.";
    if (enk::write_ensemble_file(file, count, realizations, values, count, names, realization_names, cannot_open) != 0) {
        return examples::fail(kProgram, enk::ctx().message);
    }
    std::printf("draw_ensemble: %s realizations of %s parameters written to %s\n",
                enk::write_int_to_text(realizations, 20).c_str(), enk::write_int_to_text(count, 20).c_str(),
                file.c_str());
    return 0;
}
