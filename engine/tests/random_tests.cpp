// The run's random generator against a plain 64-bit calculation of the same
// recurrences, the normal deviates, and the bounded-logit transform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/random.h"

using namespace enk;

namespace {

// The combined generator written directly with 64-bit products and %, as a
// check on the overflow-free stepping of the engine.
struct Reference {
    std::int64_t s1, s2;
    double next() {
        s1 = 40014 * s1 % 2147483563;
        s2 = 40692 * s2 % 2147483399;
        std::int64_t z = s1 - s2;
        if (z < 1) z += 2147483562;
        return static_cast<double>(z) * 4.65661305739176E-10;
    }
};

}  // namespace

TEST(RandomGenerator, Seeding) {
    EXPECT_EQ(uniform_seed_size_bits(), 64);
    struct Case {
        int word;
        int s1, s2;
    };
    const std::vector<Case> cases = {
        {2147483647, 85, 249},  // the reader's preset
        {0, 2147483562, 2147483398},
        {1111, 1111, 1111},
        {2147483562, 2147483562, 164},
        {2147483563, 1, 165},
        {-1, 171, 499},  // 4294967295 lowered twice
    };
    for (const auto& c : cases) {
        seed_uniform_generator({0, c.word, c.word});
        int s1 = 0, s2 = 0;
        uniform_generator_state(s1, s2);
        EXPECT_EQ(s1, c.s1) << c.word;
        EXPECT_EQ(s2, c.s2) << c.word;
    }
}

TEST(RandomGenerator, SequenceMatchesDirectCalculation) {
    for (int seed : {2147483647, 1111, 0, 2147483562, -12345}) {
        seed_uniform_generator({0, seed, seed});
        int s1 = 0, s2 = 0;
        uniform_generator_state(s1, s2);
        Reference ref{s1, s2};
        for (int i = 0; i < 20000; ++i) {
            const double u = next_uniform();
            ASSERT_EQ(u, ref.next()) << "seed " << seed << " draw " << i;
            ASSERT_GT(u, 0.0);
            ASSERT_LT(u, 1.0);
        }
    }
    // The first values from RANDOMSEED 2147483647, worked by hand:
    // s1 = 40014 * 85 = 3401190, s2 = 40692 * 249 = 10132308.
    seed_uniform_generator({0, 2147483647, 2147483647});
    EXPECT_EQ(next_uniform(), static_cast<double>(3401190 - 10132308 + 2147483562) * 4.65661305739176E-10);
}

TEST(RandomGenerator, NormalDeviateUsesTwoUniformsAndSinglePrecisionTwoPi) {
    seed_uniform_generator({0, 2147483647, 2147483647});
    Reference ref{85, 249};
    for (int i = 0; i < 50; ++i) {
        const double u1 = ref.next();
        const double u2 = ref.next();
        const double expected = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.2831854820251465 * u2);
        ASSERT_EQ(draw_normal_deviate(), expected) << i;
    }
    // The constant is 2 pi rounded to single precision.
    EXPECT_EQ(static_cast<double>(static_cast<float>(2.0 * M_PI)), 6.2831854820251465);
    // The deviates are standard normal (mean 0, variance 1) within sampling
    // error of 20000 draws.
    double sum = 0.0, sum2 = 0.0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double d = draw_normal_deviate();
        sum += d;
        sum2 += d * d;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.05);
    EXPECT_NEAR(sum2 / n, 1.0, 0.05);
}

TEST(ParameterTransform, Cases) {
    reset_control_data();
    ControlData& cd = control_data();
    cd.parameters.lower_bound = {0.0, 1.0, 5.0, -10.0};
    cd.parameters.upper_bound = {0.0, 3.0, 5.0, 10.0};
    struct Case {
        int direction;
        double value;
        int ipar;
        double result;
    };
    const double e100 = std::exp(100.0);
    const std::vector<Case> cases = {
        {1, 2.0, 1, 0.0},                       // the middle
        {1, 1.0, 1, -100.0},                    // at the lower bound
        {1, 3.0, 1, 100.0},                     // at the upper bound
        {1, 1.0 + 1e-300, 1, -100.0},           // beyond the limit
        {1, 0.5, 1, -100.0},                    // below the bounds
        {1, 7.0, 1, 100.0},                     // above the bounds
        {1, 5.0, 2, -100.0},                    // equal bounds
        {1, 6.0, 2, -100.0},
        {1, 2.5, 1, std::log(1.5 / 0.5)},
        {1, 0.0, 3, 0.0},
        {-1, 0.0, 1, 2.0},
        {0, 0.0, 1, 2.0},                       // any direction but 1 is backward
        {2, 0.0, 1, 2.0},
        {-1, 100.5, 1, 3.0},                    // beyond 100: the upper bound exactly
        {-1, 100.0, 1, (3.0 * e100 + 1.0) / (1.0 + e100)},  // 100 itself goes through the formula
        {-1, -800.0, 1, 1.0},                   // exp underflows: the lower bound
    };
    for (const auto& c : cases) {
        EXPECT_EQ(param_transform(c.direction, c.value, c.ipar), c.result)
            << c.direction << " " << c.value << " " << c.ipar;
        if (c.direction == 1) {
            EXPECT_EQ(param_transform_fwd(c.value, c.ipar), c.result);
        } else {
            EXPECT_EQ(param_transform_bwd(c.value, c.ipar), c.result);
        }
    }
    // Inverse to each other inside the bounds, up to rounding.
    for (double x = -9.75; x < 10.0; x += 0.5) {
        EXPECT_NEAR(param_transform_bwd(param_transform_fwd(x, 3), 3), x, 1e-12) << x;
    }
    reset_control_data();
}
