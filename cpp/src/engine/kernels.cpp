#include "klvr/engine/kernels.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace klvr::engine {
namespace {

// -1: automatic; otherwise the forced KernelSet.
std::atomic<int> g_forced{-1};

KernelSet widest_runnable() {
    const CpuFeatures& f = cpu_features();
    return f.avx2 && f.fma ? KernelSet::Avx2 : KernelSet::Portable;
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = [] {
        CpuFeatures f;
#if defined(__x86_64__) || defined(_M_X64)
        __builtin_cpu_init();
        f.avx2 = __builtin_cpu_supports("avx2") != 0;
        f.fma = __builtin_cpu_supports("fma") != 0;
#endif
        return f;
    }();
    return features;
}

std::vector<KernelSet> runnable_kernel_sets() {
    std::vector<KernelSet> sets{KernelSet::Portable};
    if (widest_runnable() == KernelSet::Avx2) sets.push_back(KernelSet::Avx2);
    return sets;
}

KernelSet active_kernel_set() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced < 0 ? widest_runnable() : static_cast<KernelSet>(forced);
}

const char* kernel_set_name(KernelSet set) {
    return set == KernelSet::Avx2 ? "avx2" : "portable";
}

KernelSet kernel_set_from_name(std::string_view name) {
    if (name == "portable") return KernelSet::Portable;
    if (name == "avx2") return KernelSet::Avx2;
    throw std::invalid_argument("kernel set '" + std::string(name) +
                                "' is unknown, expected 'portable' or 'avx2'");
}

void force_kernel_set(std::optional<KernelSet> set) {
    if (set && *set > widest_runnable()) {
        throw std::invalid_argument(std::string("kernel set '") + kernel_set_name(*set) +
                                    "' cannot run on this CPU");
    }
    g_forced.store(set ? static_cast<int>(*set) : -1, std::memory_order_relaxed);
}

ForcedKernelSet::ForcedKernelSet(KernelSet set) {
    const int forced = g_forced.load(std::memory_order_relaxed);
    if (forced >= 0) m_previous = static_cast<KernelSet>(forced);
    force_kernel_set(set);
}

ForcedKernelSet::~ForcedKernelSet() { force_kernel_set(m_previous); }

}  // namespace klvr::engine
