#pragma once
/// The instruction-set variant the engine's kernels run (the MLP tile products, the hash-grid
/// corner search, gather and scatter, the Adam update): chosen once from the CPU's features, the
/// one place they are read, or forced by tests so that every variant the machine can run is
/// compared with the portable one. The hash-grid encoding and the Adam update are bit for bit
/// the same in every variant; the MLP
/// products of the AVX2 and AVX-512 variants fuse their multiply-adds and may sum in another
/// order, so decoded values, losses and trained weights may differ between variants within
/// float32 rounding. Within one variant results never depend on the thread count.

#include <optional>
#include <string_view>
#include <vector>

namespace klvr::engine {

/// Kernel variants, from the plainest to the widest.
enum class KernelSet {
    Portable,  ///< plain C++: no intrinsics, any machine
    Avx2,      ///< x86-64 AVX2 with FMA
    Avx512,    ///< x86-64 AVX-512 F, BW, DQ and VL (with AVX2 and FMA)
};

/// The CPU features the kernels use.
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool avx512 = false;  ///< AVX-512 F, BW, DQ and VL together
};

/// This CPU's features, detected on first use.
const CpuFeatures& cpu_features();

/// The variants this machine can run, portable first.
std::vector<KernelSet> runnable_kernel_sets();

/// The variant the kernels dispatch to: the widest runnable one unless a test forced another.
KernelSet active_kernel_set();

/// "portable", "avx2" or "avx512".
const char* kernel_set_name(KernelSet set);

/// The variant of that name; std::invalid_argument for another name.
KernelSet kernel_set_from_name(std::string_view name);

/// Internal switch for tests: every later kernel call of the process runs `set`, or again the
/// automatic choice for std::nullopt. Throws std::invalid_argument for a variant this CPU
/// cannot run. Not to be flipped while kernels run on other threads.
void force_kernel_set(std::optional<KernelSet> set);

/// force_kernel_set for one scope: forces `set`, and puts the previous choice back at the end.
class ForcedKernelSet {
public:
    explicit ForcedKernelSet(KernelSet set);
    ~ForcedKernelSet();
    ForcedKernelSet(const ForcedKernelSet&) = delete;
    ForcedKernelSet& operator=(const ForcedKernelSet&) = delete;

private:
    std::optional<KernelSet> m_previous;
};

/// float32 multiply-adds per second (counted as two FLOPs each) this machine sustains with the
/// active kernel set on every thread of the oneTBB arena, from register-resident chains of
/// independent fused multiply-adds: the compute limit the engine's kernels are measured
/// against. Runs for about `seconds` (at least one round).
double peak_fma_flops(double seconds = 0.3);

}  // namespace klvr::engine
