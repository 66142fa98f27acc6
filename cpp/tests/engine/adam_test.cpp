#include "klvr/engine/adam.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace klvr::engine {
namespace {

TEST(Adam, FirstStepMovesEachWeightByTheLearningRate) {
    std::vector<float> w{1.0f, -2.0f, 0.5f}, g{0.3f, -4.0f, 0.0f}, m(3, 0.0f), v(3, 0.0f);
    adam_update(w.data(), g.data(), m.data(), v.data(), 3, 0.1, 1);
    // Bias-corrected first step: m_hat / sqrt(v_hat) = sign(g).
    EXPECT_NEAR(w[0], 0.9f, 1e-6);
    EXPECT_NEAR(w[1], -1.9f, 1e-6);
    EXPECT_EQ(w[2], 0.5f);
    EXPECT_EQ(g, std::vector<float>(3, 0.0f));
}

TEST(Adam, LaterStepsFollowThePyTorchFormula) {
    std::vector<float> w{1.0f}, g{0.5f}, m(1, 0.0f), v(1, 0.0f);
    adam_update(w.data(), g.data(), m.data(), v.data(), 1, 0.01, 1);
    g[0] = -0.25f;
    adam_update(w.data(), g.data(), m.data(), v.data(), 1, 0.01, 2);
    // m = 0.9 * 0.05 - 0.025, v = 0.999 * 2.5e-4 + 1e-3 * 0.0625, with bias corrections for t = 2.
    const double m2 = 0.9 * 0.05 + 0.1 * -0.25, v2 = 0.999 * 0.00025 + 0.001 * 0.0625;
    const double expected = 0.99 - 0.01 / (1 - 0.81) * m2 / (std::sqrt(v2) / std::sqrt(1 - 0.998001) + 1e-8);
    EXPECT_NEAR(w[0], expected, 1e-6);
    EXPECT_NEAR(m[0], m2, 1e-7);
}

}  // namespace
}  // namespace klvr::engine
