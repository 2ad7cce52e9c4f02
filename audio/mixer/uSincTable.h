#pragma once
// The band-limited resampler's filters: Kaiser-windowed sincs, tabulated at SincPhases points
// between two source frames and interpolated linearly between those points, so the playhead may
// sit anywhere.
//
// What they keep: a tone up to 0.75 of the lower of the two Nyquist frequencies (the source's at
// the playback rate, the output's) passes within 0.1 dB; everything from 1.25 of it up is at least
// 95 dB down, images and aliases alike. Up to a step of ImagesOnlyStep (the source played up to
// 1.25 times the output's rate) nothing of the source's band aliases below 0.75 of the output's
// Nyquist frequency, so the filter need only take out the source's images. Faster, the cutoff
// falls with the step, and so the filter grows longer: one table per range of steps, each for
// the lowest pass edge and the highest stop edge of its range. Above the widest table's range
// the cutoff stays where it is and aliases come back. Up to ImagesOnlyStep, a wave's copy at
// twice its rate (uDoubledWave.h) is read with a table of its own instead; past it, up to
// FilteredMaxStep, its filtered copy (uFilteredWave.h) with another.

#include <cstdint>
#include <vector>

namespace audio {

constexpr int SincPhaseBits = 7;
constexpr int SincPhases = 1 << SincPhaseBits;

// The fastest step at which the source's band, aliased, stays out of the band kept: its Nyquist
// frequency lies at 1.25 of the output's.
constexpr double ImagesOnlyStep = 1.25;

// The band kept and the band taken out at steps up to 1, in cycles per source frame: 0.75 and
// 1.25 of the source's Nyquist frequency. Faster, both fall with the step.
constexpr double SincPassEdge = 0.375;
constexpr double SincStopEdge = 0.625;

// Past ImagesOnlyStep, up to this step a wave's filtered copy (uFilteredWave.h) is read with a
// table of 16 taps of its own; faster, with the tables of the steps.
constexpr double FilteredMaxStep = 2.0;

// Lengths and the fastest step each serves: every step up to ImagesOnlyStep has the source's
// own images to take out; above, each length covers the range of steps that it still filters
// to the figures above.
struct TSincBand {
    int Taps;
    double MaxStep;
};
constexpr TSincBand SincBands[] = {{24, ImagesOnlyStep}, {32, 1.333}, {40, 1.501},  {48, 1.724},  {56, 1.99}, {64, 2.29},
                                   {80, 2.702},          {96, 3.204}, {112, 3.782}, {128, 4.421}, {144, 5.109}};
constexpr int SincMaxTaps = 144;
// The length of the filters for a wave's copies: the copy at twice its rate (uDoubledWave.h), at
// every step of the copy's up to twice ImagesOnlyStep, and the filtered copy (uFilteredWave.h)
// up to FilteredMaxStep.
constexpr int CopySincTaps = 16;

// A Kaiser-windowed sinc's impulse response at D frames from its centre: Cutoff in cycles per
// frame, the window (Kaiser, WindowBeta) reaching zero at half of Taps either side.
double WindowedSinc(double D, double Cutoff, int Taps, double WindowBeta);

struct TSincTable {
    int Taps = 0;               // a multiple of 8; tap j reads frame i + 1 - taps / 2 + j
    std::uint64_t MaxStep = 0;  // the fastest playhead step served, 32.32 fixed point
    const float* Rows = nullptr;

    // SincPhases rows: taps coefficients for the playhead at phase / SincPhases past frame i,
    // then taps differences to the next phase's.
    const float* Row(std::uint32_t Phase) const { return Rows + std::size_t(Phase) * 2 * std::size_t(Taps); }
};

class TSincTables {
public:
    // Made once, on first use: the mixer asks for them when it is made, never the audio thread.
    static const TSincTables& Get();

    // The shortest table serving step, the widest above all of them.
    const TSincTable& For(std::uint64_t Step) const
    {
        for (const TSincTable& t : FTables)
            if (Step <= t.MaxStep)
                return t;
        return FTables.back();
    }
    const TSincTable& Doubled() const { return FDoubled; }
    const TSincTable& Filtered() const { return FFiltered; }
    int WidestTaps() const { return FTables.back().Taps; }
    std::size_t Bytes() const { return FCoefficients.size() * sizeof(float); }

private:
    TSincTables();
    std::vector<float> FCoefficients;
    std::vector<TSincTable> FTables;
    TSincTable FDoubled, FFiltered;
};

} // namespace audio
