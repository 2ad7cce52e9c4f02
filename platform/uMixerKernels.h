#pragma once
// The mixer's render kernels: what the kernels of every instruction set share.
//
// A kernel renders one piece of one voice: it interpolates the source at the playhead, weights
// the result and adds it to the two mix accumulators, W output frames per step. Within one
// instruction set every output frame gets the same arithmetic whether its taps were loaded
// straight from the data or fetched one by one where they straddle the start or the end of the
// source, so a looped source sounds exactly like its content laid out end to end.
//
// Each instruction set's kernels live in a file of their own (uMixerPlain, uMixerAvx2,
// uMixerAvx512) and are reached through the function table that file hands out.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "platform/uMixer.h"
#include "platform/uSincTable.h"

namespace audio::kernels {

constexpr int WidestKernel = 16; // frames one kernel step may touch past its piece
constexpr float FracUnit = 1.0f / 16777216.0f;

// A voice's data as the kernels read it: samples of type S (int16 or float), C interleaved
// channels.
struct TSource {
    const void* samples;
    std::int64_t frames;
    bool looped;
    const TSincTable* sinc; // the sinc resampler's filter for the piece's step
    // How often the voice has passed its end since it started: a looped source sounds like its
    // content laid out end to end from the start on, silence before it.
    std::int64_t* passes;
};

// Frame k of a piece (n = k + 1) is weighted by (l + dl n)(f + df n) on the left and by
// (r + dr n)(f + df n) on the right; f carries the 16-bit scale. Unramped pieces use l f, r f.
struct TWeights {
    float l, r, dl, dr, f, df;
};

// The taps a resampler reads around the playhead's frame i: i + First .. i + First + Taps - 1.
template <TResampler R>
struct TShape;
template <>
struct TShape<TResampler::Linear> {
    static constexpr int First = 0, Taps = 2;
};
template <>
struct TShape<TResampler::Cubic> {
    static constexpr int First = -1, Taps = 4;
};

// The playhead range in which every tap lies inside the data: [lo, hi), for taps from the
// playhead's frame + first on.
struct TInside {
    std::uint64_t lo, hi;
    TInside(std::int64_t frames, int first, int taps)
    {
        const std::int64_t last = frames - (first + taps - 1);
        lo = std::uint64_t(-first) << 32;
        hi = last > 0 ? std::uint64_t(last) << 32 : 0;
    }
};

// The frame a tap at frame at reads: wrapped round a looped source whose start the playhead has
// passed passes times (its content laid out end to end, silence before it), or -1 for silence
// (before that, or outside a one-shot source).
inline std::int64_t TapFrame(const TSource& source, std::int64_t at, std::int64_t passes)
{
    const std::int64_t frames = source.frames;
    if (!source.looped)
        return at >= 0 && at < frames ? at : -1;
    if (at + passes * frames < 0)
        return -1;
    at %= frames;
    return at < 0 ? at + frames : at;
}

// Taps of W output frames from pos on, one frame at a time: wrapped round a looped source,
// silence outside a one-shot one. frac: the playhead's fraction, the low half of its 32.32.
template <typename S, int C, TResampler R, int W>
inline void FetchTaps(const TSource& source, std::uint64_t pos, std::uint64_t step, float (&tap)[C][TShape<R>::Taps][W],
                      std::uint32_t (&frac)[W])
{
    using TSh = TShape<R>;
    const S* x = static_cast<const S*>(source.samples);
    const std::int64_t frames = source.frames;
    const std::uint64_t end = std::uint64_t(frames) << 32;
    for (int j = 0; j < W; ++j) {
        std::uint64_t p = pos + std::uint64_t(j) * step;
        const std::int64_t passes = *source.passes + std::int64_t(p / end);
        if (source.looped)
            p %= end;
        frac[j] = std::uint32_t(p);
        const std::int64_t i0 = std::int64_t(p >> 32) + TSh::First;
        for (int i = 0; i < TSh::Taps; ++i) {
            const std::int64_t at = TapFrame(source, i0 + i, passes);
            for (int c = 0; c < C; ++c)
                tap[c][i][j] = at >= 0 ? float(x[at * C + c]) : 0.0f;
        }
    }
}

// The playhead's fraction as a float in [0, 1): its top 24 bits, which convert exactly.
inline float FractionOf(std::uint32_t frac)
{
    return float(std::int32_t(frac >> 8)) * FracUnit;
}

// The sinc's first tap, relative to the playhead's frame.
constexpr int SincFirst(int taps)
{
    return 1 - taps / 2;
}

// The sinc's phase row of the playhead's fraction, and where the fraction lies between that
// phase and the next, in [0, 1): the low 25 bits, which convert exactly.
inline std::uint32_t SincPhase(std::uint32_t frac)
{
    return frac >> (32 - SincPhaseBits);
}
inline float SincBetween(std::uint32_t frac)
{
    constexpr int Bits = 32 - SincPhaseBits;
    return float(std::int32_t(frac & ((1u << Bits) - 1))) * (1.0f / float(1u << Bits));
}

// The sinc's taps of the frame at playhead p (below the end), one by one, interleaved as the
// source is, as tapFrame places them. Out of line: GCC 12, inlining it into the SIMD kernels,
// vectorised it into wrong taps for stereo float sources.
template <typename S, int C>
__attribute__((noinline)) void FetchSincTaps(const TSource& source, std::uint64_t p, std::int64_t passes, int taps, float* tap)
{
    const S* x = static_cast<const S*>(source.samples);
    const std::int64_t i0 = std::int64_t(p >> 32) + SincFirst(taps);
    for (int j = 0; j < taps; ++j) {
        const std::int64_t at = TapFrame(source, i0 + j, passes);
        for (int c = 0; c < C; ++c)
            tap[j * C + c] = at >= 0 ? float(x[at * C + c]) : 0.0f;
    }
}

// Brings a playhead that passed a looped source's end back round, counting the passes; false
// when a one-shot source has ended.
inline bool Wrap(const TSource& source, std::uint64_t& pos, std::uint64_t end)
{
    if (pos < end)
        return true;
    if (!source.looped)
        return false;
    *source.passes += std::int64_t(pos / end);
    pos %= end;
    return true;
}

// How many of the W frames from pos on a kernel step plays, at most left (0 when a one-shot
// source has ended), wrapping pos first; last: the playhead of its W-th frame.
template <int W>
inline int StepFrames(const TSource& source, std::uint64_t& pos, std::uint64_t step, std::uint64_t end, int left,
                      std::uint64_t& last)
{
    if (!Wrap(source, pos, end))
        return 0;
    int count = std::min(W, left);
    last = pos + std::uint64_t(W - 1) * step;
    if (!source.looped && last >= end)
        count = int(std::min<std::uint64_t>(std::uint64_t(count), (end - pos + step - 1) / step));
    return count;
}

// A kernel family's function table: every format, channel count, resampler and piece kind.
using TSets = std::array<TSet, Resamplers>;

// A family's sinc code unrolled for the piece's filter length.
template <class F, typename S, int C, bool Ramped, std::size_t Band = 0>
int RunSinc(const TSource& source, std::uint64_t& pos, std::uint64_t step, const TWeights& w, float* accL, float* accR,
            int len)
{
    if constexpr (Band + 1 < std::size(SincBands))
        if (source.sinc->taps != SincBands[Band].taps)
            return RunSinc<F, S, C, Ramped, Band + 1>(source, pos, step, w, accL, accR, len);
    return F::template RunSincOf<S, C, Ramped, SincBands[Band].taps>(source, pos, step, w, accL, accR, len);
}

// A family F has runTaps<S, C, R, Ramped> for the short resamplers and runSincOf<S, C, Ramped,
// Taps> for the sinc.
template <class F, typename S, int C, TResampler R, bool Ramped>
int Run(const TSource& source, std::uint64_t& pos, std::uint64_t step, const TWeights& w, float* accL, float* accR,
        int len)
{
    if constexpr (R == TResampler::Sinc)
        return RunSinc<F, S, C, Ramped>(source, pos, step, w, accL, accR, len);
    else
        return F::template RunTaps<S, C, R, Ramped>(source, pos, step, w, accL, accR, len);
}

template <class F, TResampler R>
TSet SetOf()
{
    using std::int16_t;
    TSet s{};
    s[0][0] = {&Run<F, int16_t, 1, R, false>, &Run<F, int16_t, 1, R, true>};
    s[0][1] = {&Run<F, int16_t, 2, R, false>, &Run<F, int16_t, 2, R, true>};
    s[1][0] = {&Run<F, float, 1, R, false>, &Run<F, float, 1, R, true>};
    s[1][1] = {&Run<F, float, 2, R, false>, &Run<F, float, 2, R, true>};
    return s;
}

template <class F>
TSets SetsOf()
{
    return {SetOf<F, TResampler::Linear>(), SetOf<F, TResampler::Cubic>(), SetOf<F, TResampler::Sinc>()};
}

// The tables, one per instruction set. The SIMD ones may be called only where KernelSupported
// says so.
TSets PlainSets();
TSets Avx2Sets();
TSets Avx512Sets();

} // namespace audio::kernels
