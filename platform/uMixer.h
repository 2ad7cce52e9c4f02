#pragma once
// The real-time mixer: renders every playing voice (one per wave stream) into a stereo float mix.
//
// Two sides, two threads. The main thread attaches voices, sets their parameters and sends
// play/stop/rewind; the audio thread (SDL's callback, or an offline renderer) calls render().
// Parameters cross through per-voice atomics, latest value wins, read once per block. Commands
// cross through a lock-free queue drained at the start of each block, each stamped with a serial
// that the mixer reports back per voice, so the main thread can tell which of its commands an
// observation already reflects. The audio side allocates nothing, frees nothing, takes no lock and
// makes no system call (the latency probe reads the steady clock, which Linux serves without
// one); whatever it lets go of (a detached voice's data, its slot) is reported and freed by the
// main thread afterwards.
//
// Sound. A voice plays its source at a continuously variable rate over a 32.32 fixed-point
// playhead, interpolated by the mixer's resampler (a band-limited windowed sinc unless told
// otherwise). Gains ramp linearly to a new target over kRampSeconds, and so does the rate, in
// small steps; start, stop and rewind fade over kFadeSeconds. Only playing voices cost anything
// per block.
//
// Speed. Each voice is resampled, weighted and added to the mix in one pass, several output
// frames at a time, by a kernel for the widest instruction set the processor has (chosen when
// the mixer is made). Every kernel gives the same sound; they differ from each other only in the
// last bits of a float.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/uRamp.h"
#include "platform/uSpscRing.h"

namespace audio {

struct WaveData;
class SincTables;
namespace kernels {
struct Source;
struct Weights;
// Renders one piece of a voice into the mix accumulators (see uMixer.cpp).
using Fn = int (*)(const Source& source, std::uint64_t& pos, std::uint64_t step, const Weights& weights, float* accL,
                   float* accR, int len);
// One per source format and piece kind: [float data][stereo][ramped or fading].
using Set = std::array<std::array<std::array<Fn, 2>, 2>, 2>;
} // namespace kernels

constexpr int kMaxBlockFrames = 1024;           // render() splits longer requests
constexpr std::uint32_t kMaxVoices = 65536;
constexpr double kFadeSeconds = 0.003;           // start, stop, rewind
constexpr double kRampSeconds = 0.005;           // volume and pan changes
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

// Linear gain of an attenuation in hundredths of a decibel (0 = 1.0).
float GainOfCentibels(std::int32_t hundredthsDb);

// How a voice is read between its source's samples.
enum class Resampler : std::uint8_t {
    Linear, // two taps: cheapest; dulls high notes and lets more alias through
    Cubic,  // four taps, Catmull-Rom Hermite: images and aliases some 20 to 30 dB down
    Sinc,   // 24 taps and more, band-limited (uSincTable.h): the default
};
constexpr int kResamplers = 3;
// "linear", "cubic", "sinc".
const char* NameOf(Resampler resampler);
// False for a name NameOf does not give.
bool ResamplerOfName(std::string_view name, Resampler& resampler);
// Sinc, unless the environment variable KORA_RESAMPLER names another resampler.
Resampler DefaultResampler();

// The instruction sets the render path has code for.
enum class Kernel : std::uint8_t {
    Plain,  // any x86-64 processor (SSE2)
    Avx2,   // AVX2 and FMA
    Avx512, // AVX-512 F
};
// "plain", "avx2", "avx512".
const char* NameOf(Kernel kernel);
// Whether this processor (and its operating system) runs the kernel.
bool KernelSupported(Kernel kernel);
// The widest supported kernel, unless the environment variable KORA_MIXER_KERNEL names another
// supported one ("plain" forces the portable code).
Kernel DefaultKernel();

class Mixer {
public:
    // masterRunning: whether the output is heard from the start (offline) or only after
    // setMasterRunning(true) (a device). kernel must be supported (EAudioError otherwise).
    Mixer(int sampleRate, bool masterRunning, Kernel kernel = DefaultKernel());
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    int sampleRate() const { return sampleRate_; }
    Kernel kernel() const { return kernel_; }

    // ---- Main thread ----

    // Whether a thread renders by itself (a device callback). Then a full command queue makes a
    // sender wait for it; without one the sender gets EAudioError at once.
    void setLiveRenderer(bool live)
    {
        liveRenderer_ = live;
        waitsForStreams_.store(!live, std::memory_order_relaxed);
    }

    // A voice over data (which must stay valid until released() reports the detach), stopped at
    // frame 0. Raises EAudioError when kMaxVoices voices are in use or the queue stays full.
    std::uint32_t attach(const WaveData* data, float gainL, float gainR, std::uint64_t step, bool looped);
    // Stops the voice (faded) and lets go of its data; the returned serial is what released()
    // waits for. 0 when the queue was full: the voice then keeps its data until the mixer dies.
    std::uint64_t detach(std::uint32_t slot) noexcept;
    bool released(std::uint32_t slot, std::uint64_t serial) const;
    // Makes a released slot available again.
    void freeSlot(std::uint32_t slot);

    // Each returns the command's serial. start plays from frame: an idle voice starts there
    // (faded in), a playing one moves there (faded out and in again). The two cases are one
    // command because the main thread cannot know whether the voice has ended meanwhile.
    // Raise EAudioError when the queue stays full.
    std::uint64_t start(std::uint32_t slot, std::int64_t frame);
    std::uint64_t stop(std::uint32_t slot);

    void setGains(std::uint32_t slot, float left, float right);
    void setStep(std::uint32_t slot, std::uint64_t step);
    void setLooped(std::uint32_t slot, bool looped);
    // Playhead step for playing a source at frequency Hz (32.32 fixed point, frames per output frame).
    std::uint64_t stepFor(double frequency) const;

    // What the audio thread reports per voice: the last command serial it applied, its playhead
    // (frames, as of that command or the last block), and the serial in force when non-looped
    // playback passed the end.
    std::uint64_t appliedSerial(std::uint32_t slot) const;
    std::int64_t position(std::uint32_t slot) const;
    std::uint64_t endedSerial(std::uint32_t slot) const;

    // Voices that passed their end since the last call, one per call; a slot may come more than
    // once and may since have changed hands. After takeOverflow() returns true, every voice must
    // be checked: the ring was full and some slots were not recorded.
    bool popEnded(std::uint32_t& slot) { return events_.pop(slot); }
    bool takeOverflow() { return eventsOverflowed_.exchange(false, std::memory_order_acquire); }

    // The master output: gains of the whole mix, and whether it is heard. Stopped, it fades out
    // and then every voice freezes where it is until it runs again.
    void setMasterGains(float left, float right);
    void setMasterRunning(bool running);

    // Blocks in which a voice played from disk had no data yet (silent, the voice held where it
    // was). An offline renderer waits for the data instead, so it never counts any.
    std::uint64_t streamUnderruns() const { return streamUnderruns_.load(std::memory_order_relaxed); }

    // Every voice's interpolation from the next block on.
    void setResampler(Resampler resampler);
    Resampler resampler() const { return resampler_.load(std::memory_order_relaxed); }

    // A diagnostic of how long a setting takes to be heard. armProbe(slot) makes the audio
    // thread note, once, the steady-clock time at which it first takes up a gain target of that
    // voice other than the one it had (the block it does so in is the first to carry the new
    // gain). probeResult gives that time (nanoseconds of std::chrono::steady_clock) and the gains
    // taken up, once the audio thread has noted them for the latest arming; false before. A
    // voice that is not playing takes up nothing.
    void armProbe(std::uint32_t slot);
    bool probeResult(std::int64_t& nanoseconds, float& left, float& right) const;

    // ---- Audio thread ----

    // Mixes the next frames frames into out (interleaved stereo, overwritten). Real-time safe.
    void render(float* out, int frames) noexcept;

private:
    struct Command {
        enum Type : std::uint32_t { Attach, Detach, Start, Stop } type;
        std::uint32_t slot;
        std::uint64_t serial;
        std::int64_t frame;
        const WaveData* data;
    };
    // Written by the main thread, read by the audio thread.
    struct Params {
        std::atomic<std::uint64_t> gains{0}; // two floats, left in the low half
        std::atomic<std::uint64_t> step{0};
        std::atomic<std::uint32_t> looped{0};
    };
    // Written by the audio thread, read by the main thread.
    struct Report {
        std::atomic<std::uint64_t> applied{0};
        std::atomic<std::int64_t> position{0};
        std::atomic<std::uint64_t> ended{0};
        std::atomic<std::uint64_t> released{0};
    };
    struct Voice;
    struct Chunk;

    Voice& voice(std::uint32_t slot) const;
    Params& params(std::uint32_t slot) const;
    Report& report(std::uint32_t slot) const;
    std::uint64_t send(Command command);
    bool trySend(const Command& command);

    void apply(const Command& command);
    void renderBlock(float* out, int frames);
    void prefetch(const Voice& v, int frames, bool sinc) const;
    void renderVoice(Voice& v, int frames, const kernels::Set& set);
    std::int64_t fillWindow(Voice& v, int frames);
    void moveTo(Voice& v, std::uint64_t pos);
    void activate(Voice& v);
    void deactivate(Voice& v);
    void startFadeIn(Voice& v);
    void startFadeOut(Voice& v, int after);
    void finishFadeOut(Voice& v);
    void release(Voice& v);
    void publish(Voice& v);
    void adoptTargetGains(Voice& v);
    void freeze();

    const int sampleRate_;
    const int fadeFrames_;
    const int rampFrames_;
    const Kernel kernel_;
    const std::array<kernels::Set, kResamplers> kernels_;
    const SincTables& sincTables_;
    bool liveRenderer_ = false;
    std::atomic<bool> waitsForStreams_{true};
    std::atomic<std::uint64_t> streamUnderruns_{0};
    const int streamReach_; // frames a streamed voice's window holds on either side of its playhead

    // Main thread's
    std::uint64_t nextSerial_ = 1;
    std::uint32_t nextSlot_ = 0;
    std::unique_ptr<std::uint32_t[]> freeSlots_;
    std::uint32_t freeSlotCount_ = 0;

    static constexpr std::uint32_t kChunkShift = 8;
    static constexpr std::uint32_t kChunkVoices = 1u << kChunkShift;
    std::unique_ptr<std::atomic<Chunk*>[]> chunks_;

    SpscRing<Command> commands_;
    SpscRing<std::uint32_t> events_;
    std::atomic<bool> eventsOverflowed_{false};

    std::atomic<std::uint64_t> masterGains_;
    std::atomic<bool> masterRunning_;
    std::atomic<Resampler> resampler_;

    // The probe: armed with (arming number << 32 | slot) by the main thread; the audio thread
    // writes the gains and the time, then the arming number it answers.
    std::atomic<std::uint64_t> probeArm_{kNoSlot};
    std::atomic<std::uint64_t> probeGains_{0};
    std::atomic<std::int64_t> probeTime_{0};
    std::atomic<std::uint32_t> probeDone_{0};
    std::uint32_t probeArmings_ = 0; // main thread's

    // Audio thread's
    std::unique_ptr<Voice*[]> active_;
    std::uint32_t activeCount_ = 0;
    bool frozen_;
    bool masterOn_;
    Ramp masterFade_;
    std::uint64_t masterGainBits_;
    Ramp masterL_, masterR_;
    std::uint32_t probeSlot_ = kNoSlot; // the arming in force for this block
    std::uint32_t probeArming_ = 0;
    std::uint32_t probeAnswered_ = 0;
    std::unique_ptr<float[]> scratch_; // accL, accR, each kMaxBlockFrames and a kernel's width over
    float* accL_;
    float* accR_;
};

} // namespace audio
