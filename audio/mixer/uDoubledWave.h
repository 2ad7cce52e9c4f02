#pragma once
// A wave at twice its rate: the copy the band-limited resampler reads at every step up to
// ImagesOnlyStep (uSincTable.h), and the short resamplers at every step once the wave has let
// go of its own samples.
//
// Made once when a wave is loaded, by a long half-band filter: the even frames are the wave's
// own, the odd ones lie halfway between, and nothing of the wave's images is left above 95 dB
// below it. Read at twice the rate, the wave's band takes up less than a third of the copy's, so
// the resampler's filter there has a wide transition band and needs only 16 taps where the wave
// itself would need 24. It costs twice the wave's own memory, the wave's own included: a wave
// that has its filtered copy too lets go of its own samples (uFilteredWave.h).
//
// The copy is made as if silence lay beyond both ends of the wave; the few frames near the ends
// are stored once more after it as a looped wave has them past its first pass (a few dozen
// frames at most). The resampler reads those where a looped wave crosses its loop point, and
// makes the rest as the copy was made (DoubledFrame), from the content laid out end to end: a
// looped wave sounds exactly like its content laid out end to end.

#include <cstdint>

namespace audio {

struct TWaveData;

// The half-band filter's length in frames of the wave, and how far into the copy, in its own
// frames, an odd frame's making reaches either side of it.
constexpr int HalfBandTaps = 32;
constexpr int DoubledReach = HalfBandTaps;

// The highest and the lowest sample a copy's making came to, before they were held to the range
// of a 16-bit wave: a band-limited wave peaks between its samples, above them.
struct TPeaks {
    double High = 0.0, Low = 0.0;
    void Take(double V)
    {
        High = V > High ? V : High;
        Low = V < Low ? V : Low;
    }
    void Take(const TPeaks& Other)
    {
        Take(Other.High);
        Take(Other.Low);
    }
};

// Makes Data's copy: nothing for a streamed wave, or one whose copy the playhead cannot reach.
// Main thread; looks for a stop between long stretches (uStopSignal.h).
TPeaks MakeDoubled(TWaveData& Data);

// Frame q of the copy Copy of a wave of Frames frames, Channels channels, into Out: Looped, its
// content laid out end to end from frame 0 on; else the wave alone; silence outside. Read from
// the copy where it has the same, else made from the copy's even frames, the wave's own.
void DoubledFrame(const std::int16_t* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t q, float* Out);
void DoubledFrame(const float* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t q, float* Out);

} // namespace audio
