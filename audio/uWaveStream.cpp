/*
 * Decodes large waves from disk ahead of the audio thread. One reader thread walks the registered
 * streams and calls Fill, which decodes into a stream's ring; the audio thread starts with
 * Request, takes blocks out with Copy and frees ring space with ReleaseBefore. A generation number
 * ties decoded frames to the request they answer, so those of an earlier request are not taken for
 * the current one.
 */
#include "audio/uWaveStream.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/uAudioTypes.h"
#include "audio/uWaveData.h"

namespace audio {

namespace {

// Frames decoded in one go before the reader looks at new requests again.
constexpr std::int64_t ReadFrames = 4096;
// How long the reader sleeps when every stream is full.
constexpr auto Idle = std::chrono::milliseconds(1);

// The one reader thread, serving every open stream in turn. Started with the first stream,
// stopped when the program ends.
class TReader {
public:
    static TReader& Get()
    {
        static TReader reader;
        return reader;
    }
    void Add(TWaveStream* Stream)
    {
        std::lock_guard lock(FMutex);
        FStreams.push_back(Stream);
        if (!FThread.joinable())
            FThread = std::thread([this] { Run(); });
    }
    // Once this returns the reader is not inside the stream and never will be again.
    void Remove(TWaveStream* Stream)
    {
        // Run holds this lock while it is in Fill, so once it is taken here no stream is being
        // decoded.
        std::lock_guard lock(FMutex);
        FStreams.erase(std::find(FStreams.begin(), FStreams.end(), Stream));
    }
    ~TReader()
    {
        {
            // Released again before the join: Run needs the lock to wake up and see FStopping.
            std::lock_guard lock(FMutex);
            FStopping = true;
        }
        FWake.notify_one();
        if (FThread.joinable())
            FThread.join();
    }

private:
    void Run()
    {
        std::unique_lock lock(FMutex);
        while (!FStopping) {
            bool busy = false;
            // Fill stands before the ||, so a stream gets its turn even when an earlier one was
            // busy.
            for (TWaveStream* s : FStreams)
                busy = s->Fill() || busy;
            if (!busy)
                FWake.wait_for(lock, Idle);
        }
    }

    std::mutex FMutex;
    std::condition_variable FWake;
    std::vector<TWaveStream*> FStreams;
    bool FStopping = false;
    std::thread FThread;
};

} // namespace

struct TWaveStream::File {
    SNDFILE* Handle;
    ~File() { sf_close(Handle); }
};

// Channels must be the file's own count: libsndfile writes that many values a frame, while ring
// and window are sized by FFrameBytes. 16-bit stereo takes 4 bytes a frame, so 262144 for the ring
// and 65536 for the window.
TWaveStream::TWaveStream(const std::string& Path, int Channels, bool IsFloat, std::int64_t Frames)
    : FIsFloat(IsFloat),
      FFrames(Frames),
      FFrameBytes(std::size_t(Channels) * (IsFloat ? sizeof(float) : sizeof(std::int16_t))),
      FRing(std::make_unique<char[]>(std::size_t(RingFrames) * FFrameBytes)),
      FWindow(std::make_unique<char[]>(std::size_t(WindowFrames) * FFrameBytes))
{
    SF_INFO info{};
    SNDFILE* handle = sf_open(Path.c_str(), SFM_READ, &info);
    if (!handle)
        CannotPlay(Path, WhyNotOpened(Path));
    FFile.reset(new File{handle});
    // Comes last, because the reader may call Fill at once and needs FFile.
    TReader::Get().Add(this);
}

TWaveStream::~TWaveStream()
{
    TReader::Get().Remove(this);
}

std::size_t TWaveStream::Bytes() const
{
    return std::size_t(RingFrames + WindowFrames) * FFrameBytes;
}

void TWaveStream::Request(std::int64_t Frame)
{
    ++FGeneration;
    FBase = Frame;
    FConsumed.store(Frame, std::memory_order_relaxed);
    FRequestFrame.store(Frame, std::memory_order_relaxed);
    // Stored last, with release: a reader that sees the new generation also sees its frame and the
    // new FConsumed.
    FRequestGeneration.store(FGeneration, std::memory_order_release);
}

bool TWaveStream::Holds(std::int64_t Last) const
{
    // The reader stores its frames before the generation they belong to: with the audio thread's
    // own generation seen, the frames read after it are that request's.
    return FDecodedGeneration.load(std::memory_order_acquire) == FGeneration &&
           FDecodedFrames.load(std::memory_order_acquire) >= Last;
}

bool TWaveStream::Copy(std::int64_t First, std::int64_t Last)
{
    if (First < FBase || !Holds(Last))
        return false;
    char* to = FWindow.get();
    // Two pieces where the range wraps: frames 65000 to 66000 copy 536 from slot 65000, then 464
    // from slot 0.
    for (std::int64_t at = First; at < Last;) {
        const std::int64_t slot = at % RingFrames;
        const std::int64_t run = std::min(Last - at, RingFrames - slot);
        std::memcpy(to, FRing.get() + std::size_t(slot) * FFrameBytes, std::size_t(run) * FFrameBytes);
        to += std::size_t(run) * FFrameBytes;
        at += run;
    }
    return true;
}

bool TWaveStream::Fill()
{
    const std::uint32_t generation = FRequestGeneration.load(std::memory_order_acquire);
    if (generation != FServedGeneration) {
        FServedGeneration = generation;
        FFilled = FRequestFrame.load(std::memory_order_relaxed);
        // The count is set back before the generation is announced; the other way round, Holds
        // could match the new generation with the old count.
        FDecodedFrames.store(FFilled, std::memory_order_relaxed);
        FDecodedGeneration.store(generation, std::memory_order_release);
    }
    // Decoding stops one ring length past FConsumed, so frames the audio thread has not released
    // are not overwritten.
    const std::int64_t limit = FConsumed.load(std::memory_order_acquire) + RingFrames;
    bool busy = false;
    while (FFilled < limit) {
        const std::int64_t slot = FFilled % RingFrames;
        const std::int64_t inFile = FFilled % FFrames;
        // A run ends at the limit, the chunk size, the ring's end or the file's end. With 100000
        // frames in the file, FFilled at 98000 and the limit at 105536, it is 2000 long; the next
        // starts at file frame 0 and takes 4096.
        const std::int64_t run = std::min({limit - FFilled, ReadFrames, RingFrames - slot, FFrames - inFile});
        if (FFileAt != inFile)
            FFileAt = sf_seek(FFile->Handle, inFile, SEEK_SET);
        char* to = FRing.get() + std::size_t(slot) * FFrameBytes;
        sf_count_t got = FFileAt == inFile
                             ? (FIsFloat ? sf_readf_float(FFile->Handle, reinterpret_cast<float*>(to), run)
                                         : sf_readf_short(FFile->Handle, reinterpret_cast<std::int16_t*>(to), run))
                             : 0;
        got = std::max<sf_count_t>(got, 0);
        FFileAt = got == run ? inFile + run : -1;
        // What a short or broken file does not give plays as silence.
        std::memset(to + std::size_t(got) * FFrameBytes, 0, std::size_t(run - got) * FFrameBytes);
        // Advances by run even after a short read, so a broken file does not stall the stream.
        FFilled += run;
        busy = true;
        FDecodedFrames.store(FFilled, std::memory_order_release);
        if (FRequestGeneration.load(std::memory_order_acquire) != generation)
            break;
    }
    return busy;
}

} // namespace audio
