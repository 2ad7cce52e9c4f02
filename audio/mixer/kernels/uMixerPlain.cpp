/*
 * Renders pieces of a voice in portable C++, one output frame at a time. A render call
 * interpolates up to 64 frames into a stack buffer with one row per channel, then hands that run
 * to the step that weights it into the accumulators, until the piece is full or a one-shot source
 * ends. The caller's playhead and the source's pass count are advanced in place, so the next call
 * carries on where this one stopped. The return value is the number of frames rendered.
 */
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "audio/mixer/kernels/uMixerKernels.h"

namespace audio::kernels {

// The portable kernel: interpolates a run of frames one at a time, then weights and adds the run
// in a loop the compiler vectorises with whatever the baseline instruction set offers.
struct TPlain {
    static constexpr int Run = 64;

    template <TResampler R>
    static float Interpolate(const float (&x)[TShape<R>::Taps][1], float t)
    {
        if constexpr (R == TResampler::Linear) {
            return (x[1][0] - x[0][0]) * t + x[0][0];
        } else {
            // Catmull-Rom: passes through every sample, continuous slope.
            const float xm1 = x[0][0], x0 = x[1][0], x1 = x[2][0], x2 = x[3][0];
            // The cubic's coefficients in t, lowest power first. Samples 0, 1, 2, 3 give c1 = 1,
            // c2 = 0 and c3 = 0, so the result is 1 + t, a straight line kept straight.
            const float c1 = 0.5f * (x1 - xm1);
            const float c2 = ((-2.5f * x0 + xm1) + 2.0f * x1) + -0.5f * x2;
            const float c3 = 1.5f * (x0 - x1) + 0.5f * (x2 - xm1);
            return ((c3 * t + c2) * t + c1) * t + x0;
        }
    }

    // Puts frames k .. k + len - 1 (a and b: their left and right samples) into the accumulators.
    template <TPut P, int C>
    static void Accumulate(const float* __restrict a, const float* __restrict b, const TWeights w,
                           float* __restrict AccL, float* __restrict AccR, int k, int Len)
    {
        // Raw stores instead of adding, applies F alone without L and R, and leaves AccR untouched
        // for a mono source.
        if constexpr (P == TPut::Raw) {
            for (int j = 0; j < Len; ++j)
                AccL[k + j] = a[j] * w.F;
            if constexpr (C == 2)
                for (int j = 0; j < Len; ++j)
                    AccR[k + j] = b[j] * w.F;
        } else if constexpr (P == TPut::Ramped) {
            for (int j = 0; j < Len; ++j) {
                // Counts from the start of the piece, not of the run, so the ramp continues
                // unbroken across runs: with k = 64 the first frame here has n = 65.
                const float n = float(k + j + 1);
                const float f = w.Df * n + w.F;
                AccL[k + j] += a[j] * ((w.Dl * n + w.L) * f);
                AccR[k + j] += b[j] * ((w.Dr * n + w.R) * f);
            }
        } else {
            const float gl = w.L * w.F, gr = w.R * w.F;
            for (int j = 0; j < Len; ++j) {
                AccL[k + j] += a[j] * gl;
                AccR[k + j] += b[j] * gr;
            }
        }
    }

    // One frame of the sinc from its taps p (interleaved, C channels) and its phase row: eight
    // partial sums, so that the compiler may keep them in vector registers.
    template <typename T, int C>
    static void SincFrame(const T* p, const float* Row, int Taps, float t, float (&y)[C])
    {
        // The row holds Taps coefficients followed by Taps slopes towards the next phase, which t
        // scales. Taps must be a multiple of 8, or the inner loop would read past the taps and mix
        // up both halves of the row.
        for (int c = 0; c < C; ++c) {
            float part[8] = {};
            for (int j = 0; j < Taps; j += 8)
                for (int l = 0; l < 8; ++l)
                    part[l] += float(p[(j + l) * C + c]) * (Row[Taps + j + l] * t + Row[j + l]);
            y[c] = ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
        }
    }

    template <typename S, int C, TPut P, int Taps>
    static int RunSincOf(const TSource& Source, std::uint64_t& Pos, std::uint64_t Step, const TWeights& w,
                         float* AccL, float* AccR, int Len)
    {
        // An empty source would make end zero, and Wrap divides by end when the source is looped.
        if (Source.Frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(Source.Samples);
        const std::uint64_t end = std::uint64_t(Source.Frames) << 32;
        const TSincTable& table = *Source.Sinc;
        constexpr int First = SincFirst(Taps);
        // Worked out once per call. Passes only grow, so a range that has since widened merely
        // sends more frames through the slower fetch. For 16 taps on the plain wave, it covers
        // frames 7 up to, but not including, Frames - 8.
        const TInside inside(Source, First, Taps);
        float out[C][Run];
        float tap[Taps * C];
        float y[C];
        int k = 0;
        while (k < Len) {
            const int want = std::min(Run, Len - k);
            int got = 0;
            for (; got < want; ++got, Pos += Step) {
                // Wrapping comes first because the row, the range test and the pass count given to
                // the fetch all rely on a playhead below end.
                if (!Wrap(Source, Pos, end))
                    break;
                const std::uint32_t frac = std::uint32_t(Pos);
                const float* row = table.Row(SincPhase(frac));
                if (Pos >= inside.Lo && Pos < inside.Hi) {
                    SincFrame<S, C>(x + (std::int64_t(Pos >> 32) + First) * C, row, Taps, SincBetween(frac), y);
                } else {
                    FetchSincTaps<S, C>(Source, Pos, *Source.Passes, Taps, tap);
                    SincFrame<float, C>(tap, row, Taps, SincBetween(frac), y);
                }
                for (int c = 0; c < C; ++c)
                    out[c][got] = y[c];
            }
            // For mono both inputs are out[0], which is fine under __restrict because they are
            // only read.
            Accumulate<P, C>(out[0], out[C - 1], w, AccL, AccR, k, got);
            k += got;
            // A short run means that a one-shot source ended; its frames are already accumulated.
            if (got < want)
                break;
        }
        return k;
    }

    template <typename S, int C, TResampler R, TPut P>
    static int RunTaps(const TSource& Source, std::uint64_t& Pos, std::uint64_t Step, const TWeights& w, float* AccL,
                       float* AccR, int Len)
    {
        using TSh = TShape<R>;
        if (Source.Frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(Source.Samples);
        const std::uint64_t end = std::uint64_t(Source.Frames) << 32;
        const TInside inside(Source, TSh::First, TSh::Taps);
        float out[C][Run];
        float tap[C][TSh::Taps][1];
        std::uint32_t frac[1];
        int k = 0;
        while (k < Len) {
            const int want = std::min(Run, Len - k);
            int got = 0;
            while (got < want) {
                if (!Wrap(Source, Pos, end))
                    break;
                if (Pos >= inside.Lo && Pos < inside.Hi) {
                    // Rounds up to count the playheads below Hi: 2.5 source frames left at a step
                    // of 1.0 give 3 output frames. Since Hi never exceeds end, these need no wrap
                    // or range test of their own. Step must not be zero.
                    const int run = int(std::min<std::uint64_t>((inside.Hi - Pos + Step - 1) / Step, std::uint64_t(want - got)));
                    for (int j = 0; j < run; ++j, ++got, Pos += Step) {
                        const S* p = x + (std::int64_t(Pos >> 32) + TSh::First) * C;
                        for (int i = 0; i < TSh::Taps; ++i)
                            for (int c = 0; c < C; ++c)
                                tap[c][i][0] = float(p[i * C + c]);
                        const float t = FractionOf(std::uint32_t(Pos));
                        for (int c = 0; c < C; ++c)
                            out[c][got] = Interpolate<R>(tap[c], t);
                    }
                } else {
                    // Pos is already wrapped, so the fetch adds no further pass; it takes one
                    // frame, after which the range is tested again.
                    FetchTaps<S, C, R, 1>(Source, Pos, Step, tap, frac);
                    for (int c = 0; c < C; ++c)
                        out[c][got] = Interpolate<R>(tap[c], FractionOf(frac[0]));
                    ++got;
                    Pos += Step;
                }
            }
            Accumulate<P, C>(out[0], out[C - 1], w, AccL, AccR, k, got);
            k += got;
            if (got < want)
                break;
        }
        return k;
    }
};


TSets PlainSets()
{
    return SetsOf<TPlain>();
}

} // namespace audio::kernels
