/*
 * Resamples and weights audio sixteen frames at a time using AVX-512 F alone of the AVX-512
 * family, with AVX2 and FMA for half-width work. The flow is one loop per run: StepFrames says how
 * many frames can be made, their taps are read in place or through the shared fetch helpers near
 * the edges, interpolation or the sinc reduces them to one value per channel, and a weigher puts
 * these into the accumulators. The caller's playhead and the weigher's frame numbers carry on from
 * round to round. Mask registers deal with short rounds, so accumulator memory past the count is
 * neither read nor written.
 */
#include <immintrin.h>

#include <cstdint>
#include <iterator>
#include <type_traits>

#include "audio/mixer/kernels/uMixerKernels.h"

// Whatever these functions inline is compiled for AVX-512 F; they run only where
// KernelSupported says so.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
// GCC 12's AVX-512 intrinsics start from deliberately undefined registers, which its flow
// analysis then reports as used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace audio::kernels {

// Offers SetsOf the same static interface as the AVX2 struct at twice the width, so a change to
// the shape of one function has to be made in both.
struct TAvx512 {
    static constexpr int W = 16;

    // Shifting up and arithmetically down again sign-extends the lower sample; a lane of
    // 0x8000FFFF yields -1 here and -32768 in High16.
    static __m512 Low16(__m512i Pairs) { return _mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(Pairs, 16), 16)); }
    static __m512 High16(__m512i Pairs) { return _mm512_cvtepi32_ps(_mm512_srai_epi32(Pairs, 16)); }

    template <typename S, int C, TResampler R>
    static void Gather(const S* x, __m512i Idx, __m512 (&Tap)[C][TShape<R>::Taps])
    {
        using TSh = TShape<R>;
        if constexpr (std::is_same_v<S, std::int16_t>) {
            const int* base = reinterpret_cast<const int*>(x);
            if constexpr (C == 1) {
                // Neighbouring mono samples share a 32-bit load, the index counting 2-byte
                // samples, hence the step of two and the need for an even tap count. Note that the
                // AVX-512 gathers take the index before the base, the reverse of the AVX2 ones.
                for (int i = 0; i < TSh::Taps; i += 2) {
                    const __m512i at = _mm512_add_epi32(Idx, _mm512_set1_epi32(TSh::First + i));
                    const __m512i pairs = _mm512_i32gather_epi32(at, base, 2);
                    Tap[0][i] = Low16(pairs);
                    Tap[0][i + 1] = High16(pairs);
                }
            } else {
                for (int i = 0; i < TSh::Taps; ++i) {
                    const __m512i at = _mm512_add_epi32(Idx, _mm512_set1_epi32(TSh::First + i));
                    // One load per frame brings left in the lower and right in the upper 16 bits.
                    const __m512i pairs = _mm512_i32gather_epi32(at, base, 4);
                    Tap[0][i] = Low16(pairs);
                    Tap[1][i] = High16(pairs);
                }
            }
        } else {
            for (int i = 0; i < TSh::Taps; ++i) {
                const __m512i at = _mm512_add_epi32(Idx, _mm512_set1_epi32(TSh::First + i));
                // Each channel is gathered separately, with 4 * C bytes from one frame to the
                // next.
                for (int c = 0; c < C; ++c)
                    Tap[c][i] = _mm512_i32gather_ps(at, x + c, 4 * C);
            }
        }
    }

    // As Avx2::window, over 33 samples, a two-source permute picking from both loads at once.
    static constexpr int WindowSamples = 33;
    // With four taps this is 29: p = 29 uses pairs 14 and 15 of the odd load, up to sample 32, the
    // last of the window. At p = 30 the second pair would be number 16, outside its load.
    template <TResampler R>
    static constexpr int Reach = 2 * (W - TShape<R>::Taps / 2) + 1;

    template <TResampler R>
    static void Window(const std::int16_t* x, __m512i p, __m512 (&Tap)[1][TShape<R>::Taps])
    {
        // Pair k of this load is samples 2 k and 2 k + 1; pair k of the odd load is 2 k + 1 and 2
        // k + 2. Between them any two neighbours in the window can be had as one lane.
        const __m512i even = _mm512_loadu_si512(x);
        const __m512i odd = _mm512_loadu_si512(x + 1);
        const __m512i one = _mm512_set1_epi32(1);
        // The permute reads bits 0 to 3 as the lane and bit 4 as the load. An offset of 5 gives 2
        // + 16 = 18, lane 2 of the odd load, which holds samples 5 and 6.
        __m512i pick = _mm512_or_si512(_mm512_srli_epi32(p, 1), _mm512_slli_epi32(_mm512_and_si512(p, one), 4));
        for (int i = 0; i < TShape<R>::Taps; i += 2) {
            const __m512i pairs = _mm512_permutex2var_epi32(even, pick, odd);
            Tap[0][i] = Low16(pairs);
            Tap[0][i + 1] = High16(pairs);
            // Goes two samples on within the same load. A carry out of lane 15 would flip bit 4
            // and switch loads, which the limit Reach prevents.
            pick = _mm512_add_epi32(pick, one);
        }
    }

    template <TResampler R>
    static __m512 Interpolate(const __m512 (&x)[TShape<R>::Taps], __m512 t)
    {
        // A straight line from x[0] to x[1].
        if constexpr (R == TResampler::Linear) {
            return _mm512_fmadd_ps(_mm512_sub_ps(x[1], x[0]), t, x[0]);
        } else {
            // The Catmull-Rom coefficients for the stretch from x[1] to x[2], with the outer taps
            // giving the slopes. For taps 0, 1, 2, 3 they come to c1 = 1, c2 = 0 and c3 = 0, so t
            // = 0.5 gives 1.5, as a straight line should.
            const __m512 c1 = _mm512_mul_ps(_mm512_set1_ps(0.5f), _mm512_sub_ps(x[2], x[0]));
            __m512 c2 = _mm512_fmadd_ps(_mm512_set1_ps(-2.5f), x[1], x[0]);
            c2 = _mm512_fmadd_ps(_mm512_set1_ps(2.0f), x[2], c2);
            c2 = _mm512_fmadd_ps(_mm512_set1_ps(-0.5f), x[3], c2);
            const __m512 c3 = _mm512_fmadd_ps(_mm512_set1_ps(1.5f), _mm512_sub_ps(x[1], x[2]),
                                              _mm512_mul_ps(_mm512_set1_ps(0.5f), _mm512_sub_ps(x[3], x[0])));
            return _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_fmadd_ps(c3, t, c2), t, c1), t, x[1]);
        }
    }

    // Sinc taps j .. j + 15 of a frame (interleaved, C channels), each channel in a vector.
    template <typename T, int C>
    static void SincLoad(const T* p, int j, __m512 (&v)[C])
    {
        if constexpr (std::is_same_v<T, std::int16_t>) {
            if constexpr (C == 1) {
                v[0] = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j))));
            } else {
                const __m512i pairs = _mm512_loadu_si512(p + 2 * j);
                v[0] = Low16(pairs);
                v[1] = High16(pairs);
            }
        } else if constexpr (C == 1) {
            v[0] = _mm512_loadu_ps(p + j);
        } else {
            const __m512 a = _mm512_loadu_ps(p + 2 * j);
            const __m512 b = _mm512_loadu_ps(p + 2 * j + W);
            // Indices 0 to 15 pick from a and 16 to 31 from b, so the even ones collect the
            // sixteen left samples in order; adding 1 to each collects the right ones.
            const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
            v[0] = _mm512_permutex2var_ps(a, even, b);
            v[1] = _mm512_permutex2var_ps(a, _mm512_add_epi32(even, _mm512_set1_epi32(1)), b);
        }
    }

    // Sinc taps j .. j + 7 of a frame, each channel in a half vector: whole loads of half the
    // width, cheaper than masked ones of the full width.
    template <typename T, int C>
    static void SincLoadHalf(const T* p, int j, __m256 (&v)[C])
    {
        if constexpr (std::is_same_v<T, std::int16_t>) {
            if constexpr (C == 1) {
                v[0] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j))));
            } else {
                const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * j));
                v[0] = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16));
                v[1] = _mm256_cvtepi32_ps(_mm256_srai_epi32(pairs, 16));
            }
        } else if constexpr (C == 1) {
            v[0] = _mm256_loadu_ps(p + j);
        } else {
            // Eight stereo frames fill one full vector; the permute sorts them into lefts below
            // and rights above.
            const __m512 frames = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15),
                                                        _mm512_loadu_ps(p + 2 * j));
            v[0] = _mm512_castps512_ps256(frames);
            // Extracted as four doubles because the form for eight floats belongs to AVX-512 DQ,
            // which the target does not include. The casts leave the bits as they are.
            v[1] = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(frames), 1));
        }
    }

    // One frame of the sinc, still spread over the lanes.
    template <typename T, int C, int Taps>
    static void SincFrame(const T* p, const float* Row, __m512 t, __m512 (&Acc)[C])
    {
        for (int c = 0; c < C; ++c)
            Acc[c] = _mm512_setzero_ps();
        // Row holds Taps coefficients followed by as many slopes; t, equal in all lanes,
        // interpolates between neighbouring phases of the table.
        __m512 v[C];
#pragma GCC unroll 16
        for (int j = 0; j + W <= Taps; j += W) {
            const __m512 coef = _mm512_fmadd_ps(_mm512_loadu_ps(Row + Taps + j), t, _mm512_loadu_ps(Row + j));
            SincLoad<T, C>(p, j, v);
            for (int c = 0; c < C; ++c)
                Acc[c] = _mm512_fmadd_ps(v[c], coef, Acc[c]);
        }
        // Takes the taps left over from whole vectors. The half load covers exactly eight, so the
        // tap count must be a multiple of 8: 24 taps make one full step and a half one at J = 16,
        // and 8 taps make the half one alone.
        if constexpr (Taps % W != 0) {
            constexpr int J = Taps - Taps % W;
            const __m256 coef = _mm256_fmadd_ps(_mm256_loadu_ps(Row + Taps + J), _mm512_castps512_ps256(t), _mm256_loadu_ps(Row + J));
            __m256 half[C];
            SincLoadHalf<T, C>(p, J, half);
            for (int c = 0; c < C; ++c)
                Acc[c] = _mm512_add_ps(Acc[c], _mm512_zextps256_ps512(_mm256_mul_ps(half[c], coef)));
        }
    }

    // The lane sums of the sixteen frames Frame(j, Acc) makes, in order: halves, quarters and
    // then lanes of pairs of frames added, a transposition on the way. Folded as the frames come,
    // so that few of them are held at a time.
    template <int C, class F>
    static void Sum16(F&& Frame, __m512 (&Sums)[C])
    {
        // There is no 512-bit horizontal add, so the folding is built from shuffles and vertical
        // additions. Only c and the vectors of the pair in hand have to stay in registers.
        __m512 c[C][4];
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            __m512 b[C][2];
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                __m512 a0[C], a1[C];
                Frame(4 * q + 2 * h, a0);
                Frame(4 * q + 2 * h + 1, a1);
                for (int ch = 0; ch < C; ++ch)
                    b[ch][h] = _mm512_add_ps(_mm512_shuffle_f32x4(a0[ch], a1[ch], 0x44), _mm512_shuffle_f32x4(a0[ch], a1[ch], 0xEE));
            }
            for (int ch = 0; ch < C; ++ch)
                c[ch][q] = _mm512_add_ps(_mm512_shuffle_f32x4(b[ch][0], b[ch][1], 0x88),
                                         _mm512_shuffle_f32x4(b[ch][0], b[ch][1], 0xDD));
        }
        for (int ch = 0; ch < C; ++ch) {
            // c[q]'s 128-bit block m holds four partial sums of frame 4 q + m.
            const __m512 d0 = _mm512_add_ps(_mm512_unpacklo_ps(c[ch][0], c[ch][1]), _mm512_unpackhi_ps(c[ch][0], c[ch][1]));
            const __m512 d1 = _mm512_add_ps(_mm512_unpacklo_ps(c[ch][2], c[ch][3]), _mm512_unpackhi_ps(c[ch][2], c[ch][3]));
            // The last addition leaves one full sum per lane, though still in transposed order.
            const __m512 e = _mm512_add_ps(_mm512_shuffle_ps(d0, d1, 0x44), _mm512_shuffle_ps(d0, d1, 0xEE));
            // e's lane 4 m + i: frame 4 i + m.
            Sums[ch] = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), e);
        }
    }

    // Weights W frames (a on the left, b on the right) and puts them into the accumulators as P
    // says, frame after frame of a piece; those from count on are left as they are.
    template <TPut P, int C>
    struct TWeigher {
        // The steady gains are multiplied out once; the ramped path builds its own from the
        // separate parts.
        __m512 L, R, F, Dl, Dr, Df, SteadyL, SteadyR;
        // Numbers the frames of a piece from 1, so the first frame gets L + Dl and not L itself.
        __m512 N = _mm512_setr_ps(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);

        explicit TWeigher(const TWeights& w)
            : L(_mm512_set1_ps(w.L)), R(_mm512_set1_ps(w.R)), F(_mm512_set1_ps(w.F)), Dl(_mm512_set1_ps(w.Dl)),
              Dr(_mm512_set1_ps(w.Dr)), Df(_mm512_set1_ps(w.Df)), SteadyL(_mm512_set1_ps(w.L * w.F)),
              SteadyR(_mm512_set1_ps(w.R * w.F))
        {
        }

        // Call it in playing order with one weigher per piece, as a ramp continues from N.
        void Add(__m512 a, __m512 b, float* AccL, float* AccR, int Count)
        {
            // One bit per frame to keep: a Count of 3 gives binary 111, and 16 gives all ones, the
            // shift being done in 32 bits before the cut to 16.
            const __mmask16 keep = __mmask16((1u << Count) - 1);
            // Replaces what the accumulators held, scaled by F alone; for mono the right one is
            // not touched.
            if constexpr (P == TPut::Raw) {
                _mm512_mask_storeu_ps(AccL, keep, _mm512_mul_ps(a, F));
                if constexpr (C == 2)
                    _mm512_mask_storeu_ps(AccR, keep, _mm512_mul_ps(b, F));
                return;
            }
            __m512 gl = SteadyL, gr = SteadyR;
            if constexpr (P == TPut::Ramped) {
                // Side gain and fade each run on their own line and are multiplied per frame, so
                // with both moving the product follows a curve.
                const __m512 fade = _mm512_fmadd_ps(Df, N, F);
                gl = _mm512_mul_ps(_mm512_fmadd_ps(Dl, N, L), fade);
                gr = _mm512_mul_ps(_mm512_fmadd_ps(Dr, N, R), fade);
                // Adds 16 even after a short step, so the gains stay in line only if such a step
                // ends the piece.
                N = _mm512_add_ps(N, _mm512_set1_ps(float(W)));
            }
            // Masked loads and stores do not fault on lanes left out, so a piece may end right at
            // the end of its buffer.
            _mm512_mask_storeu_ps(AccL, keep, _mm512_fmadd_ps(a, gl, _mm512_maskz_loadu_ps(keep, AccL)));
            _mm512_mask_storeu_ps(AccR, keep, _mm512_fmadd_ps(b, gr, _mm512_maskz_loadu_ps(keep, AccR)));
        }
    };

    // Returns the number of frames made and leaves Pos at the next one, so a later piece can go on
    // from there.
    template <typename S, int C, TPut P, int Taps>
    static int RunSincOf(const TSource& Source, std::uint64_t& Pos, std::uint64_t Step, const TWeights& w,
                         float* AccL, float* AccR, int Len)
    {
        // An empty source gives no frames; past this point end is above 0, as the division in the
        // edge path needs.
        if (Source.Frames <= 0)
            return 0;
        const S* x = static_cast<const S*>(Source.Samples);
        const std::uint64_t end = std::uint64_t(Source.Frames) << 32;
        const TSincTable& table = *Source.Sinc;
        constexpr int First = SincFirst(Taps);
        const TInside inside(Source, First, Taps);
        TWeigher<P, C> weigher(w);
        // Only the fractions matter, so the products may wrap at 32 bits. With a step of 1.25
        // frames the lanes hold 0, 0.25, 0.5, 0.75, 0 and so on.
        const __m512i fracSteps = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                                     _mm512_set1_epi32(std::int32_t(Step)));
        // Splits a fraction into its table row, the upper SincPhaseBits bits, and the remainder
        // between two rows, which betweenUnit scales to below 1.
        const __m512i betweenMask = _mm512_set1_epi32((1 << (32 - SincPhaseBits)) - 1);
        const __m512 betweenUnit = _mm512_set1_ps(1.0f / float(1u << (32 - SincPhaseBits)));
        // Phases and remainders go through memory because the frames are then filtered one by one;
        // the aligned stores need the 64-byte alignment.
        alignas(64) std::uint32_t phase[W];
        alignas(64) float between[W];
        __m512 sums[C];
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
                const __m512i fr = _mm512_add_epi32(_mm512_set1_epi32(std::int32_t(Pos)), fracSteps);
                _mm512_store_si512(phase, _mm512_srli_epi32(fr, 32 - SincPhaseBits));
                _mm512_store_ps(between, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(fr, betweenMask)), betweenUnit));
                // The first tap of frame 0; the lambda adds how many whole frames later frame j
                // lies, which is 0 for several frames in a row at steps below 1.
                const S* at = x + (std::int64_t(Pos >> 32) + First) * C;
                Sum16<C>(
                    [&](int j, __m512(&Acc)[C]) {
                        const std::uint64_t p = Pos + std::uint64_t(j) * Step;
                        SincFrame<S, C, Taps>(at + std::int64_t((p >> 32) - (Pos >> 32)) * C,
                                              table.Rows + std::size_t(phase[j]) * 2 * Taps, _mm512_set1_ps(between[j]), Acc);
                    },
                    sums);
            } else {
                Sum16<C>([&](int j, __m512(&Acc)[C]) {
                    if (j < count) {
                        std::uint64_t p = Pos + std::uint64_t(j) * Step;
                        // Must come before the wrap: it is p's whole multiples of the length that
                        // tell how many passes this frame is ahead of the count in Source.Passes.
                        const std::int64_t passes = *Source.Passes + std::int64_t(p / end);
                        if (Source.Looped)
                            p %= end;
                        const std::uint32_t frac = std::uint32_t(p);
                        // Copies one frame's taps into tap as interleaved floats, so the filter
                        // below can load them without regard to the ends of the data.
                        FetchSincTaps<S, C>(Source, p, passes, Taps, tap);
                        SincFrame<float, C, Taps>(tap, table.Row(SincPhase(frac)), _mm512_set1_ps(SincBetween(frac)), Acc);
                    } else {
                        // Sum16 asks for all sixteen frames; those without a playhead to play give
                        // zeros, which the weigher's mask then drops.
                        for (int c = 0; c < C; ++c)
                            Acc[c] = _mm512_setzero_ps();
                    }
                }, sums);
            }
            const __m512 a = sums[0];
            // The last channel: the right one in stereo, and the same vector as a in mono.
            const __m512 b = sums[C - 1];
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
        const std::int64_t s = std::int64_t(Step);
        // Offsets of frames 0 to 7 from the playhead in full 64 bits, so the carry from fraction
        // to frame index is exact; offHigh has frames 8 to 15.
        const __m512i offLow = _mm512_setr_epi64(0, s, 2 * s, 3 * s, 4 * s, 5 * s, 6 * s, 7 * s);
        const __m512i offHigh = _mm512_add_epi64(offLow, _mm512_set1_epi64(std::int64_t(8 * Step)));
        const __m512 unit = _mm512_set1_ps(FracUnit);
        TWeigher<P, C> weigher(w);
        __m512 tap[C][TSh::Taps];
        alignas(64) float one[C][TSh::Taps][W];
        alignas(64) std::uint32_t frac[W];
        int k = 0;
        while (k < Len) {
            std::uint64_t last;
            const int count = StepFrames<W>(Source, Pos, Step, end, Len - k, last);
            if (count == 0)
                break;
            __m512i fr;
            if (Pos >= inside.Lo && last < inside.Hi) {
                const __m512i at = _mm512_set1_epi64(std::int64_t(Pos));
                const __m512i a = _mm512_add_epi64(at, offLow);
                const __m512i b = _mm512_add_epi64(at, offHigh);
                // Narrowing keeps the low word of each 64-bit lane: after the shift by 32 that is
                // the frame index, and in fr, without a shift, the fraction. Indices are signed
                // 32-bit from here on.
                const __m512i idx = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(_mm512_srli_epi64(a, 32))),
                                                       _mm512_cvtepi64_epi32(_mm512_srli_epi64(b, 32)), 1);
                fr = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(a)), _mm512_cvtepi64_epi32(b), 1);
                bool windowed = false;
                if constexpr (std::is_same_v<S, std::int16_t> && C == 1) {
                    const std::int64_t i0 = std::int64_t(Pos >> 32);
                    // Sixteen frames at 1.5 per step reach 22 or 23 samples on, within the 29 for
                    // four taps; at 2 per step it is 30 and the gather is used. Near the end of
                    // the data the 33 samples may not all exist although the taps do, hence the
                    // second test.
                    windowed = std::int64_t(last >> 32) - i0 <= Reach<R> && i0 + TSh::First + WindowSamples <= Source.Frames;
                    if (windowed)
                        Window<R>(x + i0 + TSh::First, _mm512_sub_epi32(idx, _mm512_set1_epi32(std::int32_t(i0))), tap);
                }
                if (!windowed)
                    Gather<S, C, R>(x, idx, tap);
            } else {
                FetchTaps<S, C, R, W>(Source, Pos, Step, one, frac);
                // The helper has already laid the taps out by channel, tap and frame, so each
                // aligned load is one finished vector.
                for (int c = 0; c < C; ++c)
                    for (int i = 0; i < TSh::Taps; ++i)
                        tap[c][i] = _mm512_load_ps(one[c][i]);
                fr = _mm512_load_si512(frac);
            }
            // The upper 24 bits of the fraction convert to float without rounding; all 32 could
            // round up to a full 1 and, with the top bit set, would be taken as negative.
            const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(fr, 8)), unit);
            const __m512 a = Interpolate<R>(tap[0], t);
            // Mono reuses a, so its interpolation is done once for both sides.
            const __m512 b = C == 2 ? Interpolate<R>(tap[C - 1], t) : a;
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
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace audio::kernels {

// Outside the target region like its AVX2 counterpart: building the sets is ordinary code, and the
// AVX-512 instructions are in the kernels.
TSets Avx512Sets()
{
    return SetsOf<TAvx512>();
}

} // namespace audio::kernels
