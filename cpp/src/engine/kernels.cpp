/*
 * Detects which SIMD kernel sets this CPU can run, picks the one in use and measures the FMA rate
 * it reaches. The pick is the widest runnable set unless g_forced, a process-wide atomic, holds
 * another; force_kernel_set writes it and ForcedKernelSet sets it for a scope. peak_fma_flops
 * times chains of multiply-adds through fma_chains, which asks active_kernel_set on entry, so the
 * figure follows a forced set too. Comparisons between KernelSet values need the enumerators to
 * ascend from Portable to Avx512.
 */
#include "klvr/engine/kernels.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "klvr/util/parallel.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define KLVR_X86 1
#endif

namespace klvr::engine {
namespace {

// -1: automatic; otherwise the forced KernelSet.
std::atomic<int> g_forced{-1};

KernelSet widest_runnable() {
    const CpuFeatures& f = cpu_features();
    // AVX-512 also demands AVX2 and FMA, so a CPU that runs one set runs the narrower ones too;
    // the <= and > tests further down rest on that.
    if (f.avx512 && f.avx2 && f.fma) return KernelSet::Avx512;
    return f.avx2 && f.fma ? KernelSet::Avx2 : KernelSet::Portable;
}

// The chains' results are summed and returned, so none is dropped, and without fast-math no
// chain can be folded: no barrier is needed, and one ("+x" on each value) spilled them all.

// Independent chains of multiply-adds, enough of them to cover the FMA latency on every pipe.
float fma_chains_portable(size_t rounds) {
    float acc[16];
    for (int r = 0; r < 16; ++r) acc[r] = 1.0f + 0.01f * r;
    for (size_t i = 0; i < rounds; ++i) {
        // The factor just below 1 and the tiny addend hold the values near 1 however many rounds
        // run, so neither overflow nor denormals distort the timing.
        for (int r = 0; r < 16; ++r) acc[r] = acc[r] * 0.9999999f + 1e-7f;
    }
    float s = 0.0f;
    for (float a : acc) s += a;
    return s;
}
constexpr double kPortableFlopsPerRound = 16 * 2;

#ifdef KLVR_X86
__attribute__((target("avx2,fma"))) float fma_chains_avx2(size_t rounds) {
    // Twelve accumulators and the two constants fit the 16 vector registers of AVX2, so the loop
    // can run without spills.
    __m256 acc[12];
    for (int r = 0; r < 12; ++r) acc[r] = _mm256_set1_ps(1.0f + 0.01f * r);
    const __m256 a = _mm256_set1_ps(0.9999999f), b = _mm256_set1_ps(1e-7f);
    for (size_t i = 0; i < rounds; ++i) {
#pragma GCC unroll 12
        for (int r = 0; r < 12; ++r) acc[r] = _mm256_fmadd_ps(acc[r], a, b);
    }
    __m256 s = acc[0];
    for (int r = 1; r < 12; ++r) s = _mm256_add_ps(s, acc[r]);
    return _mm256_cvtss_f32(s);
}
// 12 registers of 8 floats, with one multiply and one add per float: 192 FLOPs a round.
constexpr double kAvx2FlopsPerRound = 12 * 8 * 2;

__attribute__((target("avx512f"))) float fma_chains_avx512(size_t rounds) {
    __m512 acc[16];
    for (int r = 0; r < 16; ++r) acc[r] = _mm512_set1_ps(1.0f + 0.01f * r);
    const __m512 a = _mm512_set1_ps(0.9999999f), b = _mm512_set1_ps(1e-7f);
    for (size_t i = 0; i < rounds; ++i) {
#pragma GCC unroll 16
        for (int r = 0; r < 16; ++r) acc[r] = _mm512_fmadd_ps(acc[r], a, b);
    }
    __m512 s = acc[0];
    for (int r = 1; r < 16; ++r) s = _mm512_add_ps(s, acc[r]);
    float lanes[16];
    _mm512_storeu_ps(lanes, s);
    return lanes[0];
}
constexpr double kAvx512FlopsPerRound = 16 * 16 * 2;
#endif

// FLOPs of `rounds` rounds of the active variant's chains, and their sum.
double fma_chains(size_t rounds, float& sink) {
#ifdef KLVR_X86
    switch (active_kernel_set()) {
        case KernelSet::Avx512: sink += fma_chains_avx512(rounds); return rounds * kAvx512FlopsPerRound;
        case KernelSet::Avx2: sink += fma_chains_avx2(rounds); return rounds * kAvx2FlopsPerRound;
        default: break;
    }
#endif
    sink += fma_chains_portable(rounds);
    return rounds * kPortableFlopsPerRound;
}

}  // namespace

const CpuFeatures& cpu_features() {
    // Probed once, on first use; the language makes this initialisation thread-safe, and later
    // calls return the same object.
    static const CpuFeatures features = [] {
        CpuFeatures f;
#ifdef KLVR_X86
        __builtin_cpu_init();
        f.avx2 = __builtin_cpu_supports("avx2") != 0;
        f.fma = __builtin_cpu_supports("fma") != 0;
        f.avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                   __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vl") != 0;
#endif
        return f;
    }();
    return features;
}

std::vector<KernelSet> runnable_kernel_sets() {
    std::vector<KernelSet> sets;
    for (KernelSet s : {KernelSet::Portable, KernelSet::Avx2, KernelSet::Avx512}) {
        if (s <= widest_runnable()) sets.push_back(s);
    }
    return sets;
}

KernelSet active_kernel_set() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced < 0 ? widest_runnable() : static_cast<KernelSet>(forced);
}

const char* kernel_set_name(KernelSet set) {
    switch (set) {
        case KernelSet::Avx2: return "avx2";
        case KernelSet::Avx512: return "avx512";
        default: return "portable";
    }
}

KernelSet kernel_set_from_name(std::string_view name) {
    if (name == "portable") return KernelSet::Portable;
    if (name == "avx2") return KernelSet::Avx2;
    if (name == "avx512") return KernelSet::Avx512;
    throw std::invalid_argument("kernel set '" + std::string(name) +
                                "' is unknown, expected 'portable', 'avx2' or 'avx512'");
}

void force_kernel_set(std::optional<KernelSet> set) {
    // Checked before the store, so a refused set leaves the current choice in force.
    if (set && *set > widest_runnable()) {
        throw std::invalid_argument(std::string("kernel set '") + kernel_set_name(*set) +
                                    "' cannot run on this CPU");
    }
    g_forced.store(set ? static_cast<int>(*set) : -1, std::memory_order_relaxed);
}

ForcedKernelSet::ForcedKernelSet(KernelSet set) {
    // Remembers a forced set, or leaves m_previous empty under automatic choice. If
    // force_kernel_set throws, nothing has changed and no destructor runs. Scopes must end in
    // reverse order of creation, since each restores what it found.
    const int forced = g_forced.load(std::memory_order_relaxed);
    if (forced >= 0) m_previous = static_cast<KernelSet>(forced);
    force_kernel_set(set);
}

// m_previous is empty or a set that passed the check before, and the CPU features stay fixed, so
// this call does not throw out of the destructor.
ForcedKernelSet::~ForcedKernelSet() { force_kernel_set(m_previous); }

double peak_fma_flops(double seconds) {
    using Clock = std::chrono::steady_clock;
    auto elapsed = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    float sink = 0.0f;  // the chains' results, unused
    // Rounds that take one thread about 50 ms: long enough to hide the threads' start.
    size_t rounds = 1 << 16;
    for (;;) {
        const auto t0 = Clock::now();
        fma_chains(rounds, sink);
        const double s = elapsed(t0);
        if (s > 0.01 || rounds > (size_t{1} << 40)) {
            // Scales the timed run to 0.05 s: 4194304 rounds in 0.02 s become about 10.5 million.
            // The floor on s prevents a division by zero, and the + 1 keeps the count above zero.
            rounds = static_cast<size_t>(static_cast<double>(rounds) * 0.05 / std::max(s, 1e-6)) + 1;
            break;
        }
        rounds *= 4;
    }
    const int threads = util::worker_count();
    std::vector<float> sinks(static_cast<size_t>(threads), 0.0f);
    double best = 0.0;
    const auto start = Clock::now();
    do {
        std::atomic<double> flops{0.0};
        const auto t0 = Clock::now();
        util::for_chunks(threads, 1, [&](int first, int end) {
            for (int t = first; t < end; ++t) {
                const double f = fma_chains(rounds, sinks[static_cast<size_t>(t)]);
                double cur = flops.load();
                // A failed exchange reloads cur, so the sum is recomputed from the latest total.
                while (!flops.compare_exchange_weak(cur, cur + f)) {
                }
            }
        });
        // Interruptions lower the rate of a pass, so the best pass comes closest to the peak. The
        // do loop makes one pass even when seconds is zero or negative.
        best = std::max(best, flops.load() / elapsed(t0));
    } while (elapsed(start) < seconds);
    return best;
}

}  // namespace klvr::engine
