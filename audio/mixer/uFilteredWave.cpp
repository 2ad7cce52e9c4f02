#include "audio/mixer/uFilteredWave.h"

#include <algorithm>
#include <vector>

#include "audio/mixer/uDoubledWave.h"
#include "audio/mixer/uSincTable.h"
#include "os/uStopSignal.h"
#include "audio/uWaveData.h"

namespace audio {

namespace {

constexpr double Beta = 10.0; // the Kaiser window's: about 100 dB down from the stop edge
constexpr int FilterTaps = 2 * FilterReach + 1;
constexpr std::int64_t Reach = FilterReach;

// The weights of frames i - FilterReach .. i + FilterReach for filtered frame i: a sinc cut off
// halfway between the pass edge of the slowest step the copy serves and the stop edge of the
// fastest, summing to 1.
const std::vector<float>& LowPass()
{
    static const std::vector<float> Weights = [] {
        const double cutoff = 0.5 * (SincPassEdge / ImagesOnlyStep + SincStopEdge / FilteredMaxStep);
        std::vector<double> h(FilterTaps);
        double sum = 0.0;
        for (int k = 0; k < FilterTaps; ++k)
            sum += h[std::size_t(k)] = WindowedSinc(k - FilterReach, cutoff, FilterTaps + 1, Beta);
        std::vector<float> w;
        for (double v : h)
            w.push_back(float(v / sum));
        return w;
    }();
    return Weights;
}

// Where the copy keeps what, in frames: the looped wave past its first pass at 0 .. Frames - 1,
// then the zones of 2 Reach frames each: the first pass of a looped wave about its start, a
// one-shot wave about its start, and about its end.
struct TZones {
    std::int64_t LoopStart, Start, End; // where the frame at the wave's start, or just past its end, is kept
    explicit TZones(std::int64_t Frames) : LoopStart(Frames + Reach), Start(Frames + 3 * Reach), End(Frames + 5 * Reach) {}
};

// Filtered frames First .. First + Count - 1 of channel c of the signal that Input gives frame
// by frame, into Out at Stride. One function makes every frame, each a sum in the same order,
// so that frames made from the same input agree to the bit wherever they are kept.
template <typename S, class TInput>
void Filter(TInput&& Input, std::int64_t First, std::int64_t Count, S* Out, std::int64_t Stride, TPeaks& Peaks)
{
    constexpr std::int64_t Stretch = 4096;
    const std::vector<float>& h = LowPass();
    std::vector<float> in(std::size_t(Stretch + 2 * Reach)), sum(static_cast<std::size_t>(Stretch));
    for (std::int64_t done = 0; done < Count; done += Stretch) {
        CheckStop();
        const std::int64_t n = std::min(Stretch, Count - done);
        for (std::int64_t j = 0; j < n + 2 * Reach; ++j)
            in[std::size_t(j)] = Input(First + done - Reach + j);
        std::fill(sum.begin(), sum.begin() + n, 0.0f);
        // Four weights a pass, added one after the other: the same sums, with a quarter of the
        // passes over them.
        int k = 0;
        for (; k + 4 <= FilterTaps; k += 4) {
            const float w0 = h[std::size_t(k)], w1 = h[std::size_t(k + 1)], w2 = h[std::size_t(k + 2)],
                        w3 = h[std::size_t(k + 3)];
            const float* from = in.data() + k;
            float* to = sum.data();
            for (std::int64_t i = 0; i < n; ++i)
                to[i] = (((to[i] + w0 * from[i]) + w1 * from[i + 1]) + w2 * from[i + 2]) + w3 * from[i + 3];
        }
        for (; k < FilterTaps; ++k) {
            const float w = h[std::size_t(k)];
            const float* from = in.data() + k;
            float* to = sum.data();
            for (std::int64_t i = 0; i < n; ++i)
                to[i] += w * from[i];
        }
        for (std::int64_t i = 0; i < n; ++i) {
            Peaks.Take(sum[std::size_t(i)]);
            Out[(done + i) * Stride] = ToSample<S>(sum[std::size_t(i)]);
        }
    }
}

template <typename S>
TPeaks Make(const std::vector<S>& Wave, int Channels, std::int64_t Frames, std::vector<S>& Copy)
{
    TPeaks peaks;
    const TZones zones(Frames);
    Copy.resize(std::size_t((Frames + 6 * Reach) * Channels));
    for (int c = 0; c < Channels; ++c) {
        auto sample = [&](std::int64_t i) { return float(Wave[std::size_t(i * Channels + c)]); };
        auto looped = [&](std::int64_t i) { return sample((i % Frames + Frames) % Frames); };
        auto loopFirstPass = [&](std::int64_t i) { return i < 0 ? 0.0f : sample(i % Frames); };
        auto oneShot = [&](std::int64_t i) { return i < 0 || i >= Frames ? 0.0f : sample(i); };
        S* out = Copy.data() + c;
        Filter(looped, 0, Frames, out, Channels, peaks);
        Filter(loopFirstPass, -Reach, 2 * Reach, out + (zones.LoopStart - Reach) * Channels, Channels, peaks);
        Filter(oneShot, -Reach, 2 * Reach, out + (zones.Start - Reach) * Channels, Channels, peaks);
        Filter(oneShot, Frames - Reach, 2 * Reach, out + (zones.End - Reach) * Channels, Channels, peaks);
    }
    return peaks;
}

// Whether a 16-bit copy made with these peaks had samples held to the range.
bool Clipped(const TPeaks& Peaks)
{
    return Peaks.High >= 32767.5 || Peaks.Low < -32768.5;
}

template <typename S>
void Frame(const S* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t At, float* Out)
{
    const TZones zones(Frames);
    std::int64_t f = -1;
    if (Looped)
        f = At >= Reach ? At % Frames : At >= -Reach ? zones.LoopStart + At : -1;
    else if (At >= -Reach && At < Frames + Reach)
        f = At < Reach ? zones.Start + At : At >= Frames - Reach ? zones.End + At - Frames : At;
    for (int c = 0; c < Channels; ++c)
        Out[c] = f >= 0 ? float(Copy[f * Channels + c]) : 0.0f;
}

} // namespace

void MakeCopies(TWaveData& Data)
{
    // Made already: the wave let go of what the copies are made from.
    if (Data.S16.empty() && Data.F32.empty())
        return;
    const TPeaks doubled = MakeDoubled(Data);
    if (Data.S16Doubled.empty() && Data.F32Doubled.empty())
        return;
    if (Data.IsFloat()) {
        Make(Data.F32, Data.Channels, Data.Frames, Data.F32Filtered);
        Data.F32 = std::vector<float>();
        return;
    }
    TPeaks peaks = Make(Data.S16, Data.Channels, Data.Frames, Data.S16Filtered);
    peaks.Take(doubled);
    // A wave normalised to full scale peaks above it between its samples, and so do its copies.
    // Held to the 16-bit range they would clip: the wave is brought down until they fit, and
    // the mixer brings what it reads up again. Once more if the rounding of the wave's samples
    // still takes a copy's peak over; a wave whose copies fit stays as it was, to the bit.
    std::vector<std::int16_t> own;
    for (int tries = 0; tries < 4 && Clipped(peaks); ++tries) {
        if (own.empty())
            own = Data.S16;
        Data.Gain *= std::min(32766.0 / std::max(peaks.High, 1.0), 32767.0 / std::max(-peaks.Low, 1.0));
        for (std::size_t i = 0; i < own.size(); ++i)
            Data.S16[i] = ToSample<std::int16_t>(double(own[i]) * Data.Gain);
        peaks = MakeDoubled(Data);
        peaks.Take(Make(Data.S16, Data.Channels, Data.Frames, Data.S16Filtered));
    }
    Data.S16 = std::vector<std::int16_t>();
}

void FilteredFrame(const std::int16_t* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t At, float* Out)
{
    Frame(Copy, Channels, Frames, Looped, At, Out);
}

void FilteredFrame(const float* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t At, float* Out)
{
    Frame(Copy, Channels, Frames, Looped, At, Out);
}

} // namespace audio
