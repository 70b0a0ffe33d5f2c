// The run's uniform generator, normal deviates and the bounded-logit
// transform.
#include "engine/random.h"

#include <cmath>
#include <cstdint>

#include "controlfile/control_data.h"

namespace enk {

namespace {

constexpr std::int32_t M1 = 2147483563;
constexpr std::int32_t M2 = 2147483399;
constexpr std::int32_t A1 = 40014;
constexpr std::int32_t A2 = 40692;
constexpr std::int32_t Q1 = 53668;  // M1 / A1
constexpr std::int32_t R1 = 12211;  // M1 % A1
constexpr std::int32_t Q2 = 52774;  // M2 / A2
constexpr std::int32_t R2 = 3791;   // M2 % A2
constexpr double SCALE = 4.65661305739176E-10;
// 2 pi as a single-precision constant widened to double: the deviates of a
// run depend on it, so it must not be the double-precision value.
constexpr double TWO_PI_SINGLE = static_cast<double>(6.2831853071795864769f);

constexpr double LOGIT_LIMIT = 100.0;

struct GeneratorState {
    std::int32_t s1 = 1;
    std::int32_t s2 = 1;
};

GeneratorState& state() {
    static GeneratorState g;
    return g;
}

// One seed word brought into 1..largest.
std::int32_t seed_word(int word, std::uint32_t largest) {
    if (word == 0) return static_cast<std::int32_t>(largest);
    auto u = static_cast<std::uint32_t>(word);
    if (u > largest) u -= largest;
    if (u > largest) u -= largest;
    return static_cast<std::int32_t>(u);
}

// a * s mod m without overflow (Schrage): s = q * k + rest.
std::int32_t schrage_step(std::int32_t s, std::int32_t a, std::int32_t m, std::int32_t q, std::int32_t r) {
    const std::int32_t k = s / q;
    std::int32_t next = a * (s - k * q) - k * r;
    if (next < 0) next += m;
    return next;
}

}  // namespace

int uniform_seed_size_bits() { return 64; }

void seed_uniform_generator(const std::vector<int>& seed_words) {
    const int w1 = seed_words.size() > 1 ? seed_words[1] : 0;
    const int w2 = seed_words.size() > 2 ? seed_words[2] : 0;
    state().s1 = seed_word(w1, M1 - 1);
    state().s2 = seed_word(w2, M2 - 1);
}

void uniform_generator_state(int& s1, int& s2) {
    s1 = state().s1;
    s2 = state().s2;
}

double next_uniform() {
    GeneratorState& g = state();
    g.s1 = schrage_step(g.s1, A1, M1, Q1, R1);
    g.s2 = schrage_step(g.s2, A2, M2, Q2, R2);
    std::int32_t z = g.s1 - g.s2;
    if (z < 1) z += M1 - 1;
    return z * SCALE;
}

double draw_normal_deviate() {
    const double u1 = next_uniform();
    const double u2 = next_uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(TWO_PI_SINGLE * u2);
}

double param_transform_fwd(double x, int ipar) {
    const ControlData& cd = control_data();
    const double lb = cd.parameters.lower_bound[ipar];
    const double ub = cd.parameters.upper_bound[ipar];
    if (x - lb == 0.0 || ub - lb == 0.0 || x < lb) return -LOGIT_LIMIT;
    if (ub - x == 0.0 || x > ub) return LOGIT_LIMIT;
    const double y = std::log((x - lb) / (ub - x));
    if (y > LOGIT_LIMIT) return LOGIT_LIMIT;
    if (y < -LOGIT_LIMIT) return -LOGIT_LIMIT;
    return y;
}

double param_transform_bwd(double y, int ipar) {
    const ControlData& cd = control_data();
    const double lb = cd.parameters.lower_bound[ipar];
    const double ub = cd.parameters.upper_bound[ipar];
    if (y > LOGIT_LIMIT) return ub;
    const double e = std::exp(y);
    return (ub * e + lb) / (1.0 + e);
}

double param_transform(int direction, double value, int ipar) {
    return direction == 1 ? param_transform_fwd(value, ipar) : param_transform_bwd(value, ipar);
}

}  // namespace enk
