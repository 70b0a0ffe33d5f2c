// The engine's random numbers and the bounded-logit parameter transform.
//
// One uniform generator serves the whole run: it is seeded once from
// RANDOMSEED and every draw anywhere in the engine continues its sequence,
// so the same control file and ensembles give the same run on every
// machine. The generator is L'Ecuyer's combined multiplicative congruential
// generator: two streams s1 (modulus 2147483563, multiplier 40014) and s2
// (modulus 2147483399, multiplier 40692), stepped without overflow by
// Schrage's method, combined as z = s1 - s2 (plus 2147483562 when below 1)
// and scaled by 4.65661305739176E-10 into the open interval (0, 1).
#pragma once

#include <vector>

namespace enk {

// Bits of the generator's seed: the engine seeds it with 64 / 32 = 2 words.
int uniform_seed_size_bits();

// Seeds the generator from seed_words[1] (stream 1) and seed_words[2]
// (stream 2); index 0 is unused. A word of 0 gives the stream's largest
// state (2147483562 or 2147483398); any other word, taken as an unsigned
// 32-bit number, is lowered by that value while it exceeds it, at most
// twice (RANDOMSEED 2147483647 gives s1 = 85, s2 = 249). Missing words
// count as 0.
void seed_uniform_generator(const std::vector<int>& seed_words);

// The current state (tests and diagnostics).
void uniform_generator_state(int& s1, int& s2);

// The next uniform number, strictly between 0 and 1.
double next_uniform();

// One standard normal deviate by Box-Muller from two uniform numbers u1, u2
// drawn in this order: sqrt(-2 ln u1) cos(c u2), with c = 2 pi rounded to
// single precision (6.2831854820251465). The sine partner is not used: each
// call consumes exactly two uniform numbers.
double draw_normal_deviate();

// The bounded-logit transform of parameter ipar (index into
// control_data().parameters, whose lower_bound and upper_bound it reads):
//
// param_transform_fwd(x): natural value x -> working value in [-100, 100]:
//   ln((x - lb) / (ub - x)) limited to [-100, 100]. x at or below lb gives
//   -100, x at or above ub gives +100 (the limits stand for the bounds, and
//   a value outside them never makes a NaN); equal bounds give -100.
// param_transform_bwd(y): working value -> natural value:
//   ub when y > 100, else (ub e + lb) / (1 + e) with e = exp(y) (lb when e
//   underflows to 0).
// param_transform(direction, value, ipar): direction 1 forward, any other
//   direction backward.
double param_transform_fwd(double x, int ipar);
double param_transform_bwd(double y, int ipar);
double param_transform(int direction, double value, int ipar);

}  // namespace enk
