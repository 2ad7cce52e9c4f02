#pragma once
// Writes a float stream to a WAV file (32-bit float, WAVE_FORMAT_EXTENSIBLE with the channel mask of
// the speaker layout, none for a raw one) off the audio thread: the producer copies frames into a lock-free ring, a writer thread of the recorder's
// own moves them to the file and brings its header up to date four times a second, so a program
// that is killed leaves a file that opens at its length, less a quarter second. A write that
// fails (a full disk, a file-size limit) ends the writing: the file keeps the whole frames written
// before it, its header agreeing, and the recorder says why. Construction and destruction on the
// main thread; Write() on the one thread that renders.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "audio/uSpeakerLayout.h"
#include "base/uSpscRing.h"

namespace audio {

class TWavRecorder {
public:
    // Creates Path (replacing a file there). RealTime: Write() never waits and drops what does
    // not fit the ring (two seconds); otherwise Write() waits for the writer when the ring is
    // full. Raises EAudioError naming the file when it cannot be created.
    TWavRecorder(const std::string& Path, int SampleRate, const TSpeakerLayout& Layout, bool RealTime);
    // Writes what is still in the ring and closes the file; what it says stays readable. Once.
    void Finish();
    ~TWavRecorder();
    TWavRecorder(const TWavRecorder&) = delete;
    TWavRecorder& operator=(const TWavRecorder&) = delete;

    // Interleaved, the layout's channels * Frames values. Real-time safe when RealTime.
    void Write(const float* Mix, int Frames) noexcept;
    // Frames that did not reach the file: dropped while the writer was behind, or after a write
    // failed.
    std::uint64_t DroppedFrames() const { return FDropped.load(std::memory_order_relaxed); }
    // Why the first write that failed did ("Cannot record to "Path": reason"); empty while none did.
    std::string Error() const;

private:
    void Run();

    void Fail(std::uint64_t WrittenFrames);
    void UpdateHeader();

    int FDescriptor;
    void* FFile; // SNDFILE, over FDescriptor
    bool FRaw; // its header's channel mask cleared after libsndfile wrote it
    const std::string FPath;
    const bool FRealTime;
    const std::size_t FChannels;
    TSpscRing<float> FRing; // interleaved; whole frames only go in, so whole frames come out
    std::atomic<bool> FStopping{false};
    std::atomic<std::uint64_t> FDropped{0};
    std::string FError; // the writer's, until FFailed is set; then read-only
    std::atomic<bool> FFailed{false};
    std::thread FWriter;
    bool FFinished = false;
};

} // namespace audio
