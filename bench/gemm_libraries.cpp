// The MLP's products on one thread: the engine's kernels (every variant this CPU runs) beside
// libxsmm's JIT kernels and oneDNN's sgemm on the same tall, narrow shapes, in one run, with
// operands resident in cache as in the engine's tiles. Prints GFLOP/s and the best library
// against the best engine variant. Built as `gemm_libraries` in the build folder when both
// libraries are installed (Debian libxsmm-dev, libdnnl-dev); `make bench-gemm` runs it.

#include <oneapi/dnnl/dnnl.h>
#include <libxsmm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "klvr/engine/gemm.h"
#include "klvr/engine/kernels.h"

using namespace klvr::engine;

namespace {

struct Shape {
    const char* what;
    int n, k, m;  // C (n x m, row-major) = A (n x k) * B (k x m)
};

// The representative model: 48 inputs, two hidden layers of 64, 6 outputs padded to 8 or 16.
const Shape kShapes[] = {
    {"decoder tile, first layer", 48, 48, 64},  {"decoder tile, hidden layer", 48, 64, 64},
    {"decoder tile, last layer", 48, 64, 8},    {"trainer block, first layer", 128, 48, 64},
    {"trainer block, hidden layer", 128, 64, 64}, {"trainer block, last layer", 128, 64, 16},
    {"weight gradient, hidden", 64, 128, 64},   {"weight gradient, first", 64, 128, 48},
    {"weight gradient, last", 6, 128, 64},      {"input gradient, hidden", 128, 64, 64},
    {"input gradient, last", 128, 6, 64},
};

template <typename F>
double gflops(const Shape& s, F&& run) {
    using Clock = std::chrono::steady_clock;
    const double flop = 2.0 * s.n * s.k * s.m;
    int reps = 64;
    double best = 1e30;
    for (int round = 0; round < 12; ++round) {
        const auto t0 = Clock::now();
        for (int r = 0; r < reps; ++r) run();
        const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, sec / reps);
        if (sec < 0.01) reps *= 4;
    }
    return flop / best / 1e9;
}

}  // namespace

int main() {
    setenv("OMP_NUM_THREADS", "1", 1);  // oneDNN's sgemm on one thread, as each engine task runs
    libxsmm_init();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::printf("%-30s %5s %5s %5s", "shape (C n x m = A n x k * B k x m)", "n", "k", "m");
    const auto sets = runnable_kernel_sets();
    for (KernelSet set : sets) std::printf(" %10s", kernel_set_name(set));
    std::printf(" %10s %10s %9s\n", "libxsmm", "onednn", "lib/best");
    for (const Shape& s : kShapes) {
        std::vector<float> A(size_t(s.n) * s.k), B(size_t(s.k) * s.m), C(size_t(s.n) * s.m);
        for (auto& v : A) v = u(rng);
        for (auto& v : B) v = u(rng);
        std::printf("%-30s %5d %5d %5d", s.what, s.n, s.k, s.m);
        double engine_best = 0.0;
        for (KernelSet set : sets) {
            ForcedKernelSet forced(set);
            const size_t m8 = (s.m + 7) / 8 * 8;
            const double g = m8 == size_t(s.m) ? gflops(s, [&] {
                gemm_rows(A.data(), s.k, s.n, s.k, B.data(), s.m, s.m, C.data(), s.m, false);
            }) : 0.0;
            engine_best = std::max(engine_best, g);
            std::printf(" %10.1f", g);
        }
        // libxsmm is column-major: C^T (m x n) = B^T (m x k) * A^T (k x n).
        const float alpha = 1.0f, beta = 0.0f;
        const libxsmm_blasint M = s.m, N = s.n, K = s.k;
        const libxsmm_smmfunction f = libxsmm_smmdispatch(M, N, K, &M, &K, &M, &alpha, &beta, nullptr, nullptr);
        const double x = f ? gflops(s, [&] { f(B.data(), A.data(), C.data()); }) : 0.0;
        const double d = gflops(s, [&] {
            dnnl_sgemm('N', 'N', s.n, s.m, s.k, 1.0f, A.data(), s.k, B.data(), s.m, 0.0f, C.data(), s.m);
        });
        std::printf(" %10.1f %10.1f %8.2fx\n", x, d, std::max(x, d) / engine_best);
    }
    libxsmm_finalize();
    return 0;
}
