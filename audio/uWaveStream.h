#pragma once
// A wave too large to decode whole, read from disk while it plays.
//
// Three threads. The main thread opens the file (the header is read then) and later destroys the
// stream. The audio thread asks for the wave's frames from a frame on and copies what it needs
// into a window that its kernels read like loaded data. A reader thread of ours decodes ahead of
// the audio thread into a ring. They meet only through atomics: the audio thread never waits,
// reads a file or allocates; when the reader has not got a frame yet, Copy() says so.
//
// Frames are counted as a looped wave sounds: its content laid out end to end, so frame
// frames + k is frame k again. A one-shot voice simply never reads past the end.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace audio {

class TWaveStream {
public:
    // Frames the ring holds, and the most one window (one block of one voice) may take.
    static constexpr std::int64_t RingFrames = 65536;
    static constexpr std::int64_t WindowFrames = 16384;

    // Opens Path for reading (main thread); frames as the header gives them. A file shorter
    // than its header plays silence for the rest. Raises EAudioError when it cannot be opened.
    TWaveStream(const std::string& Path, int Channels, bool IsFloat, std::int64_t Frames);
    ~TWaveStream();
    TWaveStream(const TWaveStream&) = delete;
    TWaveStream& operator=(const TWaveStream&) = delete;

    // Bytes held for the ring and the window.
    std::size_t Bytes() const;
    bool IsFloat() const { return FIsFloat; }

    // ---- Audio thread ----

    // Drops what was asked for before and has the reader decode from frame on.
    void Request(std::int64_t Frame);
    // The first frame of the latest request.
    std::int64_t Requested() const { return FBase; }
    // Whether the reader holds every frame before last for the latest request.
    bool Holds(std::int64_t Last) const;
    // Copies frames [first, last) to the window when the reader has them (first at or after the
    // latest request, last - first at most WindowFrames); false when it has not yet.
    bool Copy(std::int64_t First, std::int64_t Last);
    // Frames before frame are no longer needed: the reader may decode over them.
    void ReleaseBefore(std::int64_t Frame) { FConsumed.store(Frame, std::memory_order_release); }
    const void* Window() const { return FWindow.get(); }

    // ---- Reader thread ----

    // Decodes ahead of the audio thread as far as the ring allows; false when nothing was to do.
    bool Fill();

private:
    struct File;
    std::unique_ptr<File> FFile;
    const bool FIsFloat;
    const std::int64_t FFrames;
    const std::size_t FFrameBytes;
    std::unique_ptr<char[]> FRing;
    std::unique_ptr<char[]> FWindow;

    // The latest request, written by the audio thread (its frame, then its generation), and what
    // the reader has decoded for it (how far the ring holds it, then for which generation).
    // Frames count on for as long as a looped voice plays, so they take 64 bits of their own: a
    // generation read with the frame of a later request is never the audio thread's current
    // one, and the reader sees the generation change and serves the request again.
    std::atomic<std::int64_t> FRequestFrame{0};
    std::atomic<std::uint32_t> FRequestGeneration{0};
    std::atomic<std::int64_t> FDecodedFrames{0};
    std::atomic<std::uint32_t> FDecodedGeneration{0};
    std::atomic<std::int64_t> FConsumed{0};

    // Audio thread's
    std::uint32_t FGeneration = 0;
    std::int64_t FBase = 0;

    // Reader thread's
    std::uint32_t FServedGeneration = 0;
    std::int64_t FFilled = 0;
    std::int64_t FFileAt = -1; // where the decoder stands in the file
};

} // namespace audio
