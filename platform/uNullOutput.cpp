#include "platform/uNullOutput.h"

#include <chrono>
#include <vector>

namespace audio {

NullOutput::NullOutput(int sampleRate, int blockFrames, Render render, void* user)
    : thread_([=, this] { run(sampleRate, blockFrames, render, user); })
{
}

NullOutput::~NullOutput()
{
    stop_.store(true);
    thread_.join();
}

void NullOutput::run(int sampleRate, int blockFrames, Render render, void* user)
{
    using Clock = std::chrono::steady_clock;
    std::vector<float> block(static_cast<std::size_t>(blockFrames) * 2);
    const Clock::time_point start = Clock::now();
    long long frames = 0;
    while (!stop_.load()) {
        render(user, block.data(), blockFrames);
        frames += blockFrames;
        // Each deadline from the total since the start, never from the last one: rounding and
        // late wake-ups then cannot add up.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(frames * 1'000'000'000LL / sampleRate));
    }
}

} // namespace audio
