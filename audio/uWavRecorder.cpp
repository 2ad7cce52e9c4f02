#include "audio/uWavRecorder.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "audio/DXSounds.h"

namespace audio {

namespace {
constexpr int RingSeconds = 2;
constexpr int WriterChunkFrames = 8192;
constexpr auto WriterPause = std::chrono::milliseconds(5);
// How stale the header may grow: what a program killed while recording loses at most.
constexpr auto HeaderInterval = std::chrono::milliseconds(250);
} // namespace

TWavRecorder::TWavRecorder(const std::string& Path, int SampleRate, bool RealTime)
    : FFile(nullptr), FPath(Path), FRealTime(RealTime), FRing(std::size_t(SampleRate) * RingSeconds * 2)
{
    SF_INFO info{};
    info.samplerate = SampleRate;
    info.channels = 2;
    // WAVE_FORMAT_EXTENSIBLE: the float format's fmt chunk with the extension readers expect.
    info.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
    FFile = sf_open(Path.c_str(), SFM_WRITE, &info);
    if (!FFile)
        throw EAudioError("Cannot record to \"" + Path + "\": " + sf_strerror(nullptr));
    FWriter = std::thread([this] { Run(); });
}

void TWavRecorder::Finish()
{
    if (std::exchange(FFinished, true))
        return;
    FStopping.store(true, std::memory_order_release);
    FWriter.join();
    sf_close(static_cast<SNDFILE*>(FFile));
}

TWavRecorder::~TWavRecorder()
{
    Finish();
}

void TWavRecorder::Write(const float* Stereo, int Frames) noexcept
{
    const float* in = Stereo;
    std::size_t left = 2 * std::size_t(Frames);
    for (;;) {
        const std::size_t space = (FRing.Capacity() - FRing.Size()) & ~std::size_t(1);
        const std::size_t n = FRing.PushSome(in, std::min(left, space));
        in += n;
        left -= n;
        if (left == 0)
            return;
        if (FRealTime) {
            FDropped.fetch_add(left / 2, std::memory_order_relaxed);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

std::string TWavRecorder::Error() const
{
    return FFailed.load(std::memory_order_acquire) ? FError : std::string();
}

// Cuts what a failed write left of a frame, so that the file ends on the frames before it, and
// brings the header to that length.
void TWavRecorder::Fail(std::uint64_t WrittenFrames)
{
    SNDFILE* file = static_cast<SNDFILE*>(FFile);
    FError = "Cannot record to \"" + FPath + "\": " + sf_strerror(file);
    sf_count_t frames = sf_count_t(WrittenFrames);
    sf_command(file, SFC_FILE_TRUNCATE, &frames, sizeof frames);
    sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    FFailed.store(true, std::memory_order_release);
}

void TWavRecorder::Run()
{
    std::vector<float> chunk(2 * WriterChunkFrames);
    SNDFILE* file = static_cast<SNDFILE*>(FFile);
    // The header is brought up to date every HeaderInterval while frames come, not after every
    // write, so a fast offline render does not rewrite it for each chunk.
    auto headerTime = std::chrono::steady_clock::now();
    bool headerStale = false;
    auto keepHeader = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (headerStale && now - headerTime >= HeaderInterval) {
            sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
            headerTime = now;
            headerStale = false;
        }
    };
    std::uint64_t written = 0; // frames
    bool failed = false;
    for (;;) {
        // Read the flag before draining, so frames written before the flag was set are not lost.
        const bool last = FStopping.load(std::memory_order_acquire);
        std::size_t n;
        bool wrote = false;
        while ((n = FRing.PopSome(chunk.data(), chunk.size())) > 0) {
            wrote = true;
            // After a failed write the ring is still emptied, so that a renderer waiting for room
            // goes on.
            if (failed) {
                FDropped.fetch_add(n / 2, std::memory_order_relaxed);
                continue;
            }
            const sf_count_t done = std::max<sf_count_t>(0, sf_write_float(file, chunk.data(), sf_count_t(n)));
            written += std::uint64_t(done) / 2;
            if (done != sf_count_t(n)) {
                failed = true;
                FDropped.fetch_add(n / 2 - std::uint64_t(done) / 2, std::memory_order_relaxed);
                Fail(written);
                continue;
            }
            headerStale = true;
            keepHeader();
        }
        if (last)
            return;
        if (!failed)
            keepHeader();
        // While frames come in, look again at once: an offline renderer may be waiting for room.
        if (!wrote)
            std::this_thread::sleep_for(WriterPause);
    }
}

} // namespace audio
