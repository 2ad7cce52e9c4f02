#pragma once
// A wave file's sample data decoded into memory for the mixer, and the decoder over libsndfile.
// Main thread: decoding reads the whole file. Once handed to the mixer the data is read by the
// audio thread and never changes. A wave whose decoded samples would take more than the stream
// threshold is not decoded at all: only its header is read, and it plays from disk (uWaveStream.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/uAudioTypes.h"

namespace audio {

class TWaveStream;

struct TWaveData {
    TWaveFormat Format;
    int Channels = 0;          // 1 or 2
    std::int64_t Frames = 0;   // below MaxFrames
    // Interleaved samples, in one of the two: 16-bit for 8/16-bit PCM and the compressed codings
    // (lossless there, half the memory of float), float for 24/32-bit integer and float files.
    std::vector<std::int16_t> S16;
    std::vector<float> F32;
    // The same at twice the rate (uDoubledWave.h) and filtered (uFilteredWave.h), in the same
    // type; empty when not made. Once both are made, the two above are empty: the wave's own
    // samples are the even frames of the copy at twice the rate.
    std::vector<std::int16_t> S16Doubled, S16Filtered;
    std::vector<float> F32Doubled, F32Filtered;
    // What the 16-bit samples were brought down by, so that the copies made from them fit the
    // 16-bit range (uFilteredWave.h): below 1 only for a wave whose copies would clip.
    double Gain = 1.0;
    // Set instead of the samples above for a wave played from disk.
    std::shared_ptr<TWaveStream> Stream;

    bool IsFloat() const;
    std::size_t Bytes() const; // what it holds in memory
};

// V as a sample of type S: a 16-bit one rounded half away from zero and held to its range.
template <typename S>
S ToSample(double V);
template <>
inline std::int16_t ToSample(double V)
{
    V = V < -32768.0 ? -32768.0 : V > 32767.0 ? 32767.0 : V;
    return std::int16_t(int(V + (V < 0.0 ? -0.5 : 0.5)));
}
template <>
inline float ToSample(double V)
{
    return float(V);
}

// The mixer's playhead keeps 32 bits of frame index.
constexpr std::int64_t MaxFrames = std::int64_t(1) << 31;

// Decoded bytes above which a wave is streamed: 8 MiB, some 45 s of 16-bit stereo at 48 kHz,
// unless the environment variable KORA_STREAM_THRESHOLD gives another number of bytes. Settable
// so that tests can stream small files.
std::size_t StreamThreshold();
void SetStreamThreshold(std::size_t Bytes);

// Decodes the RIFF/WAVE file at Path (taken as it is; the caller maps Windows separators).
// Raises EAudioError "Cannot play wave file "Path": reason" (with its German) when the file
// cannot be opened, is not RIFF/WAVE, has other than one or two channels, or cannot be read.
TWaveData LoadWaveData(const std::string& Path);

// A reason, for the tools in English and for the window in German.
struct TWhy {
    std::string English;
    std::string German;
};

// Why the wave file at Path did not open, in our words: the system's reason for a file that
// cannot be opened, else that it is no wave file that can be read.
TWhy WhyNotOpened(const std::string& Path);

// Raises the EAudioError of a wave file at Path that cannot be played, for Reason.
[[noreturn]] void CannotPlay(const std::string& Path, const TWhy& Reason);

} // namespace audio
