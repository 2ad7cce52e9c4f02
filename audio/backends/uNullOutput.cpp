#include "audio/backends/uNullOutput.h"

#include <chrono>
#include <vector>

namespace audio {

TNullOutput::TNullOutput(int SampleRate, int Channels, int BlockFrames, TRender Render, void* User)
    : FThread([=, this] { Run(SampleRate, Channels, BlockFrames, Render, User); })
{
}

TNullOutput::~TNullOutput()
{
    FStop.store(true);
    FThread.join();
}

void TNullOutput::Run(int SampleRate, int Channels, int BlockFrames, TRender Render, void* User)
{
    using TClock = std::chrono::steady_clock;
    std::vector<float> block(static_cast<std::size_t>(BlockFrames) * static_cast<std::size_t>(Channels));
    const TClock::time_point start = TClock::now();
    long long frames = 0;
    while (!FStop.load()) {
        Render(User, block.data(), BlockFrames);
        frames += BlockFrames;
        // Each deadline from the total since the start, never from the last one: rounding and
        // late wake-ups then cannot add up.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(frames * 1'000'000'000LL / SampleRate));
    }
}

} // namespace audio
