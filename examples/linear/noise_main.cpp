// linear_noise: writes the linear example's observation ensemble: NREAL
// realizations of the observed values, each plus normal noise of the
// observation's standard deviation, into the file the control file's "* enk"
// section names (OBSENSFILE, read when READ_OBS_ENSEMBLE is 1), in the
// engine's own ensemble file layout.
//
//   linear_noise CONTROLFILE [SEED]           (SEED: default 777)
//
// The standard deviation of an observation is that of the external
// observation data file, or else 1 / weight (0 for a weight of 0). The
// realizations are named d1, d2, ...; they are drawn realization by
// realization, so NREAL can grow without changing the realizations drawn
// before. The seed is the program's own, not the control file's RANDOMSEED,
// which draw_ensemble uses: the noise must not repeat the deviates of the
// initial parameter ensemble.
//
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
#include "foundation/numbers.h"
#include "foundation/text.h"

int main(int argc, char** argv) {
    const std::string program = "linear_noise";
    if (argc < 2 || argc > 3) return examples::fail(program, "usage: linear_noise CONTROLFILE [SEED]");
    int seed = 777;
    if (argc == 3 && enk::read_int_from_text(argv[2], seed) != 0) {
        return examples::fail(program, "cannot read the seed " + std::string(argv[2]));
    }
    int status = 0;
    enk::read_control_file(status, 0, 0, argv[1], 1, 1);
    if (status != 0) return examples::fail(program, enk::ctx().message);

    const enk::ControlData& cd = enk::control_data();
    const int realizations = cd.enk.NREAL;
    const int count = cd.dims.observation_count;
    if (realizations < 1) {
        return examples::fail(program, std::string(argv[1]) + " has no \"* enk\" section with NREAL above 0");
    }
    if (cd.enk.READ_OBS_ENSEMBLE != 1) {
        return examples::fail(program,
                              std::string(argv[1]) + " reads no observation ensemble (READ_OBS_ENSEMBLE is not 1)");
    }

    std::vector<double> deviation(count + 1, 0.0);
    for (int i = 1; i <= count; ++i) {
        const double w2 = cd.observations.weight_squared[i];
        deviation[i] = cd.settings.external_observation_data != 0 ? cd.observations.standard_deviation[i]
                       : w2 > 0.0                                ? 1.0 / std::sqrt(w2)
                                                                 : 0.0;
    }
    std::vector<std::string> names(count + 1);
    for (int i = 1; i <= count; ++i) names[i] = cd.observations.name[i];
    std::vector<std::string> realization_names(realizations + 1);
    for (int k = 1; k <= realizations; ++k) realization_names[k] = "d" + enk::write_int_to_text(k, 20);

    examples::Deviates noise(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)));
    std::vector<double> values(static_cast<std::size_t>(count) * realizations);
    for (int k = 1; k <= realizations; ++k) {
        for (int i = 1; i <= count; ++i) {
            values[static_cast<std::size_t>(k - 1) * count + (i - 1)] =
                cd.observations.value[i] + deviation[i] * noise.normal();
        }
    }

    const std::string& file = cd.enk.OBSENSFILE;
    if (enk::write_ensemble_file(file, count, realizations, values, count, names, realization_names,
                                 "Cannot open file " + enk::quote_if_blank(file) +
                                     " to write the observation ensemble.") != 0) {
        return examples::fail(program, enk::ctx().message);
    }
    std::printf("linear_noise: %s realizations of %s observations written to %s\n",
                enk::write_int_to_text(realizations, 20).c_str(), enk::write_int_to_text(count, 20).c_str(),
                file.c_str());
    return 0;
}
