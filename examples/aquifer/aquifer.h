// The example's model: steady groundwater flow along a strip of confined
// aquifer, 2000 m long, between a fixed head at its left end and a river at
// its right end, fed by uniform recharge, with three transmissivity zones.
//
//   d/dx (T(x) dh/dx) = -R        0 <= x <= L
//   h(0) = hleft,  h(L) = hriver
//
// The flow q(x) = -T dh/dx (m2/d per metre of width, positive towards the
// river) grows linearly, q(x) = q0 + R x, and the heads follow by
// integrating q / T zone by zone, so the solution is exact: no grid, no
// iteration, and the same numbers on every machine.
//
// The outputs, in this order, are the heads at the wells (m) and the two
// boundary flows: the inflow at the left end q(0) and the baseflow to the
// river q(L).
#pragma once

#include <array>
#include <string>
#include <vector>

namespace aquifer {

constexpr double LENGTH = 2000.0;  // m
// Zone i (from 1) runs from ZONE_EDGE[i - 1] to ZONE_EDGE[i].
constexpr std::array<double, 4> ZONE_EDGE{0.0, 600.0, 1400.0, LENGTH};

constexpr int WELL_COUNT = 90;
constexpr int OUTPUT_COUNT = WELL_COUNT + 2;

// The model's parameters, named as in the control file.
struct Parameters {
    double t1 = 0.0;      // transmissivity of zone 1, m2/d
    double t2 = 0.0;      // zone 2
    double t3 = 0.0;      // zone 3
    double rch = 0.0;     // recharge, m/d
    double hleft = 0.0;   // head at the left end, m
    double hriver = 0.0;  // river stage, m
};

// Where well k (from 1) stands: 10 m, then every 22 m.
double well_position(int k);

// Output name of output k (from 1): "h001".."h090", "qleft", "qriver".
std::string output_name(int k);

// The outputs for p: outputs[1..OUTPUT_COUNT] (index 0 unused). Returns 0,
// or 1 when a transmissivity is not positive (the heads would be
// meaningless), with outputs untouched.
int simulate(const Parameters& p, std::vector<double>& outputs);

// The parameters the example's observations were made from.
Parameters true_parameters();

}  // namespace aquifer
