/*
 * Turns pieces of voices into sound one frame at a time, without SIMD intrinsics. SetsOf builds a
 * table of function pointers from TPlain, and the mixer calls through it once per piece. Each call
 * steps the caller's playhead, interpolates up to 64 frames into a local buffer, then weights that
 * run and adds it to the accumulators. The playhead and the pass count are written back through
 * the references given, so a following piece continues where this one stopped.
 */
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "platform/uMixerKernels.h"

namespace audio::kernels {

// The portable kernel: interpolates a run of frames one at a time, then weights and adds the run
// in a loop the compiler vectorises with whatever the baseline instruction set offers.
struct TPlain {
    static constexpr int Run = 64;

    template <TResampler R>
    static float Interpolate(const float (&x)[TShape<R>::Taps][1], float t)
    {
        // At t = 0 this returns the first tap exactly, which is what lets the mixer use the linear
        // kernel as a plain copy. Taps 100 and 200 at t = 0.25 give 125.
        if constexpr (R == TResampler::Linear) {
            return (x[1][0] - x[0][0]) * t + x[0][0];
        } else {
            // Catmull-Rom: passes through every sample, continuous slope.
            const float xm1 = x[0][0], x0 = x[1][0], x1 = x[2][0], x2 = x[3][0];
            // The slope at x0. The coefficients add up so that t = 1 gives x1: taps 0, 10, 20, 30
            // give c1 = 10, c2 = c3 = 0, a straight line.
            const float c1 = 0.5f * (x1 - xm1);
            const float c2 = ((-2.5f * x0 + xm1) + 2.0f * x1) + -0.5f * x2;
            const float c3 = 1.5f * (x0 - x1) + 0.5f * (x2 - xm1);
            return ((c3 * t + c2) * t + c1) * t + x0;
        }
    }

    // Adds frames k .. k + len - 1 (a and b: their left and right samples) to the accumulators.
    template <bool Ramped>
    static void Accumulate(const float* __restrict a, const float* __restrict b, const TWeights w,
                           float* __restrict accL, float* __restrict accR, int k, int len)
    {
        if constexpr (Ramped) {
            for (int j = 0; j < len; ++j) {
                // Counted from the start of the piece, not of the run, so a ramp carries on across
                // runs. With l = 0 and dl = 0.25 the first four frames get 0.25, 0.5, 0.75 and 1.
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
    static void SincFrame(const T* p, const float* row, int taps, float t, float (&y)[C])
    {
        // The row holds taps weights, then taps slopes that t scales to blend towards the next
        // phase. taps must be a multiple of 8, or the inner loop reads past the end.
        for (int c = 0; c < C; ++c) {
            float part[8] = {};
            for (int j = 0; j < taps; j += 8)
                for (int l = 0; l < 8; ++l)
                    part[l] += float(p[(j + l) * C + c]) * (row[taps + j + l] * t + row[j + l]);
            y[c] = ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
        }
    }

    template <typename S, int C, bool Ramped, int Taps>
    static int RunSincOf(const TSource& source, std::uint64_t& pos, std::uint64_t step, const TWeights& w,
                         float* accL, float* accR, int len)
    {
        // An empty source would make end zero, and Wrap divides by it when looped.
        if (source.frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(source.samples);
        const std::uint64_t end = std::uint64_t(source.frames) << 32;
        const TSincTable& table = *source.sinc;
        constexpr int First = SincFirst(Taps);
        // With 16 taps and 100 frames, playhead frames 7 to 91 read straight from the data.
        const TInside inside(source.frames, First, Taps);
        float out[C][Run];
        float tap[Taps * C];
        float y[C];
        int k = 0;
        while (k < len) {
            const int want = std::min(Run, len - k);
            int got = 0;
            for (; got < want; ++got, pos += step) {
                if (!Wrap(source, pos, end))
                    break;
                const std::uint32_t frac = std::uint32_t(pos);
                const float* row = table.Row(SincPhase(frac));
                if (pos >= inside.lo && pos < inside.hi) {
                    SincFrame<S, C>(x + (std::int64_t(pos >> 32) + First) * C, row, Taps, SincBetween(frac), y);
                } else {
                    // Read after Wrap, so the count includes a pass just completed.
                    FetchSincTaps<S, C>(source, pos, *source.passes, Taps, tap);
                    SincFrame<float, C>(tap, row, Taps, SincBetween(frac), y);
                }
                for (int c = 0; c < C; ++c)
                    out[c][got] = y[c];
            }
            // For mono both arguments are the same buffer, which is fine as it is only read.
            Accumulate<Ramped>(out[0], out[C - 1], w, accL, accR, k, got);
            k += got;
            // Only a one-shot source past its end gets here; the short count tells the caller.
            if (got < want)
                break;
        }
        return k;
    }

    template <typename S, int C, TResampler R, bool Ramped>
    static int RunTaps(const TSource& source, std::uint64_t& pos, std::uint64_t step, const TWeights& w, float* accL,
                       float* accR, int len)
    {
        using TSh = TShape<R>;
        if (source.frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(source.samples);
        const std::uint64_t end = std::uint64_t(source.frames) << 32;
        const TInside inside(source.frames, TSh::First, TSh::Taps);
        float out[C][Run];
        float tap[C][TSh::Taps][1];
        std::uint32_t frac[1];
        int k = 0;
        while (k < len) {
            const int want = std::min(Run, len - k);
            int got = 0;
            while (got < want) {
                if (!Wrap(source, pos, end))
                    break;
                if (pos >= inside.lo && pos < inside.hi) {
                    // Frames left before hi, rounded up: 2.5 frames at step 1.0 give 3. step must
                    // not be zero. hi lies within the data, so the run needs no Wrap.
                    const int run = int(std::min<std::uint64_t>((inside.hi - pos + step - 1) / step, std::uint64_t(want - got)));
                    for (int j = 0; j < run; ++j, ++got, pos += step) {
                        const S* p = x + (std::int64_t(pos >> 32) + TSh::First) * C;
                        for (int i = 0; i < TSh::Taps; ++i)
                            for (int c = 0; c < C; ++c)
                                tap[c][i][0] = float(p[i * C + c]);
                        const float t = FractionOf(std::uint32_t(pos));
                        for (int c = 0; c < C; ++c)
                            out[c][got] = Interpolate<R>(tap[c], t);
                    }
                } else {
                    // Just one frame, since the next may be inside again.
                    FetchTaps<S, C, R, 1>(source, pos, step, tap, frac);
                    for (int c = 0; c < C; ++c)
                        out[c][got] = Interpolate<R>(tap[c], FractionOf(frac[0]));
                    ++got;
                    pos += step;
                }
            }
            Accumulate<Ramped>(out[0], out[C - 1], w, accL, accR, k, got);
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
