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

#include "audio/mixer/uDoubledWave.h"
#include "audio/mixer/uFilteredWave.h"
#include "audio/mixer/uMixer.h"
#include "audio/mixer/uSincTable.h"

namespace audio::kernels {

constexpr int WidestKernel = 16; // frames one kernel step may touch past its piece
constexpr float FracUnit = 1.0f / 16777216.0f;

// What a source is: the wave itself, or one of its copies (the sinc reads both; the short
// resamplers read the one at twice the rate once the wave has let go of its own samples). A
// copy's frames near its ends are not all stored as the kernels would read them straight: they
// are fetched from the copy's unit (DoubledFrame, FilteredFrame).
enum class TCopy { None, Doubled, Filtered };

// A voice's data as the kernels read it: samples of type S (int16 or float), C interleaved
// channels.
struct TSource {
    const void* Samples;
    std::int64_t Frames;
    bool Looped;
    const TSincTable* Sinc; // the sinc resampler's filter for the piece's step
    // How often the voice has passed its end since it started: a looped source sounds like its
    // content laid out end to end from the start on, silence before it.
    std::int64_t* Passes;
    TCopy Copy = TCopy::None;
};

// Frame k of a piece (n = k + 1) is weighted by (l + dl n)(f + df n) on the left and by
// (r + dr n)(f + df n) on the right; f carries the 16-bit scale. Unramped pieces use l f, r f.
struct TWeights {
    float L, R, Dl, Dr, F, Df;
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

// The playhead range in which every tap lies inside the data as stored for it: [lo, hi), for
// taps from the playhead's frame + first on. A copy at twice the rate keeps its taps a half-band
// filter's reach from its ends, where its frames are what a one-shot wave would have; a filtered
// copy its low-pass filter's reach from a one-shot wave's ends and from a looped wave's start
// while that lies near.
struct TInside {
    std::uint64_t Lo, Hi;
    TInside(const TSource& Source, int First, int Taps)
    {
        std::int64_t low = 0, high = 0;
        if (Source.Copy == TCopy::Doubled) {
            low = high = DoubledReach;
        } else if (Source.Copy == TCopy::Filtered) {
            low = Source.Looped && *Source.Passes * Source.Frames >= FilterReach ? 0 : FilterReach;
            high = Source.Looped ? 0 : FilterReach;
        }
        const std::int64_t last = Source.Frames - high - (First + Taps - 1);
        Lo = std::uint64_t(low - First) << 32;
        Hi = last > 0 ? std::uint64_t(last) << 32 : 0;
    }
};

// The frame a tap at frame at reads: wrapped round a looped source whose start the playhead has
// passed passes times (its content laid out end to end, silence before it), or -1 for silence
// (before that, or outside a one-shot source).
inline std::int64_t TapFrame(const TSource& Source, std::int64_t At, std::int64_t Passes)
{
    const std::int64_t frames = Source.Frames;
    if (!Source.Looped)
        return At >= 0 && At < frames ? At : -1;
    if (At + Passes * frames < 0)
        return -1;
    At %= frames;
    return At < 0 ? At + frames : At;
}

// The frame at frame At of a source whose end the playhead has passed Passes times, as TapFrame
// places it, into Out.
template <typename S, int C>
inline void FetchFrame(const TSource& Source, std::int64_t At, std::int64_t Passes, float* Out)
{
    const S* x = static_cast<const S*>(Source.Samples);
    const std::int64_t laidOut = At + (Source.Looped ? Passes * Source.Frames : 0);
    if (Source.Copy == TCopy::Doubled) {
        DoubledFrame(x, C, Source.Frames / 2, Source.Looped, laidOut, Out);
    } else if (Source.Copy == TCopy::Filtered) {
        FilteredFrame(x, C, Source.Frames, Source.Looped, laidOut, Out);
    } else {
        const std::int64_t f = TapFrame(Source, At, Passes);
        for (int c = 0; c < C; ++c)
            Out[c] = f >= 0 ? float(x[f * C + c]) : 0.0f;
    }
}

// Taps of W output frames from pos on, one frame at a time: wrapped round a looped source,
// silence outside a one-shot one. frac: the playhead's fraction, the low half of its 32.32.
template <typename S, int C, TResampler R, int W>
inline void FetchTaps(const TSource& Source, std::uint64_t Pos, std::uint64_t Step, float (&Tap)[C][TShape<R>::Taps][W],
                      std::uint32_t (&Frac)[W])
{
    using TSh = TShape<R>;
    const std::int64_t frames = Source.Frames;
    const std::uint64_t end = std::uint64_t(frames) << 32;
    for (int j = 0; j < W; ++j) {
        std::uint64_t p = Pos + std::uint64_t(j) * Step;
        const std::int64_t passes = *Source.Passes + std::int64_t(p / end);
        if (Source.Looped)
            p %= end;
        Frac[j] = std::uint32_t(p);
        const std::int64_t i0 = std::int64_t(p >> 32) + TSh::First;
        for (int i = 0; i < TSh::Taps; ++i) {
            float frame[C];
            FetchFrame<S, C>(Source, i0 + i, passes, frame);
            for (int c = 0; c < C; ++c)
                Tap[c][i][j] = frame[c];
        }
    }
}

// The playhead's fraction as a float in [0, 1): its top 24 bits, which convert exactly.
inline float FractionOf(std::uint32_t Frac)
{
    return float(std::int32_t(Frac >> 8)) * FracUnit;
}

// The sinc's first tap, relative to the playhead's frame.
constexpr int SincFirst(int Taps)
{
    return 1 - Taps / 2;
}

// The sinc's phase row of the playhead's fraction, and where the fraction lies between that
// phase and the next, in [0, 1): the low 25 bits, which convert exactly.
inline std::uint32_t SincPhase(std::uint32_t Frac)
{
    return Frac >> (32 - SincPhaseBits);
}
inline float SincBetween(std::uint32_t Frac)
{
    constexpr int Bits = 32 - SincPhaseBits;
    return float(std::int32_t(Frac & ((1u << Bits) - 1))) * (1.0f / float(1u << Bits));
}

// The sinc's taps of the frame at playhead p (below the end), one by one, interleaved as the
// source is, as TapFrame places them. Out of line: GCC 12, inlining it into the SIMD kernels,
// vectorised it into wrong taps for stereo float sources.
template <typename S, int C>
__attribute__((noinline)) void FetchSincTaps(const TSource& Source, std::uint64_t p, std::int64_t Passes, int Taps, float* Tap)
{
    const std::int64_t i0 = std::int64_t(p >> 32) + SincFirst(Taps);
    for (int j = 0; j < Taps; ++j)
        FetchFrame<S, C>(Source, i0 + j, Passes, Tap + j * C);
}

// Brings a playhead that passed a looped source's end back round, counting the passes; false
// when a one-shot source has ended.
inline bool Wrap(const TSource& Source, std::uint64_t& Pos, std::uint64_t End)
{
    if (Pos < End)
        return true;
    if (!Source.Looped)
        return false;
    *Source.Passes += std::int64_t(Pos / End);
    Pos %= End;
    return true;
}

// How many of the W frames from pos on a kernel step plays, at most left (0 when a one-shot
// source has ended), wrapping pos first; last: the playhead of its W-th frame.
template <int W>
inline int StepFrames(const TSource& Source, std::uint64_t& Pos, std::uint64_t Step, std::uint64_t End, int Left,
                      std::uint64_t& Last)
{
    if (!Wrap(Source, Pos, End))
        return 0;
    int count = std::min(W, Left);
    Last = Pos + std::uint64_t(W - 1) * Step;
    if (!Source.Looped && Last >= End)
        count = int(std::min<std::uint64_t>(std::uint64_t(count), (End - Pos + Step - 1) / Step));
    return count;
}

// A kernel family's function table: every format, channel count, resampler and piece kind.
using TSets = std::array<TSet, Resamplers>;

// The sinc's filter lengths: the copies', then the bands'.
constexpr auto SincLengths = [] {
    std::array<int, std::size(SincBands) + 1> lengths{CopySincTaps};
    for (std::size_t i = 0; i < std::size(SincBands); ++i)
        lengths[i + 1] = SincBands[i].Taps;
    return lengths;
}();

// A family's sinc code unrolled for the piece's filter length.
template <class F, typename S, int C, TPut P, std::size_t Length = 0>
int RunSinc(const TSource& Source, std::uint64_t& Pos, std::uint64_t Step, const TWeights& w, float* AccL, float* AccR,
            int Len)
{
    if constexpr (Length + 1 < SincLengths.size())
        if (Source.Sinc->Taps != SincLengths[Length])
            return RunSinc<F, S, C, P, Length + 1>(Source, Pos, Step, w, AccL, AccR, Len);
    return F::template RunSincOf<S, C, P, SincLengths[Length]>(Source, Pos, Step, w, AccL, AccR, Len);
}

// A family F has RunTaps<S, C, R, P> for the short resamplers and RunSincOf<S, C, P,
// Taps> for the sinc.
template <class F, typename S, int C, TResampler R, TPut P>
int Run(const TSource& Source, std::uint64_t& Pos, std::uint64_t Step, const TWeights& w, float* AccL, float* AccR,
        int Len)
{
    if constexpr (R == TResampler::Sinc)
        return RunSinc<F, S, C, P>(Source, Pos, Step, w, AccL, AccR, Len);
    else
        return F::template RunTaps<S, C, R, P>(Source, Pos, Step, w, AccL, AccR, Len);
}

template <class F, TResampler R>
TSet SetOf()
{
    using std::int16_t;
    TSet s{};
    constexpr TPut Steady = TPut::Steady, Ramped = TPut::Ramped, Raw = TPut::Raw;
    s[0][0] = {&Run<F, int16_t, 1, R, Steady>, &Run<F, int16_t, 1, R, Ramped>, &Run<F, int16_t, 1, R, Raw>};
    s[0][1] = {&Run<F, int16_t, 2, R, Steady>, &Run<F, int16_t, 2, R, Ramped>, &Run<F, int16_t, 2, R, Raw>};
    s[1][0] = {&Run<F, float, 1, R, Steady>, &Run<F, float, 1, R, Ramped>, &Run<F, float, 1, R, Raw>};
    s[1][1] = {&Run<F, float, 2, R, Steady>, &Run<F, float, 2, R, Ramped>, &Run<F, float, 2, R, Raw>};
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
