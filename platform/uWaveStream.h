#pragma once
// A wave too large to decode whole, read from disk while it plays.
//
// Three threads. The main thread opens the file (the header is read then) and later destroys the
// stream. The audio thread asks for the wave's frames from a frame on and copies what it needs
// into a window that its kernels read like loaded data. A reader thread of ours decodes ahead of
// the audio thread into a ring. They meet only through atomics: the audio thread never waits,
// reads a file or allocates; when the reader has not got a frame yet, copy() says so.
//
// Frames are counted as a looped wave sounds: its content laid out end to end, so frame
// frames + k is frame k again. A one-shot voice simply never reads past the end.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace audio {

class WaveStream {
public:
    // Frames the ring holds, and the most one window (one block of one voice) may take.
    static constexpr std::int64_t kRingFrames = 65536;
    static constexpr std::int64_t kWindowFrames = 16384;

    // Opens Path for reading (main thread); frames as the header gives them. A file shorter
    // than its header plays silence for the rest. Raises EAudioError when it cannot be opened.
    WaveStream(const std::string& path, int channels, bool isFloat, std::int64_t frames);
    ~WaveStream();
    WaveStream(const WaveStream&) = delete;
    WaveStream& operator=(const WaveStream&) = delete;

    // Bytes held for the ring and the window.
    std::size_t bytes() const;
    bool isFloat() const { return isFloat_; }

    // ---- Audio thread ----

    // Drops what was asked for before and has the reader decode from frame on.
    void request(std::int64_t frame);
    // The first frame of the latest request.
    std::int64_t requested() const { return base_; }
    // Copies frames [first, last) to the window when the reader has them (first at or after the
    // latest request, last - first at most kWindowFrames); false when it has not yet.
    bool copy(std::int64_t first, std::int64_t last);
    // Frames before frame are no longer needed: the reader may decode over them.
    void releaseBefore(std::int64_t frame) { consumed_.store(frame, std::memory_order_release); }
    const void* window() const { return window_.get(); }

    // ---- Reader thread ----

    // Decodes ahead of the audio thread as far as the ring allows; false when nothing was to do.
    bool fill();

private:
    struct File;
    std::unique_ptr<File> file_;
    const bool isFloat_;
    const std::int64_t frames_;
    const std::size_t frameBytes_;
    std::unique_ptr<char[]> ring_;
    std::unique_ptr<char[]> window_;

    // The request (generation << 32 | first frame), written by the audio thread, and what the
    // reader has decoded for it (generation << 32 | frames up to which the ring holds it).
    std::atomic<std::uint64_t> request_{0};
    std::atomic<std::uint64_t> decoded_{0};
    std::atomic<std::int64_t> consumed_{0};

    // Audio thread's
    std::uint32_t generation_ = 0;
    std::int64_t base_ = 0;

    // Reader thread's
    std::uint32_t servedGeneration_ = 0;
    std::int64_t filled_ = 0;
    std::int64_t fileAt_ = -1; // where the decoder stands in the file
};

} // namespace audio
