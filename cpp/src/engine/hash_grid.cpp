#include "klvr/engine/hash_grid.h"

#include <algorithm>
#include <climits>
#include <string>
#include <type_traits>

#include "klvr/engine/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace klvr::engine {
namespace {

constexpr int kPortable = static_cast<int>(KernelSet::Portable);
constexpr int kAvx2 = static_cast<int>(KernelSet::Avx2);
constexpr int kAvx512 = static_cast<int>(KernelSet::Avx512);

// Points per pass of the scatter: the index pass computes and prefetches the corners of this
// many points, so the add pass finds their table lines in cache instead of waiting on each miss.
constexpr size_t kEncodeChunk = 32;

// Points per pass of the encode: a longer pass spreads the per-level work (corner search,
// loop set-up) over more points and gives its prefetches longer to land.
constexpr size_t kBlendChunk = 64;

// Corner tables of a chunk of C points, corner-major: element[k * C + i] is the first table
// element of corner k of point i (every grid holds fewer than 2^32 values).
template <size_t C>
struct CornerBlock {
    uint32_t element[C * 8];
    float weight[C * 8];
};
using ChunkCorners = CornerBlock<kEncodeChunk>;

// Never inlined into the SIMD searches it completes: there the compiler could fuse the
// position's product and offset into one rounding, and the corners would differ by variant.
template <int D, size_t C>
__attribute__((noinline)) void corners_portable(const LevelParams& lv, int nf, const float* pos, size_t pos_stride,
                      size_t i0, size_t m, CornerBlock<C>& c) {
    constexpr int K = 1 << D;
    uint64_t e[K];
    float w[K];
    for (size_t i = i0; i < m; ++i) {
        grid_corners<D>(lv, nf, pos + i * pos_stride, e, w);
        for (int k = 0; k < K; ++k) {
            c.element[k * C + i] = static_cast<uint32_t>(e[k]);
            c.weight[k * C + i] = w[k];
        }
    }
}

#if defined(__x86_64__)
// Eight points at a time, the same float operations in the same order as grid_corners (a
// product, then the offset, never fused), so both paths give identical corners and weights.
// Lanes whose cell lies outside the grid or outside int32 take the portable path.
template <int D, size_t C>
__attribute__((target("avx2"))) void corners_avx2(const LevelParams& lv, int nf,
                                                  const float* const* soa, const float* pos,
                                                  size_t pos_stride, size_t m, CornerBlock<C>& c) {
    constexpr int K = 1 << D;
    const __m256 scale = _mm256_set1_ps(lv.scale);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 limit = _mm256_set1_ps(2147483520.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256i features = _mm256_set1_epi32(nf);
    const __m256i offset = _mm256_set1_epi32(static_cast<int>(lv.offset));
    const __m256i res = _mm256_set1_epi32(static_cast<int>(std::min<int64_t>(lv.resolution, INT32_MAX)));
    const __m256i size = _mm256_set1_epi32(static_cast<int>(std::min<uint64_t>(lv.size, INT32_MAX)));
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(lv.size - 1)));
    const __m256i ones = _mm256_set1_epi32(1);
    // A dense level has at most 2^30 vertices, so the index of a corner one past the last
    // vertex (below res + res^2 + res^3) stays within int32; checked rather than assumed.
    const bool dense_fits = !lv.hashed && lv.resolution <= (D == 2 ? 32768 : 1024);
    for (size_t g = 0; g < m; g += 8) {
        __m256 frac[D];
        __m256i lo[D];
        int ok = 0xff;
        for (int d = 0; d < D; ++d) {
            const __m256 p = _mm256_loadu_ps(soa[d] + g);
            const __m256 scaled = _mm256_add_ps(_mm256_mul_ps(p, scale), half);
            const __m256 fl = _mm256_floor_ps(scaled);
            frac[d] = _mm256_sub_ps(scaled, fl);
            ok &= _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, fl), limit, _CMP_LT_OQ));
            lo[d] = _mm256_cvttps_epi32(fl);
            if (!lv.hashed) {
                const __m256i in = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), lo[d]),
                                                       _mm256_cmpgt_epi32(res, lo[d]));
                ok &= _mm256_movemask_ps(_mm256_castsi256_ps(in));
            }
        }
        if (ok != 0xff || (!lv.hashed && !dense_fits)) {
            corners_portable<D, C>(lv, nf, pos, pos_stride, g, std::min(g + 8, m), c);
            continue;
        }
        __m256i term[D][2];
        __m256 w1[D][2];
        for (int d = 0; d < D; ++d) {
            w1[d][0] = _mm256_sub_ps(one, frac[d]);
            w1[d][1] = frac[d];
            if (lv.hashed) {
                const __m256i prime = _mm256_set1_epi32(static_cast<int>(kHashPrimes[d]));
                term[d][0] = _mm256_mullo_epi32(lo[d], prime);
                term[d][1] = _mm256_add_epi32(term[d][0], prime);
            } else {
                __m256i stride = ones;
                for (int e = 0; e < d; ++e) stride = _mm256_mullo_epi32(stride, res);
                term[d][0] = _mm256_mullo_epi32(lo[d], stride);
                term[d][1] = _mm256_add_epi32(term[d][0], stride);
            }
        }
        for (int k = 0; k < K; ++k) {
            __m256i idx = term[0][k & 1];
            __m256 w = w1[0][k & 1];
            for (int d = 1; d < D; ++d) {
                const int b = (k >> d) & 1;
                idx = lv.hashed ? _mm256_xor_si256(idx, term[d][b]) : _mm256_add_epi32(idx, term[d][b]);
                w = _mm256_mul_ps(w, w1[d][b]);
            }
            if (lv.hashed) {
                idx = _mm256_and_si256(idx, mask);
            } else {
                // the upper corner can pass the last vertex: one table length back
                const __m256i over = _mm256_cmpgt_epi32(idx, _mm256_sub_epi32(size, ones));
                idx = _mm256_sub_epi32(idx, _mm256_and_si256(over, size));
            }
            const __m256i el = _mm256_add_epi32(offset, _mm256_mullo_epi32(idx, features));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.element + k * C + g), el);
            _mm256_storeu_ps(c.weight + k * C + g, w);
        }
    }
}

// corners_avx2 on sixteen points at a time.
template <int D, size_t C>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"))) void corners_avx512(
    const LevelParams& lv, int nf, const float* const* soa, const float* pos, size_t pos_stride, size_t m,
    CornerBlock<C>& c) {
    constexpr int K = 1 << D;
    const __m512 scale = _mm512_set1_ps(lv.scale);
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 limit = _mm512_set1_ps(2147483520.0f);
    const __m512i features = _mm512_set1_epi32(nf);
    const __m512i offset = _mm512_set1_epi32(static_cast<int>(lv.offset));
    const __m512i res = _mm512_set1_epi32(static_cast<int>(std::min<int64_t>(lv.resolution, INT32_MAX)));
    const __m512i size = _mm512_set1_epi32(static_cast<int>(std::min<uint64_t>(lv.size, INT32_MAX)));
    const __m512i last = _mm512_sub_epi32(size, _mm512_set1_epi32(1));
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(lv.size - 1)));
    const bool dense_fits = !lv.hashed && lv.resolution <= (D == 2 ? 32768 : 1024);
    for (size_t g = 0; g < m; g += 16) {
        __m512 frac[D];
        __m512i lo[D];
        __mmask16 ok = 0xffff;
        for (int d = 0; d < D; ++d) {
            const __m512 p = _mm512_loadu_ps(soa[d] + g);
            // an explicitly rounded product: the compiler may not fuse it into the add
            const __m512 scaled = _mm512_add_ps(_mm512_mul_round_ps(p, scale, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), half);
            const __m512 fl = _mm512_roundscale_ps(scaled, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            frac[d] = _mm512_sub_ps(scaled, fl);
            ok &= _mm512_cmp_ps_mask(_mm512_abs_ps(fl), limit, _CMP_LT_OQ);
            lo[d] = _mm512_cvttps_epi32(fl);
            if (!lv.hashed) {
                ok &= _mm512_cmpge_epi32_mask(lo[d], _mm512_setzero_si512()) & _mm512_cmpgt_epi32_mask(res, lo[d]);
            }
        }
        if (ok != 0xffff || (!lv.hashed && !dense_fits)) {
            corners_portable<D, C>(lv, nf, pos, pos_stride, g, std::min(g + 16, m), c);
            continue;
        }
        __m512i term[D][2];
        __m512 w1[D][2];
        for (int d = 0; d < D; ++d) {
            w1[d][0] = _mm512_sub_ps(one, frac[d]);
            w1[d][1] = frac[d];
            if (lv.hashed) {
                const __m512i prime = _mm512_set1_epi32(static_cast<int>(kHashPrimes[d]));
                term[d][0] = _mm512_mullo_epi32(lo[d], prime);
                term[d][1] = _mm512_add_epi32(term[d][0], prime);
            } else {
                __m512i stride = _mm512_set1_epi32(1);
                for (int e = 0; e < d; ++e) stride = _mm512_mullo_epi32(stride, res);
                term[d][0] = _mm512_mullo_epi32(lo[d], stride);
                term[d][1] = _mm512_add_epi32(term[d][0], stride);
            }
        }
        for (int k = 0; k < K; ++k) {
            __m512i idx = term[0][k & 1];
            __m512 w = w1[0][k & 1];
            for (int d = 1; d < D; ++d) {
                const int b = (k >> d) & 1;
                idx = lv.hashed ? _mm512_xor_si512(idx, term[d][b]) : _mm512_add_epi32(idx, term[d][b]);
                w = _mm512_mul_ps(w, w1[d][b]);
            }
            if (lv.hashed) {
                idx = _mm512_and_si512(idx, mask);
            } else {
                // the upper corner can pass the last vertex: one table length back
                idx = _mm512_mask_sub_epi32(idx, _mm512_cmpgt_epi32_mask(idx, last), idx, size);
            }
            const __m512i el = _mm512_add_epi32(offset, _mm512_mullo_epi32(idx, features));
            _mm512_storeu_si512(c.element + k * C + g, el);
            _mm512_storeu_ps(c.weight + k * C + g, w);
        }
    }
}
#endif

// The corners of the m <= C points at p (positions also in soa, structure of
// arrays, for a SIMD set) on one level, by the widest corner search that runs.
template <int D, int Set, size_t C>
inline void chunk_corners(const LevelParams& lv, int nf, const float* const* soa, const float* p,
                          size_t pos_stride, size_t m, CornerBlock<C>& cc) {
#if defined(__x86_64__)
    if constexpr (Set == static_cast<int>(KernelSet::Avx512)) {
        return corners_avx512<D, C>(lv, nf, soa, p, pos_stride, m, cc);
    } else if constexpr (Set > 0) {
        return corners_avx2<D, C>(lv, nf, soa, p, pos_stride, m, cc);
    }
#endif
    corners_portable<D, C>(lv, nf, p, pos_stride, 0, m, cc);
}

#if defined(__x86_64__)
// All F (2 or 4) features of a table entry in one SSE register, and back.
template <int F>
inline __m128 load_entry(const float* t) {
    if constexpr (F == 2) {
        return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(t)));
    } else {
        return _mm_loadu_ps(t);
    }
}

template <int F>
inline void store_entry(float* t, __m128 v) {
    if constexpr (F == 2) {
        _mm_storel_pi(reinterpret_cast<__m64*>(t), v);
    } else {
        _mm_storeu_ps(t, v);
    }
}
#endif

// Positions of the m points at p as structure of arrays, zero past m: what the SIMD corner
// search loads.
template <int D, size_t C>
inline void to_soa(const float* p, size_t pos_stride, size_t m, float (&soa)[D][C]) {
    for (size_t i = 0; i < C; ++i) {
        for (int d = 0; d < D; ++d) soa[d][i] = i < m ? p[i * pos_stride + d] : 0.0f;
    }
}

// Levels of look-ahead in the encode: the corners of level l + kEncodeAhead are computed
// before level l is gathered and prefetched point by point during its gather, so the misses
// are spread over the work instead of queueing in one burst that stalls the loads behind it.
constexpr size_t kEncodeAhead = 3;

// A level table smaller than this stays in the core's L2 across tiles: prefetching its
// corners costs issue slots and gains nothing.
constexpr uint64_t kCachedLevelBytes = uint64_t{256} << 10;

inline bool worth_prefetching(const LevelParams& lv, int nf) {
    return lv.size * static_cast<uint64_t>(nf) * sizeof(float) >= kCachedLevelBytes;
}

using BlendCorners = CornerBlock<kBlendChunk>;

// Into L2 only: a line is read a few hundred cycles later, after other levels' loads, and
// leaving L1 to the current level's lines stalled the encode less on this machine.
template <int K>
inline void prefetch_corners(const float* table, const BlendCorners& cc, size_t i) {
    for (int k = 0; k < K; ++k) __builtin_prefetch(table + cc.element[k * kBlendChunk + i], 0, 2);
}

// One level's blend for the m points of a chunk: row i gets the sum over corners, in order, of
// entry times weight, each product rounded before its sum, so every variant gives the same
// features. The corners of a later level (cn) are prefetched point by point meanwhile.
template <int K, int F>
void gather_portable(const float* table, int nf, const BlendCorners& cl, const BlendCorners& cn, bool prefetch,
                     size_t m, float* o, size_t out_stride) {
    for (size_t i = 0; i < m; ++i) {
        if (prefetch) prefetch_corners<K>(table, cn, i);
        float* oi = o + i * out_stride;
        for (int f = 0; f < nf; ++f) {
            float acc = table[cl.element[i] + f] * cl.weight[i];
            for (int k = 1; k < K; ++k) {
                acc += table[cl.element[k * kBlendChunk + i] + f] * cl.weight[k * kBlendChunk + i];
            }
            oi[f] = acc;
        }
    }
}

#if defined(__x86_64__)
// All F (2 or 4) features of an entry per load. Compiled for the wider sets, the weight's
// broadcast folds into the product (AVX-512) or into one load (AVX2); the empty asm keeps
// the compiler from fusing a product into its sum, which would round once instead of twice.
template <int K, int F>
inline void gather_entries(const float* table, const BlendCorners& cl, const BlendCorners& cn, bool prefetch,
                           size_t m, float* o, size_t out_stride) {
    for (size_t i = 0; i < m; ++i) {
        if (prefetch) prefetch_corners<K>(table, cn, i);
        __m128 acc = _mm_mul_ps(load_entry<F>(table + cl.element[i]), _mm_set1_ps(cl.weight[i]));
        __asm__("" : "+x"(acc));
        for (int k = 1; k < K; ++k) {
            __m128 p = _mm_mul_ps(load_entry<F>(table + cl.element[k * kBlendChunk + i]),
                                  _mm_set1_ps(cl.weight[k * kBlendChunk + i]));
            __asm__("" : "+x"(p));
            acc = _mm_add_ps(acc, p);
        }
        store_entry<F>(o + i * out_stride, acc);
    }
}

template <int K, int F>
__attribute__((target("avx512f,avx512vl,avx2"))) void gather_avx512(const float* table, const BlendCorners& cl,
                                                                    const BlendCorners& cn, bool prefetch, size_t m,
                                                                    float* o, size_t out_stride) {
    gather_entries<K, F>(table, cl, cn, prefetch, m, o, out_stride);
}

template <int K, int F>
__attribute__((target("avx2"))) void gather_avx2(const float* table, const BlendCorners& cl, const BlendCorners& cn,
                                                 bool prefetch, size_t m, float* o, size_t out_stride) {
    gather_entries<K, F>(table, cl, cn, prefetch, m, o, out_stride);
}
#endif

template <int K, int F, int Set>
inline void gather_level(const float* table, int nf, const BlendCorners& cl, const BlendCorners& cn, bool prefetch,
                         size_t m, float* o, size_t out_stride) {
#if defined(__x86_64__)
    if constexpr (Set == kAvx512 && (F == 2 || F == 4)) {
        return gather_avx512<K, F>(table, cl, cn, prefetch, m, o, out_stride);
    } else if constexpr (Set > 0 && (F == 2 || F == 4)) {
        return gather_avx2<K, F>(table, cl, cn, prefetch, m, o, out_stride);
    }
#endif
    gather_portable<K, F>(table, nf, cl, cn, prefetch, m, o, out_stride);
}

// Set (a KernelSet as int): past the portable one, the SIMD corner search and the gather of
// whole entries; otherwise plain C++.
template <int D, int F, int Set>
void encode_fixed(const std::vector<LevelParams>& levels, int nf_runtime, const float* table,
                  const float* pos, size_t pos_stride, size_t n, float* out, size_t out_stride) {
    const int nf = F > 0 ? F : nf_runtime;
    constexpr int K = 1 << D;
    constexpr size_t kRing = kEncodeAhead + 1;
    const size_t n_levels = levels.size();
    BlendCorners c[kRing];
    float soa_data[D][kBlendChunk];
    const float* soa[D];
    for (int d = 0; d < D; ++d) soa[d] = soa_data[d];
    for (size_t b = 0; b < n; b += kBlendChunk) {
        const size_t m = std::min(kBlendChunk, n - b);
        const float* p = pos + b * pos_stride;
        if constexpr (Set > 0) to_soa<D>(p, pos_stride, m, soa_data);
        auto corners = [&](size_t l) {
            chunk_corners<D, Set>(levels[l], nf, soa, p, pos_stride, m, c[l % kRing]);
        };
        // the first levels have no gather to hide behind: their corners go out at once
        for (size_t l = 0; l < std::min(kEncodeAhead, n_levels); ++l) {
            corners(l);
            if (!worth_prefetching(levels[l], nf)) continue;
            for (size_t i = 0; i < m; ++i) prefetch_corners<K>(table, c[l], i);
        }
        for (size_t l = 0; l < n_levels; ++l) {
            const size_t next = l + kEncodeAhead;
            const bool prefetch = next < n_levels && worth_prefetching(levels[next], nf);
            if (next < n_levels) corners(next);
            const BlendCorners& cl = c[l % kRing];
            const BlendCorners& cn = c[next % kRing];
            float* o = out + b * out_stride + l * static_cast<size_t>(nf);
            gather_level<K, F, Set>(table, nf, cl, cn, prefetch, m, o, out_stride);
        }
    }
}

template <int D, int Set>
void encode_dim(const std::vector<LevelParams>& levels, int nf, const float* table,
                const float* pos, size_t pos_stride, size_t n, float* out, size_t out_stride) {
    switch (nf) {
        case 1: return encode_fixed<D, 1, Set>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        case 2: return encode_fixed<D, 2, Set>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        case 4: return encode_fixed<D, 4, Set>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        case 8: return encode_fixed<D, 8, Set>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        default: return encode_fixed<D, 0, Set>(levels, nf, table, pos, pos_stride, n, out, out_stride);
    }
}

template <int Set>
void encode_any(int dim, const std::vector<LevelParams>& levels, int nf, const float* table,
                const float* pos, size_t pos_stride, size_t n, float* out, size_t out_stride) {
    switch (dim) {
        case 1: return encode_dim<1, Set>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        case 2: return encode_dim<2, Set>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        case 3: return encode_dim<3, Set>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        default: throw std::logic_error("hash grid without a dimension");
    }
}

// Adds g (rows of nf per point) onto the corners of the n points on one level, points in
// order, corners in order: the sums do not depend on the variant. The corners of a chunk are
// found, and (for a table worth it) their lines prefetched for writing, one chunk before its
// adds. F > 0 fixes the features per entry; Whole: the range [first, end) covers the level.
template <int D, int F, int Set, bool Whole>
void scatter_fixed(const LevelParams& lv, int nf_runtime, const float* g, const float* pos, size_t pos_stride,
                   size_t n, float* grad, uint64_t first, uint64_t end) {
    const int nf = F > 0 ? F : nf_runtime;
    constexpr int K = 1 << D;
    ChunkCorners c[2];
    float soa_data[D][kEncodeChunk];
    const float* soa[D];
    for (int d = 0; d < D; ++d) soa[d] = soa_data[d];
    auto inside = [&](uint32_t el) { return Whole || (el >= first && el < end); };
    // a small table stays in the core's cache through the adds, where its prefetch loop cost
    // about a quarter of the scatter
    const bool prefetch = worth_prefetching(lv, nf);
    auto corners = [&](size_t b, ChunkCorners& cc) {
        const size_t m = std::min(kEncodeChunk, n - b);
        const float* p = pos + b * pos_stride;
        if constexpr (Set > 0) to_soa<D>(p, pos_stride, m, soa_data);
        chunk_corners<D, Set>(lv, nf, soa, p, pos_stride, m, cc);
        if (!prefetch) return;
        for (int k = 0; k < K; ++k) {
            for (size_t i = 0; i < m; ++i) {
                const uint32_t el = cc.element[k * kEncodeChunk + i];
                if (inside(el)) __builtin_prefetch(grad + el, 1);
            }
        }
    };
    if (n == 0) return;
    corners(0, c[0]);
    for (size_t b = 0, chunk = 0; b < n; b += kEncodeChunk, ++chunk) {
        if (b + kEncodeChunk < n) corners(b + kEncodeChunk, c[(chunk + 1) & 1]);
        const ChunkCorners& cc = c[chunk & 1];
        const size_t m = std::min(kEncodeChunk, n - b);
        for (size_t i = 0; i < m; ++i) {
            const float* gi = g + (b + i) * static_cast<size_t>(nf);
            bool any = false;
            for (int f = 0; f < nf; ++f) any |= gi[f] != 0.0f;
            if (!any) continue;  // a point the ReLUs cut off adds nothing
#if defined(__x86_64__)
            if constexpr (Set > 0 && (F == 2 || F == 4)) {
                // a whole entry per load and store: per lane the same product and sum as the
                // scalar loop, with half (F 2) or a quarter (F 4) of its memory operations
                const __m128 gv = load_entry<F>(gi);
                for (int k = 0; k < K; ++k) {
                    const uint32_t el = cc.element[k * kEncodeChunk + i];
                    if (!inside(el)) continue;
                    float* e = grad + el;
                    const __m128 w = _mm_set1_ps(cc.weight[k * kEncodeChunk + i]);
                    store_entry<F>(e, _mm_add_ps(load_entry<F>(e), _mm_mul_ps(w, gv)));
                }
                continue;
            }
#endif
            for (int k = 0; k < K; ++k) {
                const uint32_t el = cc.element[k * kEncodeChunk + i];
                if (!inside(el)) continue;
                float* e = grad + el;
                const float w = cc.weight[k * kEncodeChunk + i];
                for (int f = 0; f < nf; ++f) e[f] += w * gi[f];
            }
        }
    }
}

template <int D, int Set>
void scatter_dim(const LevelParams& lv, int nf, const float* g, const float* pos, size_t pos_stride, size_t n,
                 float* grad, uint64_t first, uint64_t end) {
    const bool whole = first <= lv.offset && end >= lv.offset + lv.size * static_cast<uint64_t>(nf);
    auto run = [&](auto fixed) {
        constexpr int F = decltype(fixed)::value;
        if (whole) return scatter_fixed<D, F, Set, true>(lv, nf, g, pos, pos_stride, n, grad, first, end);
        scatter_fixed<D, F, Set, false>(lv, nf, g, pos, pos_stride, n, grad, first, end);
    };
    switch (nf) {
        case 1: return run(std::integral_constant<int, 1>{});
        case 2: return run(std::integral_constant<int, 2>{});
        case 4: return run(std::integral_constant<int, 4>{});
        case 8: return run(std::integral_constant<int, 8>{});
        default: return run(std::integral_constant<int, 0>{});
    }
}

template <int Set>
void scatter_any(int dim, const LevelParams& lv, int nf, const float* g, const float* pos, size_t pos_stride,
                 size_t n, float* grad, uint64_t first, uint64_t end) {
    switch (dim) {
        case 1: return scatter_dim<1, Set>(lv, nf, g, pos, pos_stride, n, grad, first, end);
        case 2: return scatter_dim<2, Set>(lv, nf, g, pos, pos_stride, n, grad, first, end);
        case 3: return scatter_dim<3, Set>(lv, nf, g, pos, pos_stride, n, grad, first, end);
        default: throw std::logic_error("hash grid without a dimension");
    }
}

}  // namespace

HashGrid::HashGrid(const GridConfig& config)
    : HashGrid(config, grid_layout(config.dim, config.n_levels, config.n_features_per_level,
                                   config.log2_hashmap_size, config.base_resolution,
                                   config.per_level_scale)) {}

HashGrid::HashGrid(const GridConfig& config, const GridLayout& layout) {
    if (config.dim < 1 || config.dim > kMaxEngineGridDim) {
        throw std::invalid_argument("hash grid dimension " + std::to_string(config.dim) +
                                    " is outside 1 to " + std::to_string(kMaxEngineGridDim));
    }
    m_dim = config.dim;
    m_n_features = config.n_features_per_level;
    m_n_params = layout.n_params;
    m_levels.reserve(layout.levels.size());
    for (const GridLevel& g : layout.levels) {
        m_levels.push_back(LevelParams{static_cast<float>(g.scale), g.resolution, g.size,
                                       g.hashed, g.offset});
    }
}

void HashGrid::encode(const float* table, const float* pos, size_t pos_stride, size_t n,
                      float* out, size_t out_stride) const {
#if defined(__x86_64__)
    switch (active_kernel_set()) {
        case KernelSet::Avx512:
            return encode_any<kAvx512>(m_dim, m_levels, m_n_features, table, pos, pos_stride, n, out, out_stride);
        case KernelSet::Avx2:
            return encode_any<kAvx2>(m_dim, m_levels, m_n_features, table, pos, pos_stride, n, out, out_stride);
        default: break;
    }
#endif
    encode_any<kPortable>(m_dim, m_levels, m_n_features, table, pos, pos_stride, n, out, out_stride);
}

}  // namespace klvr::engine

namespace klvr::engine {

void HashGrid::scatter_level(int level, const float* grad_features, const float* pos, size_t pos_stride,
                             size_t n, float* grad, uint64_t first, uint64_t end) const {
    if (level < 0 || level >= n_levels()) {
        throw std::out_of_range("level " + std::to_string(level) + " of a grid of " + std::to_string(n_levels()));
    }
    if (first % static_cast<uint64_t>(m_n_features) != 0) {
        throw std::invalid_argument("scatter range starts at " + std::to_string(first) + ", inside an entry of " +
                                    std::to_string(m_n_features) + " features");
    }
    const LevelParams& lv = m_levels[static_cast<size_t>(level)];
#if defined(__x86_64__)
    switch (active_kernel_set()) {
        case KernelSet::Avx512: return scatter_any<kAvx512>(m_dim, lv, m_n_features, grad_features, pos, pos_stride, n, grad, first, end);
        case KernelSet::Avx2: return scatter_any<kAvx2>(m_dim, lv, m_n_features, grad_features, pos, pos_stride, n, grad, first, end);
        default: break;
    }
#endif
    scatter_any<kPortable>(m_dim, lv, m_n_features, grad_features, pos, pos_stride, n, grad, first, end);
}

}  // namespace klvr::engine
