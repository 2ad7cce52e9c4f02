/*
 * Sets up the mixer and gives the main thread its controls over the voices. Play, stop, attach and
 * detach become serial-stamped commands that go through trySend into one queue, while gains, step
 * and looping are written straight into a slot's atomics and need no queue space. Answers are read
 * back from the slot's report. A slot goes through attach, start and stop, detach, released and
 * freeSlot in that order, since attach hands freed slots out again. Resampler and kernel defaults
 * come from the environment when it names a usable one.
 */
#include "platform/uMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/uAudioTypes.h"
#include "platform/uMixerKernels.h"
#include "platform/uMixerVoice.h"
#include "platform/uSincTable.h"

namespace audio {

namespace {

constexpr std::size_t kCommandCapacity = 16384;
constexpr std::size_t kEventCapacity = 4096;
// Counts one-millisecond sleeps, so a sender blocks for at least two seconds before giving up.
constexpr int kQueueWaitMs = 2000;

// Runs in the constructor's initialiser list, so an unsupported kernel stops the mixer from being
// made before any of its code can execute.
std::array<kernels::Set, kResamplers> kernelSetsFor(Kernel kernel)
{
    if (!KernelSupported(kernel))
        throw EAudioError(std::string("Mixer: this processor cannot run the ") + NameOf(kernel) + " kernel");
    switch (kernel) {
    case Kernel::Avx512: return kernels::Avx512Sets();
    case Kernel::Avx2: return kernels::Avx2Sets();
    case Kernel::Plain: break;
    }
    return kernels::PlainSets();
}

} // namespace

float GainOfCentibels(std::int32_t hundredthsDb)
{
    // 10^(x / 2000) as a power of two: three times as fast as pow, the same float for every
    // volume and pan.
    constexpr double kLog2Of10 = 3.32192809488736234787;
    // For example, 0 gives 1.0, -600 gives about 0.501 and -2000 gives 0.1.
    return float(std::exp2(double(hundredthsDb) * (kLog2Of10 / 2000.0)));
}

const char* NameOf(Resampler resampler)
{
    switch (resampler) {
    case Resampler::Linear: return "linear";
    case Resampler::Cubic: return "cubic";
    case Resampler::Sinc: break;
    }
    return "sinc";
}

bool ResamplerOfName(std::string_view name, Resampler& resampler)
{
    // On an unknown name the output argument is left untouched; DefaultResampler relies on this to
    // keep Sinc.
    for (const Resampler r : {Resampler::Linear, Resampler::Cubic, Resampler::Sinc})
        if (name == NameOf(r)) {
            resampler = r;
            return true;
        }
    return false;
}

Resampler DefaultResampler()
{
    Resampler resampler = Resampler::Sinc;
    if (const char* name = std::getenv("KORA_RESAMPLER"))
        ResamplerOfName(name, resampler);
    return resampler;
}

const char* NameOf(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Avx2: return "avx2";
    case Kernel::Avx512: return "avx512";
    case Kernel::Plain: break;
    }
    return "plain";
}

bool KernelSupported(Kernel kernel)
{
    // A mixer made by a static constructor may come before the library's own CPU probe.
    __builtin_cpu_init();
    switch (kernel) {
    case Kernel::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Kernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Kernel::Plain: break;
    }
    return true;
}

Kernel DefaultKernel()
{
    // A name that is unknown, or that this processor cannot run, falls through to the automatic
    // choice below instead of failing.
    if (const char* name = std::getenv("KORA_MIXER_KERNEL"))
        for (const Kernel k : {Kernel::Plain, Kernel::Avx2, Kernel::Avx512})
            if (std::string_view(name) == NameOf(k) && KernelSupported(k))
                return k;
    for (const Kernel k : {Kernel::Avx512, Kernel::Avx2})
        if (KernelSupported(k))
            return k;
    return Kernel::Plain;
}

// At 48000 Hz a fade lasts 144 frames and a ramp 240; the floor of 1 keeps both lengths above zero
// at very low rates. Without masterRunning the mixer begins frozen with its master fade at 0.
Mixer::Mixer(int sampleRate, bool masterRunning, Kernel kernel)
    : sampleRate_(sampleRate),
      fadeFrames_(std::max(1, int(std::lround(sampleRate * kFadeSeconds)))),
      rampFrames_(std::max(1, int(std::lround(sampleRate * kRampSeconds)))),
      kernel_(kernel),
      kernels_(kernelSetsFor(kernel)),
      sincTables_(SincTables::Get()),
      streamReach_(SincTables::Get().widestTaps() / 2 + 2),
      freeSlots_(std::make_unique<std::uint32_t[]>(kMaxVoices)),
      chunks_(std::make_unique<std::atomic<Chunk*>[]>(kMaxVoices >> kChunkShift)),
      commands_(kCommandCapacity),
      events_(kEventCapacity),
      masterGains_(packGains(1.0f, 1.0f)),
      masterRunning_(masterRunning),
      resampler_(DefaultResampler()),
      active_(std::make_unique<Voice*[]>(kMaxVoices)),
      frozen_(!masterRunning),
      masterOn_(masterRunning),
      masterGainBits_(packGains(1.0f, 1.0f)),
      scratch_(std::make_unique<float[]>(2 * (kMaxBlockFrames + kernels::kWidestKernel)))
{
    // One allocation holds both accumulators; each has a widest kernel's room beyond a full block.
    accL_ = scratch_.get();
    accR_ = accL_ + kMaxBlockFrames + kernels::kWidestKernel;
    masterFade_.stand(masterRunning ? 1.0f : 0.0f);
    masterL_.stand(1.0f);
    masterR_.stand(1.0f);
}

Mixer::~Mixer()
{
    // Chunks that were never needed are still null, which delete accepts. No thread may be
    // rendering by now.
    for (std::uint32_t i = 0; i < (kMaxVoices >> kChunkShift); ++i)
        delete chunks_[i].load(std::memory_order_relaxed);
}

Mixer::Voice& Mixer::voice(std::uint32_t slot) const
{
    // Slot 600 is voice 88 of chunk 2 (600 = 2 * 256 + 88). The slot must have come from attach,
    // which creates the chunk; the acquire pairs with the release store there, so the chunk is
    // seen fully constructed.
    return chunks_[slot >> kChunkShift].load(std::memory_order_acquire)->voices[slot & (kChunkVoices - 1)];
}

Mixer::Params& Mixer::params(std::uint32_t slot) const
{
    return chunks_[slot >> kChunkShift].load(std::memory_order_acquire)->params[slot & (kChunkVoices - 1)];
}

Mixer::Report& Mixer::report(std::uint32_t slot) const
{
    return chunks_[slot >> kChunkShift].load(std::memory_order_acquire)->reports[slot & (kChunkVoices - 1)];
}

// ---- Main thread ----

bool Mixer::trySend(const Command& command)
{
    if (commands_.push(command))
        return true;
    // With no thread rendering by itself, nothing would drain the queue during a wait.
    if (!liveRenderer_)
        return false;
    // The callback drains the queue every few milliseconds; a full queue means a burst, not a
    // stall, unless the device has stopped calling back.
    for (int i = 0; i < kQueueWaitMs; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (commands_.push(command))
            return true;
    }
    return false;
}

std::uint64_t Mixer::send(Command command)
{
    // Serials start at 1 and only grow, which leaves 0 free to mean "no command". A failed send
    // uses up its number, so gaps can occur.
    command.serial = nextSerial_++;
    if (!trySend(command))
        throw EAudioError(liveRenderer_ ? "Audio command queue full: the audio device has stopped rendering"
                                        : "Audio command queue full: the offline device is not being rendered");
    return command.serial;
}

std::uint32_t Mixer::attach(const WaveData* data, float gainL, float gainR, std::uint64_t step, bool looped)
{
    const bool fresh = freeSlotCount_ == 0;
    if (fresh && nextSlot_ >= kMaxVoices)
        throw EAudioError("Too many audio streams: at most " + std::to_string(kMaxVoices));
    // The slot is only looked up here and is claimed after send succeeds, so an exception leaves
    // both counters as they were.
    const std::uint32_t slot = fresh ? nextSlot_ : freeSlots_[freeSlotCount_ - 1];
    std::atomic<Chunk*>& chunk = chunks_[slot >> kChunkShift];
    // Relaxed is enough for this check because chunks are stored only here, on the main thread.
    if (!chunk.load(std::memory_order_relaxed))
        chunk.store(new Chunk, std::memory_order_release);

    // Written before the command is queued, so that the new voice does not begin with values left
    // by the slot's previous holder.
    Params& p = params(slot);
    p.gains.store(packGains(gainL, gainR), std::memory_order_relaxed);
    p.step.store(step, std::memory_order_relaxed);
    p.looped.store(looped, std::memory_order_relaxed);
    send({Command::Attach, slot, 0, 0, data});
    if (fresh)
        ++nextSlot_;
    else
        --freeSlotCount_;
    return slot;
}

std::uint64_t Mixer::detach(std::uint32_t slot) noexcept
{
    // Uses trySend because send would throw out of a noexcept function. It can still block for the
    // full queue wait when a live renderer is set.
    const Command command{Command::Detach, slot, nextSerial_++, 0, nullptr};
    return trySend(command) ? command.serial : 0;
}

bool Mixer::released(std::uint32_t slot, std::uint64_t serial) const
{
    // A reused slot may still report an earlier holder's detach, but that serial is smaller: 40
    // does not satisfy a wait for 57.
    return serial != 0 && report(slot).released.load(std::memory_order_acquire) >= serial;
}

void Mixer::freeSlot(std::uint32_t slot)
{
    // Call once per detach, after released() returns true; freeing a slot twice would give it to
    // two voices.
    freeSlots_[freeSlotCount_++] = slot;
}

std::uint64_t Mixer::start(std::uint32_t slot, std::int64_t frame)
{
    return send({Command::Start, slot, 0, frame, nullptr});
}

std::uint64_t Mixer::stop(std::uint32_t slot)
{
    return send({Command::Stop, slot, 0, 0, nullptr});
}

void Mixer::setGains(std::uint32_t slot, float left, float right)
{
    // Both gains travel in one 64-bit value, so the audio thread cannot pair a new left with an
    // old right.
    params(slot).gains.store(packGains(left, right), std::memory_order_relaxed);
}

void Mixer::setStep(std::uint32_t slot, std::uint64_t step)
{
    params(slot).step.store(step, std::memory_order_relaxed);
}

void Mixer::setLooped(std::uint32_t slot, bool looped)
{
    params(slot).looped.store(looped, std::memory_order_relaxed);
}

std::uint64_t Mixer::stepFor(double frequency) const
{
    // A 22050 Hz source on a 44100 Hz mixer gives 0.5 * 2^32 = 2147483648. A ratio that rounds to
    // 0 becomes 1, so the playhead still advances.
    return std::max<std::uint64_t>(1, std::uint64_t(std::llround(frequency / sampleRate_ * 4294967296.0)));
}

std::uint64_t Mixer::appliedSerial(std::uint32_t slot) const
{
    return report(slot).applied.load(std::memory_order_acquire);
}

std::int64_t Mixer::position(std::uint32_t slot) const
{
    return report(slot).position.load(std::memory_order_acquire);
}

std::uint64_t Mixer::endedSerial(std::uint32_t slot) const
{
    return report(slot).ended.load(std::memory_order_acquire);
}

void Mixer::setMasterGains(float left, float right)
{
    masterGains_.store(packGains(left, right), std::memory_order_relaxed);
}

void Mixer::setMasterRunning(bool running)
{
    masterRunning_.store(running, std::memory_order_release);
}

void Mixer::setResampler(Resampler resampler)
{
    resampler_.store(resampler, std::memory_order_relaxed);
}

void Mixer::armProbe(std::uint32_t slot)
{
    // Arming 0 would read as answered before anything happened.
    if (++probeArmings_ == 0)
        probeArmings_ = 1;
    // Number and slot go out in a single store, so they cannot be seen mismatched: arming 3 of
    // slot 7 is 0x300000007.
    probeArm_.store(std::uint64_t(probeArmings_) << 32 | slot, std::memory_order_release);
}

bool Mixer::probeResult(std::int64_t& nanoseconds, float& left, float& right) const
{
    // Before the first arming both counters are 0 and would compare equal, hence the separate
    // test. The acquire load comes first because the arming number is written last, which makes
    // the relaxed reads below see the matching time and gains.
    if (probeArmings_ == 0 || probeDone_.load(std::memory_order_acquire) != probeArmings_)
        return false;
    nanoseconds = probeTime_.load(std::memory_order_relaxed);
    unpackGains(probeGains_.load(std::memory_order_relaxed), left, right);
    return true;
}

} // namespace audio
