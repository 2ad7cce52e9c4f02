#pragma once
// The real-time mixer: renders every playing voice (one per wave stream) into a float mix of the
// output's speaker layout (stereo unless told otherwise).
//
// Two sides, two threads. The main thread attaches voices, sets their parameters and sends
// play/stop/rewind; the audio thread (SDL's callback, or an offline renderer) calls Render().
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
// otherwise). Gains ramp linearly to a new target over RampSeconds, and so does the rate, in
// small steps; start, stop and rewind fade over FadeSeconds. Only playing voices cost anything
// per block.
//
// Speed. Each voice is resampled, weighted and added to the mix in one pass, several output
// frames at a time, by a kernel for the widest instruction set the processor has (chosen when
// the mixer is made). Every kernel gives the same sound; they differ from each other only in the
// last bits of a float.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "audio/mixer/uRamp.h"
#include "audio/uSpeakerLayout.h"
#include "base/uSpscRing.h"

namespace audio {

struct TWaveData;
class TSincTables;
enum class TAfter : std::uint8_t; // uMixerVoice.h
namespace kernels {
struct TSource;
struct TWeights;
// Renders one piece of a voice into the mix accumulators (see uMixer.cpp).
using TFn = int (*)(const TSource& Source, std::uint64_t& Pos, std::uint64_t Step, const TWeights& Weights, float* AccL,
                   float* AccR, int Len);
// How a kernel puts its piece into the accumulators: weighted by standing gains and fade, by
// ramping ones, or as it is (times the 16-bit scale) in place of what they held, for a voice
// weighted after its filters or by its route; a mono piece put so leaves AccR alone.
enum class TPut { Steady, Ramped, Raw };
// One per source format and piece kind: [float data][stereo][TPut].
using TSet = std::array<std::array<std::array<TFn, 3>, 2>, 2>;
} // namespace kernels

constexpr int MaxBlockFrames = 1024;           // Render() splits longer requests
constexpr std::uint32_t MaxVoices = 65536;
constexpr double FadeSeconds = 0.003;           // start, stop, rewind
constexpr double RampSeconds = 0.005;           // volume and pan changes
constexpr std::uint32_t NoSlot = 0xFFFFFFFFu;
constexpr float NoFilter = 0.0f;                // as a voice filter's resonance
constexpr float PassThroughLowPass = 0.45f;     // times the output's rate
constexpr float PassThroughHighPassHz = 10.0f;

// Linear gain of an attenuation in hundredths of a decibel (0 = 1.0).
float GainOfCentibels(std::int32_t HundredthsDb);

// How a voice is read between its source's samples.
enum class TResampler : std::uint8_t {
    Linear, // two taps: cheapest; dulls high notes and lets more alias through
    Cubic,  // four taps, Catmull-Rom Hermite: images and aliases some 20 to 30 dB down
    Sinc,   // band-limited (uSincTable.h), 16 taps on a wave's copies (uDoubledWave.h, uFilteredWave.h) up
            // to twice the output's rate, longer filters beyond and on a wave without them: the default
};
constexpr int Resamplers = 3;
// "linear", "cubic", "sinc".
const char* NameOf(TResampler Resampler);
// False for a name NameOf does not give.
bool ResamplerOfName(std::string_view Name, TResampler& Resampler);
// Sinc, unless the environment variable KORA_RESAMPLER names another resampler.
TResampler DefaultResampler();

// The instruction sets the render path has code for.
enum class TKernel : std::uint8_t {
    Plain,  // any x86-64 processor (SSE2)
    Avx2,   // AVX2 and FMA
    Avx512, // AVX-512 F
};
// "plain", "avx2", "avx512".
const char* NameOf(TKernel Kernel);
// Whether this processor (and its operating system) runs the kernel.
bool KernelSupported(TKernel Kernel);
// The widest supported kernel, unless the environment variable KORA_MIXER_KERNEL names another
// supported one ("plain" forces the portable code).
TKernel DefaultKernel();

class TMixer {
public:
    // MasterRunning: whether the output is heard from the start (offline) or only after
    // SetMasterRunning(true) (a device). Kernel must be supported (EAudioError otherwise).
    TMixer(int SampleRate, bool MasterRunning, TKernel Kernel = DefaultKernel(),
           const TSpeakerLayout& Layout = TSpeakerLayout());
    ~TMixer();
    TMixer(const TMixer&) = delete;
    TMixer& operator=(const TMixer&) = delete;

    int SampleRate() const { return FSampleRate; }
    TKernel Kernel() const { return FKernel; }
    const TSpeakerLayout& Layout() const { return FLayout; }

    // ---- Main thread ----

    // Whether a thread renders by itself (a device callback). Then commands that find the queue
    // full wait in a backlog on the sender's side (FlushBacklog); without one the sender gets
    // EAudioError at once.
    void SetLiveRenderer(bool Live)
    {
        FLiveRenderer = Live;
        FWaitsForStreams.store(!Live, std::memory_order_relaxed);
    }

    // Moves what the backlog holds into the queue as far as there is room. Every command sent
    // does so first; the owner calls it now and then so that a backlog does not wait for the
    // next command.
    void FlushBacklog();
    std::size_t Backlog() const { return FBacklog.size(); }

    // A voice over data (which must stay valid until Released() reports the detach), stopped at
    // frame 0. Raises EAudioError when MaxVoices voices are in use or the queue is full.
    std::uint32_t Attach(const TWaveData* Data, float GainL, float GainR, std::uint64_t Step, bool Looped);
    // Stops the voice (faded) and lets go of its data; the returned serial is what Released()
    // waits for. 0 when an offline mixer's queue was full: the voice then keeps its data until the
    // mixer dies.
    std::uint64_t Detach(std::uint32_t Slot) noexcept;
    bool Released(std::uint32_t Slot, std::uint64_t Serial) const;
    // Makes a released slot available again.
    void FreeSlot(std::uint32_t Slot);

    // Each returns the command's serial. Start plays from Frame: an idle voice starts there
    // (faded in), a playing one moves there (faded out and in again). The two cases are one
    // command because the main thread cannot know whether the voice has ended meanwhile.
    // Raise EAudioError when an offline mixer's queue is full.
    std::uint64_t Start(std::uint32_t Slot, std::int64_t Frame);
    std::uint64_t Stop(std::uint32_t Slot);

    void SetGains(std::uint32_t Slot, float Left, float Right);
    // Where the voice is heard, and how loud at each place (TSpeakerLayout::Route with its gains);
    // a change ramps in over RampSeconds, as the gains do. A voice is attached without sends and
    // goes to the front pair, rendered exactly as on a stereo output; once given sends it keeps
    // them until it is detached.
    void SetSends(std::uint32_t Slot, const TSendLevels& Levels);
    void SetStep(std::uint32_t Slot, std::uint64_t Step);
    void SetLooped(std::uint32_t Slot, bool Looped);
    // The voice's low-pass and high-pass (12 dB per octave each, on every channel of its wave
    // after resampling, before its gains): resonances q, 0.5..10, where 0 (NoFilter) takes that
    // filter away; cutoffs in Hz, gliding in over RampSeconds. Filters given to a voice without
    // any are taken up when it next starts. A low-pass at or above
    // PassThroughLowPass times the output's rate, or a high-pass at or below PassThroughHighPassHz,
    // lets the sound through as it is, faded across. A voice is attached without filters, and
    // one without filters renders exactly as if there were none.
    void SetResonances(std::uint32_t Slot, float LowPass, float HighPass);
    void SetCutoffs(std::uint32_t Slot, float LowPassHz, float HighPassHz);
    // Playhead step for playing a source at frequency Hz (32.32 fixed point, frames per output frame).
    std::uint64_t StepFor(double Frequency) const;

    // What the audio thread reports per voice: the last command serial it applied, its playhead
    // (frames, as of that command or the last block), and the serial in force when non-looped
    // playback passed the end.
    std::uint64_t AppliedSerial(std::uint32_t Slot) const;
    std::int64_t Position(std::uint32_t Slot) const;
    std::uint64_t EndedSerial(std::uint32_t Slot) const;

    // Voices that passed their end since the last call, one per call; a slot may come more than
    // once and may since have changed hands. After TakeOverflow() returns true, every voice must
    // be checked: the ring was full and some slots were not recorded.
    bool PopEnded(std::uint32_t& Slot) { return FEvents.Pop(Slot); }
    bool TakeOverflow() { return FEventsOverflowed.exchange(false, std::memory_order_acquire); }

    // The master output: gains of the whole mix, and whether it is heard. Stopped, it fades out
    // and then every voice freezes where it is until it runs again.
    void SetMasterGains(float Left, float Right);
    void SetMasterRunning(bool Running);

    // Blocks in which a voice played from disk went without data: faded out as the reader fell
    // behind, or silent, the voice held where it was. An offline renderer waits for the data
    // instead, so it never counts any.
    std::uint64_t StreamUnderruns() const { return FStreamUnderruns.load(std::memory_order_relaxed); }

    // Every voice's interpolation from the next block on.
    void SetResampler(TResampler Resampler);
    TResampler Resampler() const { return FResampler.load(std::memory_order_relaxed); }

    // A diagnostic of how long a setting takes to be heard. ArmProbe(slot) makes the audio
    // thread note, once, the steady-clock time at which it first takes up a gain target of that
    // voice other than the one it had (the block it does so in is the first to carry the new
    // gain). ProbeResult gives that time (nanoseconds of std::chrono::steady_clock) and the gains
    // taken up, once the audio thread has noted them for the latest arming; false before. A
    // voice that is not playing takes up nothing.
    void ArmProbe(std::uint32_t Slot);
    bool ProbeResult(std::int64_t& Nanoseconds, float& Left, float& Right) const;

    // A level meter on one voice at a time: from the next block on, the audio thread notes the
    // peak of what that voice adds to the mix in each block (before the master gains), its
    // filters and gains included. MeterPeak gives the last block's, linear (1.0 full scale), 0
    // while the voice is not heard; NoSlot switches the meter off. A metered voice with filters
    // is filtered on its own rather than with the others, which costs a little more.
    void SetMeter(std::uint32_t Slot) { FMeterSlot.store(Slot, std::memory_order_relaxed); }
    float MeterPeak() const { return std::bit_cast<float>(FMeterPeak.load(std::memory_order_relaxed)); }

    // ---- Audio thread ----

    // Mixes the next Frames frames into Out (interleaved, Layout().Channels() values a frame, in
    // SDL's order; overwritten). Real-time safe.
    void Render(float* Out, int Frames) noexcept;

private:
    struct TCommand {
        enum class TType : std::uint32_t { Attach, Detach, Start, Stop } Type;
        std::uint32_t Slot;
        std::uint64_t Serial;
        std::int64_t Frame;
        const TWaveData* Data;
    };
    // Written by the main thread, read by the audio thread.
    struct TParams {
        std::atomic<std::uint64_t> Gains{0}; // two floats, left in the low half
        std::atomic<std::uint64_t> Step{0};
        std::atomic<std::uint32_t> Looped{0};
        // TRouteParams' sequence count: here, where every block looks, so that a voice without
        // sends (0) costs nothing more.
        std::atomic<std::uint32_t> RouteSequence{0};
    };
    // Apart from TParams, which every playing voice reads each block.
    struct TFilterParams {
        std::atomic<std::uint64_t> Resonances{0}; // two floats, the low-pass's in the low half
        std::atomic<std::uint64_t> Cutoffs{0};    // likewise
    };
    // A routed voice's route, written by the main thread as a whole under a sequence count
    // (TParams::RouteSequence: 0 while the voice has no sends, odd while it writes), and what the
    // main thread keeps to make it anew with new gains.
    struct TRouteParams {
        std::array<std::atomic<float>, 2 * MaxOutputChannels> Gains{};
        TSendLevels Levels{}; // main thread's
    };
    // Written by the audio thread, read by the main thread.
    struct TReport {
        std::atomic<std::uint64_t> Applied{0};
        std::atomic<std::int64_t> Position{0};
        std::atomic<std::uint64_t> Ended{0};
        std::atomic<std::uint64_t> Released{0};
    };
    struct TVoice;
    struct TVoiceFilter;
    struct TVoiceRoute;
    struct TChunk;

    TVoice& Voice(std::uint32_t Slot) const;
    TParams& Params(std::uint32_t Slot) const;
    TFilterParams& FilterParams(std::uint32_t Slot) const;
    TReport& Report(std::uint32_t Slot) const;
    TRouteParams& RouteParams(std::uint32_t Slot) const;
    TVoiceFilter& Filter(std::uint32_t Slot) const;
    TVoiceRoute& Route(std::uint32_t Slot) const;
    void PublishRoute(std::uint32_t Slot);
    std::uint64_t Send(TCommand Command);
    bool TrySend(const TCommand& Command);

    void Apply(const TCommand& Command);
    void RenderBlock(float* Out, int Frames);
    struct TRead;
    TRead Reads(const TVoice& v, std::uint64_t Step, bool Sinc) const;
    void Prefetch(const TVoice& v, int Frames, bool Sinc) const;
    void RenderVoice(TVoice& v, int Frames, const kernels::TSet& Set);
    bool TakeFilters(TVoice& v);
    void AdoptTargetFilters(TVoice& v);
    void FilterWet(TVoice& v, int Frames);
    void FilterPiece(TVoice& v, const kernels::TWeights& Weights, float* AccL, float* AccR, int Frames);
    bool TakeRoute(TVoice& v, bool Stand);
    void RoutePiece(TVoice& v, int Done, int Frames);
    void MixOut(float* Out, int Frames);
    void FilterBatch(int Frames);
    int FillWindow(TVoice& v, int Frames);
    void MoveTo(TVoice& v, std::int64_t Frame, std::uint32_t Fraction = 0);
    static bool Held(const TVoice& v); // silent for want of data, nothing else to do
    void Activate(TVoice& v);
    void Deactivate(TVoice& v);
    void StartFadeIn(TVoice& v);
    void StartFadeOut(TVoice& v, TAfter After);
    void FinishFadeOut(TVoice& v);
    void Release(TVoice& v);
    void Publish(TVoice& v);
    void AdoptTargetGains(TVoice& v);
    void Freeze();

    const int FSampleRate;
    const int FFadeFrames;
    const int FRampFrames;
    const TKernel FKernel;
    const TSpeakerLayout FLayout;
    const std::array<kernels::TSet, Resamplers> FKernels;
    const TSincTables& FSincTables;
    bool FLiveRenderer = false;
    std::atomic<bool> FWaitsForStreams{true};
    std::atomic<std::uint64_t> FStreamUnderruns{0};
    const int FStreamReach; // frames a streamed voice's window holds on either side of its playhead

    // Main thread's
    std::uint64_t FNextSerial = 1;
    std::uint32_t FNextSlot = 0;
    std::unique_ptr<std::uint32_t[]> FFreeSlots;
    std::uint32_t FFreeSlotCount = 0;

    static constexpr std::uint32_t ChunkShift = 8;
    static constexpr std::uint32_t ChunkVoices = 1u << ChunkShift;
    std::unique_ptr<std::atomic<TChunk*>[]> FChunks;

    TSpscRing<TCommand> FCommands;
    std::deque<TCommand> FBacklog; // main thread's
    TSpscRing<std::uint32_t> FEvents;
    std::atomic<bool> FEventsOverflowed{false};

    std::atomic<std::uint64_t> FMasterGains;
    std::atomic<bool> FMasterRunning;
    std::atomic<TResampler> FResampler;

    // The probe: armed with (arming number << 32 | slot) by the main thread; the audio thread
    // writes the gains and the time, then the arming number it answers.
    std::atomic<std::uint64_t> FProbeArm{NoSlot};
    std::atomic<std::uint64_t> FProbeGains{0};
    std::atomic<std::int64_t> FProbeTime{0};
    std::atomic<std::uint32_t> FProbeDone{0};
    std::uint32_t FProbeArmings = 0; // main thread's

    std::atomic<std::uint32_t> FMeterSlot{NoSlot};
    std::atomic<std::uint32_t> FMeterPeak{0}; // float bits

    // Audio thread's
    std::unique_ptr<TVoice*[]> FActive;
    std::uint32_t FActiveCount = 0;
    bool FFrozen;
    bool FMasterOn;
    TRamp FMasterFade;
    std::uint64_t FMasterGainBits;
    TRamp FMasterL, FMasterR;
    std::uint32_t FProbeSlot = NoSlot; // the arming in force for this block
    std::uint32_t FProbeArming = 0;
    std::uint32_t FProbeAnswered = 0;
    std::uint32_t FMeteredSlot = NoSlot; // this block's
    std::unique_ptr<float[]> FMeterMix;  // the mix as it stood before the metered voice, L then R
    std::unique_ptr<float[]> FScratch; // FAccL, FAccR, FWetL, FWetR, each MaxBlockFrames and a kernel's width over
    float* FAccL;
    float* FAccR;
    float* FWetL; // a filtered voice's piece, resampled and not yet weighted
    float* FWetR;
    // Each output channel's accumulator: the front pair's are FAccL and FAccR, as far as the
    // layout has them.
    std::array<float*, MaxOutputChannels> FChannelAcc{};
    // Filtered voices rendered, resampled and not yet weighted, whose filters then run side by
    // side, one channel a lane: one voice's filter alone waits on its own last result every frame.
    static constexpr int BatchLanes = 16;
    struct TBatchVoice;
    // A row per lane, and a spare: the right-hand row of a mono voice in the last lane, never written.
    std::unique_ptr<float[]> FBatchRows;
    std::unique_ptr<TBatchVoice[]> FBatch;
    int FBatchVoices = 0;
    int FBatchLanes = 0;
};

} // namespace audio
