// A problem for the ensemble-space upgrade: its arrays, owned here, with
// the views the upgrade reads. Shared by the upgrade's test files.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/upgrade.h"

namespace enk_test {

// The arrays, indexed and laid out as the engine keeps them.
struct Problem {
    int A = 0, R = 0, N = 0, P = 0;
    // Each parameter and output matrix is column-major, with one column per realization (A×N or
    // R×N) and 0-based storage. The per-row, per-realization and per-parameter arrays are sized
    // count+1 and indexed from 1, leaving entry 0 as padding.
    std::vector<double> parameters, previous_parameters, simulated, observations, weight_squared, previous_phi;
    std::vector<int> adjustable_to_parameter, transform;
    std::vector<double> initial_value, lower_bound, upper_bound, coordinates, inverse_bound_range;
    double target = 0.0;

    // Parameters, outputs and observations start at zero. Weights, previous phi, initial values
    // and inverse ranges start at 1, no parameter is transformed, and bounds sit at ±1e10.
    // Adjustable a maps to parameter a, which is valid because P equals A, so a test only sets
    // what its case needs.
    Problem(int adjustable, int rows, int nreal) : A(adjustable), R(rows), N(nreal), P(adjustable) {
        parameters.assign(static_cast<std::size_t>(A) * N, 0.0);
        previous_parameters = parameters;
        coordinates = parameters;
        simulated.assign(static_cast<std::size_t>(R) * N, 0.0);
        observations = simulated;
        weight_squared.assign(R + 1, 1.0);
        previous_phi.assign(N + 1, 1.0);
        adjustable_to_parameter.assign(A + 1, 0);
        for (int a = 1; a <= A; ++a) adjustable_to_parameter[a] = a;
        transform.assign(P + 1, 0);
        initial_value.assign(P + 1, 1.0);
        lower_bound.assign(P + 1, -1.0e10);
        upper_bound.assign(P + 1, 1.0e10);
        inverse_bound_range.assign(A + 1, 1.0);
    }
    // Indices are 1-based (adjustable or row, realization). With A = 3, par(2, 2) is element 4.
    // par writes previous_parameters, so tests copy that into parameters when both should hold the
    // same ensemble.
    double& par(int a, int j) { return previous_parameters[static_cast<std::size_t>(j - 1) * A + a - 1]; }
    double& sim(int r, int j) { return simulated[static_cast<std::size_t>(j - 1) * R + r - 1]; }
    double& obs(int r, int j) { return observations[static_cast<std::size_t>(j - 1) * R + r - 1]; }

    // The view holds pointers to these vectors, so this Problem must outlive it, and later
    // assignments to the vectors show through it. target, by contrast, is copied when view is
    // called, so a changed target needs a new view.
    enk::UpgradeEnsemble view() const {
        enk::UpgradeEnsemble e;
        e.adjustable_count = A;
        e.row_count = R;
        e.parameters = &parameters;
        e.previous_parameters = &previous_parameters;
        e.simulated = &simulated;
        e.observations = &observations;
        e.weight_squared = &weight_squared;
        e.previous_phi = &previous_phi;
        e.adjustable_to_parameter = &adjustable_to_parameter;
        e.transform = &transform;
        e.initial_value = &initial_value;
        e.lower_bound = &lower_bound;
        e.upper_bound = &upper_bound;
        e.diversity_coordinates = &coordinates;
        e.inverse_bound_range = &inverse_bound_range;
        e.diversity_target = target;
        return e;
    }
};

}  // namespace enk_test
