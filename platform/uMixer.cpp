#include "uMixer.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

#include "uAudioTypes.h"
#include "uSincTable.h"
#include "uWaveData.h"
#include "uWaveStream.h"

namespace audio {

namespace {

enum After : int { AfterNothing, AfterStop, AfterRestart, AfterRelease };

constexpr std::size_t kCommandCapacity = 16384;
constexpr std::size_t kEventCapacity = 4096;
constexpr int kQueueWaitMs = 2000;
constexpr int kWidestKernel = 16; // frames one kernel step may touch past its piece
constexpr float kFracUnit = 1.0f / 16777216.0f;
constexpr int kGlidePieceFrames = 48; // a rate change is spread over pieces of this many frames

std::uint64_t packGains(float left, float right)
{
    return std::uint64_t(std::bit_cast<std::uint32_t>(left)) | (std::uint64_t(std::bit_cast<std::uint32_t>(right)) << 32);
}

void unpackGains(std::uint64_t bits, float& left, float& right)
{
    left = std::bit_cast<float>(std::uint32_t(bits));
    right = std::bit_cast<float>(std::uint32_t(bits >> 32));
}

std::int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// ---- Render kernels ----
//
// A kernel renders one piece of one voice: it interpolates the source at the playhead, weights
// the result and adds it to the two mix accumulators, W output frames per step. Within one
// instruction set every output frame gets the same arithmetic whether its taps were loaded
// straight from the data or fetched one by one where they straddle the start or the end of the
// source, so a looped source sounds exactly like its content laid out end to end.
namespace kernels {

// A voice's data as the kernels read it: samples of type S (int16 or float), C interleaved
// channels.
struct Source {
    const void* samples;
    std::int64_t frames;
    bool looped;
    const SincTable* sinc; // the sinc resampler's filter for the piece's step
    // How often the voice has passed its end since it started: a looped source sounds like its
    // content laid out end to end from the start on, silence before it.
    std::int64_t* passes;
};

// Frame k of a piece (n = k + 1) is weighted by (l + dl n)(f + df n) on the left and by
// (r + dr n)(f + df n) on the right; f carries the 16-bit scale. Unramped pieces use l f, r f.
struct Weights {
    float l, r, dl, dr, f, df;
};

// The taps a resampler reads around the playhead's frame i: i + First .. i + First + Taps - 1.
template <Resampler R>
struct Shape;
template <>
struct Shape<Resampler::Linear> {
    static constexpr int First = 0, Taps = 2;
};
template <>
struct Shape<Resampler::Cubic> {
    static constexpr int First = -1, Taps = 4;
};

// The playhead range in which every tap lies inside the data: [lo, hi), for taps from the
// playhead's frame + first on.
struct Inside {
    std::uint64_t lo, hi;
    Inside(std::int64_t frames, int first, int taps)
    {
        const std::int64_t last = frames - (first + taps - 1);
        lo = std::uint64_t(-first) << 32;
        hi = last > 0 ? std::uint64_t(last) << 32 : 0;
    }
};

// Taps of W output frames from pos on, one frame at a time: wrapped round a looped source,
// silence outside a one-shot one. frac: the playhead's fraction, the low half of its 32.32.
template <typename S, int C, Resampler R, int W>
inline void fetchTaps(const Source& source, std::uint64_t pos, std::uint64_t step, float (&tap)[C][Shape<R>::Taps][W],
                      std::uint32_t (&frac)[W])
{
    using Sh = Shape<R>;
    const S* x = static_cast<const S*>(source.samples);
    const std::int64_t frames = source.frames;
    const std::uint64_t end = std::uint64_t(frames) << 32;
    for (int j = 0; j < W; ++j) {
        std::uint64_t p = pos + std::uint64_t(j) * step;
        const std::int64_t passes = *source.passes + std::int64_t(p / end);
        if (source.looped)
            p %= end;
        frac[j] = std::uint32_t(p);
        const std::int64_t i0 = std::int64_t(p >> 32) + Sh::First;
        for (int i = 0; i < Sh::Taps; ++i) {
            std::int64_t at = i0 + i;
            bool inside = true;
            if (source.looped) {
                inside = at + passes * frames >= 0;
                at %= frames;
                if (at < 0)
                    at += frames;
            } else {
                inside = at >= 0 && at < frames;
            }
            for (int c = 0; c < C; ++c)
                tap[c][i][j] = inside ? float(x[at * C + c]) : 0.0f;
        }
    }
}

// The playhead's fraction as a float in [0, 1): its top 24 bits, which convert exactly.
inline float fractionOf(std::uint32_t frac)
{
    return float(std::int32_t(frac >> 8)) * kFracUnit;
}

// The sinc's first tap, relative to the playhead's frame.
constexpr int sincFirst(int taps)
{
    return 1 - taps / 2;
}

// The sinc's phase row of the playhead's fraction, and where the fraction lies between that
// phase and the next, in [0, 1): the low 25 bits, which convert exactly.
inline std::uint32_t sincPhase(std::uint32_t frac)
{
    return frac >> (32 - kSincPhaseBits);
}
inline float sincBetween(std::uint32_t frac)
{
    constexpr int kBits = 32 - kSincPhaseBits;
    return float(std::int32_t(frac & ((1u << kBits) - 1))) * (1.0f / float(1u << kBits));
}

// The sinc's taps of the frame at playhead p (below the end), one by one, interleaved as the
// source is: wrapped round a looped source (its start passes times passed), silence outside a
// one-shot one. Out of line: GCC 12,
// inlining it into the SIMD kernels, vectorised it into wrong taps for stereo float sources.
template <typename S, int C>
__attribute__((noinline)) void fetchSincTaps(const Source& source, std::uint64_t p, std::int64_t passes, int taps, float* tap)
{
    const S* x = static_cast<const S*>(source.samples);
    const std::int64_t frames = source.frames;
    const std::int64_t i0 = std::int64_t(p >> 32) + sincFirst(taps);
    for (int j = 0; j < taps; ++j) {
        std::int64_t at = i0 + j;
        bool inside = true;
        if (source.looped) {
            inside = at + passes * frames >= 0;
            at %= frames;
            if (at < 0)
                at += frames;
        } else {
            inside = at >= 0 && at < frames;
        }
        for (int c = 0; c < C; ++c)
            tap[j * C + c] = inside ? float(x[at * C + c]) : 0.0f;
    }
}

// How many of the W frames from pos on a one-shot source still has (at least 1: pos < end).
inline int framesBeforeEnd(std::uint64_t pos, std::uint64_t step, std::uint64_t end, int count)
{
    return int(std::min<std::uint64_t>(std::uint64_t(count), (end - pos + step - 1) / step));
}

// The portable kernel: interpolates a run of frames one at a time, then weights and adds the run
// in a loop the compiler vectorises with whatever the baseline instruction set offers.
struct Plain {
    static constexpr int kRun = 64;

    template <Resampler R>
    static float interpolate(const float (&x)[Shape<R>::Taps][1], float t)
    {
        if constexpr (R == Resampler::Linear) {
            return (x[1][0] - x[0][0]) * t + x[0][0];
        } else {
            // Catmull-Rom: passes through every sample, continuous slope.
            const float xm1 = x[0][0], x0 = x[1][0], x1 = x[2][0], x2 = x[3][0];
            const float c1 = 0.5f * (x1 - xm1);
            const float c2 = ((-2.5f * x0 + xm1) + 2.0f * x1) + -0.5f * x2;
            const float c3 = 1.5f * (x0 - x1) + 0.5f * (x2 - xm1);
            return ((c3 * t + c2) * t + c1) * t + x0;
        }
    }

    // Adds frames k .. k + len - 1 (a and b: their left and right samples) to the accumulators.
    template <bool Ramped>
    static void accumulate(const float* __restrict a, const float* __restrict b, const Weights w,
                           float* __restrict accL, float* __restrict accR, int k, int len)
    {
        if constexpr (Ramped) {
            for (int j = 0; j < len; ++j) {
                const float n = float(k + j + 1);
                const float f = w.df * n + w.f;
                accL[k + j] += a[j] * ((w.dl * n + w.l) * f);
                accR[k + j] += b[j] * ((w.dr * n + w.r) * f);
            }
        } else {
            const float gl = w.l * w.f, gr = w.r * w.f;
            for (int j = 0; j < len; ++j) {
                accL[k + j] += a[j] * gl;
                accR[k + j] += b[j] * gr;
            }
        }
    }

    // One frame of the sinc from its taps p (interleaved, C channels) and its phase row: eight
    // partial sums, so that the compiler may keep them in vector registers.
    template <typename T, int C>
    static void sincFrame(const T* p, const float* row, int taps, float t, float (&y)[C])
    {
        for (int c = 0; c < C; ++c) {
            float part[8] = {};
            for (int j = 0; j < taps; j += 8)
                for (int l = 0; l < 8; ++l)
                    part[l] += float(p[(j + l) * C + c]) * (row[taps + j + l] * t + row[j + l]);
            y[c] = ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
        }
    }

    template <typename S, int C, bool Ramped>
    static int runSinc(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w, float* accL,
                       float* accR, int len)
    {
        if (source.frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(source.samples);
        const std::uint64_t end = std::uint64_t(source.frames) << 32;
        const SincTable& table = *source.sinc;
        const int taps = table.taps, first = sincFirst(taps);
        const Inside inside(source.frames, first, taps);
        float out[C][kRun];
        float tap[kSincMaxTaps * C];
        float y[C];
        int k = 0;
        while (k < len) {
            const int want = std::min(kRun, len - k);
            int got = 0;
            for (; got < want; ++got, pos += step) {
                if (pos >= end) {
                    if (!source.looped)
                        break;
                    *source.passes += std::int64_t(pos / end);
                    pos %= end;
                }
                const std::uint32_t frac = std::uint32_t(pos);
                const float* row = table.row(sincPhase(frac));
                if (pos >= inside.lo && pos < inside.hi) {
                    sincFrame<S, C>(x + (std::int64_t(pos >> 32) + first) * C, row, taps, sincBetween(frac), y);
                } else {
                    fetchSincTaps<S, C>(source, pos, *source.passes, taps, tap);
                    sincFrame<float, C>(tap, row, taps, sincBetween(frac), y);
                }
                for (int c = 0; c < C; ++c)
                    out[c][got] = y[c];
            }
            accumulate<Ramped>(out[0], out[C - 1], w, accL, accR, k, got);
            k += got;
            if (got < want)
                break;
        }
        return k;
    }

    template <typename S, int C, Resampler R, bool Ramped>
    static int run(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w, float* accL,
                   float* accR, int len)
    {
        if constexpr (R == Resampler::Sinc)
            return runSinc<S, C, Ramped>(source, pos, step, w, accL, accR, len);
        else
            return runTaps<S, C, R, Ramped>(source, pos, step, w, accL, accR, len);
    }

    template <typename S, int C, Resampler R, bool Ramped>
    static int runTaps(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w, float* accL,
                       float* accR, int len)
    {
        using Sh = Shape<R>;
        if (source.frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(source.samples);
        const std::uint64_t end = std::uint64_t(source.frames) << 32;
        const Inside inside(source.frames, Sh::First, Sh::Taps);
        float out[C][kRun];
        float tap[C][Sh::Taps][1];
        std::uint32_t frac[1];
        int k = 0;
        while (k < len) {
            const int want = std::min(kRun, len - k);
            int got = 0;
            while (got < want) {
                if (pos >= end) {
                    if (!source.looped)
                        break;
                    *source.passes += std::int64_t(pos / end);
                    pos %= end;
                }
                if (pos >= inside.lo && pos < inside.hi) {
                    const int run = int(std::min<std::uint64_t>((inside.hi - pos + step - 1) / step, std::uint64_t(want - got)));
                    for (int j = 0; j < run; ++j, ++got, pos += step) {
                        const S* p = x + (std::int64_t(pos >> 32) + Sh::First) * C;
                        for (int i = 0; i < Sh::Taps; ++i)
                            for (int c = 0; c < C; ++c)
                                tap[c][i][0] = float(p[i * C + c]);
                        const float t = fractionOf(std::uint32_t(pos));
                        for (int c = 0; c < C; ++c)
                            out[c][got] = interpolate<R>(tap[c], t);
                    }
                } else {
                    fetchTaps<S, C, R, 1>(source, pos, step, tap, frac);
                    for (int c = 0; c < C; ++c)
                        out[c][got] = interpolate<R>(tap[c], fractionOf(frac[0]));
                    ++got;
                    pos += step;
                }
            }
            accumulate<Ramped>(out[0], out[C - 1], w, accL, accR, k, got);
            k += got;
            if (got < want)
                break;
        }
        return k;
    }
};

} // namespace kernels

// The SIMD kernels. Whatever these functions inline is compiled for the named instruction set;
// they run only where KernelSupported says so.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace kernels {

struct Avx2 {
    static constexpr int W = 8;

    static __m256 low16(__m256i pairs) { return _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16)); }
    static __m256 high16(__m256i pairs) { return _mm256_cvtepi32_ps(_mm256_srai_epi32(pairs, 16)); }

    // Loads the taps of W frames whose first taps are at frames idx + First.
    template <typename S, int C, Resampler R>
    static void gather(const S* x, __m256i idx, __m256 (&tap)[C][Shape<R>::Taps])
    {
        using Sh = Shape<R>;
        if constexpr (std::is_same_v<S, std::int16_t>) {
            // Two 16-bit samples per 32-bit load: neighbours in mono, left and right in stereo.
            const int* base = reinterpret_cast<const int*>(x);
            if constexpr (C == 1) {
                for (int i = 0; i < Sh::Taps; i += 2) {
                    const __m256i at = _mm256_add_epi32(idx, _mm256_set1_epi32(Sh::First + i));
                    const __m256i pairs = _mm256_i32gather_epi32(base, at, 2);
                    tap[0][i] = low16(pairs);
                    tap[0][i + 1] = high16(pairs);
                }
            } else {
                for (int i = 0; i < Sh::Taps; ++i) {
                    const __m256i at = _mm256_add_epi32(idx, _mm256_set1_epi32(Sh::First + i));
                    const __m256i pairs = _mm256_i32gather_epi32(base, at, 4);
                    tap[0][i] = low16(pairs);
                    tap[1][i] = high16(pairs);
                }
            }
        } else {
            for (int i = 0; i < Sh::Taps; ++i) {
                const __m256i at = _mm256_add_epi32(idx, _mm256_set1_epi32(Sh::First + i));
                for (int c = 0; c < C; ++c)
                    tap[c][i] = _mm256_i32gather_ps(x + c, at, 4 * C);
            }
        }
    }

    // Mono 16-bit taps without a gather, when every frame's taps lie within the 17 samples from
    // x on: the frames' offsets p from x pick sample pairs out of two loads, one starting at an
    // even offset and one at an odd one.
    static constexpr int kWindow = 17;
    template <Resampler R>
    static constexpr int kReach = 2 * (W - Shape<R>::Taps / 2) + 1; // the largest p

    template <Resampler R>
    static void window(const std::int16_t* x, __m256i p, __m256 (&tap)[1][Shape<R>::Taps])
    {
        const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
        const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 1));
        const __m256 isOdd = _mm256_castsi256_ps(_mm256_slli_epi32(p, 31));
        __m256i half = _mm256_srli_epi32(p, 1);
        for (int i = 0; i < Shape<R>::Taps; i += 2) {
            const __m256 fromEven = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(even, half));
            const __m256 fromOdd = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(odd, half));
            const __m256i pairs = _mm256_castps_si256(_mm256_blendv_ps(fromEven, fromOdd, isOdd));
            tap[0][i] = low16(pairs);
            tap[0][i + 1] = high16(pairs);
            half = _mm256_add_epi32(half, _mm256_set1_epi32(1));
        }
    }

    template <Resampler R>
    static __m256 interpolate(const __m256 (&x)[Shape<R>::Taps], __m256 t)
    {
        if constexpr (R == Resampler::Linear) {
            return _mm256_fmadd_ps(_mm256_sub_ps(x[1], x[0]), t, x[0]);
        } else {
            const __m256 c1 = _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_sub_ps(x[2], x[0]));
            __m256 c2 = _mm256_fmadd_ps(_mm256_set1_ps(-2.5f), x[1], x[0]);
            c2 = _mm256_fmadd_ps(_mm256_set1_ps(2.0f), x[2], c2);
            c2 = _mm256_fmadd_ps(_mm256_set1_ps(-0.5f), x[3], c2);
            const __m256 c3 = _mm256_fmadd_ps(_mm256_set1_ps(1.5f), _mm256_sub_ps(x[1], x[2]),
                                              _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_sub_ps(x[3], x[0])));
            return _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_fmadd_ps(c3, t, c2), t, c1), t, x[1]);
        }
    }

    // Sinc taps j .. j + 7 of a frame (interleaved, C channels), each channel in a vector.
    template <typename T, int C>
    static void sincLoad(const T* p, int j, __m256 (&v)[C])
    {
        if constexpr (std::is_same_v<T, std::int16_t>) {
            if constexpr (C == 1) {
                v[0] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j))));
            } else {
                const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * j));
                v[0] = low16(pairs);
                v[1] = high16(pairs);
            }
        } else if constexpr (C == 1) {
            v[0] = _mm256_loadu_ps(p + j);
        } else {
            const __m256 a = _mm256_loadu_ps(p + 2 * j), b = _mm256_loadu_ps(p + 2 * j + W);
            v[0] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
            v[1] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
        }
    }

    // One frame of the sinc, still spread over the lanes.
    template <typename T, int C, int Taps>
    static void sincFrame(const T* p, const float* row, __m256 t, __m256 (&acc)[C])
    {
        for (int c = 0; c < C; ++c)
            acc[c] = _mm256_setzero_ps();
        __m256 v[C];
#pragma GCC unroll 16
        for (int j = 0; j + W <= Taps; j += W) {
            const __m256 coef = _mm256_fmadd_ps(_mm256_loadu_ps(row + Taps + j), t, _mm256_loadu_ps(row + j));
            sincLoad<T, C>(p, j, v);
            for (int c = 0; c < C; ++c)
                acc[c] = _mm256_fmadd_ps(v[c], coef, acc[c]);
        }
        static_assert(Taps % W == 0);
    }

    // The lane sums of eight vectors, in order.
    static __m256 sum8(const __m256 (&a)[W])
    {
        const __m256 q0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
        const __m256 q1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
        return _mm256_add_ps(_mm256_permute2f128_ps(q0, q1, 0x20), _mm256_permute2f128_ps(q0, q1, 0x31));
    }

    // Frames of a piece whose taps all lie inside the data, x at the first one's first tap.
    template <typename T, int C, int Taps>
    static void sincStraight(const T* x, std::uint64_t pos, std::uint64_t step, const float* rows,
                             const std::uint32_t* phase, const float* between, __m256 (&sums)[C][W])
    {
        __m256 acc[C];
        std::uint64_t p = pos;
        for (int j = 0; j < W; ++j, p += step) {
            sincFrame<T, C, Taps>(x + std::int64_t((p >> 32) - (pos >> 32)) * C, rows + std::size_t(phase[j]) * 2 * Taps,
                                  _mm256_set1_ps(between[j]), acc);
            for (int c = 0; c < C; ++c)
                sums[c][j] = acc[c];
        }
    }

    // Picks the code unrolled for the piece's filter length.
    template <typename S, int C, bool Ramped, std::size_t Band = 0>
    static int runSinc(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w, float* accL,
                       float* accR, int len)
    {
        if constexpr (Band + 1 < std::size(kSincBands))
            if (source.sinc->taps != kSincBands[Band].taps)
                return runSinc<S, C, Ramped, Band + 1>(source, pos, step, w, accL, accR, len);
        return runSincOf<S, C, Ramped, kSincBands[Band].taps>(source, pos, step, w, accL, accR, len);
    }

    template <typename S, int C, bool Ramped, int Taps>
    static int runSincOf(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w,
                         float* accL, float* accR, int len)
    {
        if (source.frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(source.samples);
        const std::uint64_t end = std::uint64_t(source.frames) << 32;
        const SincTable& table = *source.sinc;
        constexpr int first = sincFirst(Taps);
        const Inside inside(source.frames, first, Taps);
        const __m256 l = _mm256_set1_ps(w.l), r = _mm256_set1_ps(w.r), f = _mm256_set1_ps(w.f);
        const __m256 dl = _mm256_set1_ps(w.dl), dr = _mm256_set1_ps(w.dr), df = _mm256_set1_ps(w.df);
        const __m256 steady = _mm256_set1_ps(w.l * w.f), steadyR = _mm256_set1_ps(w.r * w.f);
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        __m256 n = _mm256_setr_ps(1, 2, 3, 4, 5, 6, 7, 8);
        const __m256i fracSteps = _mm256_mullo_epi32(lanes, _mm256_set1_epi32(std::int32_t(step)));
        const __m256i betweenMask = _mm256_set1_epi32((1 << (32 - kSincPhaseBits)) - 1);
        const __m256 betweenUnit = _mm256_set1_ps(1.0f / float(1u << (32 - kSincPhaseBits)));
        alignas(32) std::uint32_t phase[W];
        alignas(32) float between[W];
        __m256 sums[C][W];
        __m256 acc[C];
        float tap[Taps * C];
        int k = 0;
        while (k < len) {
            if (pos >= end) {
                if (!source.looped)
                    break;
                *source.passes += std::int64_t(pos / end);
                pos %= end;
            }
            int count = std::min(W, len - k);
            const std::uint64_t last = pos + std::uint64_t(W - 1) * step;
            if (!source.looped && last >= end)
                count = framesBeforeEnd(pos, step, end, count);
            if (pos >= inside.lo && last < inside.hi) {
                // Every frame's taps inside the data, those past count too. The phases and the
                // fractions between them of all W frames at once.
                const __m256i fr = _mm256_add_epi32(_mm256_set1_epi32(std::int32_t(pos)), fracSteps);
                _mm256_store_si256(reinterpret_cast<__m256i*>(phase), _mm256_srli_epi32(fr, 32 - kSincPhaseBits));
                _mm256_store_ps(between, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(fr, betweenMask)), betweenUnit));
                const std::int64_t base = std::int64_t(pos >> 32) + first;
                sincStraight<S, C, Taps>(x + base * C, pos, step, table.rows, phase, between, sums);
            } else {
                for (int j = 0; j < W; ++j) {
                    if (j < count) {
                        std::uint64_t p = pos + std::uint64_t(j) * step;
                        const std::int64_t passes = *source.passes + std::int64_t(p / end);
                        if (source.looped)
                            p %= end;
                        const std::uint32_t frac = std::uint32_t(p);
                        fetchSincTaps<S, C>(source, p, passes, Taps, tap);
                        sincFrame<float, C, Taps>(tap, table.row(sincPhase(frac)), _mm256_set1_ps(sincBetween(frac)), acc);
                    } else {
                        for (int c = 0; c < C; ++c)
                            acc[c] = _mm256_setzero_ps();
                    }
                    for (int c = 0; c < C; ++c)
                        sums[c][j] = acc[c];
                }
            }
            const __m256 a = sum8(sums[0]);
            const __m256 b = C == 2 ? sum8(sums[C - 1]) : a;
            __m256 gl = steady, gr = steadyR;
            if constexpr (Ramped) {
                const __m256 fade = _mm256_fmadd_ps(df, n, f);
                gl = _mm256_mul_ps(_mm256_fmadd_ps(dl, n, l), fade);
                gr = _mm256_mul_ps(_mm256_fmadd_ps(dr, n, r), fade);
                n = _mm256_add_ps(n, _mm256_set1_ps(float(W)));
            }
            const __m256 oldL = _mm256_loadu_ps(accL + k), oldR = _mm256_loadu_ps(accR + k);
            __m256 sumL = _mm256_fmadd_ps(a, gl, oldL), sumR = _mm256_fmadd_ps(b, gr, oldR);
            if (count < W) {
                const __m256 keep = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(count), lanes));
                sumL = _mm256_blendv_ps(oldL, sumL, keep);
                sumR = _mm256_blendv_ps(oldR, sumR, keep);
            }
            _mm256_storeu_ps(accL + k, sumL);
            _mm256_storeu_ps(accR + k, sumR);
            k += count;
            pos += std::uint64_t(count) * step;
        }
        return k;
    }

    template <typename S, int C, Resampler R, bool Ramped>
    static int run(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w, float* accL,
                   float* accR, int len)
    {
        if constexpr (R == Resampler::Sinc)
            return runSinc<S, C, Ramped>(source, pos, step, w, accL, accR, len);
        else
            return runTaps<S, C, R, Ramped>(source, pos, step, w, accL, accR, len);
    }

    template <typename S, int C, Resampler R, bool Ramped>
    static int runTaps(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w, float* accL,
                       float* accR, int len)
    {
        using Sh = Shape<R>;
        if (source.frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(source.samples);
        const std::uint64_t end = std::uint64_t(source.frames) << 32;
        const Inside inside(source.frames, Sh::First, Sh::Taps);
        // The playheads of the W frames, as two halves of four 64-bit lanes whose high and low
        // words are then sorted into frame indices and fractions.
        const __m256i offLow = _mm256_setr_epi64x(0, std::int64_t(step), std::int64_t(2 * step), std::int64_t(3 * step));
        const __m256i offHigh = _mm256_add_epi64(offLow, _mm256_set1_epi64x(std::int64_t(4 * step)));
        const __m256i words = _mm256_setr_epi32(1, 3, 5, 7, 0, 2, 4, 6);
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256 unit = _mm256_set1_ps(kFracUnit);
        const __m256 l = _mm256_set1_ps(w.l), r = _mm256_set1_ps(w.r), f = _mm256_set1_ps(w.f);
        const __m256 dl = _mm256_set1_ps(w.dl), dr = _mm256_set1_ps(w.dr), df = _mm256_set1_ps(w.df);
        const __m256 steady = _mm256_set1_ps(w.l * w.f), steadyR = _mm256_set1_ps(w.r * w.f);
        __m256 n = _mm256_setr_ps(1, 2, 3, 4, 5, 6, 7, 8);
        __m256 tap[C][Sh::Taps];
        alignas(32) float one[C][Sh::Taps][W];
        alignas(32) std::uint32_t frac[W];
        int k = 0;
        while (k < len) {
            if (pos >= end) {
                if (!source.looped)
                    break;
                *source.passes += std::int64_t(pos / end);
                pos %= end;
            }
            int count = std::min(W, len - k);
            const std::uint64_t last = pos + std::uint64_t(W - 1) * step;
            if (!source.looped && last >= end)
                count = framesBeforeEnd(pos, step, end, count);
            __m256i fr;
            if (pos >= inside.lo && last < inside.hi) {
                const __m256i at = _mm256_set1_epi64x(std::int64_t(pos));
                const __m256i a = _mm256_permutevar8x32_epi32(_mm256_add_epi64(at, offLow), words);
                const __m256i b = _mm256_permutevar8x32_epi32(_mm256_add_epi64(at, offHigh), words);
                fr = _mm256_permute2x128_si256(a, b, 0x31);
                const __m256i idx = _mm256_permute2x128_si256(a, b, 0x20);
                bool windowed = false;
                if constexpr (std::is_same_v<S, std::int16_t> && C == 1) {
                    const std::int64_t i0 = std::int64_t(pos >> 32);
                    windowed = std::int64_t(last >> 32) - i0 <= kReach<R> && i0 + Sh::First + kWindow <= source.frames;
                    if (windowed)
                        window<R>(x + i0 + Sh::First, _mm256_sub_epi32(idx, _mm256_set1_epi32(std::int32_t(i0))), tap);
                }
                if (!windowed)
                    gather<S, C, R>(x, idx, tap);
            } else {
                fetchTaps<S, C, R, W>(source, pos, step, one, frac);
                for (int c = 0; c < C; ++c)
                    for (int i = 0; i < Sh::Taps; ++i)
                        tap[c][i] = _mm256_load_ps(one[c][i]);
                fr = _mm256_load_si256(reinterpret_cast<const __m256i*>(frac));
            }
            const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(fr, 8)), unit);
            const __m256 a = interpolate<R>(tap[0], t);
            const __m256 b = C == 2 ? interpolate<R>(tap[C - 1], t) : a;
            __m256 gl = steady, gr = steadyR;
            if constexpr (Ramped) {
                const __m256 fade = _mm256_fmadd_ps(df, n, f);
                gl = _mm256_mul_ps(_mm256_fmadd_ps(dl, n, l), fade);
                gr = _mm256_mul_ps(_mm256_fmadd_ps(dr, n, r), fade);
                n = _mm256_add_ps(n, _mm256_set1_ps(float(W)));
            }
            const __m256 oldL = _mm256_loadu_ps(accL + k), oldR = _mm256_loadu_ps(accR + k);
            __m256 sumL = _mm256_fmadd_ps(a, gl, oldL), sumR = _mm256_fmadd_ps(b, gr, oldR);
            if (count < W) {
                const __m256 keep = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(count), lanes));
                sumL = _mm256_blendv_ps(oldL, sumL, keep);
                sumR = _mm256_blendv_ps(oldR, sumR, keep);
            }
            _mm256_storeu_ps(accL + k, sumL);
            _mm256_storeu_ps(accR + k, sumR);
            k += count;
            pos += std::uint64_t(count) * step;
        }
        return k;
    }
};

} // namespace kernels

#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
// GCC 12's AVX-512 intrinsics start from deliberately undefined registers, which its flow
// analysis then reports as used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace kernels {

struct Avx512 {
    static constexpr int W = 16;

    static __m512 low16(__m512i pairs) { return _mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(pairs, 16), 16)); }
    static __m512 high16(__m512i pairs) { return _mm512_cvtepi32_ps(_mm512_srai_epi32(pairs, 16)); }

    template <typename S, int C, Resampler R>
    static void gather(const S* x, __m512i idx, __m512 (&tap)[C][Shape<R>::Taps])
    {
        using Sh = Shape<R>;
        if constexpr (std::is_same_v<S, std::int16_t>) {
            const int* base = reinterpret_cast<const int*>(x);
            if constexpr (C == 1) {
                for (int i = 0; i < Sh::Taps; i += 2) {
                    const __m512i at = _mm512_add_epi32(idx, _mm512_set1_epi32(Sh::First + i));
                    const __m512i pairs = _mm512_i32gather_epi32(at, base, 2);
                    tap[0][i] = low16(pairs);
                    tap[0][i + 1] = high16(pairs);
                }
            } else {
                for (int i = 0; i < Sh::Taps; ++i) {
                    const __m512i at = _mm512_add_epi32(idx, _mm512_set1_epi32(Sh::First + i));
                    const __m512i pairs = _mm512_i32gather_epi32(at, base, 4);
                    tap[0][i] = low16(pairs);
                    tap[1][i] = high16(pairs);
                }
            }
        } else {
            for (int i = 0; i < Sh::Taps; ++i) {
                const __m512i at = _mm512_add_epi32(idx, _mm512_set1_epi32(Sh::First + i));
                for (int c = 0; c < C; ++c)
                    tap[c][i] = _mm512_i32gather_ps(at, x + c, 4 * C);
            }
        }
    }

    // As Avx2::window, over 33 samples, a two-source permute picking from both loads at once.
    static constexpr int kWindow = 33;
    template <Resampler R>
    static constexpr int kReach = 2 * (W - Shape<R>::Taps / 2) + 1;

    template <Resampler R>
    static void window(const std::int16_t* x, __m512i p, __m512 (&tap)[1][Shape<R>::Taps])
    {
        const __m512i even = _mm512_loadu_si512(x);
        const __m512i odd = _mm512_loadu_si512(x + 1);
        const __m512i one = _mm512_set1_epi32(1);
        __m512i pick = _mm512_or_si512(_mm512_srli_epi32(p, 1), _mm512_slli_epi32(_mm512_and_si512(p, one), 4));
        for (int i = 0; i < Shape<R>::Taps; i += 2) {
            const __m512i pairs = _mm512_permutex2var_epi32(even, pick, odd);
            tap[0][i] = low16(pairs);
            tap[0][i + 1] = high16(pairs);
            pick = _mm512_add_epi32(pick, one);
        }
    }

    template <Resampler R>
    static __m512 interpolate(const __m512 (&x)[Shape<R>::Taps], __m512 t)
    {
        if constexpr (R == Resampler::Linear) {
            return _mm512_fmadd_ps(_mm512_sub_ps(x[1], x[0]), t, x[0]);
        } else {
            const __m512 c1 = _mm512_mul_ps(_mm512_set1_ps(0.5f), _mm512_sub_ps(x[2], x[0]));
            __m512 c2 = _mm512_fmadd_ps(_mm512_set1_ps(-2.5f), x[1], x[0]);
            c2 = _mm512_fmadd_ps(_mm512_set1_ps(2.0f), x[2], c2);
            c2 = _mm512_fmadd_ps(_mm512_set1_ps(-0.5f), x[3], c2);
            const __m512 c3 = _mm512_fmadd_ps(_mm512_set1_ps(1.5f), _mm512_sub_ps(x[1], x[2]),
                                              _mm512_mul_ps(_mm512_set1_ps(0.5f), _mm512_sub_ps(x[3], x[0])));
            return _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_fmadd_ps(c3, t, c2), t, c1), t, x[1]);
        }
    }

    // Sinc taps j .. j + 15 of a frame (interleaved, C channels), each channel in a vector; only
    // j .. j + 7 when half, the other lanes 0.
    template <typename T, int C>
    static void sincLoad(const T* p, int j, bool half, __m512 (&v)[C])
    {
        if constexpr (std::is_same_v<T, std::int16_t>) {
            if constexpr (C == 1) {
                const __m256i s = half ? _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)))
                                       : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
                v[0] = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(s));
            } else {
                const __m512i pairs = half ? _mm512_maskz_loadu_epi32(0xFF, p + 2 * j) : _mm512_loadu_si512(p + 2 * j);
                v[0] = low16(pairs);
                v[1] = high16(pairs);
            }
        } else if constexpr (C == 1) {
            v[0] = half ? _mm512_maskz_loadu_ps(0xFF, p + j) : _mm512_loadu_ps(p + j);
        } else {
            const __m512 a = _mm512_loadu_ps(p + 2 * j);
            const __m512 b = half ? _mm512_setzero_ps() : _mm512_loadu_ps(p + 2 * j + W);
            const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
            v[0] = _mm512_permutex2var_ps(a, even, b);
            v[1] = _mm512_permutex2var_ps(a, _mm512_add_epi32(even, _mm512_set1_epi32(1)), b);
        }
    }

    // One frame of the sinc, still spread over the lanes.
    template <typename T, int C, int Taps>
    static void sincFrame(const T* p, const float* row, __m512 t, __m512 (&acc)[C])
    {
        for (int c = 0; c < C; ++c)
            acc[c] = _mm512_setzero_ps();
        __m512 v[C];
#pragma GCC unroll 16
        for (int j = 0; j + W <= Taps; j += W) {
            const __m512 coef = _mm512_fmadd_ps(_mm512_loadu_ps(row + Taps + j), t, _mm512_loadu_ps(row + j));
            sincLoad<T, C>(p, j, false, v);
            for (int c = 0; c < C; ++c)
                acc[c] = _mm512_fmadd_ps(v[c], coef, acc[c]);
        }
        if constexpr (Taps % W != 0) {
            constexpr int j = Taps - Taps % W;
            const __m512 coef = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(0xFF, row + Taps + j), t, _mm512_maskz_loadu_ps(0xFF, row + j));
            sincLoad<T, C>(p, j, true, v);
            for (int c = 0; c < C; ++c)
                acc[c] = _mm512_fmadd_ps(v[c], coef, acc[c]);
        }
    }

    // The lane sums of sixteen vectors, in order: halves, quarters and then lanes of pairs of
    // vectors added, a transposition on the way.
    static __m512 sum16(const __m512 (&a)[W])
    {
        __m512 b[8], c[4];
        for (int i = 0; i < 8; ++i)
            b[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0x44),
                                 _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0xEE));
        for (int i = 0; i < 4; ++i)
            c[i] = _mm512_add_ps(_mm512_shuffle_f32x4(b[2 * i], b[2 * i + 1], 0x88),
                                 _mm512_shuffle_f32x4(b[2 * i], b[2 * i + 1], 0xDD));
        // c[i]'s 128-bit block m holds four partial sums of frame 4 i + m.
        const __m512 d0 = _mm512_add_ps(_mm512_unpacklo_ps(c[0], c[1]), _mm512_unpackhi_ps(c[0], c[1]));
        const __m512 d1 = _mm512_add_ps(_mm512_unpacklo_ps(c[2], c[3]), _mm512_unpackhi_ps(c[2], c[3]));
        const __m512 e = _mm512_add_ps(_mm512_shuffle_ps(d0, d1, 0x44), _mm512_shuffle_ps(d0, d1, 0xEE));
        // e's lane 4 m + i: frame 4 i + m.
        return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), e);
    }

    // Frames of a piece whose taps all lie inside the data, x at the first one's first tap.
    template <typename T, int C, int Taps>
    static void sincStraight(const T* x, std::uint64_t pos, std::uint64_t step, const float* rows,
                             const std::uint32_t* phase, const float* between, __m512 (&sums)[C][W])
    {
        __m512 acc[C];
        std::uint64_t p = pos;
        for (int j = 0; j < W; ++j, p += step) {
            sincFrame<T, C, Taps>(x + std::int64_t((p >> 32) - (pos >> 32)) * C, rows + std::size_t(phase[j]) * 2 * Taps,
                                  _mm512_set1_ps(between[j]), acc);
            for (int c = 0; c < C; ++c)
                sums[c][j] = acc[c];
        }
    }

    // Picks the code unrolled for the piece's filter length.
    template <typename S, int C, bool Ramped, std::size_t Band = 0>
    static int runSinc(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w, float* accL,
                       float* accR, int len)
    {
        if constexpr (Band + 1 < std::size(kSincBands))
            if (source.sinc->taps != kSincBands[Band].taps)
                return runSinc<S, C, Ramped, Band + 1>(source, pos, step, w, accL, accR, len);
        return runSincOf<S, C, Ramped, kSincBands[Band].taps>(source, pos, step, w, accL, accR, len);
    }

    template <typename S, int C, bool Ramped, int Taps>
    static int runSincOf(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w,
                         float* accL, float* accR, int len)
    {
        if (source.frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(source.samples);
        const std::uint64_t end = std::uint64_t(source.frames) << 32;
        const SincTable& table = *source.sinc;
        constexpr int first = sincFirst(Taps);
        const Inside inside(source.frames, first, Taps);
        const __m512 l = _mm512_set1_ps(w.l), r = _mm512_set1_ps(w.r), f = _mm512_set1_ps(w.f);
        const __m512 dl = _mm512_set1_ps(w.dl), dr = _mm512_set1_ps(w.dr), df = _mm512_set1_ps(w.df);
        const __m512 steady = _mm512_set1_ps(w.l * w.f), steadyR = _mm512_set1_ps(w.r * w.f);
        __m512 n = _mm512_setr_ps(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
        const __m512i fracSteps = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                                     _mm512_set1_epi32(std::int32_t(step)));
        const __m512i betweenMask = _mm512_set1_epi32((1 << (32 - kSincPhaseBits)) - 1);
        const __m512 betweenUnit = _mm512_set1_ps(1.0f / float(1u << (32 - kSincPhaseBits)));
        alignas(64) std::uint32_t phase[W];
        alignas(64) float between[W];
        __m512 sums[C][W];
        __m512 acc[C];
        float tap[Taps * C];
        int k = 0;
        while (k < len) {
            if (pos >= end) {
                if (!source.looped)
                    break;
                *source.passes += std::int64_t(pos / end);
                pos %= end;
            }
            int count = std::min(W, len - k);
            const std::uint64_t last = pos + std::uint64_t(W - 1) * step;
            if (!source.looped && last >= end)
                count = framesBeforeEnd(pos, step, end, count);
            if (pos >= inside.lo && last < inside.hi) {
                // Every frame's taps inside the data, those past count too. The phases and the
                // fractions between them of all W frames at once.
                const __m512i fr = _mm512_add_epi32(_mm512_set1_epi32(std::int32_t(pos)), fracSteps);
                _mm512_store_si512(phase, _mm512_srli_epi32(fr, 32 - kSincPhaseBits));
                _mm512_store_ps(between, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(fr, betweenMask)), betweenUnit));
                const std::int64_t base = std::int64_t(pos >> 32) + first;
                sincStraight<S, C, Taps>(x + base * C, pos, step, table.rows, phase, between, sums);
            } else {
                for (int j = 0; j < W; ++j) {
                    if (j < count) {
                        std::uint64_t p = pos + std::uint64_t(j) * step;
                        const std::int64_t passes = *source.passes + std::int64_t(p / end);
                        if (source.looped)
                            p %= end;
                        const std::uint32_t frac = std::uint32_t(p);
                        fetchSincTaps<S, C>(source, p, passes, Taps, tap);
                        sincFrame<float, C, Taps>(tap, table.row(sincPhase(frac)), _mm512_set1_ps(sincBetween(frac)), acc);
                    } else {
                        for (int c = 0; c < C; ++c)
                            acc[c] = _mm512_setzero_ps();
                    }
                    for (int c = 0; c < C; ++c)
                        sums[c][j] = acc[c];
                }
            }
            const __m512 a = sum16(sums[0]);
            const __m512 b = C == 2 ? sum16(sums[C - 1]) : a;
            __m512 gl = steady, gr = steadyR;
            if constexpr (Ramped) {
                const __m512 fade = _mm512_fmadd_ps(df, n, f);
                gl = _mm512_mul_ps(_mm512_fmadd_ps(dl, n, l), fade);
                gr = _mm512_mul_ps(_mm512_fmadd_ps(dr, n, r), fade);
                n = _mm512_add_ps(n, _mm512_set1_ps(float(W)));
            }
            const __mmask16 keep = __mmask16((1u << count) - 1);
            _mm512_mask_storeu_ps(accL + k, keep, _mm512_fmadd_ps(a, gl, _mm512_maskz_loadu_ps(keep, accL + k)));
            _mm512_mask_storeu_ps(accR + k, keep, _mm512_fmadd_ps(b, gr, _mm512_maskz_loadu_ps(keep, accR + k)));
            k += count;
            pos += std::uint64_t(count) * step;
        }
        return k;
    }

    template <typename S, int C, Resampler R, bool Ramped>
    static int run(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w, float* accL,
                   float* accR, int len)
    {
        if constexpr (R == Resampler::Sinc)
            return runSinc<S, C, Ramped>(source, pos, step, w, accL, accR, len);
        else
            return runTaps<S, C, R, Ramped>(source, pos, step, w, accL, accR, len);
    }

    template <typename S, int C, Resampler R, bool Ramped>
    static int runTaps(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& w, float* accL,
                       float* accR, int len)
    {
        using Sh = Shape<R>;
        if (source.frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(source.samples);
        const std::uint64_t end = std::uint64_t(source.frames) << 32;
        const Inside inside(source.frames, Sh::First, Sh::Taps);
        const std::int64_t s = std::int64_t(step);
        const __m512i offLow = _mm512_setr_epi64(0, s, 2 * s, 3 * s, 4 * s, 5 * s, 6 * s, 7 * s);
        const __m512i offHigh = _mm512_add_epi64(offLow, _mm512_set1_epi64(std::int64_t(8 * step)));
        const __m512 unit = _mm512_set1_ps(kFracUnit);
        const __m512 l = _mm512_set1_ps(w.l), r = _mm512_set1_ps(w.r), f = _mm512_set1_ps(w.f);
        const __m512 dl = _mm512_set1_ps(w.dl), dr = _mm512_set1_ps(w.dr), df = _mm512_set1_ps(w.df);
        const __m512 steady = _mm512_set1_ps(w.l * w.f), steadyR = _mm512_set1_ps(w.r * w.f);
        __m512 n = _mm512_setr_ps(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
        __m512 tap[C][Sh::Taps];
        alignas(64) float one[C][Sh::Taps][W];
        alignas(64) std::uint32_t frac[W];
        int k = 0;
        while (k < len) {
            if (pos >= end) {
                if (!source.looped)
                    break;
                *source.passes += std::int64_t(pos / end);
                pos %= end;
            }
            int count = std::min(W, len - k);
            const std::uint64_t last = pos + std::uint64_t(W - 1) * step;
            if (!source.looped && last >= end)
                count = framesBeforeEnd(pos, step, end, count);
            __m512i fr;
            if (pos >= inside.lo && last < inside.hi) {
                const __m512i at = _mm512_set1_epi64(std::int64_t(pos));
                const __m512i a = _mm512_add_epi64(at, offLow);
                const __m512i b = _mm512_add_epi64(at, offHigh);
                const __m512i idx = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(_mm512_srli_epi64(a, 32))),
                                                       _mm512_cvtepi64_epi32(_mm512_srli_epi64(b, 32)), 1);
                fr = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(a)), _mm512_cvtepi64_epi32(b), 1);
                bool windowed = false;
                if constexpr (std::is_same_v<S, std::int16_t> && C == 1) {
                    const std::int64_t i0 = std::int64_t(pos >> 32);
                    windowed = std::int64_t(last >> 32) - i0 <= kReach<R> && i0 + Sh::First + kWindow <= source.frames;
                    if (windowed)
                        window<R>(x + i0 + Sh::First, _mm512_sub_epi32(idx, _mm512_set1_epi32(std::int32_t(i0))), tap);
                }
                if (!windowed)
                    gather<S, C, R>(x, idx, tap);
            } else {
                fetchTaps<S, C, R, W>(source, pos, step, one, frac);
                for (int c = 0; c < C; ++c)
                    for (int i = 0; i < Sh::Taps; ++i)
                        tap[c][i] = _mm512_load_ps(one[c][i]);
                fr = _mm512_load_si512(frac);
            }
            const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(fr, 8)), unit);
            const __m512 a = interpolate<R>(tap[0], t);
            const __m512 b = C == 2 ? interpolate<R>(tap[C - 1], t) : a;
            __m512 gl = steady, gr = steadyR;
            if constexpr (Ramped) {
                const __m512 fade = _mm512_fmadd_ps(df, n, f);
                gl = _mm512_mul_ps(_mm512_fmadd_ps(dl, n, l), fade);
                gr = _mm512_mul_ps(_mm512_fmadd_ps(dr, n, r), fade);
                n = _mm512_add_ps(n, _mm512_set1_ps(float(W)));
            }
            const __mmask16 keep = __mmask16((1u << count) - 1);
            _mm512_mask_storeu_ps(accL + k, keep, _mm512_fmadd_ps(a, gl, _mm512_maskz_loadu_ps(keep, accL + k)));
            _mm512_mask_storeu_ps(accR + k, keep, _mm512_fmadd_ps(b, gr, _mm512_maskz_loadu_ps(keep, accR + k)));
            k += count;
            pos += std::uint64_t(count) * step;
        }
        return k;
    }
};

} // namespace kernels

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace {

template <class F, Resampler R>
kernels::Set kernelSetOf()
{
    using std::int16_t;
    kernels::Set s{};
    s[0][0] = {&F::template run<int16_t, 1, R, false>, &F::template run<int16_t, 1, R, true>};
    s[0][1] = {&F::template run<int16_t, 2, R, false>, &F::template run<int16_t, 2, R, true>};
    s[1][0] = {&F::template run<float, 1, R, false>, &F::template run<float, 1, R, true>};
    s[1][1] = {&F::template run<float, 2, R, false>, &F::template run<float, 2, R, true>};
    return s;
}

template <class F>
std::array<kernels::Set, kResamplers> kernelSetsOf()
{
    return {kernelSetOf<F, Resampler::Linear>(), kernelSetOf<F, Resampler::Cubic>(), kernelSetOf<F, Resampler::Sinc>()};
}

std::array<kernels::Set, kResamplers> kernelSetsFor(Kernel kernel)
{
    if (!KernelSupported(kernel))
        throw EAudioError(std::string("Mixer: this processor cannot run the ") + NameOf(kernel) + " kernel");
    switch (kernel) {
    case Kernel::Avx512: return kernelSetsOf<kernels::Avx512>();
    case Kernel::Avx2: return kernelSetsOf<kernels::Avx2>();
    case Kernel::Plain: break;
    }
    return kernelSetsOf<kernels::Plain>();
}

} // namespace

float GainOfCentibels(std::int32_t hundredthsDb)
{
    // 10^(x / 2000) as a power of two: three times as fast as pow, the same float for every
    // volume and pan.
    constexpr double kLog2Of10 = 3.32192809488736234787;
    return float(std::exp2(double(hundredthsDb) * (kLog2Of10 / 2000.0)));
}

const char* NameOf(Resampler resampler)
{
    switch (resampler) {
    case Resampler::Linear: return "linear";
    case Resampler::Cubic: return "cubic";
    case Resampler::Sinc: break;
    }
    return "sinc";
}

bool ResamplerOfName(std::string_view name, Resampler& resampler)
{
    for (const Resampler r : {Resampler::Linear, Resampler::Cubic, Resampler::Sinc})
        if (name == NameOf(r)) {
            resampler = r;
            return true;
        }
    return false;
}

Resampler DefaultResampler()
{
    Resampler resampler = Resampler::Sinc;
    if (const char* name = std::getenv("KORA_RESAMPLER"))
        ResamplerOfName(name, resampler);
    return resampler;
}

const char* NameOf(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Avx2: return "avx2";
    case Kernel::Avx512: return "avx512";
    case Kernel::Plain: break;
    }
    return "plain";
}

bool KernelSupported(Kernel kernel)
{
    // A mixer made by a static constructor may come before the library's own CPU probe.
    __builtin_cpu_init();
    switch (kernel) {
    case Kernel::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Kernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Kernel::Plain: break;
    }
    return true;
}

Kernel DefaultKernel()
{
    if (const char* name = std::getenv("KORA_MIXER_KERNEL"))
        for (const Kernel k : {Kernel::Plain, Kernel::Avx2, Kernel::Avx512})
            if (std::string_view(name) == NameOf(k) && KernelSupported(k))
                return k;
    for (const Kernel k : {Kernel::Avx512, Kernel::Avx2})
        if (KernelSupported(k))
            return k;
    return Kernel::Plain;
}

struct Mixer::Voice {
    const void* samples = nullptr;
    int channels = 1;
    bool isFloat = false;
    std::int64_t frames = 0;
    float scale = 1.0f; // brings 16-bit sources to +-1.0
    std::uint64_t pos = 0;
    std::int64_t passes = 0; // of the end since the last start
    // A voice played from disk: its stream, its playhead counted as the stream counts frames
    // (a looped wave laid out end to end), and the frame its window starts at this block.
    WaveStream* stream = nullptr;
    std::uint64_t streamPos = 0;
    std::int64_t windowFirst = 0;
    bool moved = false; // since the window was filled
    std::uint64_t step = 0, targetStep = 0;
    int glideLeft = 0;
    std::uint64_t serial = 0;
    std::uint64_t gainBits = 0;
    float gainL = 0.0f, gainR = 0.0f, targetL = 0.0f, targetR = 0.0f, rampL = 0.0f, rampR = 0.0f;
    int rampLeft = 0;
    float fade = 0.0f, fadeStep = 0.0f, fadeTarget = 0.0f;
    int fadeLeft = 0;
    int after = AfterNothing; // what the end of the current fade-out leads to
    std::int64_t restartFrame = 0;
    std::int32_t activeIndex = -1;
    std::uint32_t slot = 0;
    Params* params = nullptr;
    Report* report = nullptr;
};

struct Mixer::Chunk {
    Voice voices[kChunkVoices];
    Params params[kChunkVoices];
    Report reports[kChunkVoices];
};

Mixer::Mixer(int sampleRate, bool masterRunning, Kernel kernel)
    : sampleRate_(sampleRate),
      fadeFrames_(std::max(1, int(std::lround(sampleRate * kFadeSeconds)))),
      rampFrames_(std::max(1, int(std::lround(sampleRate * kRampSeconds)))),
      kernel_(kernel),
      kernels_(kernelSetsFor(kernel)),
      sincTables_(SincTables::Get()),
      streamReach_(SincTables::Get().widestTaps() / 2 + 2),
      freeSlots_(std::make_unique<std::uint32_t[]>(kMaxVoices)),
      chunks_(std::make_unique<std::atomic<Chunk*>[]>(kMaxVoices >> kChunkShift)),
      commands_(kCommandCapacity),
      events_(kEventCapacity),
      masterGains_(packGains(1.0f, 1.0f)),
      masterRunning_(masterRunning),
      resampler_(DefaultResampler()),
      active_(std::make_unique<Voice*[]>(kMaxVoices)),
      frozen_(!masterRunning),
      masterOn_(masterRunning),
      masterFade_(masterRunning ? 1.0f : 0.0f),
      masterGainBits_(packGains(1.0f, 1.0f)),
      masterL_(1.0f), masterR_(1.0f), masterTargetL_(1.0f), masterTargetR_(1.0f),
      scratch_(std::make_unique<float[]>(2 * (kMaxBlockFrames + kWidestKernel)))
{
    accL_ = scratch_.get();
    accR_ = accL_ + kMaxBlockFrames + kWidestKernel;
}

Mixer::~Mixer()
{
    for (std::uint32_t i = 0; i < (kMaxVoices >> kChunkShift); ++i)
        delete chunks_[i].load(std::memory_order_relaxed);
}

Mixer::Voice& Mixer::voice(std::uint32_t slot) const
{
    return chunks_[slot >> kChunkShift].load(std::memory_order_acquire)->voices[slot & (kChunkVoices - 1)];
}

Mixer::Params& Mixer::params(std::uint32_t slot) const
{
    return chunks_[slot >> kChunkShift].load(std::memory_order_acquire)->params[slot & (kChunkVoices - 1)];
}

Mixer::Report& Mixer::report(std::uint32_t slot) const
{
    return chunks_[slot >> kChunkShift].load(std::memory_order_acquire)->reports[slot & (kChunkVoices - 1)];
}

// ---- Main thread ----

bool Mixer::trySend(const Command& command)
{
    if (commands_.push(command))
        return true;
    if (!liveRenderer_)
        return false;
    // The callback drains the queue every few milliseconds; a full queue means a burst, not a
    // stall, unless the device has stopped calling back.
    for (int i = 0; i < kQueueWaitMs; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (commands_.push(command))
            return true;
    }
    return false;
}

std::uint64_t Mixer::send(Command command)
{
    command.serial = nextSerial_++;
    if (!trySend(command))
        throw EAudioError(liveRenderer_ ? "Audio command queue full: the audio device has stopped rendering"
                                        : "Audio command queue full: the offline device is not being rendered");
    return command.serial;
}

std::uint32_t Mixer::attach(const WaveData* data, float gainL, float gainR, std::uint64_t step, bool looped)
{
    const bool fresh = freeSlotCount_ == 0;
    if (fresh && nextSlot_ >= kMaxVoices)
        throw EAudioError("Too many audio streams: at most " + std::to_string(kMaxVoices));
    const std::uint32_t slot = fresh ? nextSlot_ : freeSlots_[freeSlotCount_ - 1];
    std::atomic<Chunk*>& chunk = chunks_[slot >> kChunkShift];
    if (!chunk.load(std::memory_order_relaxed))
        chunk.store(new Chunk, std::memory_order_release);

    Params& p = params(slot);
    p.gains.store(packGains(gainL, gainR), std::memory_order_relaxed);
    p.step.store(step, std::memory_order_relaxed);
    p.looped.store(looped, std::memory_order_relaxed);
    send({Command::Attach, slot, 0, 0, data});
    if (fresh)
        ++nextSlot_;
    else
        --freeSlotCount_;
    return slot;
}

std::uint64_t Mixer::detach(std::uint32_t slot) noexcept
{
    const Command command{Command::Detach, slot, nextSerial_++, 0, nullptr};
    return trySend(command) ? command.serial : 0;
}

bool Mixer::released(std::uint32_t slot, std::uint64_t serial) const
{
    return serial != 0 && report(slot).released.load(std::memory_order_acquire) >= serial;
}

void Mixer::freeSlot(std::uint32_t slot)
{
    freeSlots_[freeSlotCount_++] = slot;
}

std::uint64_t Mixer::start(std::uint32_t slot, std::int64_t frame)
{
    return send({Command::Start, slot, 0, frame, nullptr});
}

std::uint64_t Mixer::stop(std::uint32_t slot)
{
    return send({Command::Stop, slot, 0, 0, nullptr});
}

void Mixer::setGains(std::uint32_t slot, float left, float right)
{
    params(slot).gains.store(packGains(left, right), std::memory_order_relaxed);
}

void Mixer::setStep(std::uint32_t slot, std::uint64_t step)
{
    params(slot).step.store(step, std::memory_order_relaxed);
}

void Mixer::setLooped(std::uint32_t slot, bool looped)
{
    params(slot).looped.store(looped, std::memory_order_relaxed);
}

std::uint64_t Mixer::stepFor(double frequency) const
{
    return std::max<std::uint64_t>(1, std::uint64_t(std::llround(frequency / sampleRate_ * 4294967296.0)));
}

std::uint64_t Mixer::appliedSerial(std::uint32_t slot) const
{
    return report(slot).applied.load(std::memory_order_acquire);
}

std::int64_t Mixer::position(std::uint32_t slot) const
{
    return report(slot).position.load(std::memory_order_acquire);
}

std::uint64_t Mixer::endedSerial(std::uint32_t slot) const
{
    return report(slot).ended.load(std::memory_order_acquire);
}

void Mixer::setMasterGains(float left, float right)
{
    masterGains_.store(packGains(left, right), std::memory_order_relaxed);
}

void Mixer::setMasterRunning(bool running)
{
    masterRunning_.store(running, std::memory_order_release);
}

void Mixer::setResampler(Resampler resampler)
{
    resampler_.store(resampler, std::memory_order_relaxed);
}

void Mixer::armProbe(std::uint32_t slot)
{
    // Arming 0 would read as answered before anything happened.
    if (++probeArmings_ == 0)
        probeArmings_ = 1;
    probeArm_.store(std::uint64_t(probeArmings_) << 32 | slot, std::memory_order_release);
}

bool Mixer::probeResult(std::int64_t& nanoseconds, float& left, float& right) const
{
    if (probeArmings_ == 0 || probeDone_.load(std::memory_order_acquire) != probeArmings_)
        return false;
    nanoseconds = probeTime_.load(std::memory_order_relaxed);
    unpackGains(probeGains_.load(std::memory_order_relaxed), left, right);
    return true;
}

// ---- Audio thread ----

void Mixer::activate(Voice& v)
{
    v.activeIndex = std::int32_t(activeCount_);
    active_[activeCount_++] = &v;
}

void Mixer::deactivate(Voice& v)
{
    if (v.activeIndex < 0)
        return;
    Voice* last = active_[--activeCount_];
    active_[v.activeIndex] = last;
    last->activeIndex = v.activeIndex;
    v.activeIndex = -1;
}

void Mixer::adoptTargetGains(Voice& v)
{
    v.gainBits = v.params->gains.load(std::memory_order_relaxed);
    unpackGains(v.gainBits, v.targetL, v.targetR);
    v.gainL = v.targetL;
    v.gainR = v.targetR;
    v.rampLeft = 0;
    v.step = v.targetStep = v.params->step.load(std::memory_order_relaxed);
    v.glideLeft = 0;
}

void Mixer::startFadeIn(Voice& v)
{
    v.fadeTarget = 1.0f;
    v.fadeLeft = std::max(1, int(std::ceil((1.0f - v.fade) * float(fadeFrames_))));
    v.fadeStep = (1.0f - v.fade) / float(v.fadeLeft);
}

void Mixer::startFadeOut(Voice& v, int after)
{
    v.after = after;
    v.fadeTarget = 0.0f;
    v.fadeLeft = int(std::ceil(v.fade * float(fadeFrames_)));
    if (v.fadeLeft == 0 || frozen_) {
        finishFadeOut(v);
        return;
    }
    v.fadeStep = -v.fade / float(v.fadeLeft);
}

void Mixer::finishFadeOut(Voice& v)
{
    v.fade = 0.0f;
    v.fadeLeft = 0;
    const int after = v.after;
    v.after = AfterNothing;
    switch (after) {
    case AfterRestart:
        moveTo(v, std::uint64_t(v.restartFrame) << 32);
        adoptTargetGains(v);
        startFadeIn(v);
        break;
    case AfterRelease:
        release(v);
        break;
    default:
        deactivate(v);
        break;
    }
}

void Mixer::release(Voice& v)
{
    deactivate(v);
    v.samples = nullptr;
    v.report->released.store(v.serial, std::memory_order_release);
}

void Mixer::publish(Voice& v)
{
    const std::int64_t frame = v.after == AfterRestart ? v.restartFrame : std::int64_t(v.pos >> 32);
    v.report->position.store(frame, std::memory_order_release);
}

void Mixer::apply(const Command& c)
{
    Voice& v = voice(c.slot);
    if (c.type == Command::Attach) {
        const WaveData* d = c.data;
        v = Voice{};
        v.slot = c.slot;
        v.params = &params(c.slot);
        v.report = &report(c.slot);
        v.channels = d->channels;
        v.frames = d->frames;
        v.isFloat = d->isFloat();
        v.stream = d->stream.get();
        v.samples = v.stream    ? v.stream->window()
                    : v.isFloat ? static_cast<const void*>(d->f32.data())
                                : static_cast<const void*>(d->s16.data());
        v.scale = v.isFloat ? 1.0f : 1.0f / 32768.0f;
        v.report->ended.store(0, std::memory_order_relaxed);
    }
    // Set before anything below can end a fade: the release and end reports carry it.
    v.serial = c.serial;
    const bool fadingOut = v.activeIndex >= 0 && v.fadeTarget == 0.0f;
    switch (c.type) {
    case Command::Attach:
        break;
    case Command::Detach:
        if (v.activeIndex < 0)
            release(v);
        else if (fadingOut)
            v.after = AfterRelease;
        else
            startFadeOut(v, AfterRelease);
        return;
    case Command::Start:
        if (v.activeIndex < 0) {
            moveTo(v, std::uint64_t(c.frame) << 32);
            v.after = AfterNothing;
            v.fade = 0.0f;
            adoptTargetGains(v);
            startFadeIn(v);
            activate(v);
        } else {
            v.restartFrame = c.frame;
            if (fadingOut)
                v.after = AfterRestart;
            else
                startFadeOut(v, AfterRestart);
        }
        break;
    case Command::Stop:
        if (fadingOut)
            v.after = AfterStop;
        else if (v.activeIndex >= 0)
            startFadeOut(v, AfterStop);
        break;
    }
    publish(v);
    v.report->applied.store(c.serial, std::memory_order_release);
}

void Mixer::freeze()
{
    frozen_ = true;
    // Nobody hears the fades now: settle them so stopped and released voices let go at once.
    for (std::uint32_t i = 0; i < activeCount_;) {
        Voice* v = active_[i];
        if (v->fadeTarget == 0.0f)
            finishFadeOut(*v);
        if (i < activeCount_ && active_[i] == v)
            ++i;
    }
}

void Mixer::render(float* out, int frames) noexcept
{
    while (frames > 0) {
        const int n = std::min(frames, kMaxBlockFrames);
        renderBlock(out, n);
        out += 2 * n;
        frames -= n;
    }
}

void Mixer::renderBlock(float* out, int n)
{
    Command command;
    while (commands_.pop(command))
        apply(command);

    const std::uint64_t arm = probeArm_.load(std::memory_order_acquire);
    probeArming_ = std::uint32_t(arm >> 32);
    probeSlot_ = probeArming_ != probeAnswered_ ? std::uint32_t(arm) : kNoSlot;

    const bool running = masterRunning_.load(std::memory_order_acquire);
    if (running != masterOn_) {
        masterOn_ = running;
        const float target = running ? 1.0f : 0.0f;
        masterFadeLeft_ = std::max(1, int(std::ceil(std::fabs(target - masterFade_) * float(fadeFrames_))));
        masterFadeStep_ = (target - masterFade_) / float(masterFadeLeft_);
        frozen_ = false;
    }
    if (frozen_) {
        std::memset(out, 0, sizeof(float) * 2 * std::size_t(n));
        return;
    }

    const std::uint64_t gainBits = masterGains_.load(std::memory_order_relaxed);
    if (gainBits != masterGainBits_) {
        masterGainBits_ = gainBits;
        unpackGains(gainBits, masterTargetL_, masterTargetR_);
        masterRampLeft_ = rampFrames_;
        masterRampL_ = (masterTargetL_ - masterL_) / float(rampFrames_);
        masterRampR_ = (masterTargetR_ - masterR_) / float(rampFrames_);
    }

    std::fill_n(accL_, n, 0.0f);
    std::fill_n(accR_, n, 0.0f);
    const Resampler resampler = resampler_.load(std::memory_order_relaxed);
    const kernels::Set& set = kernels_[std::size_t(resampler)];
    const bool sinc = resampler == Resampler::Sinc;
    for (std::uint32_t i = 0; i < activeCount_;) {
        Voice* v = active_[i];
        if (i + 1 < activeCount_ && !active_[i + 1]->stream)
            prefetch(*active_[i + 1], n, sinc);
        renderVoice(*v, n, set);
        if (i < activeCount_ && active_[i] == v)
            ++i;
    }

    if (masterRampLeft_ == 0 && masterFadeLeft_ == 0) {
        const float gl = masterL_ * masterFade_;
        const float gr = masterR_ * masterFade_;
        for (int k = 0; k < n; ++k) {
            out[2 * k] = accL_[k] * gl;
            out[2 * k + 1] = accR_[k] * gr;
        }
    } else {
        const int rl = masterRampLeft_;
        const int fl = masterFadeLeft_;
        for (int k = 0; k < n; ++k) {
            const float kr = float(std::min(k + 1, rl));
            const float f = masterFade_ + masterFadeStep_ * float(std::min(k + 1, fl));
            out[2 * k] = accL_[k] * (masterL_ + masterRampL_ * kr) * f;
            out[2 * k + 1] = accR_[k] * (masterR_ + masterRampR_ * kr) * f;
        }
        if (n >= rl) {
            masterL_ = masterTargetL_;
            masterR_ = masterTargetR_;
            masterRampLeft_ = 0;
        } else {
            masterL_ += masterRampL_ * float(n);
            masterR_ += masterRampR_ * float(n);
            masterRampLeft_ -= n;
        }
        if (fl > 0) {
            if (n >= fl) {
                masterFade_ = masterOn_ ? 1.0f : 0.0f;
                masterFadeLeft_ = 0;
            } else {
                masterFade_ += masterFadeStep_ * float(n);
                masterFadeLeft_ -= n;
            }
        }
    }
    if (!masterOn_ && masterFadeLeft_ == 0)
        freeze();
}

// The sources of many voices do not stay in the cache from one block to the next: asking for the
// next voice's stretch of data while this one mixes hides most of the wait for it.
void Mixer::prefetch(const Voice& v, int n, bool sinc) const
{
    const std::uint64_t step = v.params->step.load(std::memory_order_relaxed);
    const int reach = sinc ? sincTables_.For(step).taps / 2 : 2;
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(v.pos >> 32) - reach);
    const std::int64_t last = std::min<std::int64_t>(v.frames, std::int64_t((v.pos + step * std::uint64_t(n)) >> 32) + reach + 1);
    const std::int64_t frameBytes = v.channels * (v.isFloat ? 4 : 2);
    const char* data = static_cast<const char*>(v.samples);
    for (std::int64_t at = first * frameBytes; at < last * frameBytes; at += 64)
        __builtin_prefetch(data + at);
}

void Mixer::renderVoice(Voice& v, int n, const kernels::Set& set)
{
    const std::uint64_t gainBits = v.params->gains.load(std::memory_order_relaxed);
    if (gainBits != v.gainBits) {
        v.gainBits = gainBits;
        unpackGains(gainBits, v.targetL, v.targetR);
        v.rampLeft = rampFrames_;
        v.rampL = (v.targetL - v.gainL) / float(rampFrames_);
        v.rampR = (v.targetR - v.gainR) / float(rampFrames_);
        if (v.slot == probeSlot_) {
            probeGains_.store(gainBits, std::memory_order_relaxed);
            probeTime_.store(steadyNanoseconds(), std::memory_order_relaxed);
            probeDone_.store(probeArming_, std::memory_order_release);
            probeAnswered_ = probeArming_;
            probeSlot_ = kNoSlot;
        }
    }
    // A new rate glides in over the ramp time: taken at once, the jump in the wave's slope is
    // a click wherever the block boundary meets a steep part of the wave.
    const std::uint64_t targetStep = v.params->step.load(std::memory_order_relaxed);
    if (targetStep != v.targetStep) {
        v.targetStep = targetStep;
        v.glideLeft = rampFrames_;
    }
    const bool looped = v.params->looped.load(std::memory_order_relaxed) != 0;
    kernels::Source source{v.samples, v.frames, looped, nullptr, &v.passes};
    // A streamed voice's kernels read its window as a one-shot source starting at windowFirst.
    std::int64_t windowPasses = 0;
    std::uint64_t windowStart = 0;
    auto openWindow = [&](int frames) {
        const std::int64_t windowFrames = fillWindow(v, frames);
        source.frames = looped ? windowFrames : v.frames - v.windowFirst;
        source.looped = false;
        source.passes = &windowPasses;
        windowStart = std::uint64_t(v.windowFirst) << 32;
        return windowFrames != 0;
    };
    if (v.stream && !openWindow(n))
        return;
    const auto& byFormat = set[v.isFloat][v.channels == 2];
    const auto& linearFormat = kernels_[std::size_t(Resampler::Linear)][v.isFloat][v.channels == 2];

    int done = 0;
    while (done < n) {
        // One piece runs up to where a ramp or a fade ends, so that its weights are two straight lines.
        int len = n - done;
        if (v.fadeLeft > 0)
            len = std::min(len, v.fadeLeft);
        if (v.rampLeft > 0)
            len = std::min(len, v.rampLeft);
        if (v.glideLeft > 0) {
            len = std::min({len, v.glideLeft, kGlidePieceFrames});
            v.step += std::uint64_t((std::int64_t(v.targetStep) - std::int64_t(v.step)) * len / v.glideLeft);
            v.glideLeft -= len;
            if (v.glideLeft == 0)
                v.step = v.targetStep;
        }
        source.sinc = &sincTables_.For(v.step);
        // At exactly the output's rate, on a source frame, every output frame is a source
        // frame: nothing to filter, and the linear kernel copies it exactly.
        std::uint64_t pos = v.stream ? v.streamPos - windowStart : v.pos;
        const bool copies = v.step == std::uint64_t(1) << 32 && std::uint32_t(pos) == 0;
        const auto& pieceFormat = copies && &set == &kernels_[std::size_t(Resampler::Sinc)] ? linearFormat : byFormat;
        const bool ramped = v.rampLeft > 0 || v.fadeLeft > 0;
        const kernels::Weights weights{v.gainL,
                                       v.gainR,
                                       v.rampLeft > 0 ? v.rampL : 0.0f,
                                       v.rampLeft > 0 ? v.rampR : 0.0f,
                                       v.fade * v.scale,
                                       v.fadeLeft > 0 ? v.fadeStep * v.scale : 0.0f};
        const int got = pieceFormat[ramped](source, pos, v.step, weights, accL_ + done, accR_ + done, len);
        if (v.stream) {
            v.streamPos = pos + windowStart;
            const std::uint64_t end = std::uint64_t(v.frames) << 32;
            v.passes = looped ? std::int64_t(v.streamPos / end) : 0;
            v.pos = looped ? v.streamPos % end : v.streamPos;
        } else {
            v.pos = pos;
        }
        advanceGains(v, got);
        done += got;
        if (v.fadeTarget == 0.0f && v.fadeLeft == 0) {
            finishFadeOut(v);
        } else if (got < len) {
            if (v.after != AfterNothing) {
                // Ran out of data while fading out: the fade's purpose is served.
                finishFadeOut(v);
            } else {
                v.report->position.store(v.frames, std::memory_order_relaxed);
                v.report->ended.store(v.serial, std::memory_order_release);
                deactivate(v);
                if (!events_.push(v.slot))
                    eventsOverflowed_.store(true, std::memory_order_release);
                return;
            }
        }
        if (v.activeIndex < 0)
            return;
        // Restarted elsewhere: the rest of the block reads another stretch of the wave.
        if (v.stream && std::exchange(v.moved, false) && !openWindow(n - done))
            return;
    }
    publish(v);
}

void Mixer::moveTo(Voice& v, std::uint64_t pos)
{
    v.pos = pos;
    v.passes = 0;
    if (v.stream) {
        v.streamPos = pos;
        v.moved = true;
        v.stream->request(std::max<std::int64_t>(0, std::int64_t(pos >> 32) - streamReach_));
    }
}

// Brings the stretch of a streamed voice's wave that this block reads into its window; the
// number of frames there, or 0 when the reader has not decoded them yet (the block is then
// silent and the voice stays where it is).
std::int64_t Mixer::fillWindow(Voice& v, int n)
{
    const bool looped = v.params->looped.load(std::memory_order_relaxed) != 0;
    // Looping turned off after the end was passed: on from the same place in the content.
    if (!looped && v.streamPos != v.pos)
        moveTo(v, v.pos);
    const std::uint64_t step = std::max(v.step, v.targetStep);
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(v.streamPos >> 32) - streamReach_);
    const std::int64_t last =
        std::int64_t((v.streamPos + step * std::uint64_t(n + kWidestKernel)) >> 32) + streamReach_ + 2;
    if (first < v.stream->requested())
        v.stream->request(first);
    v.stream->releaseBefore(first);
    bool copied = last - first <= WaveStream::kWindowFrames;
    while (copied && !v.stream->copy(first, last)) {
        if (!waitsForStreams_.load(std::memory_order_relaxed)) {
            copied = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (copied) {
        v.windowFirst = first;
        v.moved = false;
        return last - first;
    }
    streamUnderruns_.fetch_add(1, std::memory_order_relaxed);
    // A fade-out nobody would hear: done at once, so stops and releases never wait for the disk.
    if (v.fadeTarget == 0.0f)
        finishFadeOut(v);
    if (v.activeIndex >= 0)
        publish(v);
    return 0;
}

void Mixer::advanceGains(Voice& v, int frames)
{
    if (v.rampLeft > 0) {
        v.rampLeft -= frames;
        if (v.rampLeft == 0) {
            v.gainL = v.targetL;
            v.gainR = v.targetR;
        } else {
            v.gainL += v.rampL * float(frames);
            v.gainR += v.rampR * float(frames);
        }
    }
    if (v.fadeLeft > 0) {
        v.fadeLeft -= frames;
        v.fade = v.fadeLeft == 0 ? v.fadeTarget : v.fade + v.fadeStep * float(frames);
    }
}

} // namespace audio
