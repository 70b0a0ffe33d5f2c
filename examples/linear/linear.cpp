/*
 * Implements the linear model: simulate forms G p over 1-based vectors, recomputing each G entry
 * with sensitivity, and the other functions give the names, noise levels and true parameters that
 * the example's programs share.
 */
#include "linear.h"

#include <cmath>

#include "foundation/format.h"
#include "foundation/numbers.h"

namespace linear {

double sensitivity(int j, int k) {
    const double x = (j - 0.5) / OBSERVATION_COUNT;
    const double c = (k - 0.5) / PARAMETER_COUNT;
    // For j = 1, k = 1: x ≈ 0.0167, c = 0.0625, u ≈ -0.306, so G ≈ 0.911.
    const double u = (x - c) / 0.15;
    return std::exp(-u * u);
}

void simulate(const std::vector<double>& p, std::vector<double>& outputs) {
    outputs.assign(OBSERVATION_COUNT + 1, 0.0);
    for (int j = 1; j <= OBSERVATION_COUNT; ++j) {
        double sum = 0.0;
        for (int k = 1; k <= PARAMETER_COUNT; ++k) sum += sensitivity(j, k) * p[k];
        outputs[j] = sum;
    }
}

std::string parameter_name(int k) { return "p" + enk::write_int_to_text(k, 20); }

std::string observation_name(int j) { return "y" + enk::fmt_i(j, 2, 2); }

double noise_deviation(int j) { return j <= 15 ? 0.2 : 0.4; }

// Element 0 only fills the unused slot, so p[k] lines up with simulate's 1-based indexing.
std::vector<double> true_parameters() { return {0.0, 10.8, 10.5, 12.2, 10.3, 9.0, 11.6, 10.8, 10.9}; }

}  // namespace linear
