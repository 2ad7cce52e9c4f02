#pragma once
// A wave with the top of its band taken out: the copy the band-limited resampler reads at every
// step past ImagesOnlyStep (uSincTable.h).
//
// Past that step the output's band is narrower than the wave's, and the resampler's filter must
// cut where the output's band ends: up to a step of 2, filters of up to 64 taps. Made once when a wave is
// loaded, by a long low-pass filter, the copy keeps the wave's band up to the pass edge of the
// slowest of those steps (0.6 of its Nyquist frequency) and nothing from the stop edge of
// FilteredMaxStep up (0.625 of it) above about 100 dB below it. Whatever the copy still holds
// then aliases at those steps only into the band that may alias, so the resampler's filter need
// only take out the copy's images, from 0.6875 cycles per frame up: 16 taps, as for the copy at
// twice the rate (uDoubledWave.h). Faster still, the longer filters read it as they would read
// the wave.
//
// Its frames lie where the wave's do. Each is made from the FilterReach frames either side of it,
// so the copy's first and last frames, and those just outside the wave, differ between a one-shot
// wave, a looped one in its first pass, and a looped one after that. The copy holds the frames a
// looped wave has past its first pass, then three zones of 2 FilterReach frames each, as the first
// pass of a looped wave and the two ends of a one-shot wave have them: FilteredFrame picks. A
// looped wave sounds exactly like its content laid out end to end.

#include <cstdint>

namespace audio {

struct TWaveData;

// How many frames either side of it a filtered frame's making reads: with its window, long enough
// to fall 100 dB over the 0.0125 cycles per frame between the copy's pass and stop edges.
constexpr int FilterReach = 260;

// Makes the two copies the band-limited resampler reads, this one and the one at twice the rate
// (uDoubledWave.h): nothing for a streamed wave, or one whose copy at twice the rate the playhead
// cannot reach. The wave's own samples are the even frames of that copy: once both are made, the
// wave lets go of its own. A 16-bit wave whose copies would peak beyond the 16-bit range (one
// normalised to full scale, mostly) is brought down first, by the least that makes them fit, and
// says by how much in its Gain. Main thread; looks for a stop between long stretches
// (uStopSignal.h).
void MakeCopies(TWaveData& Data);

// Frame At of the filtered copy Copy of a wave of Frames frames, Channels channels, into Out:
// Looped, At counts the wave's content laid out end to end from frame 0 on (silence before it);
// else the wave alone, silence around it.
void FilteredFrame(const std::int16_t* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t At, float* Out);
void FilteredFrame(const float* Copy, int Channels, std::int64_t Frames, bool Looped, std::int64_t At, float* Out);

} // namespace audio
