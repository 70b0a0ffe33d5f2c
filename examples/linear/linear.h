// The linear example's model: 30 outputs that depend linearly on 8
// parameters, d = G p.
//
// Output j (from 1) is a reading at x(j) = (j - 0.5) / 30 along a unit
// line; parameter k (from 1) acts on it through a bell of width 0.15
// centred at c(k) = (k - 0.5) / 8:
//
//   G(j, k) = exp(-((x(j) - c(k)) / 0.15)^2)
//
// Neighbouring bells overlap, so the data tell the parameters apart only
// partly and the prior of the control file matters; the normal matrix
// G^T W G + C^-1 stays well conditioned (about 200 with the example's
// weights and prior).
#pragma once

#include <string>
#include <vector>

namespace linear {

constexpr int PARAMETER_COUNT = 8;
constexpr int OBSERVATION_COUNT = 30;

// G(j, k), j = 1..OBSERVATION_COUNT, k = 1..PARAMETER_COUNT.
double sensitivity(int j, int k);

// outputs[1..OBSERVATION_COUNT] := G p for p[1..PARAMETER_COUNT] (index 0
// of both unused).
void simulate(const std::vector<double>& p, std::vector<double>& outputs);

// "p1".."p8" and "y01".."y30".
std::string parameter_name(int k);
std::string observation_name(int j);

// Standard deviation of the noise of observation j: 0.2 for the first
// fifteen, 0.4 for the others.
double noise_deviation(int j);

// The parameters the example's observations were made from: p[1..8].
std::vector<double> true_parameters();

}  // namespace linear
