/*
 * Builds sounds from a stream and their expressions, and carries registry values into the streams'
 * settings. An update pass goes through the set in order; for each sound UpdateSound evaluates one
 * expression after the other and writes its result to the stream before it turns to the next, with
 * the trigger last. A TMathFault is handed through all of these steps and ends the pass as soon as
 * it is set. StartAudio wraps two such passes around the start of the streams, before the primary
 * buffer plays.
 */
#include "sound/uSound.h"

#include <cmath>
#include <exception>
#include <limits>

#include "sound/uDatasets.h"

TSound::TSound(std::string Name, std::string FileName, std::unique_ptr<TDependency> VolumeDep,
               std::unique_ptr<TDependency> PanDep, std::unique_ptr<TDependency> FrequencyDep,
               std::unique_ptr<TDependency> TriggerDep, bool Looped, TDirectSound* DSound)
    : FName(std::move(Name)),
      FFileName(std::move(FileName)),
      FVolumeDep(std::move(VolumeDep)),
      FPanDep(std::move(PanDep)),
      FFrequencyDep(std::move(FrequencyDep)),
      FTriggerDep(std::move(TriggerDep)),
      FLooped(Looped)
{
    // Members would go in reverse order of declaration, the expressions trigger first; a failed
    // construction must take them down in the destructor's order instead.
    try {
        FStream = std::make_unique<TAudioFileStream>(DSound);
        FStream->SetFileName(FFileName);
        FStream->SetLooped(FLooped);
    } catch (...) {
        DestroyParts();
        throw;
    }
}

TSound::~TSound()
{
    DestroyParts();
}

// The stream goes first, so playback has ended before the expressions are destroyed. Each reset
// leaves null behind, so the members' own destructors, which run afterwards, find nothing left to
// destroy.
void TSound::DestroyParts() noexcept
{
    FStream.reset();
    FVolumeDep.reset();
    FPanDep.reset();
    FFrequencyDep.reset();
    FTriggerDep.reset();
    FLowPass.Dep.reset();
    FHighPass.Dep.reset();
    FSends.clear();
}

void TSound::SetSends(std::vector<TSend> Sends)
{
    FSends = std::move(Sends);
    if (FSends.empty())
        return;
    // The levels start at 0, which keeps sends with an expression silent for now. They are added
    // rather than assigned: two sends without an expression to one target give it 2.0, the same
    // sum UpdateSound makes.
    audio::TSendLevels levels{};
    for (const TSend& send : FSends)
        if (!send.Dep)
            levels[std::size_t(send.Target)] += 1.0f;
    FStream->SetSends(levels);
}

void TSound::SetFilters(TFilter LowPass, TFilter HighPass)
{
    FLowPass = std::move(LowPass);
    FHighPass = std::move(HighPass);
    // A filter is set on the stream just when it has an expression, the same condition under which
    // UpdateSound later moves its cutoff.
    if (FLowPass.Dep)
        FStream->SetLowPass(FLowPass.Q, std::numeric_limits<float>::infinity());
    if (FHighPass.Dep)
        FStream->SetHighPass(FHighPass.Q, 0.0f);
}

namespace {

// The low 32 bits of a 64-bit integer, as a signed number.
std::int32_t Low32(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// 32-bit signed arithmetic that wraps around instead of overflowing.
std::int32_t WrapSub(std::int32_t a, std::int32_t b)
{
    // Unsigned arithmetic wraps by definition where signed overflow would be undefined:
    // -2147483648 minus 3000 becomes 2147480648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

std::int32_t WrapMul(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

void UpdateSound(TSound& Sound, TDatasets& Datasets, TMathFault& Fault)
{
    TAudioFileStream& stream = *Sound.FStream;

    if (Sound.FVolumeDep) {
        const long double v = Evaluate(*Sound.FVolumeDep, Datasets, Fault);
        // After a fault in Evaluate the rounding is skipped; the 0 put in its place is not used,
        // since the next test leaves. Otherwise v = 1 gives 3000 - 3000 = 0, full volume, and v =
        // 0.5 gives -1500, which is 15 dB down.
        const std::int64_t volume = Fault ? 0 : Round(v * 3000.0L, Fault);
        if (Fault)
            return;
        stream.SetVolume(WrapSub(Low32(volume), 3000));
    } else {
        stream.SetVolume(0);
    }

    if (Sound.FPanDep) {
        const long double v = Evaluate(*Sound.FPanDep, Datasets, Fault);
        // Rounding comes before the multiplication, so the pan moves in steps of 3000: v = 0.4
        // gives 0 and v = 0.6 gives 3000.
        const std::int64_t pan = Fault ? 0 : Round(v, Fault);
        if (Fault)
            return;
        stream.SetPan(WrapMul(Low32(pan), 3000));
    } else {
        stream.SetPan(0);
    }

    const std::uint32_t rate = stream.Format().nSamplesPerSec;
    if (Sound.FFrequencyDep) {
        const long double v = Evaluate(*Sound.FFrequencyDep, Datasets, Fault);
        // At a file rate of 48000, v = 0 gives 1200 Hz and v = 1 gives 48000 Hz, so an expression
        // at 0 still leaves the wave moving slowly.
        const std::int64_t frequency = Fault ? 0 : Round((v * 0.975L + 0.025L) * rate, Fault);
        if (Fault)
            return;
        stream.SetFrequency(Low32(frequency));
    } else {
        stream.SetFrequency(static_cast<std::int32_t>(rate));
    }

    if (Sound.FLowPass.Dep) {
        const long double v = Evaluate(*Sound.FLowPass.Dep, Datasets, Fault);
        if (Fault)
            return;
        stream.SetLowPass(Sound.FLowPass.Q, static_cast<float>(v));
    }
    if (Sound.FHighPass.Dep) {
        const long double v = Evaluate(*Sound.FHighPass.Dep, Datasets, Fault);
        if (Fault)
            return;
        stream.SetHighPass(Sound.FHighPass.Q, static_cast<float>(v));
    }

    if (!Sound.FSends.empty()) {
        audio::TSendLevels levels{};
        for (const TSound::TSend& send : Sound.FSends) {
            float level = 1.0f;
            if (send.Dep) {
                const long double v = Evaluate(*send.Dep, Datasets, Fault);
                if (Fault)
                    return;
                // NaN fails both comparisons and so ends at 0. The clamp holds for one send, not
                // for the sum: two sends of 0.75 to one target give 1.5.
                level = v >= 1.0L ? 1.0f : v > 0.0L ? static_cast<float>(v) : 0.0f;
            }
            levels[std::size_t(send.Target)] += level;
        }
        stream.SetSends(levels);
    }

    // Without a trigger the sound is started again on the first pass that finds it stopped, so
    // even a wave that is not looped repeats as long as passes run.
    if (!Sound.FTriggerDep) {
        if (!stream.Playing())
            stream.Play();
        return;
    }
    // Truncation toward zero is non-zero exactly from 1 upward in magnitude; Evaluate's result
    // is always finite.
    const bool active = std::fabs(Evaluate(*Sound.FTriggerDep, Datasets, Fault)) >= 1.0f;
    if (Fault)
        return;
    switch (Sound.FTriggerDep->FDirection) {
    case dirNone:
        if (!stream.Playing())
            stream.Play();
        break;
    // FTriggered keeps a held trigger from starting the sound again. For trigger values 0, 1, 1, 0
    // the second pass plays, the third does nothing, and the fourth stops and rewinds, so that the
    // next rise starts from the beginning.
    case dirUp:
        if (!Sound.FTriggered && active) {
            Sound.FTriggered = true;
            stream.Play();
        }
        if (!active) {
            Sound.FTriggered = false;
            stream.Stop();
            stream.SetPosition(0);
        }
        break;
    // The mirror of dirUp: here FTriggered means that the inactive state was acted on. As it
    // starts false, a sound whose trigger is 0 on the first pass plays at once.
    case dirDown:
        if (!Sound.FTriggered && !active) {
            Sound.FTriggered = true;
            stream.Play();
        }
        if (active) {
            Sound.FTriggered = false;
            stream.Stop();
            stream.SetPosition(0);
        }
        break;
    // Either change of state plays the sound from its beginning, even when it is still sounding,
    // and nothing here stops it. With FTriggered false at creation, a trigger that starts inactive
    // stays silent until it first becomes active.
    case dirBoth:
        if (Sound.FTriggered != active) {
            stream.SetPosition(0);
            stream.Play();
            Sound.FTriggered = active;
        }
        break;
    default:
        break;
    }
}

} // namespace

void UpdateSounds(TSounds& Sounds, TDatasets& Datasets, TMathFault& Fault)
{
    for (std::int32_t i = 0; i < Sounds.Count() && !Fault; ++i)
        UpdateSound(Sounds.Get(i), Datasets, Fault);
}

void UpdateSounds(TSounds& Sounds, TDatasets& Datasets)
{
    TMathFault fault;
    UpdateSounds(Sounds, Datasets, fault);
    if (fault)
        fault.Raise();
}

void StartSounds(TSounds& Sounds)
{
    for (std::int32_t i = 0; i < Sounds.Count(); ++i)
        Sounds.Get(i).FStream->Play();
}

void StopSounds(TSounds& Sounds)
{
    for (std::int32_t i = 0; i < Sounds.Count(); ++i)
        Sounds.Get(i).FStream->Stop();
}

void StartAudio(TDirectSoundBuffer& Primary, TSounds& Sounds, TDatasets& Datasets)
{
    auto pass = [&] {
        try {
            UpdateSounds(Sounds, Datasets);
        } catch (const std::exception&) {
            // Dropped, as an error of a value message's pass is.
        }
    };
    pass();
    StartSounds(Sounds);
    // The trigger rules act on the next pass, and that pass is run here at once: a one-shot
    // whose trigger is off would otherwise sound from Start until the next value message.
    pass();
    // Last, so that the mixer takes all of the above in the block it is first heard in.
    Primary.Play(true);
}

void StartOnValues(TDirectSoundBuffer& Primary, TSounds& Sounds, TDatasets& Datasets)
{
    if (!Primary.Playing())
        StartAudio(Primary, Sounds, Datasets);
}

std::exception_ptr RunValuePass(TSounds& Sounds, TDatasets& Datasets)
{
    TMathFault fault;
    UpdateSounds(Sounds, Datasets, fault);
    return fault.Error();
}
