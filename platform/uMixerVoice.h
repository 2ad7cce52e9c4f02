#pragma once
// The mixer's voices as the audio thread keeps them, and what both of the mixer's threads share
// about them (uMixer.cpp is the main thread's side, uMixerRender.cpp the audio thread's).

#include <bit>
#include <cstdint>

#include "platform/uMixer.h"
#include "platform/uRamp.h"

namespace audio {

class TWaveStream;

// What the end of a voice's fade-out leads to.
enum TAfter : int { AfterNothing, AfterStop, AfterRestart, AfterRelease };

inline std::uint64_t PackGains(float left, float right)
{
    return std::uint64_t(std::bit_cast<std::uint32_t>(left)) | (std::uint64_t(std::bit_cast<std::uint32_t>(right)) << 32);
}

inline void UnpackGains(std::uint64_t bits, float& left, float& right)
{
    left = std::bit_cast<float>(std::uint32_t(bits));
    right = std::bit_cast<float>(std::uint32_t(bits >> 32));
}

struct TMixer::TVoice {
    // The wave it plays, as the kernels read it.
    struct TData {
        const void* samples = nullptr;
        int channels = 1;
        bool isFloat = false;
        std::int64_t frames = 0;
        float scale = 1.0f; // brings 16-bit sources to +-1.0
    } data;
    // Where it plays, and how fast: a new rate glides in.
    struct TPlayhead {
        std::uint64_t pos = 0;
        std::int64_t passes = 0; // of the end since the last start
        std::uint64_t step = 0, targetStep = 0;
        int glideLeft = 0;
    } play;
    // A voice played from disk: its stream, its playhead counted as the stream counts frames (a
    // looped wave laid out end to end), and the frame its window starts at this block.
    struct TDisk {
        TWaveStream* stream = nullptr;
        std::uint64_t pos = 0;
        std::int64_t windowFirst = 0;
        bool moved = false; // since the window was filled
    } disk;
    // How loud: the gains last taken from the main thread, ramping to them, and the fade.
    struct TLevel {
        std::uint64_t gainBits = 0;
        TRamp left, right, fade;
        void Advance(int frames)
        {
            left.Advance(frames);
            right.Advance(frames);
            fade.Advance(frames);
        }
    } level;
    // Its place among the playing voices and what its commands left to do.
    struct TLife {
        std::uint64_t serial = 0;
        int after = AfterNothing; // what the end of the current fade-out leads to
        std::int64_t restartFrame = 0;
        std::int32_t activeIndex = -1;
        std::uint32_t slot = 0;
        TParams* params = nullptr;
        TReport* report = nullptr;
    } life;
};

struct TMixer::TChunk {
    TVoice voices[ChunkVoices];
    TParams params[ChunkVoices];
    TReport reports[ChunkVoices];
};

} // namespace audio
