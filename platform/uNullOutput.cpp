#include "platform/uNullOutput.h"

#include <chrono>
#include <vector>

namespace audio {

TNullOutput::TNullOutput(int sampleRate, int blockFrames, TRender render, void* user)
    : FThread([=, this] { Run(sampleRate, blockFrames, render, user); })
{
}

TNullOutput::~TNullOutput()
{
    FStop.store(true);
    FThread.join();
}

void TNullOutput::Run(int sampleRate, int blockFrames, TRender render, void* user)
{
    using TClock = std::chrono::steady_clock;
    std::vector<float> block(static_cast<std::size_t>(blockFrames) * 2);
    const TClock::time_point start = TClock::now();
    long long frames = 0;
    while (!FStop.load()) {
        render(user, block.data(), blockFrames);
        frames += blockFrames;
        // Each deadline from the total since the start, never from the last one: rounding and
        // late wake-ups then cannot add up.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(frames * 1'000'000'000LL / sampleRate));
    }
}

} // namespace audio
