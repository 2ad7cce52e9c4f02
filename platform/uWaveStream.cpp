/*
 * Keeps a ring of decoded frames ahead of playback, filled by one background thread that serves
 * the open streams in turn. request() starts a new generation, fill() decodes from the asked frame
 * on, and copy() takes a range out once decoded_ shows that generation reaching far enough. Frame
 * numbers run on past the wave's end; modulo the ring size they give a slot, modulo the wave's
 * length a place in the file. The mutex guards the list of streams, while playback meets fill()
 * through atomics alone.
 */
#include "platform/uWaveStream.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/uAudioTypes.h"

namespace audio {

namespace {

constexpr std::uint64_t kLow = 0xFFFFFFFFu;
// Frames decoded in one go before the reader looks at new requests again.
constexpr std::int64_t kReadFrames = 4096;
// How long the reader sleeps when every stream is full.
constexpr auto kIdle = std::chrono::milliseconds(1);

// The one reader thread, serving every open stream in turn. Started with the first stream,
// stopped when the program ends.
class Reader {
public:
    static Reader& Get()
    {
        static Reader reader;
        return reader;
    }
    void add(WaveStream* stream)
    {
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    // Once this returns the reader is not inside the stream and never will be again.
    void remove(WaveStream* stream)
    {
        std::lock_guard lock(mutex_);
        streams_.erase(std::find(streams_.begin(), streams_.end(), stream));
    }
    ~Reader()
    {
        {
            // Joining must wait until this lock is released, because run() needs the mutex to
            // leave its wait and see stopping_.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            bool busy = false;
            // fill() stands before the || so that it runs for each stream; the other way round,
            // one busy stream would keep the later ones from being filled.
            for (WaveStream* s : streams_)
                busy = s->fill() || busy;
            if (!busy)
                wake_.wait_for(lock, kIdle);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<WaveStream*> streams_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

struct WaveStream::File {
    SNDFILE* handle;
    ~File() { sf_close(handle); }
};

WaveStream::WaveStream(const std::string& path, int channels, bool isFloat, std::int64_t frames)
    : isFloat_(isFloat),
      frames_(frames),
      frameBytes_(std::size_t(channels) * (isFloat ? sizeof(float) : sizeof(std::int16_t))),
      ring_(std::make_unique<char[]>(std::size_t(kRingFrames) * frameBytes_)),
      window_(std::make_unique<char[]>(std::size_t(kWindowFrames) * frameBytes_))
{
    SF_INFO info{};
    SNDFILE* handle = sf_open(path.c_str(), SFM_READ, &info);
    if (!handle)
        throw EAudioError("Cannot play wave file \"" + path + "\": " + sf_strerror(nullptr));
    file_.reset(new File{handle});
    // Registered last: the reader may call fill() at once, so the file and both buffers must be
    // ready.
    Reader::Get().add(this);
}

WaveStream::~WaveStream()
{
    // Runs before the members are destroyed, so the reader has let go of the stream when its file
    // closes and its ring is freed.
    Reader::Get().remove(this);
}

std::size_t WaveStream::bytes() const
{
    return std::size_t(kRingFrames + kWindowFrames) * frameBytes_;
}

void WaveStream::request(std::int64_t frame)
{
    ++generation_;
    base_ = frame;
    // Stored before request_, whose release publishes it: a reader that sees the new request must
    // not work out its limit from the old position.
    consumed_.store(frame, std::memory_order_relaxed);
    request_.store(std::uint64_t(generation_) << 32 | std::uint64_t(frame), std::memory_order_release);
}

bool WaveStream::copy(std::int64_t first, std::int64_t last)
{
    const std::uint64_t decoded = decoded_.load(std::memory_order_acquire);
    // A decoded_ of an older generation describes frames of an abandoned request, however far it
    // reaches.
    if (decoded >> 32 != generation_ || first < base_ || std::int64_t(decoded & kLow) < last)
        return false;
    char* to = window_.get();
    for (std::int64_t at = first; at < last;) {
        const std::int64_t slot = at % kRingFrames;
        // A range over the ring's end takes two copies: frames 65000 to 66000 are 536 from slot
        // 65000, then 464 from slot 0.
        const std::int64_t run = std::min(last - at, kRingFrames - slot);
        std::memcpy(to, ring_.get() + std::size_t(slot) * frameBytes_, std::size_t(run) * frameBytes_);
        to += std::size_t(run) * frameBytes_;
        at += run;
    }
    return true;
}

bool WaveStream::fill()
{
    const std::uint64_t request = request_.load(std::memory_order_acquire);
    const std::uint32_t generation = std::uint32_t(request >> 32);
    if (generation != servedGeneration_) {
        servedGeneration_ = generation;
        filled_ = std::int64_t(request & kLow);
        // Announces the new generation with nothing decoded yet, as the end equals the first frame
        // asked for.
        decoded_.store(request, std::memory_order_release);
    }
    // Never past the 32 bits a request's frame has.
    const std::int64_t limit = std::min<std::int64_t>(consumed_.load(std::memory_order_acquire) + kRingFrames,
                                                      std::int64_t(kLow));
    bool busy = false;
    while (filled_ < limit) {
        const std::int64_t slot = filled_ % kRingFrames;
        const std::int64_t inFile = filled_ % frames_;
        // A run stops at the limit, the ring's end and the wave's end, so that it is contiguous in
        // both memory and file. At the wave's end the next inFile is 0, and the seek below makes
        // the loop.
        const std::int64_t run = std::min({limit - filled_, kReadFrames, kRingFrames - slot, frames_ - inFile});
        if (fileAt_ != inFile)
            fileAt_ = sf_seek(file_->handle, inFile, SEEK_SET);
        char* to = ring_.get() + std::size_t(slot) * frameBytes_;
        sf_count_t got = fileAt_ == inFile
                             ? (isFloat_ ? sf_readf_float(file_->handle, reinterpret_cast<float*>(to), run)
                                         : sf_readf_short(file_->handle, reinterpret_cast<std::int16_t*>(to), run))
                             : 0;
        got = std::max<sf_count_t>(got, 0);
        // After a short read the decoder's place is unknown; -1 matches no frame and forces a seek
        // next time.
        fileAt_ = got == run ? inFile + run : -1;
        // What a short or broken file does not give plays as silence.
        std::memset(to + std::size_t(got) * frameBytes_, 0, std::size_t(run - got) * frameBytes_);
        filled_ += run;
        busy = true;
        decoded_.store(std::uint64_t(generation) << 32 | std::uint64_t(filled_), std::memory_order_release);
        // Checked after each run, so a new request waits for at most one run of this stream.
        if (request_.load(std::memory_order_acquire) != request)
            break;
    }
    return busy;
}

} // namespace audio
