// The equation compiler and evaluator on arbitrary equations: compile, list
// the names, evaluate with values for those names (some of them special),
// evaluate again with the same compiled form, and once without any names.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "equations/equations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    static const double specials[] = {0.0, -0.0, 1.0, -1.0, 2.5, 1.0e308, -1.0e308, 1.0e-310,
                                      -1.111e300, std::numeric_limits<double>::max()};
    std::vector<double> pool;
    const int pool_size = fdp.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < pool_size; ++i) {
        if (fdp.ConsumeBool()) {
            pool.push_back(specials[fdp.ConsumeIntegralInRange<int>(0, 9)]);
        } else {
            pool.push_back(fdp.ConsumeFloatingPoint<double>());
        }
    }
    const bool use_missing = fdp.ConsumeBool();
    const std::string equation = fdp.ConsumeRemainingBytesAsString();

    std::string message;
    if (enk::eqn_compile(equation, message) != 0) return 0;

    int nvar = 0;
    std::vector<std::string> names;
    if (enk::EQN_GET_VARNAMES(50, nvar, names, message) != 0) nvar = 0;
    if (nvar < 0 || nvar > 50) nvar = 0;
    names.resize(static_cast<std::size_t>(nvar) + 1);
    std::vector<double> values(static_cast<std::size_t>(nvar) + 1, 1.0);
    for (int i = 1; i <= nvar; ++i) {
        if (!pool.empty()) values[static_cast<std::size_t>(i)] = pool[static_cast<std::size_t>(i) % pool.size()];
    }

    int result_type = 0;
    double number = 0.0;
    std::int32_t truth = 0;
    std::optional<double> missing;
    if (use_missing) missing = -1.111e300;
    enk::eqn_evaluate(nvar, names, values, result_type, number, truth, message, missing);
    enk::eqn_evaluate(nvar, names, values, result_type, number, truth, message, missing);
    enk::eqn_evaluate(0, names, values, result_type, number, truth, message);
    // Fewer entries than claimed must be refused, not read.
    std::vector<std::string> short_names(1);
    std::vector<double> short_values(1);
    enk::eqn_evaluate(nvar + 1, short_names, short_values, result_type, number, truth, message);
    return 0;
}
