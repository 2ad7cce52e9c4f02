/*
 * Sets up the state both threads share and carries out the main thread's side of the mixer.
 * Settings go straight into per-voice atomics, where the newest value wins; attach, detach, start
 * and stop travel as commands through TrySend into a queue, each with a rising serial. The audio
 * thread answers in the slot's report, which the main thread polls against those serials. A slot's
 * life runs from Attach through Start, Stop and the setters to Detach, then Released until it
 * gives true, then FreeSlot, after which Attach may hand the slot out again.
 */
#include "audio/mixer/uMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "audio/uAudioTypes.h"
#include "audio/mixer/kernels/uMixerKernels.h"
#include "audio/mixer/uMixerVoice.h"
#include "audio/mixer/uSincTable.h"

namespace audio {

namespace {

constexpr std::size_t CommandCapacity = 16384;
constexpr std::size_t EventCapacity = 4096;

// Called from the constructor's initialiser list, so an unsupported kernel throws before the slot
// table, queues and scratch buffers are made.
std::array<kernels::TSet, Resamplers> KernelSetsFor(TKernel Kernel)
{
    if (!KernelSupported(Kernel))
        throw EAudioError(std::string("TMixer: this processor cannot run the ") + NameOf(Kernel) + " kernel");
    switch (Kernel) {
    case TKernel::Avx512: return kernels::Avx512Sets();
    case TKernel::Avx2: return kernels::Avx2Sets();
    case TKernel::Plain: break;
    }
    return kernels::PlainSets();
}

} // namespace

float GainOfCentibels(std::int32_t HundredthsDb)
{
    // 10^(x / 2000) as a power of two: three times as fast as pow, the same float for every
    // volume and pan.
    constexpr double Log2Of10 = 3.32192809488736234787;
    // For -600 the exponent is about -0.9966, which gives 0.501, the gain of -6 dB.
    return float(std::exp2(double(HundredthsDb) * (Log2Of10 / 2000.0)));
}

const char* NameOf(TResampler Resampler)
{
    switch (Resampler) {
    case TResampler::Linear: return "linear";
    case TResampler::Cubic: return "cubic";
    case TResampler::Sinc: break;
    }
    return "sinc";
}

// The match is exact, case included. Without one Resampler keeps its value, which is how
// DefaultResampler falls back to Sinc.
bool ResamplerOfName(std::string_view Name, TResampler& Resampler)
{
    for (const TResampler r : {TResampler::Linear, TResampler::Cubic, TResampler::Sinc})
        if (Name == NameOf(r)) {
            Resampler = r;
            return true;
        }
    return false;
}

TResampler DefaultResampler()
{
    TResampler resampler = TResampler::Sinc;
    if (const char* name = std::getenv("KORA_RESAMPLER"))
        ResamplerOfName(name, resampler);
    return resampler;
}

const char* NameOf(TKernel Kernel)
{
    switch (Kernel) {
    case TKernel::Avx2: return "avx2";
    case TKernel::Avx512: return "avx512";
    case TKernel::Plain: break;
    }
    return "plain";
}

bool KernelSupported(TKernel Kernel)
{
    // A mixer made by a static constructor may come before the library's own CPU probe.
    __builtin_cpu_init();
    switch (Kernel) {
    case TKernel::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case TKernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case TKernel::Plain: break;
    }
    return true;
}

TKernel DefaultKernel()
{
    // An unknown name, or a kernel this processor lacks, is passed over and the automatic choice
    // below applies, so the constructor's default kernel is a supported one.
    if (const char* name = std::getenv("KORA_MIXER_KERNEL"))
        for (const TKernel k : {TKernel::Plain, TKernel::Avx2, TKernel::Avx512})
            if (std::string_view(name) == NameOf(k) && KernelSupported(k))
                return k;
    for (const TKernel k : {TKernel::Avx512, TKernel::Avx2})
        if (KernelSupported(k))
            return k;
    return TKernel::Plain;
}

// Fades and ramps last at least one frame however low the rate; at 48000 Hz they take 144 and 240
// frames. The chunk table starts as 256 null pointers (65536 voices, 256 to a chunk), which Attach
// fills as slots are first used.
TMixer::TMixer(int SampleRate, bool MasterRunning, TKernel Kernel, const TSpeakerLayout& Layout)
    : FSampleRate(SampleRate),
      FFadeFrames(std::max(1, int(std::lround(SampleRate * FadeSeconds)))),
      FRampFrames(std::max(1, int(std::lround(SampleRate * RampSeconds)))),
      FKernel(Kernel),
      FLayout(Layout),
      FKernels(KernelSetsFor(Kernel)),
      FSincTables(TSincTables::Get()),
      FStreamReach(TSincTables::Get().WidestTaps() / 2 + 2),
      FFreeSlots(std::make_unique<std::uint32_t[]>(MaxVoices)),
      FChunks(std::make_unique<std::atomic<TChunk*>[]>(MaxVoices >> ChunkShift)),
      FCommands(CommandCapacity),
      FEvents(EventCapacity),
      FMasterGains(PackGains(1.0f, 1.0f)),
      FMasterRunning(MasterRunning),
      FResampler(DefaultResampler()),
      FActive(std::make_unique<TVoice*[]>(MaxVoices)),
      FFrozen(!MasterRunning),
      FMasterOn(MasterRunning),
      FMasterGainBits(PackGains(1.0f, 1.0f)),
      FMeterMix(std::make_unique<float[]>(2 * MaxBlockFrames)),
      FScratch(std::make_unique<float[]>((4 + MaxOutputChannels) * (MaxBlockFrames + kernels::WidestKernel))),
      FBatchRows(std::make_unique<float[]>((BatchLanes + 1) * (MaxBlockFrames + kernels::WidestKernel))),
      FBatch(std::make_unique<TBatchVoice[]>(BatchLanes))
{
    // FScratch is cut into equal rows: the two accumulators, the two wet rows, then one row per
    // output channel. Channel c gets row 4 + c, so the last channel ends exactly where the
    // allocation of 4 + MaxOutputChannels rows does.
    FAccL = FScratch.get();
    FAccR = FAccL + MaxBlockFrames + kernels::WidestKernel;
    FWetL = FAccR + MaxBlockFrames + kernels::WidestKernel;
    FWetR = FWetL + MaxBlockFrames + kernels::WidestKernel;
    for (int c = 0; c < MaxOutputChannels; ++c)
        FChannelAcc[std::size_t(c)] = FWetR + std::size_t(c + 1) * (MaxBlockFrames + kernels::WidestKernel);
    // The front pair shares the stereo accumulators, so what a voice without sends adds there is
    // already in the output's channels. A one-channel layout keeps its own row.
    if (FLayout.Channels() >= 2) {
        FChannelAcc[0] = FAccL;
        FChannelAcc[1] = FAccR;
    }
    // The fade must agree with FMasterOn and FFrozen as set above: a mixer made running starts at
    // full level, one made stopped starts silent and frozen.
    FMasterFade.Stand(MasterRunning ? 1.0f : 0.0f);
    FMasterL.Stand(1.0f);
    FMasterR.Stand(1.0f);
}

// No thread may still be rendering. Chunks that were never needed are null, which delete ignores.
TMixer::~TMixer()
{
    for (std::uint32_t i = 0; i < (MaxVoices >> ChunkShift); ++i)
        delete FChunks[i].load(std::memory_order_relaxed);
}

// The upper bits of the slot pick the chunk and the low 8 the place in it: slot 700 is place 188
// of chunk 2. The acquire pairs with Attach's release store, so a new chunk is seen fully built.
// The slot must have come from Attach, or its chunk may still be null; the same holds for the
// lookups below.
TMixer::TVoice& TMixer::Voice(std::uint32_t Slot) const
{
    return FChunks[Slot >> ChunkShift].load(std::memory_order_acquire)->Voices[Slot & (ChunkVoices - 1)];
}

TMixer::TParams& TMixer::Params(std::uint32_t Slot) const
{
    return FChunks[Slot >> ChunkShift].load(std::memory_order_acquire)->Params[Slot & (ChunkVoices - 1)];
}

TMixer::TFilterParams& TMixer::FilterParams(std::uint32_t Slot) const
{
    return FChunks[Slot >> ChunkShift].load(std::memory_order_acquire)->FilterParams[Slot & (ChunkVoices - 1)];
}

TMixer::TRouteParams& TMixer::RouteParams(std::uint32_t Slot) const
{
    return FChunks[Slot >> ChunkShift].load(std::memory_order_acquire)->RouteParams[Slot & (ChunkVoices - 1)];
}

TMixer::TReport& TMixer::Report(std::uint32_t Slot) const
{
    return FChunks[Slot >> ChunkShift].load(std::memory_order_acquire)->Reports[Slot & (ChunkVoices - 1)];
}

TMixer::TVoiceFilter& TMixer::Filter(std::uint32_t Slot) const
{
    return FChunks[Slot >> ChunkShift].load(std::memory_order_acquire)->Filters[Slot & (ChunkVoices - 1)];
}

TMixer::TVoiceRoute& TMixer::Route(std::uint32_t Slot) const
{
    return FChunks[Slot >> ChunkShift].load(std::memory_order_acquire)->Routes[Slot & (ChunkVoices - 1)];
}

// ---- Main thread ----

bool TMixer::TrySend(const TCommand& Command)
{
    FlushBacklog();
    // A command may go straight to the queue only once the backlog is empty; otherwise it would
    // overtake older ones, and a Stop could land before the Start it follows.
    if (FBacklog.empty() && FCommands.Push(Command))
        return true;
    // Nothing is kept here: the caller learns that the command was not sent.
    if (!FLiveRenderer)
        return false;
    // Something always drains the queue of a live mixer (the device, or a stand-in while the
    // device is away), so a full queue is a burst: the commands wait here, in order, and the
    // sender goes on.
    FBacklog.push_back(Command);
    return true;
}

// A command leaves the backlog only after the queue has taken it, so a full queue loses nothing
// and the order stands.
void TMixer::FlushBacklog()
{
    while (!FBacklog.empty() && FCommands.Push(FBacklog.front()))
        FBacklog.pop_front();
}

// Callers leave the serial 0 and it is stamped here. Serials begin at 1, which leaves 0 free to
// mean none. A failed send still uses one up; the gap does no harm, as serials are compared by
// order.
std::uint64_t TMixer::Send(TCommand Command)
{
    Command.Serial = FNextSerial++;
    if (!TrySend(Command))
        throw EAudioError("Audio command queue full: the offline device is not being rendered");
    return Command.Serial;
}

std::uint32_t TMixer::Attach(const TWaveData* Data, float GainL, float GainR, std::uint64_t Step, bool Looped)
{
    // Freed slots are used before new ones, so the limit matters only when the free list is empty,
    // and chunks are added no sooner than needed.
    const bool fresh = FFreeSlotCount == 0;
    if (fresh && FNextSlot >= MaxVoices)
        throw EAudioError("Too many audio streams: at most " + std::to_string(MaxVoices));
    const std::uint32_t slot = fresh ? FNextSlot : FFreeSlots[FFreeSlotCount - 1];
    std::atomic<TChunk*>& chunk = FChunks[slot >> ChunkShift];
    // Only the main thread stores chunks, so its own check can be relaxed; the release store
    // publishes the built chunk to the audio thread.
    if (!chunk.load(std::memory_order_relaxed))
        chunk.store(new TChunk, std::memory_order_release);

    // A reused slot still holds its last voice's settings, so they are replaced before the command
    // that brings the new voice in. The cutoffs may stay: without resonances there is no filter to
    // use them.
    TParams& p = Params(slot);
    p.Gains.store(PackGains(GainL, GainR), std::memory_order_relaxed);
    p.Step.store(Step, std::memory_order_relaxed);
    p.Looped.store(Looped, std::memory_order_relaxed);
    FilterParams(slot).Resonances.store(PackGains(NoFilter, NoFilter), std::memory_order_relaxed);
    p.RouteSequence.store(0, std::memory_order_relaxed);
    RouteParams(slot).Levels = {};
    Send({TCommand::TType::Attach, slot, 0, 0, Data});
    // The slot is counted as taken only now, because Send may throw; after a throw the next Attach
    // simply picks the same slot.
    if (fresh)
        ++FNextSlot;
    else
        --FFreeSlotCount;
    return slot;
}

// Goes to TrySend directly, since Send would throw on a full offline queue and this must not; the
// 0 returned then makes Released answer false for good.
std::uint64_t TMixer::Detach(std::uint32_t Slot) noexcept
{
    const TCommand command{TCommand::TType::Detach, Slot, FNextSerial++, 0, nullptr};
    return TrySend(command) ? command.Serial : 0;
}

// Serials only grow, so a report left by the slot's earlier voice stays below this one: with 5
// reported and 12 awaited, the answer is false until 12 arrives. The acquire lets the caller free
// the data after a true answer.
bool TMixer::Released(std::uint32_t Slot, std::uint64_t Serial) const
{
    return Serial != 0 && Report(Slot).Released.load(std::memory_order_acquire) >= Serial;
}

// Call it once per detach, after Released gives true: nothing here checks, and a slot listed twice
// would go to two voices. The last slot freed is the first reused.
void TMixer::FreeSlot(std::uint32_t Slot)
{
    FFreeSlots[FFreeSlotCount++] = Slot;
}

std::uint64_t TMixer::Start(std::uint32_t Slot, std::int64_t Frame)
{
    return Send({TCommand::TType::Start, Slot, 0, Frame, nullptr});
}

std::uint64_t TMixer::Stop(std::uint32_t Slot)
{
    return Send({TCommand::TType::Stop, Slot, 0, 0, nullptr});
}

void TMixer::SetGains(std::uint32_t Slot, float Left, float Right)
{
    TParams& params = Params(Slot);
    params.Gains.store(PackGains(Left, Right), std::memory_order_relaxed);
    // A route has the voice's gains worked into it, so a voice with sends needs its route made
    // anew; a count of 0 means it has none.
    if (params.RouteSequence.load(std::memory_order_relaxed) != 0)
        PublishRoute(Slot);
}

void TMixer::SetSends(std::uint32_t Slot, const TSendLevels& Levels)
{
    // The levels are stored first because PublishRoute reads them back. The first call also moves
    // the count off 0, which marks the voice as routed until the slot is attached again.
    RouteParams(Slot).Levels = Levels;
    PublishRoute(Slot);
}

// A route is many numbers that must be taken together: the audio thread reads them between two
// equal, even sequence counts, and otherwise keeps the route it has until the next block.
void TMixer::PublishRoute(std::uint32_t Slot)
{
    TRouteParams& route = RouteParams(Slot);
    TParams& params = Params(Slot);
    std::atomic<std::uint32_t>& count = params.RouteSequence;
    float left, right;
    UnpackGains(params.Gains.load(std::memory_order_relaxed), left, right);
    // Worked out before the count turns odd, to keep short the time in which the audio thread must
    // do with its old route.
    const TRoute gains = FLayout.Route(route.Levels, left, right);
    const std::uint32_t sequence = count.load(std::memory_order_relaxed);
    // Odd while the gains change: a first route takes the count from 0 to 1 and then 2. A reader
    // that began at 2 and finds 3 or 4 afterwards knows its gains may be mixed.
    count.store(sequence + 1, std::memory_order_relaxed);
    // Each gain stored with release, not after a fence (which ThreadSanitizer cannot follow): a
    // reader that sees a new gain then sees the odd count before it too.
    for (std::size_t c = 0; c < gains.size(); ++c)
        for (std::size_t k = 0; k < 2; ++k)
            route.Gains[2 * c + k].store(gains[c][k], std::memory_order_release);
    // Past 0, which would mean no sends.
    count.store(sequence + 2 == 0 ? 2 : sequence + 2, std::memory_order_release);
}

void TMixer::SetStep(std::uint32_t Slot, std::uint64_t Step)
{
    Params(Slot).Step.store(Step, std::memory_order_relaxed);
}

void TMixer::SetLooped(std::uint32_t Slot, bool Looped)
{
    Params(Slot).Looped.store(Looped, std::memory_order_relaxed);
}

void TMixer::SetResonances(std::uint32_t Slot, float LowPass, float HighPass)
{
    // Both resonances go in one store, so a block cannot pair the low-pass of one call with the
    // high-pass of another. The cutoffs are a separate atomic and may be seen a block earlier or
    // later.
    FilterParams(Slot).Resonances.store(PackGains(LowPass, HighPass), std::memory_order_relaxed);
}

void TMixer::SetCutoffs(std::uint32_t Slot, float LowPassHz, float HighPassHz)
{
    FilterParams(Slot).Cutoffs.store(PackGains(LowPassHz, HighPassHz), std::memory_order_relaxed);
}

std::uint64_t TMixer::StepFor(double Frequency) const
{
    // A source at 24000 Hz on a 48000 Hz output steps half a frame, 2147483648. The floor of 1
    // keeps the playhead moving when a tiny frequency would round to 0.
    return std::max<std::uint64_t>(1, std::uint64_t(std::llround(Frequency / FSampleRate * 4294967296.0)));
}

std::uint64_t TMixer::AppliedSerial(std::uint32_t Slot) const
{
    // The acquire keeps reads the caller makes afterwards, such as Position, from moving ahead of
    // this one; the reports are separate atomics, not one snapshot.
    return Report(Slot).Applied.load(std::memory_order_acquire);
}

std::int64_t TMixer::Position(std::uint32_t Slot) const
{
    return Report(Slot).Position.load(std::memory_order_acquire);
}

std::uint64_t TMixer::EndedSerial(std::uint32_t Slot) const
{
    return Report(Slot).Ended.load(std::memory_order_acquire);
}

void TMixer::SetMasterGains(float Left, float Right)
{
    FMasterGains.store(PackGains(Left, Right), std::memory_order_relaxed);
}

void TMixer::SetMasterRunning(bool Running)
{
    FMasterRunning.store(Running, std::memory_order_release);
}

void TMixer::SetResampler(TResampler Resampler)
{
    FResampler.store(Resampler, std::memory_order_relaxed);
}

void TMixer::ArmProbe(std::uint32_t Slot)
{
    // Arming 0 would read as answered before anything happened.
    if (++FProbeArmings == 0)
        FProbeArmings = 1;
    // Arming number and slot travel in one store, so they cannot be taken apart: arming 3 of slot
    // 5 is 12884901893.
    FProbeArm.store(std::uint64_t(FProbeArmings) << 32 | Slot, std::memory_order_release);
}

bool TMixer::ProbeResult(std::int64_t& Nanoseconds, float& Left, float& Right) const
{
    // Before the first arming both numbers are 0 and would match, hence the first test. The audio
    // thread writes its arming number last, so a match seen with acquire makes the relaxed reads
    // below complete; an answer to an earlier arming does not match, and the outputs stay
    // untouched.
    if (FProbeArmings == 0 || FProbeDone.load(std::memory_order_acquire) != FProbeArmings)
        return false;
    Nanoseconds = FProbeTime.load(std::memory_order_relaxed);
    UnpackGains(FProbeGains.load(std::memory_order_relaxed), Left, Right);
    return true;
}

} // namespace audio
