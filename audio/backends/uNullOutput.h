#pragma once
// An audio output without sound hardware: a thread of its own asks for one block of the mix per
// block's time and drops it. It keeps time by the monotonic clock, counting every frame since it
// started, so it consumes exactly real time over any length of run, without the drift of a
// driver that paces block by block.

#include <atomic>
#include <thread>

namespace audio {

class TNullOutput {
public:
    // Fills Out (interleaved float, Channels * Frames values) with the next Frames frames.
    using TRender = void (*)(void* User, float* Out, int Frames);

    // Starts the thread: the first block is asked for at once.
    TNullOutput(int SampleRate, int Channels, int BlockFrames, TRender Render, void* User);
    // Returns once the thread has asked for its last block.
    ~TNullOutput();
    TNullOutput(const TNullOutput&) = delete;
    TNullOutput& operator=(const TNullOutput&) = delete;

private:
    void Run(int SampleRate, int Channels, int BlockFrames, TRender Render, void* User);

    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace audio
