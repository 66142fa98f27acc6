/*
 * Checks the packed MLP against a plain loop over the unpacked weights, and the way a model's
 * parameters are divided among its parts. A layout describes the layers, packing rearranges a flat
 * weight vector for it, and the tile pass reads both along with scratch buffers owned by the
 * caller. The remaining tests cover output row placement, parameter offsets, a refused
 * configuration and reuse of a packing's buffers.
 */
#include "klvr/engine/field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace klvr::engine;

TEST(MlpForward, MatchesNaiveReluLayers) {
    for (int n_hidden : {0, 1, 3}) {
        const int in = 20, width = 24, out = 5;
        const MlpLayout layout = mlp_layout(in, width, out, n_hidden);
        std::mt19937 rng(n_hidden);
        std::normal_distribution<float> g(0.0f, 0.5f);
        std::vector<float> w(layout.n_params);
        for (auto& v : w) v = g(rng);
        const PackedMlp packed = pack_mlp(layout, w.data());
        // The input stride comes from the layout and is not assumed to equal the requested input
        // count.
        const size_t n = 29, ldx = static_cast<size_t>(layout.n_inputs);
        std::vector<float> x(n * ldx);
        for (auto& v : x) v = g(rng);
        // a and b are scratch for the pass, sized for n rows of the widest layer.
        std::vector<float> a(n * packed.max_width), b(n * packed.max_width), y(n * out);
        mlp_forward_tile(layout, packed, x.data(), ldx, n, a.data(), b.data(), y.data(), out);
        for (size_t i = 0; i < n; ++i) {
            std::vector<double> act(x.begin() + i * ldx, x.begin() + (i + 1) * ldx);
            for (size_t l = 0; l < layout.layers.size(); ++l) {
                const auto& L = layout.layers[l];
                std::vector<double> next(L.n_out);
                for (int r = 0; r < L.n_out; ++r) {
                    double s = 0;
                    // Unpacked weights are row-major with a stride of L.cols, one row per output,
                    // starting at the layer's own offset. The sum is kept in double so that
                    // rounding in the reference stays negligible.
                    for (int c = 0; c < L.cols; ++c) s += w[L.offset + r * L.cols + c] * act[c];
                    // ReLU follows every layer but the last, so outputs may be negative. With no
                    // hidden layers, the reference depends on this test to leave the output layer
                    // linear.
                    next[r] = l + 1 < layout.layers.size() ? std::max(s, 0.0) : s;
                }
                act = next;
            }
            for (int j = 0; j < out; ++j) EXPECT_NEAR(y[i * out + j], act[j], 1e-4);
        }
    }
}

// Rows given to the MLP land at their own index, every output column of every width (the
// rows are copied a few columns at a time), and nothing else is written.
TEST(MlpForward, RowsLandAtTheirGivenIndex) {
    for (int out : {1, 2, 3, 4, 6, 7, 9, 16, 17}) {
        SCOPED_TRACE(out);
        const MlpLayout layout = mlp_layout(12, 16, out, 1);
        std::mt19937 rng(out);
        std::normal_distribution<float> g(0.0f, 0.5f);
        std::vector<float> w(layout.n_params);
        for (auto& v : w) v = g(rng);
        const PackedMlp packed = pack_mlp(layout, w.data());
        // Two spare columns per row show whether a copy runs past the last output.
        const size_t n = 61, ldx = static_cast<size_t>(layout.n_inputs), ld = out + 2;
        std::vector<float> x(n * ldx);
        for (auto& v : x) v = g(rng);
        std::vector<float> a(n * packed.max_width), b(n * packed.max_width);
        // -7 marks cells that were never written.
        std::vector<float> y(n * ld, -7.0f), z(n * ld, -7.0f);
        std::vector<uint32_t> rows(n);
        // 17 and 61 share no factor, so this is a permutation and no two rows land on the same
        // index. Row 4, for example, goes to 68 % 61 = 7.
        for (size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>((i * 17) % n);
        mlp_forward_tile(layout, packed, x.data(), ldx, n, a.data(), b.data(), y.data(), ld);
        mlp_forward_tile(layout, packed, x.data(), ldx, n, a.data(), b.data(), z.data(), ld, rows.data());
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < ld; ++j) {
                // The loop runs to ld and not to out, so the spare columns are compared as well.
                ASSERT_EQ(z[rows[i] * ld + j], y[i * ld + j]) << "row " << i << " column " << j;
            }
            for (int j = 0; j < out; ++j) EXPECT_NE(y[i * ld + j], -7.0f) << "row " << i << " column " << j;
            EXPECT_EQ(y[i * ld + out], -7.0f);
            EXPECT_EQ(y[i * ld + out + 1], -7.0f);
        }
    }
}

TEST(Field, ComponentOffsets) {
    ModelConfig c;
    c.n_bands = 6;
    c.spatial = GridConfig{2, 16, 2, 19, 16.0, 1.5};
    c.phenology = GridConfig{3, 8, 2, 17, 8.0, 1.5};
    c.decoder_hidden = 64;
    c.n_hidden_layers = 2;
    const Field f(c);
    // The flat parameter vector holds the spatial grid, then the phenology grid, then the decoder.
    // Each offset is the sum of the sizes before it.
    EXPECT_EQ(f.phenology_offset(), f.spatial().n_params());
    EXPECT_EQ(f.decoder_offset(), f.spatial().n_params() + f.phenology()->n_params());
    EXPECT_EQ(f.n_params(), f.decoder_offset() + f.mlp().n_params);
    // 16 levels of 2 features plus 8 levels of 2 features: 32 + 16 = 48.
    EXPECT_EQ(f.mlp().n_inputs, 48);
    c.disable_temporal = true;
    const Field g(c);
    EXPECT_EQ(g.phenology(), nullptr);
    // Without the temporal branch the decoder follows the spatial grid directly.
    EXPECT_EQ(g.decoder_offset(), g.spatial().n_params());
}

TEST(Field, RefusesTheLatentBranch) {
    ModelConfig c;
    c.temporal_mode = TemporalMode::Latent;
    c.code = c.time = GridConfig{2, 2, 2, 8, 4.0, 1.5};
    EXPECT_THROW(Field{c}, std::invalid_argument);
    // Everything else in the configuration stays the same, which shows that the latent branch
    // alone caused the refusal.
    c.disable_temporal = true;  // no temporal branch at all: nothing latent to evaluate
    EXPECT_NO_THROW(Field{c});
}

TEST(PackMlp, RepackingIntoUsedBuffersGivesAFreshPacking) {
    const MlpLayout big = mlp_layout(40, 64, 6, 2), small = mlp_layout(20, 24, 5, 1);
    std::vector<float> wb(big.n_params, 0.5f), ws(small.n_params);
    // Small whole numbers from -3 to 3, so a leftover 0.5 from the larger packing cannot pass for
    // one of these weights.
    for (size_t i = 0; i < ws.size(); ++i) ws[i] = static_cast<float>(i % 7) - 3.0f;
    PackedMlp reused;
    pack_mlp_into(big, wb.data(), reused);  // leaves non-zero values past the smaller layout
    pack_mlp_into(small, ws.data(), reused);
    const PackedMlp fresh = pack_mlp(small, ws.data());
    // Compares the whole buffer, its length and any padding included, so stale values outside the
    // weights proper would also fail.
    EXPECT_EQ(reused.data, fresh.data);
    EXPECT_EQ(reused.max_width, fresh.max_width);
    ASSERT_EQ(reused.layers.size(), fresh.layers.size());
    for (size_t i = 0; i < fresh.layers.size(); ++i) {
        EXPECT_EQ(reused.layers[i].k, fresh.layers[i].k);
        EXPECT_EQ(reused.layers[i].m, fresh.layers[i].m);
        EXPECT_EQ(reused.layers[i].offset, fresh.layers[i].offset);
    }
}
