/*
 * Resamples and weights audio eight frames at a time with AVX2 and FMA. A run walks a playhead, 32
 * bits of frame and 32 of fraction, through a source: each round asks StepFrames how many frames
 * may be made, gets their taps, folds these into one value per channel and has a weigher write or
 * add them to the accumulators. Where a whole vector's taps lie inside the data they are read in
 * place; elsewhere shared helpers fetch them. The caller's playhead moves on with the frames made.
 * The headers come before the target region, so inline functions they define keep the build's
 * ordinary instruction set.
 */
#include <immintrin.h>

#include <cstdint>
#include <iterator>
#include <type_traits>

#include "audio/mixer/kernels/uMixerKernels.h"

// Whatever these functions inline is compiled for AVX2 and FMA; they run only where
// KernelSupported says so.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace audio::kernels {

// Has no state of its own: the static members are the AVX2 building blocks that SetsOf turns into
// kernels. In the templates S is the sample type (16-bit integer or float), C the channel count (1
// or 2) and P how results reach the accumulators.
struct TAvx2 {
    static constexpr int W = 8;

    // The left shift throws the upper sample away and the arithmetic right shift brings the lower
    // one's sign down. A lane of 0x0001FFFF gives -1 here and 1 in High16. Results stay on the
    // 16-bit scale.
    static __m256 Low16(__m256i Pairs) { return _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(Pairs, 16), 16)); }
    static __m256 High16(__m256i Pairs) { return _mm256_cvtepi32_ps(_mm256_srai_epi32(Pairs, 16)); }

    // Loads the taps of W frames whose first taps are at frames idx + First.
    template <typename S, int C, TResampler R>
    static void Gather(const S* x, __m256i Idx, __m256 (&Tap)[C][TShape<R>::Taps])
    {
        using TSh = TShape<R>;
        if constexpr (std::is_same_v<S, std::int16_t>) {
            // Two 16-bit samples per 32-bit load: neighbours in mono, left and right in stereo.
            const int* base = reinterpret_cast<const int*>(x);
            if constexpr (C == 1) {
                // A scale of 2 bytes makes the index count single samples, so the load for tap i
                // brings tap i + 1 with it. This needs an even number of taps; an odd one would
                // write past the end of Tap.
                for (int i = 0; i < TSh::Taps; i += 2) {
                    const __m256i at = _mm256_add_epi32(Idx, _mm256_set1_epi32(TSh::First + i));
                    const __m256i pairs = _mm256_i32gather_epi32(base, at, 2);
                    Tap[0][i] = Low16(pairs);
                    Tap[0][i + 1] = High16(pairs);
                }
            } else {
                // A scale of 4 bytes is one stereo frame, so one load serves both channels of a
                // tap.
                for (int i = 0; i < TSh::Taps; ++i) {
                    const __m256i at = _mm256_add_epi32(Idx, _mm256_set1_epi32(TSh::First + i));
                    const __m256i pairs = _mm256_i32gather_epi32(base, at, 4);
                    Tap[0][i] = Low16(pairs);
                    Tap[1][i] = High16(pairs);
                }
            }
        } else {
            for (int i = 0; i < TSh::Taps; ++i) {
                const __m256i at = _mm256_add_epi32(Idx, _mm256_set1_epi32(TSh::First + i));
                // Here x + c selects the channel and the scale of 4 * C bytes steps over whole
                // frames.
                for (int c = 0; c < C; ++c)
                    Tap[c][i] = _mm256_i32gather_ps(x + c, at, 4 * C);
            }
        }
    }

    // Mono 16-bit taps without a gather, when every frame's taps lie within the 17 samples from
    // x on: the frames' offsets p from x pick sample pairs out of two loads, one starting at an
    // even offset and one at an odd one.
    static constexpr int WindowSamples = 17;
    // Keeps the last pair a frame needs within the eight pairs of a load. With four taps this is
    // 13: p = 13 takes pairs 6 and 7 of the odd load, samples 13 to 16. At p = 14 the second pair
    // would be number 8, which the permute, using three index bits, would wrap to pair 0.
    template <TResampler R>
    static constexpr int Reach = 2 * (W - TShape<R>::Taps / 2) + 1; // the largest p

    // Both loads together read exactly WindowSamples samples from x, so the caller must know that
    // these exist and that no p is below 0 or above Reach.
    template <TResampler R>
    static void Window(const std::int16_t* x, __m256i p, __m256 (&Tap)[1][TShape<R>::Taps])
    {
        const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
        const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 1));
        // The blend looks at the sign bit alone, so the lowest bit of p is moved there. The casts
        // to float change no bits; they are there because the 32-bit blend is a float instruction.
        const __m256 isOdd = _mm256_castsi256_ps(_mm256_slli_epi32(p, 31));
        // An offset of 5 becomes pair 2 of the odd load: samples 1 + 4 = 5 and 6, its first two
        // taps.
        __m256i half = _mm256_srli_epi32(p, 1);
        for (int i = 0; i < TShape<R>::Taps; i += 2) {
            const __m256 fromEven = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(even, half));
            const __m256 fromOdd = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(odd, half));
            const __m256i pairs = _mm256_castps_si256(_mm256_blendv_ps(fromEven, fromOdd, isOdd));
            Tap[0][i] = Low16(pairs);
            Tap[0][i + 1] = High16(pairs);
            // The next pair of the same load is two samples further on, so isOdd holds for the
            // whole loop.
            half = _mm256_add_epi32(half, _mm256_set1_epi32(1));
        }
    }

    template <TResampler R>
    static __m256 Interpolate(const __m256 (&x)[TShape<R>::Taps], __m256 t)
    {
        // Two taps: x[0] at t = 0, nearing x[1] as t nears 1.
        if constexpr (R == TResampler::Linear) {
            return _mm256_fmadd_ps(_mm256_sub_ps(x[1], x[0]), t, x[0]);
        } else {
            // Catmull-Rom cubic through four taps, played between x[1] and x[2]. At t = 0 the
            // polynomial is x[1]; at t = 1 the coefficients add up to x[2], so neighbouring
            // segments join without a step. The sum is taken in Horner form, one fused
            // multiply-add per power of t.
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
    static void SincLoad(const T* p, int j, __m256 (&v)[C])
    {
        if constexpr (std::is_same_v<T, std::int16_t>) {
            if constexpr (C == 1) {
                v[0] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j))));
            } else {
                const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * j));
                v[0] = Low16(pairs);
                v[1] = High16(pairs);
            }
        } else if constexpr (C == 1) {
            v[0] = _mm256_loadu_ps(p + j);
        } else {
            const __m256 a = _mm256_loadu_ps(p + 2 * j), b = _mm256_loadu_ps(p + 2 * j + W);
            // The shuffle works within 128-bit halves and leaves the left samples as 0 1 4 5 2 3 6
            // 7; swapping the middle 64-bit pairs (0xD8) puts them in order. 0xDD does the same
            // for the right ones.
            v[0] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
            v[1] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
        }
    }

    // One frame of the sinc, still spread over the lanes.
    template <typename T, int C, int Taps>
    static void SincFrame(const T* p, const float* Row, __m256 t, __m256 (&Acc)[C])
    {
        for (int c = 0; c < C; ++c)
            Acc[c] = _mm256_setzero_ps();
        __m256 v[C];
#pragma GCC unroll 16
        for (int j = 0; j + W <= Taps; j += W) {
            // A row holds Taps coefficients and then Taps slopes; t moves each coefficient along
            // its slope towards the next phase, so a coarse table still gives a smooth filter.
            const __m256 coef = _mm256_fmadd_ps(_mm256_loadu_ps(Row + Taps + j), t, _mm256_loadu_ps(Row + j));
            SincLoad<T, C>(p, j, v);
            for (int c = 0; c < C; ++c)
                Acc[c] = _mm256_fmadd_ps(v[c], coef, Acc[c]);
        }
        // The loop takes whole vectors only, so a tap count such as 12 would silently lose its
        // last four.
        static_assert(Taps % W == 0);
    }

    // The lane sums of the eight frames Frame(j, Acc) makes, in order; folded as the frames come,
    // so that few of them are held at a time.
    template <int C, class F>
    static void Sum8(F&& Frame, __m256 (&Sums)[C])
    {
        // Each horizontal add halves the lanes per frame but stays within 128-bit halves. After
        // two of them q[c][0] has frames 0 to 3 summed over their lower four lanes in its lower
        // half, and over their upper four in its upper half; q[c][1] has the same for frames 4 to
        // 7.
        __m256 q[C][2];
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            __m256 pair[C][2];
#pragma GCC unroll 2
            for (int i = 0; i < 2; ++i) {
                __m256 a0[C], a1[C];
                Frame(4 * h + 2 * i, a0);
                Frame(4 * h + 2 * i + 1, a1);
                for (int c = 0; c < C; ++c)
                    pair[c][i] = _mm256_hadd_ps(a0[c], a1[c]);
            }
            for (int c = 0; c < C; ++c)
                q[c][h] = _mm256_hadd_ps(pair[c][0], pair[c][1]);
        }
        // 0x20 joins the two lower halves and 0x31 the two upper ones, so the addition completes
        // all eight sums with frame 0 in lane 0.
        for (int c = 0; c < C; ++c)
            Sums[c] = _mm256_add_ps(_mm256_permute2f128_ps(q[c][0], q[c][1], 0x20), _mm256_permute2f128_ps(q[c][0], q[c][1], 0x31));
    }

    // Weights W frames (a on the left, b on the right) and puts them into the accumulators as P
    // says, frame after frame of a piece; those from count on keep what they had.
    template <TPut P, int C>
    struct TWeigher {
        // SteadyL and SteadyR are the products of side gain and fade, made once because they do
        // not change when nothing is ramped.
        __m256 L, R, F, Dl, Dr, Df, SteadyL, SteadyR;
        // Frame numbers within the piece, from 1: the first frame already has one step of the
        // ramp. With L = 0 and Dl = 0.25 the first four left gains, before the fade, are 0.25,
        // 0.5, 0.75 and 1.
        __m256 N = _mm256_setr_ps(1, 2, 3, 4, 5, 6, 7, 8);

        explicit TWeigher(const TWeights& w)
            : L(_mm256_set1_ps(w.L)), R(_mm256_set1_ps(w.R)), F(_mm256_set1_ps(w.F)), Dl(_mm256_set1_ps(w.Dl)),
              Dr(_mm256_set1_ps(w.Dr)), Df(_mm256_set1_ps(w.Df)), SteadyL(_mm256_set1_ps(w.L * w.F)),
              SteadyR(_mm256_set1_ps(w.R * w.F))
        {
        }

        // One weigher serves a whole piece, because N carries the ramp from call to call.
        void Add(__m256 a, __m256 b, float* AccL, float* AccR, int Count)
        {
            // Raw overwrites the accumulators instead of adding, uses the fade F without the side
            // gains, and leaves AccR alone for mono.
            if constexpr (P == TPut::Raw) {
                Put(_mm256_mul_ps(a, F), AccL, Count);
                if constexpr (C == 2)
                    Put(_mm256_mul_ps(b, F), AccR, Count);
                return;
            }
            __m256 gl = SteadyL, gr = SteadyR;
            if constexpr (P == TPut::Ramped) {
                // Gains come from the frame number, not from repeated addition, so rounding does
                // not pile up over a long piece.
                const __m256 fade = _mm256_fmadd_ps(Df, N, F);
                gl = _mm256_mul_ps(_mm256_fmadd_ps(Dl, N, L), fade);
                gr = _mm256_mul_ps(_mm256_fmadd_ps(Dr, N, R), fade);
                // Moves on by a full vector whatever Count is, so a short step keeps the ramp in
                // line only as the last of its piece.
                N = _mm256_add_ps(N, _mm256_set1_ps(float(W)));
            }
            // Loads and stores span eight floats even when Count is smaller, so both accumulators
            // must have that much room from here on.
            const __m256 oldL = _mm256_loadu_ps(AccL), oldR = _mm256_loadu_ps(AccR);
            __m256 sumL = _mm256_fmadd_ps(a, gl, oldL), sumR = _mm256_fmadd_ps(b, gr, oldR);
            if (Count < W) {
                const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
                // True in lanes below Count: for 3, lanes 0, 1 and 2 take the new sum and the
                // others get their old value written back.
                const __m256 keep = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(Count), lanes));
                sumL = _mm256_blendv_ps(oldL, sumL, keep);
                sumR = _mm256_blendv_ps(oldR, sumR, keep);
            }
            _mm256_storeu_ps(AccL, sumL);
            _mm256_storeu_ps(AccR, sumR);
        }

        static void Put(__m256 v, float* Acc, int Count)
        {
            if (Count == W) {
                _mm256_storeu_ps(Acc, v);
                return;
            }
            const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
            // A masked store does not touch memory in the lanes left out, so Raw needs no room
            // past Count.
            _mm256_maskstore_ps(Acc, _mm256_cmpgt_epi32(_mm256_set1_epi32(Count), lanes), v);
        }
    };

    // Makes up to Len frames and returns how many it made, which is fewer when StepFrames has no
    // more to give.
    template <typename S, int C, TPut P, int Taps>
    static int RunSincOf(const TSource& Source, std::uint64_t& Pos, std::uint64_t Step, const TWeights& w,
                         float* AccL, float* AccR, int Len)
    {
        // Without frames there is nothing to read, and end would be 0, by which the edge path
        // below divides.
        if (Source.Frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(Source.Samples);
        const std::uint64_t end = std::uint64_t(Source.Frames) << 32;
        const TSincTable& table = *Source.Sinc;
        constexpr int First = SincFirst(Taps);
        const TInside inside(Source, First, Taps);
        TWeigher<P, C> weigher(w);
        // The low 32 bits of 0 to 7 steps. Overflow is welcome here: whole frames drop out and the
        // fraction remains, so half a frame per step gives 0, 0x80000000, 0 and so on.
        const __m256i fracSteps = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(std::int32_t(Step)));
        // The top SincPhaseBits bits of a fraction choose the table row; the bits below say how
        // far it lies towards the next one, scaled to 0 up to 1.
        const __m256i betweenMask = _mm256_set1_epi32((1 << (32 - SincPhaseBits)) - 1);
        const __m256 betweenUnit = _mm256_set1_ps(1.0f / float(1u << (32 - SincPhaseBits)));
        alignas(32) std::uint32_t phase[W];
        alignas(32) float between[W];
        __m256 sums[C];
        float tap[Taps * C];
        int k = 0;
        while (k < Len) {
            std::uint64_t last;
            const int count = StepFrames<W>(Source, Pos, Step, end, Len - k, last);
            if (count == 0)
                break;
            if (Pos >= inside.Lo && last < inside.Hi) {
                // Every frame's taps inside the data, those past count too. The phases and the
                // fractions between them of all W frames at once.
                const __m256i fr = _mm256_add_epi32(_mm256_set1_epi32(std::int32_t(Pos)), fracSteps);
                _mm256_store_si256(reinterpret_cast<__m256i*>(phase), _mm256_srli_epi32(fr, 32 - SincPhaseBits));
                _mm256_store_ps(between, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(fr, betweenMask)), betweenUnit));
                const S* at = x + (std::int64_t(Pos >> 32) + First) * C;
                Sum8<C>(
                    [&](int j, __m256(&Acc)[C]) {
                        // Counts whole frames in 64 bits, as fr has only the fractions. From a
                        // playhead at 10.75 with a step of 0.5, frame 1 is at 11.25 and reads one
                        // frame further on.
                        const std::uint64_t p = Pos + std::uint64_t(j) * Step;
                        SincFrame<S, C, Taps>(at + std::int64_t((p >> 32) - (Pos >> 32)) * C,
                                              table.Rows + std::size_t(phase[j]) * 2 * Taps, _mm256_set1_ps(between[j]), Acc);
                    },
                    sums);
            } else {
                Sum8<C>([&](int j, __m256(&Acc)[C]) {
                    if (j < count) {
                        std::uint64_t p = Pos + std::uint64_t(j) * Step;
                        // Each full length of the source passed within this vector counts as one
                        // more pass, worked out before the wrap below takes it away.
                        const std::int64_t passes = *Source.Passes + std::int64_t(p / end);
                        if (Source.Looped)
                            p %= end;
                        const std::uint32_t frac = std::uint32_t(p);
                        FetchSincTaps<S, C>(Source, p, passes, Taps, tap);
                        // The taps were copied out as floats, interleaved as in the source, hence
                        // the float version whatever S is.
                        SincFrame<float, C, Taps>(tap, table.Row(SincPhase(frac)), _mm256_set1_ps(SincBetween(frac)), Acc);
                    } else {
                        // Frames past count may have no valid playhead, so they are not fetched;
                        // the weigher ignores their lanes.
                        for (int c = 0; c < C; ++c)
                            Acc[c] = _mm256_setzero_ps();
                    }
                }, sums);
            }
            const __m256 a = sums[0];
            // For mono this is sums[0] again, so the same signal goes to both sides, each with its
            // own gain.
            const __m256 b = sums[C - 1];
            weigher.Add(a, b, AccL + k, AccR + k, count);
            k += count;
            Pos += std::uint64_t(count) * Step;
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
        // The playheads of the W frames, as two halves of four 64-bit lanes whose high and low
        // words are then sorted into frame indices and fractions.
        const __m256i offLow = _mm256_setr_epi64x(0, std::int64_t(Step), std::int64_t(2 * Step), std::int64_t(3 * Step));
        const __m256i offHigh = _mm256_add_epi64(offLow, _mm256_set1_epi64x(std::int64_t(4 * Step)));
        // Moves the four high words (frame indices) to the lower half and the four low words
        // (fractions) to the upper half; the two 128-bit permutes below then join those of frames
        // 0 to 3 and 4 to 7.
        const __m256i words = _mm256_setr_epi32(1, 3, 5, 7, 0, 2, 4, 6);
        const __m256 unit = _mm256_set1_ps(FracUnit);
        TWeigher<P, C> weigher(w);
        __m256 tap[C][TSh::Taps];
        alignas(32) float one[C][TSh::Taps][W];
        alignas(32) std::uint32_t frac[W];
        int k = 0;
        while (k < Len) {
            std::uint64_t last;
            const int count = StepFrames<W>(Source, Pos, Step, end, Len - k, last);
            if (count == 0)
                break;
            __m256i fr;
            if (Pos >= inside.Lo && last < inside.Hi) {
                const __m256i at = _mm256_set1_epi64x(std::int64_t(Pos));
                const __m256i a = _mm256_permutevar8x32_epi32(_mm256_add_epi64(at, offLow), words);
                const __m256i b = _mm256_permutevar8x32_epi32(_mm256_add_epi64(at, offHigh), words);
                fr = _mm256_permute2x128_si256(a, b, 0x31);
                const __m256i idx = _mm256_permute2x128_si256(a, b, 0x20);
                bool windowed = false;
                if constexpr (std::is_same_v<S, std::int16_t> && C == 1) {
                    const std::int64_t i0 = std::int64_t(Pos >> 32);
                    // The window pays for slow steps: at 1.5 frames per step the eighth frame is
                    // 10 or 11 samples on, within the 13 allowed for four taps, while at 2 it is
                    // 14 on and the gather takes over. The second test keeps the two fixed-size
                    // loads inside the data, which the taps being inside does not ensure.
                    windowed = std::int64_t(last >> 32) - i0 <= Reach<R> && i0 + TSh::First + WindowSamples <= Source.Frames;
                    if (windowed)
                        Window<R>(x + i0 + TSh::First, _mm256_sub_epi32(idx, _mm256_set1_epi32(std::int32_t(i0))), tap);
                }
                if (!windowed)
                    Gather<S, C, R>(x, idx, tap);
            } else {
                FetchTaps<S, C, R, W>(Source, Pos, Step, one, frac);
                // FetchTaps leaves one vector per channel and tap, already sorted by frame, and
                // the raw fractions in frac.
                for (int c = 0; c < C; ++c)
                    for (int i = 0; i < TSh::Taps; ++i)
                        tap[c][i] = _mm256_load_ps(one[c][i]);
                fr = _mm256_load_si256(reinterpret_cast<const __m256i*>(frac));
            }
            // Dropping 8 bits leaves 24, which a float holds exactly and which cannot look
            // negative to the signed conversion.
            const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(fr, 8)), unit);
            const __m256 a = Interpolate<R>(tap[0], t);
            // The index C - 1 keeps the unused branch within bounds when it is compiled for mono.
            const __m256 b = C == 2 ? Interpolate<R>(tap[C - 1], t) : a;
            weigher.Add(a, b, AccL + k, AccR + k, count);
            k += count;
            Pos += std::uint64_t(count) * Step;
        }
        return k;
    }
};


} // namespace audio::kernels

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace audio::kernels {

// Stands after the target region, so this function itself is compiled without AVX2 while the
// kernels it refers to need it.
TSets Avx2Sets()
{
    return SetsOf<TAvx2>();
}

} // namespace audio::kernels
