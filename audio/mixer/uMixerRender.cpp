// The mixer's audio thread: the commands applied, the voices rendered block by block, the master
// output's ramps and fade.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

#include "audio/mixer/uMixer.h"
#include "audio/mixer/kernels/uMixerKernels.h"
#include "audio/mixer/uMixerVoice.h"
#include "audio/mixer/uSincTable.h"
#include "audio/uWaveData.h"
#include "audio/uWaveStream.h"

namespace audio {

namespace {

constexpr int GlidePieceFrames = 48; // a rate change is spread over pieces of this many frames
constexpr float MinCutoffHz = 1.0f;
// An integrator state this small is inaudible; flushed to zero it never decays into the
// denormal range, where every operation on it would cost a hundred times as much.
constexpr float StateFloor = 1e-15f;

// One filter stage over Frames frames of C channels, in place. Moving: its cutoff or its wet
// share ramps, so the coefficients follow it frame by frame.
template <int C, bool High, bool Moving>
void RunStage(TFilterStage& s, float* const* x, int Frames)
{
    const float k = s.K;
    const float g0 = s.G.Value, dg = s.G.Slope(), w0 = s.Wet.Value, dw = s.Wet.Slope();
    float a1 = 1.0f / (1.0f + g0 * (g0 + k)), a2 = g0 * a1, a3 = g0 * a2, wet = w0;
    float ic1[C], ic2[C];
    for (int c = 0; c < C; ++c) {
        ic1[c] = s.Ic1[c];
        ic2[c] = s.Ic2[c];
    }
    for (int j = 0; j < Frames; ++j) {
        if constexpr (Moving) {
            const float n = float(j + 1);
            const float g = g0 + dg * n;
            a1 = 1.0f / (1.0f + g * (g + k));
            a2 = g * a1;
            a3 = g * a2;
            wet = w0 + dw * n;
        }
        for (int c = 0; c < C; ++c) {
            const float in = x[c][j];
            const float v3 = in - ic2[c];
            const float v1 = a1 * ic1[c] + a2 * v3;
            const float v2 = ic2[c] + a2 * ic1[c] + a3 * v3;
            ic1[c] = 2.0f * v1 - ic1[c];
            ic2[c] = 2.0f * v2 - ic2[c];
            const float y = High ? in - k * v1 - v2 : v2;
            x[c][j] = in + wet * (y - in);
        }
    }
    for (int c = 0; c < C; ++c) {
        s.Ic1[c] = std::fabs(ic1[c]) < StateFloor ? 0.0f : ic1[c];
        s.Ic2[c] = std::fabs(ic2[c]) < StateFloor ? 0.0f : ic2[c];
    }
}

// Sixteen channels' filter stages of one kind side by side, in place over Frames frames of their
// rows: G and Wet ramp as TRamp does, the states carried in and out.
constexpr int Lanes = 16;
struct TLanes {
    float G0[Lanes], Dg[Lanes], GLeft[Lanes], W0[Lanes], Dw[Lanes], WLeft[Lanes], K[Lanes], Ic1[Lanes], Ic2[Lanes];
    float* Rows[Lanes];
};

typedef float TV __attribute__((vector_size(8 * sizeof(float))));

// Eight rows of eight frames into eight frames of eight lanes, and back: the lanes' samples are
// read and written eight frames a row at a time, not one by one.
inline __attribute__((always_inline)) void Transpose(const TV (&r)[8], TV (&c)[8])
{
    // __builtin_shufflevector: the index lists are constants, as both GCC (12 on) and Clang take them.
    TV t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i) {
        c[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        c[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Eight lanes of the sixteen, one register each of their settings and states.
struct TLaneGroup {
    TV G0, Dg, GLeft, W0, Dw, WLeft, K, Ic1, Ic2;
    TV A1; // at the last frame done

    // Out-parameters: a vector returned by value changes the calling convention where AVX is off.
    __attribute__((always_inline)) void GAt(const TV& At, TV& G) const { G = G0 + Dg * (At < GLeft ? At : GLeft); }
    __attribute__((always_inline)) void A1Of(const TV& G, TV& A1) const { A1 = 1.0f / (1.0f + G * (G + K)); }
};

// One frame through a group's stages: A1 as given, the rest from G. Blend: some lane's wet
// share is other than 1 (the filter fading in or out), so every lane mixes its output with the
// sound as it is by its share.
template <bool High, bool Blend>
inline __attribute__((always_inline)) void Step(TLaneGroup& L, const TV& At, const TV& A1, const TV& X, TV& Out)
{
    TV g;
    L.GAt(At, g);
    const TV a2 = g * A1;
    const TV a3 = g * a2;
    const TV v3 = X - L.Ic2;
    const TV v1 = A1 * L.Ic1 + a2 * v3;
    const TV v2 = L.Ic2 + a2 * L.Ic1 + a3 * v3;
    L.Ic1 = 2.0f * v1 - L.Ic1;
    L.Ic2 = 2.0f * v2 - L.Ic2;
    TV y;
    if constexpr (High)
        y = X - L.K * v1 - v2;
    else
        y = v2;
    if constexpr (Blend) {
        const TV wet = L.W0 + L.Dw * (At < L.WLeft ? At : L.WLeft);
        Out = X + wet * (y - X);
    } else {
        Out = y;
    }
}

// The lanes' work, made twice below: with AVX2, where eight lanes fit one register, and for any
// processor. The two groups of eight are independent, so that one's frame runs while the other
// waits on its last result. Within eight frames A1, the one coefficient that takes a division,
// moves on a straight line between its exact values at their ends: a ramping cutoff bends it by
// far less than a float's precision over so few frames, and a steady one leaves it exact.
template <bool High, bool Blend>
inline __attribute__((always_inline)) void LanesOf(TLanes& L, int Frames)
{
    TLaneGroup group[2];
    for (int h = 0; h < 2; ++h) {
        TLaneGroup& G = group[h];
        const int o = 8 * h;
        std::memcpy(&G.G0, L.G0 + o, sizeof(TV));
        std::memcpy(&G.Dg, L.Dg + o, sizeof(TV));
        std::memcpy(&G.GLeft, L.GLeft + o, sizeof(TV));
        std::memcpy(&G.W0, L.W0 + o, sizeof(TV));
        std::memcpy(&G.Dw, L.Dw + o, sizeof(TV));
        std::memcpy(&G.WLeft, L.WLeft + o, sizeof(TV));
        std::memcpy(&G.K, L.K + o, sizeof(TV));
        std::memcpy(&G.Ic1, L.Ic1 + o, sizeof(TV));
        std::memcpy(&G.Ic2, L.Ic2 + o, sizeof(TV));
        G.A1Of(G.G0, G.A1);
    }
    // The lanes without a channel write their silence back where they read it.
    int j = 0;
    for (; j + 8 <= Frames; j += 8) {
        TV x[2][8], y[2][8], a1End[2], da1[2];
        const TV end = TV{} + float(j + 8);
        for (int h = 0; h < 2; ++h) {
            TV r[8];
            for (int l = 0; l < 8; ++l)
                std::memcpy(&r[l], L.Rows[8 * h + l] + j, sizeof r[l]);
            Transpose(r, x[h]);
            TV g;
            group[h].GAt(end, g);
            group[h].A1Of(g, a1End[h]);
            da1[h] = (a1End[h] - group[h].A1) * 0.125f;
        }
        for (int f = 0; f < 8; ++f) {
            const TV at = TV{} + float(j + f + 1);
            const float share = float(f + 1);
            for (int h = 0; h < 2; ++h)
                Step<High, Blend>(group[h], at, group[h].A1 + da1[h] * share, x[h][f], y[h][f]);
        }
        for (int h = 0; h < 2; ++h) {
            group[h].A1 = a1End[h];
            TV r[8];
            Transpose(y[h], r);
            for (int l = 0; l < 8; ++l)
                std::memcpy(L.Rows[8 * h + l] + j, &r[l], sizeof r[l]);
        }
    }
    for (; j < Frames; ++j) {
        const TV at = TV{} + float(j + 1);
        for (int h = 0; h < 2; ++h) {
            TV x, y, g, a1;
            for (int l = 0; l < 8; ++l)
                x[l] = L.Rows[8 * h + l][j];
            group[h].GAt(at, g);
            group[h].A1Of(g, a1);
            Step<High, Blend>(group[h], at, a1, x, y);
            for (int l = 0; l < 8; ++l)
                L.Rows[8 * h + l][j] = y[l];
        }
    }
    for (int h = 0; h < 2; ++h) {
        std::memcpy(L.Ic1 + 8 * h, &group[h].Ic1, sizeof(TV));
        std::memcpy(L.Ic2 + 8 * h, &group[h].Ic2, sizeof(TV));
    }
}

using TRunLanes = void (*)(TLanes&, int);

struct TLanesAvx2 {
    template <bool High, bool Blend>
    __attribute__((target("avx2"))) static void Run(TLanes& L, int Frames)
    {
        LanesOf<High, Blend>(L, Frames);
    }
};

// The same registers eight floats wide, but thirty-two of them: the two groups' states stay in them.
struct TLanesAvx512 {
    template <bool High, bool Blend>
    __attribute__((target("avx512f,avx512vl"))) static void Run(TLanes& L, int Frames)
    {
        LanesOf<High, Blend>(L, Frames);
    }
};

struct TLanesPlain {
    template <bool High, bool Blend>
    static void Run(TLanes& L, int Frames)
    {
        LanesOf<High, Blend>(L, Frames);
    }
};

// A filtered voice's rows weighted into the mix: its gains and fade as TRamp::At gives them, in
// pieces within which none of them ends its ramp, so that each weight is a straight line there.
inline __attribute__((always_inline)) void WeighOf(const float* __restrict X, const float* __restrict Y, float* __restrict AccL,
                                                   float* __restrict AccR, int Frames,
                                                   const TRamp& Left, const TRamp& Right, const TRamp& Fade)
{
    int j = 0;
    while (j < Frames) {
        int end = Frames;
        float a[3], b[3];
        const TRamp* ramps[3] = {&Left, &Right, &Fade};
        for (int i = 0; i < 3; ++i) {
            const TRamp& r = *ramps[i];
            if (j < r.Left) {
                end = std::min(end, r.Left);
                a[i] = r.Value;
                b[i] = r.Step;
            } else {
                a[i] = r.Value + r.Step * float(r.Left);
                b[i] = 0.0f;
            }
        }
        for (; j < end; ++j) {
            const float n = float(j + 1);
            const float f = a[2] + b[2] * n;
            AccL[j] += X[j] * ((a[0] + b[0] * n) * f);
            AccR[j] += Y[j] * ((a[1] + b[1] * n) * f);
        }
    }
}

__attribute__((target("avx2"))) void WeighAvx2(const float* X, const float* Y, float* AccL, float* AccR, int Frames,
                                               const TRamp& Left, const TRamp& Right, const TRamp& Fade)
{
    WeighOf(X, Y, AccL, AccR, Frames, Left, Right, Fade);
}

// GCC vectorises at 256 bits unless asked for the whole register; clang (the fuzzers) takes no
// such word in the attribute.
#if defined(__clang__)
__attribute__((target("avx512f,avx512vl")))
#else
__attribute__((target("avx512f,avx512vl,prefer-vector-width=512")))
#endif
void WeighAvx512(const float* X, const float* Y, float* AccL, float* AccR, int Frames, const TRamp& Left,
                 const TRamp& Right, const TRamp& Fade)
{
    WeighOf(X, Y, AccL, AccR, Frames, Left, Right, Fade);
}

void WeighPlain(const float* X, const float* Y, float* AccL, float* AccR, int Frames, const TRamp& Left,
                const TRamp& Right, const TRamp& Fade)
{
    WeighOf(X, Y, AccL, AccR, Frames, Left, Right, Fade);
}

// Read once as the program loads; the AVX-512 copy of the lanes needs VL for the upper sixteen
// registers at eight floats.
const bool HasAvx512Vl = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vl") != 0;
}();

// The filters' code for the mixer's kernel, so that forcing the portable kernels forces it too.
struct TFilterCode {
    TRunLanes RunLanes[2][2]; // [high-pass][blend]
    void (*Weigh)(const float*, const float*, float*, float*, int, const TRamp&, const TRamp&, const TRamp&);
};

template <class TCode>
constexpr TFilterCode FilterCodeOf(decltype(TFilterCode::Weigh) Weigh)
{
    return {{{&TCode::template Run<false, false>, &TCode::template Run<false, true>},
             {&TCode::template Run<true, false>, &TCode::template Run<true, true>}},
            Weigh};
}

TFilterCode FilterCodeFor(TKernel Kernel)
{
    switch (Kernel) {
    case TKernel::Plain:
        return FilterCodeOf<TLanesPlain>(&WeighPlain);
    case TKernel::Avx2:
        return FilterCodeOf<TLanesAvx2>(&WeighAvx2);
    case TKernel::Avx512:
        break;
    }
    return HasAvx512Vl ? FilterCodeOf<TLanesAvx512>(&WeighAvx512) : FilterCodeOf<TLanesAvx2>(&WeighAvx2);
}

template <int C, bool High>
void RunStage(TFilterStage& s, float* const* Channels, int Frames)
{
    float* x[2] = {Channels[0], Channels[1]};
    while (Frames > 0) {
        int len = Frames;
        if (s.G.Moving())
            len = std::min(len, s.G.Left);
        if (s.Wet.Moving())
            len = std::min(len, s.Wet.Left);
        if (s.G.Moving() || s.Wet.Moving())
            RunStage<C, High, true>(s, x, len);
        else
            RunStage<C, High, false>(s, x, len);
        s.G.Advance(len);
        s.Wet.Advance(len);
        x[0] += len;
        x[1] += len;
        Frames -= len;
    }
}

std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where a stage's G and Wet head for a cutoff; a cutoff that lets the sound through (NaN too)
// keeps the filter at the edge of that range, faded out.
void StageTargets(const TFilterStage& s, bool High, float Hz, int Rate, float& G, float& Wet)
{
    const float top = PassThroughLowPass * float(Rate);
    const bool through = High ? !(Hz > PassThroughHighPassHz) : !(Hz < top);
    const float hz = through ? (High ? PassThroughHighPassHz : top) : std::clamp(Hz, MinCutoffHz, top);
    G = float(std::tan(3.14159265358979323846 * double(hz) / Rate));
    Wet = s.On && !through ? 1.0f : 0.0f;
}

// Subnormal numbers, in a float wave or in a filter's tail decaying towards zero, take the
// processor's slow path: a block of such a wave mixes half as fast again. Flushed to zero they
// cost nothing and are far below anything heard. Set for the mixer's own work on every call, so
// nothing the thread did in between can have undone it, and handed back as it was, so that the
// caller's own arithmetic (an offline renderer's thread does other work too) stays as it was.
class TFlushToZero {
public:
    TFlushToZero() : FSaved(_mm_getcsr()) { _mm_setcsr(FSaved | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON); }
    ~TFlushToZero() { _mm_setcsr(FSaved); }
    TFlushToZero(const TFlushToZero&) = delete;
    TFlushToZero& operator=(const TFlushToZero&) = delete;

private:
    const unsigned FSaved;
};

} // namespace

void TMixer::Activate(TVoice& v)
{
    v.Life.ActiveIndex = std::int32_t(FActiveCount);
    FActive[FActiveCount++] = &v;
}

void TMixer::Deactivate(TVoice& v)
{
    if (v.Life.ActiveIndex < 0)
        return;
    TVoice* last = FActive[--FActiveCount];
    FActive[v.Life.ActiveIndex] = last;
    last->Life.ActiveIndex = v.Life.ActiveIndex;
    v.Life.ActiveIndex = -1;
}

void TMixer::AdoptTargetGains(TVoice& v)
{
    v.Level.GainBits = v.Life.Params->Gains.load(std::memory_order_relaxed);
    float left, right;
    UnpackGains(v.Level.GainBits, left, right);
    v.Level.Left.Stand(left);
    v.Level.Right.Stand(right);
    v.Play.Step = v.Play.TargetStep = v.Life.Params->Step.load(std::memory_order_relaxed);
    v.Play.GlideLeft = 0;
    TakeRoute(v, true);
}

// Takes up a route the main thread finished since the last one (a route it is still writing
// waits for the next block); Stand: at its target at once. Whether the voice has sends.
bool TMixer::TakeRoute(TVoice& v, bool Stand)
{
    const std::atomic<std::uint32_t>& count = v.Life.Params->RouteSequence;
    const std::uint32_t sequence = count.load(std::memory_order_acquire);
    if (sequence == 0)
        return false;
    TVoiceRoute& r = *v.Life.Route;
    if (sequence != v.Life.RouteSequence && sequence % 2 == 0) {
        const TRouteParams& p = *r.Params;
        float gains[2 * MaxOutputChannels];
        for (int i = 0; i < 2 * MaxOutputChannels; ++i)
            gains[i] = p.Gains[std::size_t(i)].load(std::memory_order_acquire);
        if (count.load(std::memory_order_relaxed) == sequence) {
            // The first route stands at once: until then the voice was not heard through one.
            Stand = Stand || v.Life.RouteSequence == 0;
            v.Life.RouteSequence = sequence;
            for (int i = 0; i < 2 * MaxOutputChannels; ++i)
                r.Gains[i].To(gains[i], FRampFrames);
            r.LiveCount = 0;
            for (int c = 0; c < FLayout.Channels(); ++c) {
                const TRamp* g = r.Gains + 2 * c;
                if (g[0].Value != 0.0f || g[0].Target != 0.0f || g[1].Value != 0.0f || g[1].Target != 0.0f)
                    r.Live[r.LiveCount++] = std::uint8_t(c);
            }
        }
    }
    if (Stand)
        for (TRamp& g : r.Gains)
            g.Stand(g.Target);
    return v.Life.RouteSequence != 0;
}

// The piece the kernel left in FWetL and FWetR (filtered, if the voice has filters) weighted by
// the voice's route and fade into the channels it is heard in, from frame Done of the block on.
void TMixer::RoutePiece(TVoice& v, int Done, int n)
{
    const float* __restrict a = FWetL;
    const float* __restrict b = v.Data.Channels == 2 ? FWetR : FWetL;
    const TRamp fade = v.Level.Fade;
    const TVoiceRoute& r = *v.Life.Route;
    const bool moving = fade.Moving() || r.Gains[0].Moving();
    for (int i = 0; i < r.LiveCount; ++i) {
        const int c = r.Live[i];
        float* __restrict acc = FChannelAcc[std::size_t(c)] + Done;
        const TRamp& ga = r.Gains[2 * c];
        const TRamp& gb = r.Gains[2 * c + 1];
        if (!moving) {
            const float wa = ga.Value * fade.Value, wb = gb.Value * fade.Value;
            for (int j = 0; j < n; ++j)
                acc[j] += a[j] * wa + b[j] * wb;
            continue;
        }
        const float a0 = ga.Value, da = ga.Slope(), b0 = gb.Value, db = gb.Slope();
        const float f0 = fade.Value, df = fade.Slope();
        for (int j = 0; j < n; ++j) {
            const float k = float(j + 1);
            acc[j] += (a[j] * (da * k + a0) + b[j] * (db * k + b0)) * (df * k + f0);
        }
    }
}

// A sound that starts again starts its filters from silence, whatever the last play left in them.
void TMixer::AdoptTargetFilters(TVoice& v)
{
    TVoiceFilter& f = *v.Life.Filter;
    const std::uint64_t resonanceBits = f.Params->Resonances.load(std::memory_order_relaxed);
    v.Life.Filtered = resonanceBits != 0;
    if (!v.Life.Filtered) {
        TFilterParams* params = f.Params;
        f = TVoiceFilter{};
        f.Params = params;
        return;
    }
    f.ResonanceBits = resonanceBits;
    f.CutoffBits = f.Params->Cutoffs.load(std::memory_order_relaxed);
    float q[2], hz[2];
    UnpackGains(f.ResonanceBits, q[0], q[1]);
    UnpackGains(f.CutoffBits, hz[0], hz[1]);
    TFilterStage* stages[2] = {&f.Low, &f.High};
    for (int i = 0; i < 2; ++i) {
        TFilterStage& s = *stages[i];
        s = TFilterStage{};
        s.On = q[i] > 0.0f;
        s.K = s.On ? 1.0f / std::clamp(q[i], 0.5f, 10.0f) : 0.0f;
        float g, wet;
        StageTargets(s, i == 1, hz[i], FSampleRate, g, wet);
        s.G.Stand(g);
        s.Wet.Stand(wet);
    }
}

// Takes up new filter settings of a voice that has filters; whether its sound goes through one
// this block.
bool TMixer::TakeFilters(TVoice& v)
{
    TVoiceFilter& f = *v.Life.Filter;
    const std::uint64_t resonanceBits = f.Params->Resonances.load(std::memory_order_relaxed);
    const std::uint64_t cutoffBits = f.Params->Cutoffs.load(std::memory_order_relaxed);
    TFilterStage* stages[2] = {&f.Low, &f.High};
    if (resonanceBits != f.ResonanceBits) {
        // A filter added or taken away while the voice plays fades in or out.
        f.ResonanceBits = resonanceBits;
        f.CutoffBits = ~cutoffBits;
        float q[2];
        UnpackGains(resonanceBits, q[0], q[1]);
        for (int i = 0; i < 2; ++i) {
            stages[i]->On = q[i] > 0.0f;
            if (stages[i]->On)
                stages[i]->K = 1.0f / std::clamp(q[i], 0.5f, 10.0f);
        }
    }
    if (cutoffBits != f.CutoffBits) {
        f.CutoffBits = cutoffBits;
        float hz[2];
        UnpackGains(cutoffBits, hz[0], hz[1]);
        for (int i = 0; i < 2; ++i) {
            TFilterStage& s = *stages[i];
            if (!s.On && s.Wet.Target == 0.0f)
                continue; // gone, or fading out at the cutoff it had
            float g, wet;
            StageTargets(s, i == 1, hz[i], FSampleRate, g, wet);
            if (g != s.G.Target)
                s.G.To(g, FRampFrames);
            if (wet != s.Wet.Target)
                s.Wet.To(wet, FRampFrames);
        }
    }
    bool heard = false;
    for (TFilterStage* s : stages) {
        if (s->Wet.Value != 0.0f || s->Wet.Moving()) {
            heard = true;
        } else {
            // Out of the sound: it comes back from silence, at the cutoff it has then.
            s->G.Stand(s->G.Target);
            s->Ic1[0] = s->Ic1[1] = s->Ic2[0] = s->Ic2[1] = 0.0f;
        }
    }
    f.Heard = heard;
    v.Life.Filtered = heard || resonanceBits != 0;
    return heard;
}

// The piece the kernel left in FWetL and FWetR through the filters, then weighted and added to
// the mix: the fades come after the filters, so a stop never cuts off a filter's ringing.
void TMixer::FilterPiece(TVoice& v, const kernels::TWeights& w, float* AccL, float* AccR, int n)
{
    FilterWet(v, n);
    const bool stereo = v.Data.Channels == 2;
    const float* yr = stereo ? FWetR : FWetL;
    for (int j = 0; j < n; ++j) {
        const float k = float(j + 1);
        const float f = w.Df * k + w.F;
        AccL[j] += FWetL[j] * ((w.Dl * k + w.L) * f);
        AccR[j] += yr[j] * ((w.Dr * k + w.R) * f);
    }
}

// The voice's filters over the piece in FWetL and FWetR, in place.
void TMixer::FilterWet(TVoice& v, int n)
{
    float* x[2] = {FWetL, FWetR};
    const bool stereo = v.Data.Channels == 2;
    const auto run = [&](TFilterStage& s, auto High) {
        if (s.Wet.Value == 0.0f && !s.Wet.Moving())
            return;
        if (stereo)
            RunStage<2, decltype(High)::value>(s, x, n);
        else
            RunStage<1, decltype(High)::value>(s, x, n);
    };
    run(v.Life.Filter->Low, std::false_type{});
    run(v.Life.Filter->High, std::true_type{});
}

// The batch's filters, every low-pass side by side and then every high-pass, then its voices
// weighted into the mix.
void TMixer::FilterBatch(int n)
{
    constexpr std::size_t stride = MaxBlockFrames + kernels::WidestKernel;
    const TFilterCode code = FilterCodeFor(FKernel);
    std::fill_n(FWetL, n, 0.0f); // what the lanes without a channel read
    // A voice that ended, or went silent for want of data, within the block: its filters hear
    // silence for the rest of it.
    for (int b = 0; b < FBatchVoices; ++b)
        for (int c = 0; c < FBatch[b].Voice->Data.Channels; ++c)
            std::fill(FBatch[b].Rows + std::size_t(c) * stride + FBatch[b].Frames, FBatch[b].Rows + std::size_t(c) * stride + n,
                      0.0f);
    for (const bool high : {false, true}) {
        static_assert(BatchLanes == Lanes);
        TFilterStage* stages[BatchLanes];
        float* rows[BatchLanes];
        int channel[BatchLanes];
        int lanes = 0;
        bool blend = false;
        for (int b = 0; b < FBatchVoices; ++b) {
            TVoiceFilter& f = *FBatch[b].Voice->Life.Filter;
            TFilterStage& s = high ? f.High : f.Low;
            if (s.Wet.Value == 0.0f && !s.Wet.Moving())
                continue;
            blend = blend || s.Wet.Value != 1.0f || s.Wet.Moving();
            for (int c = 0; c < FBatch[b].Voice->Data.Channels; ++c) {
                stages[lanes] = &s;
                rows[lanes] = FBatch[b].Rows + std::size_t(c) * stride;
                channel[lanes++] = c;
            }
        }
        if (lanes == 0)
            continue;
        TLanes lanesOf{};
        for (int l = 0; l < lanes; ++l) {
            const TFilterStage& s = *stages[l];
            lanesOf.G0[l] = s.G.Value;
            lanesOf.Dg[l] = s.G.Slope();
            lanesOf.GLeft[l] = float(s.G.Left);
            lanesOf.W0[l] = s.Wet.Value;
            lanesOf.Dw[l] = s.Wet.Slope();
            lanesOf.WLeft[l] = float(s.Wet.Left);
            lanesOf.K[l] = s.K;
            lanesOf.Ic1[l] = s.Ic1[channel[l]];
            lanesOf.Ic2[l] = s.Ic2[channel[l]];
            lanesOf.Rows[l] = rows[l];
        }
        for (int l = lanes; l < BatchLanes; ++l)
            lanesOf.Rows[l] = FWetL;
        code.RunLanes[high][blend](lanesOf, n);
        const float* ic1 = lanesOf.Ic1;
        const float* ic2 = lanesOf.Ic2;
        for (int l = 0; l < lanes; ++l) {
            TFilterStage& s = *stages[l];
            s.Ic1[channel[l]] = std::fabs(ic1[l]) < StateFloor ? 0.0f : ic1[l];
            s.Ic2[channel[l]] = std::fabs(ic2[l]) < StateFloor ? 0.0f : ic2[l];
            if (channel[l] == 0) {
                s.G.Advance(n);
                s.Wet.Advance(n);
            }
        }
    }
    for (int b = 0; b < FBatchVoices; ++b) {
        const float* rows = FBatch[b].Rows;
        const TVoice::TLevel& level = FBatch[b].Level;
        code.Weigh(rows, FBatch[b].Voice->Data.Channels == 2 ? rows + stride : rows, FAccL, FAccR, FBatch[b].Frames, level.Left,
              level.Right, level.Fade);
    }
    FBatchVoices = FBatchLanes = 0;
}

void TMixer::StartFadeIn(TVoice& v)
{
    TRamp& fade = v.Level.Fade;
    fade.To(1.0f, std::max(1, int(std::ceil((1.0f - fade.Value) * float(FFadeFrames)))));
}

void TMixer::StartFadeOut(TVoice& v, TAfter After)
{
    v.Life.After = After;
    TRamp& fade = v.Level.Fade;
    const int frames = int(std::ceil(fade.Value * float(FFadeFrames)));
    if (frames == 0 || FFrozen) {
        fade.Target = 0.0f;
        FinishFadeOut(v);
        return;
    }
    fade.To(0.0f, frames);
}

void TMixer::FinishFadeOut(TVoice& v)
{
    v.Level.Fade.Stand(0.0f);
    const TAfter after = v.Life.After;
    v.Life.After = TAfter::Nothing;
    switch (after) {
    case TAfter::Restart:
        MoveTo(v, v.Life.RestartFrame);
        AdoptTargetGains(v);
        AdoptTargetFilters(v);
        StartFadeIn(v);
        break;
    case TAfter::Release:
        Release(v);
        break;
    default:
        Deactivate(v);
        break;
    }
}

void TMixer::Release(TVoice& v)
{
    Deactivate(v);
    v.Data.Samples = v.Data.Doubled = v.Data.Filtered = nullptr;
    v.Life.Report->Released.store(v.Life.Serial, std::memory_order_release);
}

void TMixer::Publish(TVoice& v)
{
    const std::int64_t frame = v.Life.After == TAfter::Restart ? v.Life.RestartFrame : std::int64_t(v.Play.Pos >> 32);
    v.Life.Report->Position.store(frame, std::memory_order_release);
}

void TMixer::Apply(const TCommand& c)
{
    TVoice& v = Voice(c.Slot);
    if (c.Type == TCommand::TType::Attach) {
        const TWaveData* d = c.Data;
        v = TVoice{};
        v.Life.Slot = c.Slot;
        v.Life.Params = &Params(c.Slot);
        v.Life.Report = &Report(c.Slot);
        v.Life.Filter = &Filter(c.Slot);
        v.Life.Route = &Route(c.Slot);
        *v.Life.Filter = TVoiceFilter{};
        v.Life.Filter->Params = &FilterParams(c.Slot);
        *v.Life.Route = TVoiceRoute{};
        v.Life.Route->Params = &RouteParams(c.Slot);
        v.Data.Channels = d->Channels;
        v.Data.Frames = d->Frames;
        v.Data.IsFloat = d->IsFloat();
        v.Disk.Stream = d->Stream.get();
        auto samples = [&](const auto& S16, const auto& F32) -> const void* {
            if (v.Data.IsFloat)
                return F32.empty() ? nullptr : F32.data();
            return S16.empty() ? nullptr : S16.data();
        };
        v.Data.Samples = v.Disk.Stream ? v.Disk.Stream->Window() : samples(d->S16, d->F32);
        v.Data.Doubled = samples(d->S16Doubled, d->F32Doubled);
        v.Data.Filtered = samples(d->S16Filtered, d->F32Filtered);
        v.Data.Scale = v.Data.IsFloat ? 1.0f : float(1.0 / (32768.0 * d->Gain));
        v.Life.Report->Ended.store(0, std::memory_order_relaxed);
    }
    // Set before anything below can end a fade: the release and end reports carry it.
    v.Life.Serial = c.Serial;
    const bool fadingOut = v.Life.ActiveIndex >= 0 && v.Level.Fade.Target == 0.0f;
    switch (c.Type) {
    case TCommand::TType::Attach:
        break;
    case TCommand::TType::Detach:
        if (v.Life.ActiveIndex < 0)
            Release(v);
        else if (fadingOut)
            v.Life.After = TAfter::Release;
        else
            StartFadeOut(v, TAfter::Release);
        return;
    case TCommand::TType::Start:
        if (v.Life.ActiveIndex < 0) {
            MoveTo(v, c.Frame);
            v.Life.After = TAfter::Nothing;
            v.Level.Fade.Stand(0.0f);
            AdoptTargetGains(v);
            AdoptTargetFilters(v);
            StartFadeIn(v);
            Activate(v);
        } else {
            v.Life.RestartFrame = c.Frame;
            if (fadingOut)
                v.Life.After = TAfter::Restart;
            else
                StartFadeOut(v, TAfter::Restart);
        }
        break;
    case TCommand::TType::Stop:
        if (fadingOut)
            v.Life.After = TAfter::Stop;
        else if (v.Life.ActiveIndex >= 0)
            StartFadeOut(v, TAfter::Stop);
        break;
    }
    Publish(v);
    v.Life.Report->Applied.store(c.Serial, std::memory_order_release);
}

void TMixer::Freeze()
{
    FFrozen = true;
    // Nobody hears the fades now: settle them so stopped and released voices let go at once.
    for (std::uint32_t i = 0; i < FActiveCount;) {
        TVoice* v = FActive[i];
        if (v->Level.Fade.Target == 0.0f && !Held(*v))
            FinishFadeOut(*v);
        if (i < FActiveCount && FActive[i] == v)
            ++i;
    }
}

void TMixer::Render(float* Out, int Frames) noexcept
{
    const TFlushToZero flushToZero;
    while (Frames > 0) {
        const int n = std::min(Frames, MaxBlockFrames);
        RenderBlock(Out, n);
        Out += std::size_t(FLayout.Channels()) * std::size_t(n);
        Frames -= n;
    }
}

void TMixer::RenderBlock(float* Out, int n)
{
    // The master's state is read before the commands: what was sent before the master was
    // started is then all applied in the block that is first heard.
    const bool running = FMasterRunning.load(std::memory_order_acquire);
    TCommand command;
    while (FCommands.Pop(command))
        Apply(command);

    const std::uint64_t arm = FProbeArm.load(std::memory_order_acquire);
    FProbeArming = std::uint32_t(arm >> 32);
    FProbeSlot = FProbeArming != FProbeAnswered ? std::uint32_t(arm) : NoSlot;

    if (running != FMasterOn) {
        FMasterOn = running;
        const float target = running ? 1.0f : 0.0f;
        FMasterFade.To(target, std::max(1, int(std::ceil(std::fabs(target - FMasterFade.Value) * float(FFadeFrames)))));
        FFrozen = false;
    }
    if (FFrozen) {
        std::memset(Out, 0, sizeof(float) * std::size_t(FLayout.Channels()) * std::size_t(n));
        FMeterPeak.store(0, std::memory_order_relaxed);
        return;
    }

    const std::uint64_t gainBits = FMasterGains.load(std::memory_order_relaxed);
    if (gainBits != FMasterGainBits) {
        FMasterGainBits = gainBits;
        float left, right;
        UnpackGains(gainBits, left, right);
        FMasterL.To(left, FRampFrames);
        FMasterR.To(right, FRampFrames);
    }

    std::fill_n(FAccL, n, 0.0f);
    std::fill_n(FAccR, n, 0.0f);
    if (!FLayout.IsStereo())
        for (int c = 0; c < FLayout.Channels(); ++c)
            if (FChannelAcc[std::size_t(c)] != FAccL && FChannelAcc[std::size_t(c)] != FAccR)
                std::fill_n(FChannelAcc[std::size_t(c)], n, 0.0f);
    const TResampler resampler = FResampler.load(std::memory_order_relaxed);
    const kernels::TSet& set = FKernels[std::size_t(resampler)];
    const bool sinc = resampler == TResampler::Sinc;
    FMeteredSlot = FMeterSlot.load(std::memory_order_relaxed);
    float peak = 0.0f;
    for (std::uint32_t i = 0; i < FActiveCount;) {
        TVoice* v = FActive[i];
        if (i + 1 < FActiveCount && !FActive[i + 1]->Disk.Stream)
            Prefetch(*FActive[i + 1], n, sinc);
        if (v->Life.Slot == FMeteredSlot) [[unlikely]] {
            // What the voice adds is the mix after it less the mix before it.
            float* beforeL = FMeterMix.get();
            float* beforeR = beforeL + MaxBlockFrames;
            std::copy_n(FAccL, n, beforeL);
            std::copy_n(FAccR, n, beforeR);
            RenderVoice(*v, n, set);
            for (int k = 0; k < n; ++k)
                peak = std::max({peak, std::fabs(FAccL[k] - beforeL[k]), std::fabs(FAccR[k] - beforeR[k])});
        } else {
            RenderVoice(*v, n, set);
        }
        if (i < FActiveCount && FActive[i] == v)
            ++i;
    }
    FMeterPeak.store(std::bit_cast<std::uint32_t>(peak), std::memory_order_relaxed);
    if (FBatchVoices > 0)
        FilterBatch(n);
    MixOut(Out, n);
    if (!FMasterOn && !FMasterFade.Moving())
        Freeze();
}

// The channels through the master output's gains and fade into Out.
void TMixer::MixOut(float* Out, int n)
{
    if (FLayout.Channels() != 2) {
        const int channels = FLayout.Channels();
        if (channels == 1) {
            // The front pair, which a one-channel layout lacks, at -3 dB each.
            constexpr float fold = 0.70710678f;
            for (int k = 0; k < n; ++k)
                FChannelAcc[0][k] += fold * (FAccL[k] + FAccR[k]);
        }
        const bool moving = FMasterL.Moving() || FMasterR.Moving() || FMasterFade.Moving();
        for (int c = 0; c < channels; ++c) {
            const float* acc = FChannelAcc[std::size_t(c)];
            const int side = FLayout.SideOf(c);
            const auto sideAt = [&](int k) {
                const float l = FMasterL.At(k), r = FMasterR.At(k);
                return side < 0 ? l : side > 0 ? r : std::max(l, r);
            };
            if (!moving) {
                const float l = FMasterL.Value, r = FMasterR.Value;
                const float g = (side < 0 ? l : side > 0 ? r : std::max(l, r)) * FMasterFade.Value;
                for (int k = 0; k < n; ++k)
                    Out[channels * k + c] = acc[k] * g;
            } else {
                for (int k = 0; k < n; ++k)
                    Out[channels * k + c] = acc[k] * sideAt(k + 1) * FMasterFade.At(k + 1);
            }
        }
        FMasterL.Advance(n);
        FMasterR.Advance(n);
        FMasterFade.Advance(n);
        return;
    }
    if (!FMasterL.Moving() && !FMasterR.Moving() && !FMasterFade.Moving()) {
        const float gl = FMasterL.Value * FMasterFade.Value;
        const float gr = FMasterR.Value * FMasterFade.Value;
        for (int k = 0; k < n; ++k) {
            Out[2 * k] = FAccL[k] * gl;
            Out[2 * k + 1] = FAccR[k] * gr;
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const float f = FMasterFade.At(k + 1);
            Out[2 * k] = FAccL[k] * FMasterL.At(k + 1) * f;
            Out[2 * k + 1] = FAccR[k] * FMasterR.At(k + 1) * f;
        }
        FMasterL.Advance(n);
        FMasterR.Advance(n);
        FMasterFade.Advance(n);
    }
}

// What a piece of a voice reads, and with which of the sinc's tables.
struct TMixer::TRead {
    const void* Samples;
    int Shift; // how many bits more its frames count than the wave's
    kernels::TCopy Copy;
    const TSincTable* Sinc;
};

// The sources of many voices do not stay in the cache from one block to the next: asking for the
// next voice's stretch of data while this one mixes hides most of the wait for it.
void TMixer::Prefetch(const TVoice& v, int n, bool Sinc) const
{
    std::uint64_t step = v.Life.Params->Step.load(std::memory_order_relaxed);
    const TRead read = Reads(v, step, Sinc);
    const int reach = read.Sinc ? read.Sinc->Taps / 2 : 2;
    const std::uint64_t pos = v.Play.Pos << read.Shift;
    step <<= read.Shift;
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(pos >> 32) - reach);
    const std::int64_t last =
        std::min<std::int64_t>(v.Data.Frames << read.Shift, std::int64_t((pos + step * std::uint64_t(n)) >> 32) + reach + 1);
    const std::int64_t frameBytes = v.Data.Channels * (v.Data.IsFloat ? 4 : 2);
    const char* data = static_cast<const char*>(read.Samples);
    for (std::int64_t at = first * frameBytes; at < last * frameBytes; at += 64)
        __builtin_prefetch(data + at);
}

// The sinc reads a wave's copy at twice its rate while only images need taking out: there its
// filter needs 16 taps where the wave's would need 24. Faster, it reads the filtered copy, with
// 16 taps too up to FilteredMaxStep and then with the longer filters the output's band asks
// for. The short resamplers read the wave, or where it let go of its own samples, the copy
// at twice the rate at twice the step: it holds the wave's band, and its even frames are the
// wave's own samples.
TMixer::TRead TMixer::Reads(const TVoice& v, std::uint64_t Step, bool Sinc) const
{
    using kernels::TCopy;
    const TVoice::TData& d = v.Data;
    if (Sinc && d.Doubled && Step << 1 <= FSincTables.Doubled().MaxStep)
        return {d.Doubled, 1, TCopy::Doubled, &FSincTables.Doubled()};
    if (Sinc && d.Filtered)
        return {d.Filtered, 0, TCopy::Filtered,
                Step <= FSincTables.Filtered().MaxStep ? &FSincTables.Filtered() : &FSincTables.For(Step)};
    if (d.Samples || !d.Doubled)
        return {d.Samples, 0, TCopy::None, Sinc ? &FSincTables.For(Step) : nullptr};
    return {d.Doubled, 1, TCopy::Doubled, nullptr};
}

void TMixer::RenderVoice(TVoice& v, int n, const kernels::TSet& Set)
{
    const std::uint64_t gainBits = v.Life.Params->Gains.load(std::memory_order_relaxed);
    if (gainBits != v.Level.GainBits) {
        v.Level.GainBits = gainBits;
        float left, right;
        UnpackGains(gainBits, left, right);
        v.Level.Left.To(left, FRampFrames);
        v.Level.Right.To(right, FRampFrames);
        if (v.Life.Slot == FProbeSlot) {
            FProbeGains.store(gainBits, std::memory_order_relaxed);
            FProbeTime.store(SteadyNanoseconds(), std::memory_order_relaxed);
            FProbeDone.store(FProbeArming, std::memory_order_release);
            FProbeAnswered = FProbeArming;
            FProbeSlot = NoSlot;
        }
    }
    // A new rate glides in over the ramp time: taken at once, the jump in the wave's slope is
    // a click wherever the block boundary meets a steep part of the wave.
    const std::uint64_t targetStep = v.Life.Params->Step.load(std::memory_order_relaxed);
    if (targetStep != v.Play.TargetStep) {
        v.Play.TargetStep = targetStep;
        v.Play.GlideLeft = FRampFrames;
    }
    const bool looped = v.Life.Params->Looped.load(std::memory_order_relaxed) != 0;
    kernels::TSource source{v.Data.Samples, v.Data.Frames, looped, nullptr, &v.Play.Passes};
    // A streamed voice's kernels read its window as a one-shot source starting at WindowFirst.
    std::int64_t windowPasses = 0;
    int windowLeft = n; // output frames the window still holds the source of
    auto openWindow = [&](int Frames) {
        windowLeft = FillWindow(v, Frames);
        source.Frames = looped ? v.Disk.WindowFrames : v.Data.Frames - v.Disk.WindowFirst;
        source.Looped = false;
        source.Passes = &windowPasses;
        return windowLeft != 0;
    };
    if (v.Disk.Stream && !openWindow(n))
        return;
    const bool routed = TakeRoute(v, false);
    const bool filtered = v.Life.Filtered && TakeFilters(v);
    // A voice that starts again within the block empties its filters there: it is filtered
    // piece by piece, and so are a voice with sends and the metered voice, whose share of the mix
    // is taken at once. The others join the batch.
    const bool batched =
        filtered && !routed && v.Life.After != TAfter::Restart && v.Life.Slot != FMeteredSlot;
    // Resampled alone, and weighted after.
    const bool wet = filtered || routed;
    constexpr std::size_t stride = MaxBlockFrames + kernels::WidestKernel;
    TBatchVoice* batch = nullptr;
    if (batched) {
        if (FBatchLanes + v.Data.Channels > BatchLanes)
            FilterBatch(n);
        batch = &FBatch[FBatchVoices];
        *batch = {&v, FBatchRows.get() + std::size_t(FBatchLanes) * stride, v.Level, 0};
        ++FBatchVoices;
        FBatchLanes += v.Data.Channels;
    }
    const auto& byFormat = Set[v.Data.IsFloat][v.Data.Channels == 2];
    const auto& linearFormat = FKernels[std::size_t(TResampler::Linear)][v.Data.IsFloat][v.Data.Channels == 2];

    int done = 0;
    while (done < n) {
        // One piece runs up to where a ramp or a fade ends, so that its weights are two straight lines.
        int len = n - done;
        const TVoice::TLevel& level = v.Level;
        if (level.Fade.Moving())
            len = std::min(len, level.Fade.Left);
        if (level.Left.Moving())
            len = std::min(len, level.Left.Left);
        if (routed && v.Life.Route->Gains[0].Moving())
            len = std::min(len, v.Life.Route->Gains[0].Left);
        if (v.Disk.Stream)
            len = std::min(len, windowLeft);
        if (v.Play.GlideLeft > 0) {
            len = std::min({len, v.Play.GlideLeft, GlidePieceFrames});
            v.Play.Step += std::uint64_t((std::int64_t(v.Play.TargetStep) - std::int64_t(v.Play.Step)) * len / v.Play.GlideLeft);
            v.Play.GlideLeft -= len;
            if (v.Play.GlideLeft == 0)
                v.Play.Step = v.Play.TargetStep;
        }
        // At exactly the output's rate, on a source frame, every output frame is a source
        // frame: nothing to filter, and the linear kernel copies it exactly.
        std::uint64_t pos = v.Disk.Stream ? std::uint64_t(v.Disk.Frame - v.Disk.WindowFirst) << 32 | v.Disk.Fraction : v.Play.Pos;
        const bool sinc = &Set == &FKernels[std::size_t(TResampler::Sinc)];
        const bool onFrames = v.Play.Step == std::uint64_t(1) << 32 && std::uint32_t(pos) == 0;
        const auto& pieceFormat = onFrames && sinc ? linearFormat : byFormat;
        const TRead read = Reads(v, v.Play.Step, sinc && !onFrames);
        kernels::TWeights weights;
        kernels::TPut put = kernels::TPut::Steady;
        float* outL = FAccL + done;
        float* outR = FAccR + done;
        if (!wet) {
            if (level.Left.Moving() || level.Fade.Moving())
                put = kernels::TPut::Ramped;
            weights = {level.Left.Value,  level.Right.Value, level.Left.Slope(), level.Right.Slope(),
                       level.Fade.Value * v.Data.Scale, level.Fade.Slope() * v.Data.Scale};
        } else {
            // Resampled alone, to be weighted after its filters or by its route.
            put = kernels::TPut::Raw;
            weights = {1.0f, 1.0f, 0.0f, 0.0f, v.Data.Scale, 0.0f};
            outL = batched ? batch->Rows + done : FWetL;
            outR = batched ? batch->Rows + stride + done : FWetR;
        }
        const kernels::TFn kernel = pieceFormat[std::size_t(put)];
        int got;
        if (read.Copy == kernels::TCopy::None) {
            source.Sinc = read.Sinc;
            got = kernel(source, pos, v.Play.Step, weights, outL, outR, len);
        } else {
            // The same playhead counted in the copy's frames.
            const kernels::TSource copy{read.Samples, v.Data.Frames << read.Shift, looped, read.Sinc, &v.Play.Passes,
                                        read.Copy};
            std::uint64_t at = pos << read.Shift;
            got = kernel(copy, at, v.Play.Step << read.Shift, weights, outL, outR, len);
            pos = at >> read.Shift;
        }
        if (batched) {
            batch->Frames = done + got;
        } else if (routed) {
            if (filtered)
                FilterWet(v, got);
            RoutePiece(v, done, got);
        } else if (filtered) {
            FilterPiece(v,
                        {level.Left.Value, level.Right.Value, level.Left.Slope(), level.Right.Slope(), level.Fade.Value,
                         level.Fade.Slope()},
                        FAccL + done, FAccR + done, got);
        }
        if (v.Disk.Stream) {
            v.Disk.Frame = v.Disk.WindowFirst + std::int64_t(pos >> 32);
            v.Disk.Fraction = std::uint32_t(pos);
            v.Play.Passes = looped ? v.Disk.Frame / v.Data.Frames : 0;
            v.Play.Pos = std::uint64_t(looped ? v.Disk.Frame % v.Data.Frames : v.Disk.Frame) << 32 | v.Disk.Fraction;
            windowLeft -= got;
        } else {
            v.Play.Pos = pos;
        }
        v.Level.Advance(got);
        if (routed)
            for (TRamp& g : v.Life.Route->Gains)
                g.Advance(got);
        done += got;
        if (v.Level.Fade.Target == 0.0f && !v.Level.Fade.Moving()) {
            if (Held(v)) {
                Publish(v);
                return;
            }
            FinishFadeOut(v);
        } else if (got < len) {
            if (v.Life.After != TAfter::Nothing) {
                // Ran out of data while fading out: the fade's purpose is served.
                FinishFadeOut(v);
            } else {
                v.Life.Report->Position.store(v.Data.Frames, std::memory_order_relaxed);
                v.Life.Report->Ended.store(v.Life.Serial, std::memory_order_release);
                Deactivate(v);
                if (!FEvents.Push(v.Life.Slot))
                    FEventsOverflowed.store(true, std::memory_order_release);
                return;
            }
        }
        if (v.Life.ActiveIndex < 0)
            return;
        // Restarted elsewhere, or past what the window holds: the rest of the block reads another
        // stretch of the wave.
        if (v.Disk.Stream && done < n && (std::exchange(v.Disk.Moved, false) || windowLeft == 0) &&
            !openWindow(n - done))
            return;
    }
    Publish(v);
}

void TMixer::MoveTo(TVoice& v, std::int64_t Frame, std::uint32_t Fraction)
{
    // A looped voice may be placed anywhere in its content laid out end to end.
    const bool looped = v.Life.Params->Looped.load(std::memory_order_relaxed) != 0;
    const std::int64_t frames = std::max<std::int64_t>(v.Data.Frames, 1);
    const std::int64_t inWave = looped ? Frame % frames : std::min(Frame, frames);
    v.Play.Pos = std::uint64_t(inWave) << 32 | Fraction;
    v.Play.Passes = looped ? Frame / frames : 0;
    if (v.Disk.Stream) {
        v.Disk.Frame = Frame;
        v.Disk.Fraction = Fraction;
        v.Disk.Moved = true;
        v.Disk.Starved = false;
        v.Disk.Stream->Request(std::max<std::int64_t>(0, Frame - FStreamReach));
    }
}

bool TMixer::Held(const TVoice& v)
{
    return v.Disk.Starved && v.Life.After == TAfter::Nothing;
}

// Brings the stretch of a streamed voice's wave that the next frames of this block read into
// its window. Returns how many of them it holds the source of: all up to a step far above the
// wave's own rate, past which the block takes more than one window; or 0 when the reader has
// not decoded them yet (the rest of the block is then silent and the voice stays where it is).
int TMixer::FillWindow(TVoice& v, int n)
{
    TWaveStream& stream = *v.Disk.Stream;
    // A stop, restart or release that came while the voice was silent for want of data.
    if (v.Disk.Starved && !Held(v) && !v.Level.Fade.Moving()) {
        FinishFadeOut(v);
        if (v.Life.ActiveIndex < 0)
            return 0;
    }
    const bool looped = v.Life.Params->Looped.load(std::memory_order_relaxed) != 0;
    // Looping turned off after the end was passed: on from the same place in the content.
    if (!looped && v.Disk.Frame >= v.Data.Frames)
        MoveTo(v, std::int64_t(v.Play.Pos >> 32), std::uint32_t(v.Play.Pos));
    const std::uint64_t step = std::max<std::uint64_t>({v.Play.Step, v.Play.TargetStep, 1});
    const std::uint64_t fits = (std::uint64_t(TWaveStream::WindowFrames - 2 * FStreamReach - 3) << 32) / step;
    const int frames = int(std::min<std::uint64_t>(std::uint64_t(n), fits > std::uint64_t(kernels::WidestKernel) ? fits - kernels::WidestKernel : 1));
    const std::int64_t first = std::max<std::int64_t>(0, v.Disk.Frame - FStreamReach);
    const std::int64_t last =
        v.Disk.Frame + std::int64_t((v.Disk.Fraction + step * std::uint64_t(frames + kernels::WidestKernel)) >> 32) +
        FStreamReach + 2;
    if (first < stream.Requested())
        stream.Request(first);
    stream.ReleaseBefore(first);
    const bool waits = FWaitsForStreams.load(std::memory_order_relaxed);
    bool copied = last - first <= TWaveStream::WindowFrames && stream.Copy(first, last);
    while (!copied && waits && last - first <= TWaveStream::WindowFrames) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        copied = stream.Copy(first, last);
    }
    if (!copied) {
        FStreamUnderruns.fetch_add(1, std::memory_order_relaxed);
        // A fade-out nobody would hear: done at once, so stops and releases never wait for the disk.
        if (v.Life.After != TAfter::Nothing) {
            FinishFadeOut(v);
        } else {
            v.Disk.Starved = true;
            v.Level.Fade.Stand(0.0f);
        }
        if (v.Life.ActiveIndex >= 0)
            Publish(v);
        return 0;
    }
    v.Disk.WindowFirst = first;
    v.Disk.WindowFrames = last - first;
    v.Disk.Moved = false;
    if (waits)
        return frames;
    // Live, the reader is to stay a block and a fade ahead: should it fall behind that, the voice
    // fades out while it still has the frames for it, and fades in again once the reader is
    // ahead again. A dropout cut hard clicks at both ends.
    const std::int64_t ahead =
        std::min(last + std::int64_t((step * std::uint64_t(frames + FFadeFrames)) >> 32) + 1, first + TWaveStream::RingFrames);
    TRamp& fade = v.Level.Fade;
    if (stream.Holds(ahead)) {
        if (std::exchange(v.Disk.Starved, false))
            StartFadeIn(v);
        return frames;
    }
    // Fading out already, for want of data or for a command: the window has the frames for it.
    if (v.Disk.Starved ? fade.Moving() : v.Life.After != TAfter::Nothing)
        return frames;
    FStreamUnderruns.fetch_add(1, std::memory_order_relaxed);
    if (!v.Disk.Starved) {
        v.Disk.Starved = true;
        const int fadeFrames = int(std::ceil(fade.Value * float(FFadeFrames)));
        if (fadeFrames > 0) {
            fade.To(0.0f, fadeFrames);
            return frames;
        }
        fade.Stand(0.0f);
    }
    Publish(v);
    return 0;
}

} // namespace audio
