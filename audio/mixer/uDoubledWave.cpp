#include "audio/mixer/uDoubledWave.h"

#include <algorithm>
#include <array>
#include <vector>

#include "audio/mixer/uSincTable.h"
#include "os/uStopSignal.h"
#include "audio/uWaveData.h"

namespace audio {

namespace {

constexpr double Beta = 11.0; // the Kaiser window's: images some 110 dB down

// The weights of frames i - 15 .. i + 16 for the frame halfway between i and i + 1: a sinc cut
// off at the wave's Nyquist frequency, so that a tone up to 0.75 of it passes and its image,
// from 1.25 of it up, does not. Summing to 1.
const std::array<double, HalfBandTaps>& HalfBand()
{
    static const std::array<double, HalfBandTaps> Weights = [] {
        std::array<double, HalfBandTaps> h{};
        double sum = 0.0;
        for (int j = 0; j < HalfBandTaps; ++j)
            sum += h[std::size_t(j)] = WindowedSinc(j - (HalfBandTaps / 2 - 1) - 0.5, 0.5, HalfBandTaps, Beta);
        for (double& w : h)
            w /= sum;
        return h;
    }();
    return Weights;
}

// The odd frames whose making reads past an end of the wave: frames 0 .. Head - 1 and the last
// Tail. The copy holds them twice: made as for a one-shot wave (silence beyond the ends), and
// after the copy, in the zone, as a looped wave has them once the first pass is behind it. So a
// looped voice crossing its loop point reads them instead of making them on the audio thread.
constexpr std::int64_t Head = HalfBandTaps / 2 - 1, Tail = HalfBandTaps / 2;

bool Stored(std::int64_t i, std::int64_t Frames)
{
    return i >= Head && i < Frames - Tail;
}

std::int64_t ZoneFrames(std::int64_t Frames)
{
    return std::min(Frames, Head + Tail);
}

std::int64_t ZoneAt(std::int64_t i, std::int64_t Frames)
{
    return Frames <= Head + Tail || i < Head ? i : Head + i - (Frames - Tail);
}

// One function makes the stored copy and the frames made at play time, so that the two agree
// to the bit.
// The wave's frame f is x[f * Stride]: the wave's own samples while the copy is made, the copy's
// even frames once it is.
// Peaks, when given, takes in the frames made before they are held to a 16-bit wave's range.
template <typename S>
void Frame(const S* x, std::int64_t Stride, const S* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t q,
           float* Out, TPeaks* Peaks = nullptr)
{
    auto at = [&](std::int64_t i) -> std::int64_t {
        if (i < 0 || (!Looped && i >= Frames))
            return -1;
        return i % Frames;
    };
    const std::int64_t i = q >= 0 ? q / 2 : -((1 - q) / 2);
    if (q % 2 == 0) {
        const std::int64_t f = at(i);
        for (int c = 0; c < Channels; ++c)
            Out[c] = f >= 0 ? float(x[f * Stride + c]) : 0.0f;
        return;
    }
    // Odd frame i, halfway between frames i and i + 1 of the content laid out end to end.
    const std::int64_t inWave = Looped && i >= 0 ? i % Frames : i;
    const S* stored = nullptr;
    if (Copy && Stored(inWave, Frames))
        stored = Copy + (2 * inWave + 1) * Channels;
    else if (Copy && Looped && i >= Head)
        stored = Copy + (2 * Frames + ZoneAt(inWave, Frames)) * Channels;
    if (stored) {
        for (int c = 0; c < Channels; ++c)
            Out[c] = float(stored[c]);
        return;
    }
    const auto& h = HalfBand();
    const std::int64_t first = i - Head;
    const bool inside = first >= 0 && first + HalfBandTaps <= Frames;
    for (int c = 0; c < Channels; ++c) {
        auto tap = [&](int j) {
            const std::int64_t f = inside ? first + j : at(first + j);
            return f >= 0 ? double(x[f * Stride + c]) : 0.0;
        };
        // Four sums side by side, so that the additions need not wait for each other.
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t j = 0; j < HalfBandTaps; j += 4) {
            s0 += h[j] * tap(int(j));
            s1 += h[j + 1] * tap(int(j) + 1);
            s2 += h[j + 2] * tap(int(j) + 2);
            s3 += h[j + 3] * tap(int(j) + 3);
        }
        const double made = (s0 + s1) + (s2 + s3);
        if (Peaks)
            Peaks->Take(made);
        Out[c] = float(ToSample<S>(made));
    }
}

template <typename S>
TPeaks Make(const std::vector<S>& Wave, int Channels, std::int64_t Frames, std::vector<S>& Copy)
{
    TPeaks peaks;
    constexpr std::int64_t Stretch = 65536;
    Copy.resize(std::size_t((2 * Frames + ZoneFrames(Frames)) * Channels));
    float frame[2];
    auto keep = [&](std::int64_t At) {
        for (int c = 0; c < Channels; ++c)
            Copy[std::size_t(At * Channels + c)] = S(frame[c]);
    };
    for (std::int64_t q = 0; q < 2 * Frames; ++q) {
        if (q % Stretch == 0)
            CheckStop();
        Frame(Wave.data(), Channels, static_cast<const S*>(nullptr), Channels, Frames, false, q, frame, &peaks);
        keep(q);
    }
    // A pass late enough that every tap of the zone's frames lies past the start of the first.
    const std::int64_t late = (Head + Frames - 1) / Frames * Frames;
    for (std::int64_t i = 0; i < Frames; ++i)
        if (!Stored(i, Frames)) {
            Frame(Wave.data(), Channels, static_cast<const S*>(nullptr), Channels, Frames, true, 2 * (late + i) + 1, frame,
                  &peaks);
            keep(2 * Frames + ZoneAt(i, Frames));
        }
    return peaks;
}

} // namespace

TPeaks MakeDoubled(TWaveData& Data)
{
    // The playhead keeps 32 bits of frame index.
    if (Data.Stream || Data.Frames <= 0 || Data.Frames >= MaxFrames / 2)
        return {};
    if (Data.IsFloat())
        return Make(Data.F32, Data.Channels, Data.Frames, Data.F32Doubled);
    return Make(Data.S16, Data.Channels, Data.Frames, Data.S16Doubled);
}

void DoubledFrame(const std::int16_t* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t q, float* Out)
{
    Frame(Copy, 2 * Channels, Copy, Channels, Frames, Looped, q, Out);
}

void DoubledFrame(const float* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t q, float* Out)
{
    Frame(Copy, 2 * Channels, Copy, Channels, Frames, Looped, q, Out);
}

} // namespace audio
