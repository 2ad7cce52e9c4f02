// The mixer's audio thread: the commands applied, the voices rendered block by block, the master
// output's ramps and fade.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/uMixer.h"
#include "platform/uMixerKernels.h"
#include "platform/uMixerVoice.h"
#include "platform/uSincTable.h"
#include "platform/uWaveData.h"
#include "platform/uWaveStream.h"

namespace audio {

namespace {

constexpr int GlidePieceFrames = 48; // a rate change is spread over pieces of this many frames

std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void TMixer::Activate(TVoice& v)
{
    v.life.activeIndex = std::int32_t(FActiveCount);
    FActive[FActiveCount++] = &v;
}

void TMixer::Deactivate(TVoice& v)
{
    if (v.life.activeIndex < 0)
        return;
    TVoice* last = FActive[--FActiveCount];
    FActive[v.life.activeIndex] = last;
    last->life.activeIndex = v.life.activeIndex;
    v.life.activeIndex = -1;
}

void TMixer::AdoptTargetGains(TVoice& v)
{
    v.level.gainBits = v.life.params->gains.load(std::memory_order_relaxed);
    float left, right;
    UnpackGains(v.level.gainBits, left, right);
    v.level.left.Stand(left);
    v.level.right.Stand(right);
    v.play.step = v.play.targetStep = v.life.params->step.load(std::memory_order_relaxed);
    v.play.glideLeft = 0;
}

void TMixer::StartFadeIn(TVoice& v)
{
    TRamp& fade = v.level.fade;
    fade.To(1.0f, std::max(1, int(std::ceil((1.0f - fade.value) * float(FFadeFrames)))));
}

void TMixer::StartFadeOut(TVoice& v, int after)
{
    v.life.after = after;
    TRamp& fade = v.level.fade;
    const int frames = int(std::ceil(fade.value * float(FFadeFrames)));
    if (frames == 0 || FFrozen) {
        fade.target = 0.0f;
        FinishFadeOut(v);
        return;
    }
    fade.To(0.0f, frames);
}

void TMixer::FinishFadeOut(TVoice& v)
{
    v.level.fade.Stand(0.0f);
    const int after = v.life.after;
    v.life.after = AfterNothing;
    switch (after) {
    case AfterRestart:
        MoveTo(v, std::uint64_t(v.life.restartFrame) << 32);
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
    v.data.samples = nullptr;
    v.life.report->released.store(v.life.serial, std::memory_order_release);
}

void TMixer::Publish(TVoice& v)
{
    const std::int64_t frame = v.life.after == AfterRestart ? v.life.restartFrame : std::int64_t(v.play.pos >> 32);
    v.life.report->position.store(frame, std::memory_order_release);
}

void TMixer::Apply(const TCommand& c)
{
    TVoice& v = Voice(c.slot);
    if (c.type == TCommand::Attach) {
        const TWaveData* d = c.data;
        v = TVoice{};
        v.life.slot = c.slot;
        v.life.params = &Params(c.slot);
        v.life.report = &Report(c.slot);
        v.data.channels = d->channels;
        v.data.frames = d->frames;
        v.data.isFloat = d->IsFloat();
        v.disk.stream = d->stream.get();
        v.data.samples = v.disk.stream    ? v.disk.stream->Window()
                         : v.data.isFloat ? static_cast<const void*>(d->f32.data())
                                          : static_cast<const void*>(d->s16.data());
        v.data.scale = v.data.isFloat ? 1.0f : 1.0f / 32768.0f;
        v.life.report->ended.store(0, std::memory_order_relaxed);
    }
    // Set before anything below can end a fade: the release and end reports carry it.
    v.life.serial = c.serial;
    const bool fadingOut = v.life.activeIndex >= 0 && v.level.fade.target == 0.0f;
    switch (c.type) {
    case TCommand::Attach:
        break;
    case TCommand::Detach:
        if (v.life.activeIndex < 0)
            Release(v);
        else if (fadingOut)
            v.life.after = AfterRelease;
        else
            StartFadeOut(v, AfterRelease);
        return;
    case TCommand::Start:
        if (v.life.activeIndex < 0) {
            MoveTo(v, std::uint64_t(c.frame) << 32);
            v.life.after = AfterNothing;
            v.level.fade.Stand(0.0f);
            AdoptTargetGains(v);
            StartFadeIn(v);
            Activate(v);
        } else {
            v.life.restartFrame = c.frame;
            if (fadingOut)
                v.life.after = AfterRestart;
            else
                StartFadeOut(v, AfterRestart);
        }
        break;
    case TCommand::Stop:
        if (fadingOut)
            v.life.after = AfterStop;
        else if (v.life.activeIndex >= 0)
            StartFadeOut(v, AfterStop);
        break;
    }
    Publish(v);
    v.life.report->applied.store(c.serial, std::memory_order_release);
}

void TMixer::Freeze()
{
    FFrozen = true;
    // Nobody hears the fades now: settle them so stopped and released voices let go at once.
    for (std::uint32_t i = 0; i < FActiveCount;) {
        TVoice* v = FActive[i];
        if (v->level.fade.target == 0.0f)
            FinishFadeOut(*v);
        if (i < FActiveCount && FActive[i] == v)
            ++i;
    }
}

void TMixer::Render(float* out, int frames) noexcept
{
    while (frames > 0) {
        const int n = std::min(frames, MaxBlockFrames);
        RenderBlock(out, n);
        out += 2 * n;
        frames -= n;
    }
}

void TMixer::RenderBlock(float* out, int n)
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
        FMasterFade.To(target, std::max(1, int(std::ceil(std::fabs(target - FMasterFade.value) * float(FFadeFrames)))));
        FFrozen = false;
    }
    if (FFrozen) {
        std::memset(out, 0, sizeof(float) * 2 * std::size_t(n));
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
        if (i + 1 < FActiveCount && !FActive[i + 1]->disk.stream)
            Prefetch(*FActive[i + 1], n, sinc);
        RenderVoice(*v, n, set);
        if (i < FActiveCount && FActive[i] == v)
            ++i;
    }

    if (!FMasterL.Moving() && !FMasterR.Moving() && !FMasterFade.Moving()) {
        const float gl = FMasterL.value * FMasterFade.value;
        const float gr = FMasterR.value * FMasterFade.value;
        for (int k = 0; k < n; ++k) {
            out[2 * k] = FAccL[k] * gl;
            out[2 * k + 1] = FAccR[k] * gr;
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const float f = FMasterFade.At(k + 1);
            out[2 * k] = FAccL[k] * FMasterL.At(k + 1) * f;
            out[2 * k + 1] = FAccR[k] * FMasterR.At(k + 1) * f;
        }
        FMasterL.Advance(n);
        FMasterR.Advance(n);
        FMasterFade.Advance(n);
    }
    if (!FMasterOn && !FMasterFade.Moving())
        Freeze();
}

// The sources of many voices do not stay in the cache from one block to the next: asking for the
// next voice's stretch of data while this one mixes hides most of the wait for it.
void TMixer::Prefetch(const TVoice& v, int n, bool sinc) const
{
    const std::uint64_t step = v.life.params->step.load(std::memory_order_relaxed);
    const int reach = sinc ? FSincTables.For(step).taps / 2 : 2;
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(v.play.pos >> 32) - reach);
    const std::int64_t last = std::min<std::int64_t>(v.data.frames, std::int64_t((v.play.pos + step * std::uint64_t(n)) >> 32) + reach + 1);
    const std::int64_t frameBytes = v.data.channels * (v.data.isFloat ? 4 : 2);
    const char* data = static_cast<const char*>(v.data.samples);
    for (std::int64_t at = first * frameBytes; at < last * frameBytes; at += 64)
        __builtin_prefetch(data + at);
}

void TMixer::RenderVoice(TVoice& v, int n, const kernels::TSet& set)
{
    const std::uint64_t gainBits = v.life.params->gains.load(std::memory_order_relaxed);
    if (gainBits != v.level.gainBits) {
        v.level.gainBits = gainBits;
        float left, right;
        UnpackGains(gainBits, left, right);
        v.level.left.To(left, FRampFrames);
        v.level.right.To(right, FRampFrames);
        if (v.life.slot == FProbeSlot) {
            FProbeGains.store(gainBits, std::memory_order_relaxed);
            FProbeTime.store(SteadyNanoseconds(), std::memory_order_relaxed);
            FProbeDone.store(FProbeArming, std::memory_order_release);
            FProbeAnswered = FProbeArming;
            FProbeSlot = NoSlot;
        }
    }
    // A new rate glides in over the ramp time: taken at once, the jump in the wave's slope is
    // a click wherever the block boundary meets a steep part of the wave.
    const std::uint64_t targetStep = v.life.params->step.load(std::memory_order_relaxed);
    if (targetStep != v.play.targetStep) {
        v.play.targetStep = targetStep;
        v.play.glideLeft = FRampFrames;
    }
    const bool looped = v.life.params->looped.load(std::memory_order_relaxed) != 0;
    kernels::TSource source{v.data.samples, v.data.frames, looped, nullptr, &v.play.passes};
    // A streamed voice's kernels read its window as a one-shot source starting at windowFirst.
    std::int64_t windowPasses = 0;
    std::uint64_t windowStart = 0;
    auto openWindow = [&](int frames) {
        const std::int64_t windowFrames = FillWindow(v, frames);
        source.frames = looped ? windowFrames : v.data.frames - v.disk.windowFirst;
        source.looped = false;
        source.passes = &windowPasses;
        windowStart = std::uint64_t(v.disk.windowFirst) << 32;
        return windowFrames != 0;
    };
    if (v.disk.stream && !openWindow(n))
        return;
    const auto& byFormat = set[v.data.isFloat][v.data.channels == 2];
    const auto& linearFormat = FKernels[std::size_t(TResampler::Linear)][v.data.isFloat][v.data.channels == 2];

    int done = 0;
    while (done < n) {
        // One piece runs up to where a ramp or a fade ends, so that its weights are two straight lines.
        int len = n - done;
        const TVoice::TLevel& level = v.level;
        if (level.fade.Moving())
            len = std::min(len, level.fade.left);
        if (level.left.Moving())
            len = std::min(len, level.left.left);
        if (v.play.glideLeft > 0) {
            len = std::min({len, v.play.glideLeft, GlidePieceFrames});
            v.play.step += std::uint64_t((std::int64_t(v.play.targetStep) - std::int64_t(v.play.step)) * len / v.play.glideLeft);
            v.play.glideLeft -= len;
            if (v.play.glideLeft == 0)
                v.play.step = v.play.targetStep;
        }
        source.sinc = &FSincTables.For(v.play.step);
        // At exactly the output's rate, on a source frame, every output frame is a source
        // frame: nothing to filter, and the linear kernel copies it exactly.
        std::uint64_t pos = v.disk.stream ? v.disk.pos - windowStart : v.play.pos;
        const bool copies = v.play.step == std::uint64_t(1) << 32 && std::uint32_t(pos) == 0;
        const auto& pieceFormat = copies && &set == &FKernels[std::size_t(TResampler::Sinc)] ? linearFormat : byFormat;
        const bool ramped = level.left.Moving() || level.fade.Moving();
        const kernels::TWeights weights{level.left.value,  level.right.value,
                                       level.left.Slope(), level.right.Slope(),
                                       level.fade.value * v.data.scale, level.fade.Slope() * v.data.scale};
        const int got = pieceFormat[ramped](source, pos, v.play.step, weights, FAccL + done, FAccR + done, len);
        if (v.disk.stream) {
            v.disk.pos = pos + windowStart;
            const std::uint64_t end = std::uint64_t(v.data.frames) << 32;
            v.play.passes = looped ? std::int64_t(v.disk.pos / end) : 0;
            v.play.pos = looped ? v.disk.pos % end : v.disk.pos;
        } else {
            v.play.pos = pos;
        }
        v.level.Advance(got);
        done += got;
        if (v.level.fade.target == 0.0f && !v.level.fade.Moving()) {
            FinishFadeOut(v);
        } else if (got < len) {
            if (v.life.after != AfterNothing) {
                // Ran out of data while fading out: the fade's purpose is served.
                FinishFadeOut(v);
            } else {
                v.life.report->position.store(v.data.frames, std::memory_order_relaxed);
                v.life.report->ended.store(v.life.serial, std::memory_order_release);
                Deactivate(v);
                if (!FEvents.Push(v.life.slot))
                    FEventsOverflowed.store(true, std::memory_order_release);
                return;
            }
        }
        if (v.life.activeIndex < 0)
            return;
        // Restarted elsewhere: the rest of the block reads another stretch of the wave.
        if (v.disk.stream && std::exchange(v.disk.moved, false) && !openWindow(n - done))
            return;
    }
    Publish(v);
}

void TMixer::MoveTo(TVoice& v, std::uint64_t pos)
{
    v.play.pos = pos;
    v.play.passes = 0;
    if (v.disk.stream) {
        v.disk.pos = pos;
        v.disk.moved = true;
        v.disk.stream->Request(std::max<std::int64_t>(0, std::int64_t(pos >> 32) - FStreamReach));
    }
}

// Brings the stretch of a streamed voice's wave that this block reads into its window; the
// number of frames there, or 0 when the reader has not decoded them yet (the block is then
// silent and the voice stays where it is).
std::int64_t TMixer::FillWindow(TVoice& v, int n)
{
    const bool looped = v.life.params->looped.load(std::memory_order_relaxed) != 0;
    // Looping turned off after the end was passed: on from the same place in the content.
    if (!looped && v.disk.pos != v.play.pos)
        MoveTo(v, v.play.pos);
    const std::uint64_t step = std::max(v.play.step, v.play.targetStep);
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(v.disk.pos >> 32) - FStreamReach);
    const std::int64_t last =
        std::int64_t((v.disk.pos + step * std::uint64_t(n + kernels::WidestKernel)) >> 32) + FStreamReach + 2;
    if (first < v.disk.stream->Requested())
        v.disk.stream->Request(first);
    v.disk.stream->ReleaseBefore(first);
    bool copied = last - first <= TWaveStream::WindowFrames;
    while (copied && !v.disk.stream->Copy(first, last)) {
        if (!FWaitsForStreams.load(std::memory_order_relaxed)) {
            copied = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (copied) {
        v.disk.windowFirst = first;
        v.disk.moved = false;
        return last - first;
    }
    FStreamUnderruns.fetch_add(1, std::memory_order_relaxed);
    // A fade-out nobody would hear: done at once, so stops and releases never wait for the disk.
    if (v.level.fade.target == 0.0f)
        FinishFadeOut(v);
    if (v.life.activeIndex >= 0)
        Publish(v);
    return 0;
}

} // namespace audio
