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

#include "platform/uAudioTypes.h"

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
    // The same at twice the rate, in the same type (uDoubledWave.h); empty when not made.
    std::vector<std::int16_t> S16Doubled;
    std::vector<float> F32Doubled;
    // Set instead of the two above for a wave played from disk.
    std::shared_ptr<TWaveStream> Stream;

    bool IsFloat() const;
    std::size_t Bytes() const;
};

// The mixer's playhead keeps 32 bits of frame index.
constexpr std::int64_t MaxFrames = std::int64_t(1) << 31;

// Decoded bytes above which a wave is streamed: 8 MiB, some 45 s of 16-bit stereo at 48 kHz.
// Settable so that tests can stream small files.
std::size_t StreamThreshold();
void SetStreamThreshold(std::size_t Bytes);

// Decodes the RIFF/WAVE file at Path (taken as it is; the caller maps Windows separators).
// Raises EAudioError "Cannot play wave file "Path": reason" when the file cannot be opened, is
// not RIFF/WAVE, has other than one or two channels, or cannot be read.
TWaveData LoadWaveData(const std::string& Path);

} // namespace audio
