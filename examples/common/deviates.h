// Random numbers of the examples' own programs (observation noise made
// once, the initial ensemble): a fixed, portable sequence for a given seed,
// so the committed files can be made again byte for byte on any machine.
// The standard library's distributions are not used because their output
// differs between library implementations.
#pragma once

#include <cmath>
#include <cstdint>

namespace examples {

class Deviates {
public:
    explicit Deviates(std::uint64_t seed) : state_(seed) {}

    // Uniform in (0, 1), never 0 or 1: 53 random bits, centred in their cell.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

    // Standard normal deviate (Box-Muller, one of each pair used).
    double normal() {
        const double u1 = uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    // SplitMix64.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::uint64_t state_;
};

}  // namespace examples
