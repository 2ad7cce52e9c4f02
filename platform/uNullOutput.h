#pragma once
// An audio output without sound hardware: a thread of its own asks for one block of the mix per
// block's time and drops it. It keeps time by the monotonic clock, counting every frame since it
// started, so it consumes exactly real time over any length of run, without the drift of a
// driver that paces block by block.

#include <atomic>
#include <thread>

namespace audio {

class NullOutput {
public:
    // Fills Stereo (interleaved left/right float, 2 * Frames values) with the next Frames frames.
    using Render = void (*)(void* user, float* stereo, int frames);

    // Starts the thread: the first block is asked for at once.
    NullOutput(int sampleRate, int blockFrames, Render render, void* user);
    // Returns once the thread has asked for its last block.
    ~NullOutput();
    NullOutput(const NullOutput&) = delete;
    NullOutput& operator=(const NullOutput&) = delete;

private:
    void run(int sampleRate, int blockFrames, Render render, void* user);

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace audio
