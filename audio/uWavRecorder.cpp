#include "audio/uWavRecorder.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// The speaker of each channel, which libsndfile writes as the channel mask.
void SetChannelMap(SNDFILE* File, const TSpeakerLayout& Layout)
{
    const std::uint32_t mask = Layout.ChannelMask();
    if (mask == 0)
        return;
    constexpr int bySpeaker[] = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,      SF_CHANNEL_MAP_CENTER,
                                 SF_CHANNEL_MAP_LFE,       SF_CHANNEL_MAP_REAR_LEFT,  SF_CHANNEL_MAP_REAR_RIGHT,
                                 SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    constexpr std::uint32_t speakerMask[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x200, 0x400};
    std::vector<int> map;
    for (std::size_t s = 0; s < std::size(bySpeaker); ++s)
        if (mask & speakerMask[s])
            map.push_back(bySpeaker[s]);
    sf_command(File, SFC_SET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int)));
}

// The header libsndfile writes for WAVE_FORMAT_EXTENSIBLE: the fmt chunk first, its channel mask
// 20 bytes into it. Written in place, the file's offset left where libsndfile has it.
void ClearChannelMask(int Descriptor)
{
    constexpr off_t maskAt = 12 + 8 + 20;
    const std::uint32_t none = 0;
    static_cast<void>(pwrite(Descriptor, &none, sizeof none, maskAt));
}

} // namespace

TWavRecorder::TWavRecorder(const std::string& Path, int SampleRate, const TSpeakerLayout& Layout, bool RealTime)
    : FDescriptor(-1), FFile(nullptr), FRaw(Layout.Raw()), FPath(Path), FRealTime(RealTime), FChannels(std::size_t(Layout.Channels())),
      FRing(std::size_t(SampleRate) * RingSeconds * std::size_t(Layout.Channels()))
{
    SF_INFO info{};
    info.samplerate = SampleRate;
    info.channels = Layout.Channels();
    // WAVE_FORMAT_EXTENSIBLE: the float format's fmt chunk with the extension readers expect.
    info.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
    FDescriptor = open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FDescriptor < 0)
        throw EAudioError("Cannot record to \"" + Path + "\": " + std::strerror(errno));
    FFile = sf_open_fd(FDescriptor, SFM_WRITE, &info, SF_FALSE);
    if (!FFile) {
        close(FDescriptor);
        throw EAudioError("Cannot record to \"" + Path + "\": " + sf_strerror(nullptr));
    }
    SetChannelMap(static_cast<SNDFILE*>(FFile), Layout);
    UpdateHeader();
    FWriter = std::thread([this] { Run(); });
}

void TWavRecorder::Finish()
{
    if (std::exchange(FFinished, true))
        return;
    FStopping.store(true, std::memory_order_release);
    FWriter.join();
    sf_close(static_cast<SNDFILE*>(FFile));
    if (FRaw)
        ClearChannelMask(FDescriptor);
    close(FDescriptor);
}

// libsndfile gives 4, 6 and 8 channels speaker positions whatever it is told; a raw layout's
// channels have none, so its mask is cleared once the header is written.
void TWavRecorder::UpdateHeader()
{
    sf_command(static_cast<SNDFILE*>(FFile), SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (FRaw)
        ClearChannelMask(FDescriptor);
}

TWavRecorder::~TWavRecorder()
{
    Finish();
}

void TWavRecorder::Write(const float* Mix, int Frames) noexcept
{
    const float* in = Mix;
    std::size_t left = FChannels * std::size_t(Frames);
    for (;;) {
        const std::size_t free = FRing.Capacity() - FRing.Size();
        const std::size_t space = free - free % FChannels;
        const std::size_t n = FRing.PushSome(in, std::min(left, space));
        in += n;
        left -= n;
        if (left == 0)
            return;
        if (FRealTime) {
            FDropped.fetch_add(left / FChannels, std::memory_order_relaxed);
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
    UpdateHeader();
    FFailed.store(true, std::memory_order_release);
}

void TWavRecorder::Run()
{
    std::vector<float> chunk(FChannels * WriterChunkFrames);
    SNDFILE* file = static_cast<SNDFILE*>(FFile);
    // The header is brought up to date every HeaderInterval while frames come, not after every
    // write, so a fast offline render does not rewrite it for each chunk.
    auto headerTime = std::chrono::steady_clock::now();
    bool headerStale = false;
    auto keepHeader = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (headerStale && now - headerTime >= HeaderInterval) {
            UpdateHeader();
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
                FDropped.fetch_add(n / FChannels, std::memory_order_relaxed);
                continue;
            }
            const sf_count_t done = std::max<sf_count_t>(0, sf_write_float(file, chunk.data(), sf_count_t(n)));
            written += std::uint64_t(done) / FChannels;
            if (done != sf_count_t(n)) {
                failed = true;
                FDropped.fetch_add(n / FChannels - std::uint64_t(done) / FChannels, std::memory_order_relaxed);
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
