// The mixer's audio thread: the commands applied, the voices rendered block by block, the master
// output's ramps and fade.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "audio/mixer/uMixer.h"
#include "audio/mixer/kernels/uMixerKernels.h"
#include "audio/mixer/uMixerVoice.h"
#include "audio/mixer/uSincTable.h"
#include "audio/uWaveData.h"
#include "audio/uWaveStream.h"

namespace audio {

namespace {

constexpr int GlidePieceFrames = 48; // a rate change is spread over pieces of this many frames

std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Subnormal numbers, in a float wave or in a filter's tail decaying towards zero, take the
// processor's slow path: a block of such a wave mixes half as fast again. Flushed to zero they
// cost nothing and are far below anything heard. Set for the mixer's own work on every call, so
// nothing the thread did in between can have undone it, and handed back as it was, so that the
// caller's own arithmetic (an offline renderer's thread does other work too) stays as it was.
class TFlushToZero {
public:
    TFlushToZero() : FSaved(_mm_getcsr()) { _mm_setcsr(FSaved | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON); }
    ~TFlushToZero() { _mm_setcsr(FSaved); }
    TFlushToZero(const TFlushToZero&) = delete;
    TFlushToZero& operator=(const TFlushToZero&) = delete;

private:
    const unsigned FSaved;
};

} // namespace

void TMixer::Activate(TVoice& v)
{
    v.Life.ActiveIndex = std::int32_t(FActiveCount);
    FActive[FActiveCount++] = &v;
}

void TMixer::Deactivate(TVoice& v)
{
    if (v.Life.ActiveIndex < 0)
        return;
    TVoice* last = FActive[--FActiveCount];
    FActive[v.Life.ActiveIndex] = last;
    last->Life.ActiveIndex = v.Life.ActiveIndex;
    v.Life.ActiveIndex = -1;
}

void TMixer::AdoptTargetGains(TVoice& v)
{
    v.Level.GainBits = v.Life.Params->Gains.load(std::memory_order_relaxed);
    float left, right;
    UnpackGains(v.Level.GainBits, left, right);
    v.Level.Left.Stand(left);
    v.Level.Right.Stand(right);
    v.Play.Step = v.Play.TargetStep = v.Life.Params->Step.load(std::memory_order_relaxed);
    v.Play.GlideLeft = 0;
}

void TMixer::StartFadeIn(TVoice& v)
{
    TRamp& fade = v.Level.Fade;
    fade.To(1.0f, std::max(1, int(std::ceil((1.0f - fade.Value) * float(FFadeFrames)))));
}

void TMixer::StartFadeOut(TVoice& v, int After)
{
    v.Life.After = After;
    TRamp& fade = v.Level.Fade;
    const int frames = int(std::ceil(fade.Value * float(FFadeFrames)));
    if (frames == 0 || FFrozen) {
        fade.Target = 0.0f;
        FinishFadeOut(v);
        return;
    }
    fade.To(0.0f, frames);
}

void TMixer::FinishFadeOut(TVoice& v)
{
    v.Level.Fade.Stand(0.0f);
    const int after = v.Life.After;
    v.Life.After = AfterNothing;
    switch (after) {
    case AfterRestart:
        MoveTo(v, v.Life.RestartFrame);
        AdoptTargetGains(v);
        StartFadeIn(v);
        break;
    case AfterRelease:
        Release(v);
        break;
    default:
        Deactivate(v);
        break;
    }
}

void TMixer::Release(TVoice& v)
{
    Deactivate(v);
    v.Data.Samples = v.Data.Doubled = v.Data.Filtered = nullptr;
    v.Life.Report->Released.store(v.Life.Serial, std::memory_order_release);
}

void TMixer::Publish(TVoice& v)
{
    const std::int64_t frame = v.Life.After == AfterRestart ? v.Life.RestartFrame : std::int64_t(v.Play.Pos >> 32);
    v.Life.Report->Position.store(frame, std::memory_order_release);
}

void TMixer::Apply(const TCommand& c)
{
    TVoice& v = Voice(c.Slot);
    if (c.Type == TCommand::Attach) {
        const TWaveData* d = c.Data;
        v = TVoice{};
        v.Life.Slot = c.Slot;
        v.Life.Params = &Params(c.Slot);
        v.Life.Report = &Report(c.Slot);
        v.Data.Channels = d->Channels;
        v.Data.Frames = d->Frames;
        v.Data.IsFloat = d->IsFloat();
        v.Disk.Stream = d->Stream.get();
        auto samples = [&](const auto& S16, const auto& F32) -> const void* {
            if (v.Data.IsFloat)
                return F32.empty() ? nullptr : F32.data();
            return S16.empty() ? nullptr : S16.data();
        };
        v.Data.Samples = v.Disk.Stream ? v.Disk.Stream->Window() : samples(d->S16, d->F32);
        v.Data.Doubled = samples(d->S16Doubled, d->F32Doubled);
        v.Data.Filtered = samples(d->S16Filtered, d->F32Filtered);
        v.Data.Scale = v.Data.IsFloat ? 1.0f : float(1.0 / (32768.0 * d->Gain));
        v.Life.Report->Ended.store(0, std::memory_order_relaxed);
    }
    // Set before anything below can end a fade: the release and end reports carry it.
    v.Life.Serial = c.Serial;
    const bool fadingOut = v.Life.ActiveIndex >= 0 && v.Level.Fade.Target == 0.0f;
    switch (c.Type) {
    case TCommand::Attach:
        break;
    case TCommand::Detach:
        if (v.Life.ActiveIndex < 0)
            Release(v);
        else if (fadingOut)
            v.Life.After = AfterRelease;
        else
            StartFadeOut(v, AfterRelease);
        return;
    case TCommand::Start:
        if (v.Life.ActiveIndex < 0) {
            MoveTo(v, c.Frame);
            v.Life.After = AfterNothing;
            v.Level.Fade.Stand(0.0f);
            AdoptTargetGains(v);
            StartFadeIn(v);
            Activate(v);
        } else {
            v.Life.RestartFrame = c.Frame;
            if (fadingOut)
                v.Life.After = AfterRestart;
            else
                StartFadeOut(v, AfterRestart);
        }
        break;
    case TCommand::Stop:
        if (fadingOut)
            v.Life.After = AfterStop;
        else if (v.Life.ActiveIndex >= 0)
            StartFadeOut(v, AfterStop);
        break;
    }
    Publish(v);
    v.Life.Report->Applied.store(c.Serial, std::memory_order_release);
}

void TMixer::Freeze()
{
    FFrozen = true;
    // Nobody hears the fades now: settle them so stopped and released voices let go at once.
    for (std::uint32_t i = 0; i < FActiveCount;) {
        TVoice* v = FActive[i];
        if (v->Level.Fade.Target == 0.0f && !Held(*v))
            FinishFadeOut(*v);
        if (i < FActiveCount && FActive[i] == v)
            ++i;
    }
}

void TMixer::Render(float* Out, int Frames) noexcept
{
    const TFlushToZero flushToZero;
    while (Frames > 0) {
        const int n = std::min(Frames, MaxBlockFrames);
        RenderBlock(Out, n);
        Out += 2 * n;
        Frames -= n;
    }
}

void TMixer::RenderBlock(float* Out, int n)
{
    TCommand command;
    while (FCommands.Pop(command))
        Apply(command);

    const std::uint64_t arm = FProbeArm.load(std::memory_order_acquire);
    FProbeArming = std::uint32_t(arm >> 32);
    FProbeSlot = FProbeArming != FProbeAnswered ? std::uint32_t(arm) : NoSlot;

    const bool running = FMasterRunning.load(std::memory_order_acquire);
    if (running != FMasterOn) {
        FMasterOn = running;
        const float target = running ? 1.0f : 0.0f;
        FMasterFade.To(target, std::max(1, int(std::ceil(std::fabs(target - FMasterFade.Value) * float(FFadeFrames)))));
        FFrozen = false;
    }
    if (FFrozen) {
        std::memset(Out, 0, sizeof(float) * 2 * std::size_t(n));
        return;
    }

    const std::uint64_t gainBits = FMasterGains.load(std::memory_order_relaxed);
    if (gainBits != FMasterGainBits) {
        FMasterGainBits = gainBits;
        float left, right;
        UnpackGains(gainBits, left, right);
        FMasterL.To(left, FRampFrames);
        FMasterR.To(right, FRampFrames);
    }

    std::fill_n(FAccL, n, 0.0f);
    std::fill_n(FAccR, n, 0.0f);
    const TResampler resampler = FResampler.load(std::memory_order_relaxed);
    const kernels::TSet& set = FKernels[std::size_t(resampler)];
    const bool sinc = resampler == TResampler::Sinc;
    for (std::uint32_t i = 0; i < FActiveCount;) {
        TVoice* v = FActive[i];
        if (i + 1 < FActiveCount && !FActive[i + 1]->Disk.Stream)
            Prefetch(*FActive[i + 1], n, sinc);
        RenderVoice(*v, n, set);
        if (i < FActiveCount && FActive[i] == v)
            ++i;
    }

    if (!FMasterL.Moving() && !FMasterR.Moving() && !FMasterFade.Moving()) {
        const float gl = FMasterL.Value * FMasterFade.Value;
        const float gr = FMasterR.Value * FMasterFade.Value;
        for (int k = 0; k < n; ++k) {
            Out[2 * k] = FAccL[k] * gl;
            Out[2 * k + 1] = FAccR[k] * gr;
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const float f = FMasterFade.At(k + 1);
            Out[2 * k] = FAccL[k] * FMasterL.At(k + 1) * f;
            Out[2 * k + 1] = FAccR[k] * FMasterR.At(k + 1) * f;
        }
        FMasterL.Advance(n);
        FMasterR.Advance(n);
        FMasterFade.Advance(n);
    }
    if (!FMasterOn && !FMasterFade.Moving())
        Freeze();
}

// What a piece of a voice reads, and with which of the sinc's tables.
struct TMixer::TRead {
    const void* Samples;
    int Shift; // how many bits more its frames count than the wave's
    kernels::TCopy Copy;
    const TSincTable* Sinc;
};

// The sources of many voices do not stay in the cache from one block to the next: asking for the
// next voice's stretch of data while this one mixes hides most of the wait for it.
void TMixer::Prefetch(const TVoice& v, int n, bool Sinc) const
{
    std::uint64_t step = v.Life.Params->Step.load(std::memory_order_relaxed);
    const TRead read = Reads(v, step, Sinc);
    const int reach = read.Sinc ? read.Sinc->Taps / 2 : 2;
    const std::uint64_t pos = v.Play.Pos << read.Shift;
    step <<= read.Shift;
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(pos >> 32) - reach);
    const std::int64_t last =
        std::min<std::int64_t>(v.Data.Frames << read.Shift, std::int64_t((pos + step * std::uint64_t(n)) >> 32) + reach + 1);
    const std::int64_t frameBytes = v.Data.Channels * (v.Data.IsFloat ? 4 : 2);
    const char* data = static_cast<const char*>(read.Samples);
    for (std::int64_t at = first * frameBytes; at < last * frameBytes; at += 64)
        __builtin_prefetch(data + at);
}

// The sinc reads a wave's copy at twice its rate while only images need taking out: there its
// filter needs 16 taps where the wave's would need 24. Faster, it reads the filtered copy, with
// 16 taps too up to FilteredMaxStep and then with the longer filters the output's band asks
// for. The short resamplers read the wave, or where it let go of its own samples, the copy
// at twice the rate at twice the step: it holds the wave's band, and its even frames are the
// wave's own samples.
TMixer::TRead TMixer::Reads(const TVoice& v, std::uint64_t Step, bool Sinc) const
{
    using kernels::TCopy;
    const TVoice::TData& d = v.Data;
    if (Sinc && d.Doubled && Step << 1 <= FSincTables.Doubled().MaxStep)
        return {d.Doubled, 1, TCopy::Doubled, &FSincTables.Doubled()};
    if (Sinc && d.Filtered)
        return {d.Filtered, 0, TCopy::Filtered,
                Step <= FSincTables.Filtered().MaxStep ? &FSincTables.Filtered() : &FSincTables.For(Step)};
    if (d.Samples || !d.Doubled)
        return {d.Samples, 0, TCopy::None, Sinc ? &FSincTables.For(Step) : nullptr};
    return {d.Doubled, 1, TCopy::Doubled, nullptr};
}

void TMixer::RenderVoice(TVoice& v, int n, const kernels::TSet& Set)
{
    const std::uint64_t gainBits = v.Life.Params->Gains.load(std::memory_order_relaxed);
    if (gainBits != v.Level.GainBits) {
        v.Level.GainBits = gainBits;
        float left, right;
        UnpackGains(gainBits, left, right);
        v.Level.Left.To(left, FRampFrames);
        v.Level.Right.To(right, FRampFrames);
        if (v.Life.Slot == FProbeSlot) {
            FProbeGains.store(gainBits, std::memory_order_relaxed);
            FProbeTime.store(SteadyNanoseconds(), std::memory_order_relaxed);
            FProbeDone.store(FProbeArming, std::memory_order_release);
            FProbeAnswered = FProbeArming;
            FProbeSlot = NoSlot;
        }
    }
    // A new rate glides in over the ramp time: taken at once, the jump in the wave's slope is
    // a click wherever the block boundary meets a steep part of the wave.
    const std::uint64_t targetStep = v.Life.Params->Step.load(std::memory_order_relaxed);
    if (targetStep != v.Play.TargetStep) {
        v.Play.TargetStep = targetStep;
        v.Play.GlideLeft = FRampFrames;
    }
    const bool looped = v.Life.Params->Looped.load(std::memory_order_relaxed) != 0;
    kernels::TSource source{v.Data.Samples, v.Data.Frames, looped, nullptr, &v.Play.Passes};
    // A streamed voice's kernels read its window as a one-shot source starting at WindowFirst.
    std::int64_t windowPasses = 0;
    int windowLeft = n; // output frames the window still holds the source of
    auto openWindow = [&](int Frames) {
        windowLeft = FillWindow(v, Frames);
        source.Frames = looped ? v.Disk.WindowFrames : v.Data.Frames - v.Disk.WindowFirst;
        source.Looped = false;
        source.Passes = &windowPasses;
        return windowLeft != 0;
    };
    if (v.Disk.Stream && !openWindow(n))
        return;
    const auto& byFormat = Set[v.Data.IsFloat][v.Data.Channels == 2];
    const auto& linearFormat = FKernels[std::size_t(TResampler::Linear)][v.Data.IsFloat][v.Data.Channels == 2];

    int done = 0;
    while (done < n) {
        // One piece runs up to where a ramp or a fade ends, so that its weights are two straight lines.
        int len = n - done;
        const TVoice::TLevel& level = v.Level;
        if (level.Fade.Moving())
            len = std::min(len, level.Fade.Left);
        if (level.Left.Moving())
            len = std::min(len, level.Left.Left);
        if (v.Disk.Stream)
            len = std::min(len, windowLeft);
        if (v.Play.GlideLeft > 0) {
            len = std::min({len, v.Play.GlideLeft, GlidePieceFrames});
            v.Play.Step += std::uint64_t((std::int64_t(v.Play.TargetStep) - std::int64_t(v.Play.Step)) * len / v.Play.GlideLeft);
            v.Play.GlideLeft -= len;
            if (v.Play.GlideLeft == 0)
                v.Play.Step = v.Play.TargetStep;
        }
        // At exactly the output's rate, on a source frame, every output frame is a source
        // frame: nothing to filter, and the linear kernel copies it exactly.
        std::uint64_t pos = v.Disk.Stream ? std::uint64_t(v.Disk.Frame - v.Disk.WindowFirst) << 32 | v.Disk.Fraction : v.Play.Pos;
        const bool sinc = &Set == &FKernels[std::size_t(TResampler::Sinc)];
        const bool onFrames = v.Play.Step == std::uint64_t(1) << 32 && std::uint32_t(pos) == 0;
        const auto& pieceFormat = onFrames && sinc ? linearFormat : byFormat;
        const bool ramped = level.Left.Moving() || level.Fade.Moving();
        const kernels::TWeights weights{level.Left.Value,  level.Right.Value,
                                       level.Left.Slope(), level.Right.Slope(),
                                       level.Fade.Value * v.Data.Scale, level.Fade.Slope() * v.Data.Scale};
        const TRead read = Reads(v, v.Play.Step, sinc && !onFrames);
        int got;
        if (read.Copy == kernels::TCopy::None) {
            source.Sinc = read.Sinc;
            got = pieceFormat[ramped](source, pos, v.Play.Step, weights, FAccL + done, FAccR + done, len);
        } else {
            // The same playhead counted in the copy's frames.
            const kernels::TSource copy{read.Samples, v.Data.Frames << read.Shift, looped, read.Sinc, &v.Play.Passes,
                                        read.Copy};
            std::uint64_t at = pos << read.Shift;
            got = pieceFormat[ramped](copy, at, v.Play.Step << read.Shift, weights, FAccL + done, FAccR + done, len);
            pos = at >> read.Shift;
        }
        if (v.Disk.Stream) {
            v.Disk.Frame = v.Disk.WindowFirst + std::int64_t(pos >> 32);
            v.Disk.Fraction = std::uint32_t(pos);
            v.Play.Passes = looped ? v.Disk.Frame / v.Data.Frames : 0;
            v.Play.Pos = std::uint64_t(looped ? v.Disk.Frame % v.Data.Frames : v.Disk.Frame) << 32 | v.Disk.Fraction;
            windowLeft -= got;
        } else {
            v.Play.Pos = pos;
        }
        v.Level.Advance(got);
        done += got;
        if (v.Level.Fade.Target == 0.0f && !v.Level.Fade.Moving()) {
            if (Held(v)) {
                Publish(v);
                return;
            }
            FinishFadeOut(v);
        } else if (got < len) {
            if (v.Life.After != AfterNothing) {
                // Ran out of data while fading out: the fade's purpose is served.
                FinishFadeOut(v);
            } else {
                v.Life.Report->Position.store(v.Data.Frames, std::memory_order_relaxed);
                v.Life.Report->Ended.store(v.Life.Serial, std::memory_order_release);
                Deactivate(v);
                if (!FEvents.Push(v.Life.Slot))
                    FEventsOverflowed.store(true, std::memory_order_release);
                return;
            }
        }
        if (v.Life.ActiveIndex < 0)
            return;
        // Restarted elsewhere, or past what the window holds: the rest of the block reads another
        // stretch of the wave.
        if (v.Disk.Stream && done < n && (std::exchange(v.Disk.Moved, false) || windowLeft == 0) &&
            !openWindow(n - done))
            return;
    }
    Publish(v);
}

void TMixer::MoveTo(TVoice& v, std::int64_t Frame, std::uint32_t Fraction)
{
    // A looped voice may be placed anywhere in its content laid out end to end.
    const bool looped = v.Life.Params->Looped.load(std::memory_order_relaxed) != 0;
    const std::int64_t frames = std::max<std::int64_t>(v.Data.Frames, 1);
    const std::int64_t inWave = looped ? Frame % frames : std::min(Frame, frames);
    v.Play.Pos = std::uint64_t(inWave) << 32 | Fraction;
    v.Play.Passes = looped ? Frame / frames : 0;
    if (v.Disk.Stream) {
        v.Disk.Frame = Frame;
        v.Disk.Fraction = Fraction;
        v.Disk.Moved = true;
        v.Disk.Starved = false;
        v.Disk.Stream->Request(std::max<std::int64_t>(0, Frame - FStreamReach));
    }
}

bool TMixer::Held(const TVoice& v)
{
    return v.Disk.Starved && v.Life.After == AfterNothing;
}

// Brings the stretch of a streamed voice's wave that the next frames of this block read into
// its window. Returns how many of them it holds the source of: all up to a step far above the
// wave's own rate, past which the block takes more than one window; or 0 when the reader has
// not decoded them yet (the rest of the block is then silent and the voice stays where it is).
int TMixer::FillWindow(TVoice& v, int n)
{
    TWaveStream& stream = *v.Disk.Stream;
    // A stop, restart or release that came while the voice was silent for want of data.
    if (v.Disk.Starved && !Held(v) && !v.Level.Fade.Moving()) {
        FinishFadeOut(v);
        if (v.Life.ActiveIndex < 0)
            return 0;
    }
    const bool looped = v.Life.Params->Looped.load(std::memory_order_relaxed) != 0;
    // Looping turned off after the end was passed: on from the same place in the content.
    if (!looped && v.Disk.Frame >= v.Data.Frames)
        MoveTo(v, std::int64_t(v.Play.Pos >> 32), std::uint32_t(v.Play.Pos));
    const std::uint64_t step = std::max<std::uint64_t>({v.Play.Step, v.Play.TargetStep, 1});
    const std::uint64_t fits = (std::uint64_t(TWaveStream::WindowFrames - 2 * FStreamReach - 3) << 32) / step;
    const int frames = int(std::min<std::uint64_t>(std::uint64_t(n), fits > std::uint64_t(kernels::WidestKernel) ? fits - kernels::WidestKernel : 1));
    const std::int64_t first = std::max<std::int64_t>(0, v.Disk.Frame - FStreamReach);
    const std::int64_t last =
        v.Disk.Frame + std::int64_t((v.Disk.Fraction + step * std::uint64_t(frames + kernels::WidestKernel)) >> 32) +
        FStreamReach + 2;
    if (first < stream.Requested())
        stream.Request(first);
    stream.ReleaseBefore(first);
    const bool waits = FWaitsForStreams.load(std::memory_order_relaxed);
    bool copied = last - first <= TWaveStream::WindowFrames && stream.Copy(first, last);
    while (!copied && waits && last - first <= TWaveStream::WindowFrames) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        copied = stream.Copy(first, last);
    }
    if (!copied) {
        FStreamUnderruns.fetch_add(1, std::memory_order_relaxed);
        // A fade-out nobody would hear: done at once, so stops and releases never wait for the disk.
        if (v.Life.After != AfterNothing) {
            FinishFadeOut(v);
        } else {
            v.Disk.Starved = true;
            v.Level.Fade.Stand(0.0f);
        }
        if (v.Life.ActiveIndex >= 0)
            Publish(v);
        return 0;
    }
    v.Disk.WindowFirst = first;
    v.Disk.WindowFrames = last - first;
    v.Disk.Moved = false;
    if (waits)
        return frames;
    // Live, the reader is to stay a block and a fade ahead: should it fall behind that, the voice
    // fades out while it still has the frames for it, and fades in again once the reader is
    // ahead again. A dropout cut hard clicks at both ends.
    const std::int64_t ahead =
        std::min(last + std::int64_t((step * std::uint64_t(frames + FFadeFrames)) >> 32) + 1, first + TWaveStream::RingFrames);
    TRamp& fade = v.Level.Fade;
    if (stream.Holds(ahead)) {
        if (std::exchange(v.Disk.Starved, false))
            StartFadeIn(v);
        return frames;
    }
    // Fading out already, for want of data or for a command: the window has the frames for it.
    if (v.Disk.Starved ? fade.Moving() : v.Life.After != AfterNothing)
        return frames;
    FStreamUnderruns.fetch_add(1, std::memory_order_relaxed);
    if (!v.Disk.Starved) {
        v.Disk.Starved = true;
        const int fadeFrames = int(std::ceil(fade.Value * float(FFadeFrames)));
        if (fadeFrames > 0) {
            fade.To(0.0f, fadeFrames);
            return frames;
        }
        fade.Stand(0.0f);
    }
    Publish(v);
    return 0;
}

} // namespace audio
