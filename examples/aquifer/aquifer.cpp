/*
 * Gives the exact solution of the strip model: integrals() sums the integrals of 1/T and s/T zone
 * by zone up to a point, and simulate() uses them once at LENGTH to fix the left inflow q0, then
 * once at each well for its head.
 */
#include "aquifer.h"

#include "foundation/format.h"

namespace aquifer {

double well_position(int k) { return 10.0 + 22.0 * (k - 1); }

std::string output_name(int k) {
    if (k == WELL_COUNT + 1) return "qleft";
    if (k == WELL_COUNT + 2) return "qriver";
    return "h" + enk::fmt_i(k, 3, 3);
}

namespace {

// Integrals from 0 to x of 1/T and of s/T, zone by zone.
void integrals(const std::array<double, 4>& t, double x, double& inverse, double& first_moment) {
    inverse = 0.0;
    first_moment = 0.0;
    for (int i = 1; i <= 3; ++i) {
        const double a = ZONE_EDGE[i - 1];
        // Zones wholly right of x add nothing; the zone holding x is cut at x by the next line.
        if (x <= a) break;
        const double b = x < ZONE_EDGE[i] ? x : ZONE_EDGE[i];
        inverse += (b - a) / t[i];
        first_moment += (b * b - a * a) / (2.0 * t[i]);
    }
}

}  // namespace

int simulate(const Parameters& p, std::vector<double>& outputs) {
    // Negated comparisons reject a NaN transmissivity as well as zero or negative ones.
    if (!(p.t1 > 0.0) || !(p.t2 > 0.0) || !(p.t3 > 0.0)) return 1;
    const std::array<double, 4> t{0.0, p.t1, p.t2, p.t3};
    // h(x) = hleft - q0 I0(x) - R I1(x); h(L) = hriver fixes q0.
    double inverse_l = 0.0, moment_l = 0.0;
    integrals(t, LENGTH, inverse_l, moment_l);
    // From h(L) = hriver: hleft - q0 I0(L) - R I1(L) = hriver, solved for q0.
    const double q0 = (p.hleft - p.hriver - p.rch * moment_l) / inverse_l;
    outputs.assign(OUTPUT_COUNT + 1, 0.0);
    for (int k = 1; k <= WELL_COUNT; ++k) {
        double inverse = 0.0, moment = 0.0;
        integrals(t, well_position(k), inverse, moment);
        outputs[k] = p.hleft - q0 * inverse - p.rch * moment;
    }
    outputs[WELL_COUNT + 1] = q0;
    outputs[WELL_COUNT + 2] = q0 + p.rch * LENGTH;
    return 0;
}

Parameters true_parameters() {
    Parameters p;
    p.t1 = 250.0;
    p.t2 = 60.0;
    p.t3 = 900.0;
    p.rch = 4.0e-4;
    p.hleft = 52.0;
    p.hriver = 30.0;
    return p;
}

}  // namespace aquifer
