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

constexpr int kGlidePieceFrames = 48; // a rate change is spread over pieces of this many frames

std::int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void Mixer::activate(Voice& v)
{
    v.life.activeIndex = std::int32_t(activeCount_);
    active_[activeCount_++] = &v;
}

void Mixer::deactivate(Voice& v)
{
    if (v.life.activeIndex < 0)
        return;
    Voice* last = active_[--activeCount_];
    active_[v.life.activeIndex] = last;
    last->life.activeIndex = v.life.activeIndex;
    v.life.activeIndex = -1;
}

void Mixer::adoptTargetGains(Voice& v)
{
    v.level.gainBits = v.life.params->gains.load(std::memory_order_relaxed);
    float left, right;
    unpackGains(v.level.gainBits, left, right);
    v.level.left.stand(left);
    v.level.right.stand(right);
    v.play.step = v.play.targetStep = v.life.params->step.load(std::memory_order_relaxed);
    v.play.glideLeft = 0;
}

void Mixer::startFadeIn(Voice& v)
{
    Ramp& fade = v.level.fade;
    fade.to(1.0f, std::max(1, int(std::ceil((1.0f - fade.value) * float(fadeFrames_)))));
}

void Mixer::startFadeOut(Voice& v, int after)
{
    v.life.after = after;
    Ramp& fade = v.level.fade;
    const int frames = int(std::ceil(fade.value * float(fadeFrames_)));
    if (frames == 0 || frozen_) {
        fade.target = 0.0f;
        finishFadeOut(v);
        return;
    }
    fade.to(0.0f, frames);
}

void Mixer::finishFadeOut(Voice& v)
{
    v.level.fade.stand(0.0f);
    const int after = v.life.after;
    v.life.after = AfterNothing;
    switch (after) {
    case AfterRestart:
        moveTo(v, std::uint64_t(v.life.restartFrame) << 32);
        adoptTargetGains(v);
        startFadeIn(v);
        break;
    case AfterRelease:
        release(v);
        break;
    default:
        deactivate(v);
        break;
    }
}

void Mixer::release(Voice& v)
{
    deactivate(v);
    v.data.samples = nullptr;
    v.life.report->released.store(v.life.serial, std::memory_order_release);
}

void Mixer::publish(Voice& v)
{
    const std::int64_t frame = v.life.after == AfterRestart ? v.life.restartFrame : std::int64_t(v.play.pos >> 32);
    v.life.report->position.store(frame, std::memory_order_release);
}

void Mixer::apply(const Command& c)
{
    Voice& v = voice(c.slot);
    if (c.type == Command::Attach) {
        const WaveData* d = c.data;
        v = Voice{};
        v.life.slot = c.slot;
        v.life.params = &params(c.slot);
        v.life.report = &report(c.slot);
        v.data.channels = d->channels;
        v.data.frames = d->frames;
        v.data.isFloat = d->isFloat();
        v.disk.stream = d->stream.get();
        v.data.samples = v.disk.stream    ? v.disk.stream->window()
                         : v.data.isFloat ? static_cast<const void*>(d->f32.data())
                                          : static_cast<const void*>(d->s16.data());
        v.data.scale = v.data.isFloat ? 1.0f : 1.0f / 32768.0f;
        v.life.report->ended.store(0, std::memory_order_relaxed);
    }
    // Set before anything below can end a fade: the release and end reports carry it.
    v.life.serial = c.serial;
    const bool fadingOut = v.life.activeIndex >= 0 && v.level.fade.target == 0.0f;
    switch (c.type) {
    case Command::Attach:
        break;
    case Command::Detach:
        if (v.life.activeIndex < 0)
            release(v);
        else if (fadingOut)
            v.life.after = AfterRelease;
        else
            startFadeOut(v, AfterRelease);
        return;
    case Command::Start:
        if (v.life.activeIndex < 0) {
            moveTo(v, std::uint64_t(c.frame) << 32);
            v.life.after = AfterNothing;
            v.level.fade.stand(0.0f);
            adoptTargetGains(v);
            startFadeIn(v);
            activate(v);
        } else {
            v.life.restartFrame = c.frame;
            if (fadingOut)
                v.life.after = AfterRestart;
            else
                startFadeOut(v, AfterRestart);
        }
        break;
    case Command::Stop:
        if (fadingOut)
            v.life.after = AfterStop;
        else if (v.life.activeIndex >= 0)
            startFadeOut(v, AfterStop);
        break;
    }
    publish(v);
    v.life.report->applied.store(c.serial, std::memory_order_release);
}

void Mixer::freeze()
{
    frozen_ = true;
    // Nobody hears the fades now: settle them so stopped and released voices let go at once.
    for (std::uint32_t i = 0; i < activeCount_;) {
        Voice* v = active_[i];
        if (v->level.fade.target == 0.0f)
            finishFadeOut(*v);
        if (i < activeCount_ && active_[i] == v)
            ++i;
    }
}

void Mixer::render(float* out, int frames) noexcept
{
    while (frames > 0) {
        const int n = std::min(frames, kMaxBlockFrames);
        renderBlock(out, n);
        out += 2 * n;
        frames -= n;
    }
}

void Mixer::renderBlock(float* out, int n)
{
    Command command;
    while (commands_.pop(command))
        apply(command);

    const std::uint64_t arm = probeArm_.load(std::memory_order_acquire);
    probeArming_ = std::uint32_t(arm >> 32);
    probeSlot_ = probeArming_ != probeAnswered_ ? std::uint32_t(arm) : kNoSlot;

    const bool running = masterRunning_.load(std::memory_order_acquire);
    if (running != masterOn_) {
        masterOn_ = running;
        const float target = running ? 1.0f : 0.0f;
        masterFade_.to(target, std::max(1, int(std::ceil(std::fabs(target - masterFade_.value) * float(fadeFrames_)))));
        frozen_ = false;
    }
    if (frozen_) {
        std::memset(out, 0, sizeof(float) * 2 * std::size_t(n));
        return;
    }

    const std::uint64_t gainBits = masterGains_.load(std::memory_order_relaxed);
    if (gainBits != masterGainBits_) {
        masterGainBits_ = gainBits;
        float left, right;
        unpackGains(gainBits, left, right);
        masterL_.to(left, rampFrames_);
        masterR_.to(right, rampFrames_);
    }

    std::fill_n(accL_, n, 0.0f);
    std::fill_n(accR_, n, 0.0f);
    const Resampler resampler = resampler_.load(std::memory_order_relaxed);
    const kernels::Set& set = kernels_[std::size_t(resampler)];
    const bool sinc = resampler == Resampler::Sinc;
    for (std::uint32_t i = 0; i < activeCount_;) {
        Voice* v = active_[i];
        if (i + 1 < activeCount_ && !active_[i + 1]->disk.stream)
            prefetch(*active_[i + 1], n, sinc);
        renderVoice(*v, n, set);
        if (i < activeCount_ && active_[i] == v)
            ++i;
    }

    if (!masterL_.moving() && !masterR_.moving() && !masterFade_.moving()) {
        const float gl = masterL_.value * masterFade_.value;
        const float gr = masterR_.value * masterFade_.value;
        for (int k = 0; k < n; ++k) {
            out[2 * k] = accL_[k] * gl;
            out[2 * k + 1] = accR_[k] * gr;
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const float f = masterFade_.at(k + 1);
            out[2 * k] = accL_[k] * masterL_.at(k + 1) * f;
            out[2 * k + 1] = accR_[k] * masterR_.at(k + 1) * f;
        }
        masterL_.advance(n);
        masterR_.advance(n);
        masterFade_.advance(n);
    }
    if (!masterOn_ && !masterFade_.moving())
        freeze();
}

// The sources of many voices do not stay in the cache from one block to the next: asking for the
// next voice's stretch of data while this one mixes hides most of the wait for it.
void Mixer::prefetch(const Voice& v, int n, bool sinc) const
{
    const std::uint64_t step = v.life.params->step.load(std::memory_order_relaxed);
    const int reach = sinc ? sincTables_.For(step).taps / 2 : 2;
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(v.play.pos >> 32) - reach);
    const std::int64_t last = std::min<std::int64_t>(v.data.frames, std::int64_t((v.play.pos + step * std::uint64_t(n)) >> 32) + reach + 1);
    const std::int64_t frameBytes = v.data.channels * (v.data.isFloat ? 4 : 2);
    const char* data = static_cast<const char*>(v.data.samples);
    for (std::int64_t at = first * frameBytes; at < last * frameBytes; at += 64)
        __builtin_prefetch(data + at);
}

void Mixer::renderVoice(Voice& v, int n, const kernels::Set& set)
{
    const std::uint64_t gainBits = v.life.params->gains.load(std::memory_order_relaxed);
    if (gainBits != v.level.gainBits) {
        v.level.gainBits = gainBits;
        float left, right;
        unpackGains(gainBits, left, right);
        v.level.left.to(left, rampFrames_);
        v.level.right.to(right, rampFrames_);
        if (v.life.slot == probeSlot_) {
            probeGains_.store(gainBits, std::memory_order_relaxed);
            probeTime_.store(steadyNanoseconds(), std::memory_order_relaxed);
            probeDone_.store(probeArming_, std::memory_order_release);
            probeAnswered_ = probeArming_;
            probeSlot_ = kNoSlot;
        }
    }
    // A new rate glides in over the ramp time: taken at once, the jump in the wave's slope is
    // a click wherever the block boundary meets a steep part of the wave.
    const std::uint64_t targetStep = v.life.params->step.load(std::memory_order_relaxed);
    if (targetStep != v.play.targetStep) {
        v.play.targetStep = targetStep;
        v.play.glideLeft = rampFrames_;
    }
    const bool looped = v.life.params->looped.load(std::memory_order_relaxed) != 0;
    kernels::Source source{v.data.samples, v.data.frames, looped, nullptr, &v.play.passes};
    // A streamed voice's kernels read its window as a one-shot source starting at windowFirst.
    std::int64_t windowPasses = 0;
    std::uint64_t windowStart = 0;
    auto openWindow = [&](int frames) {
        const std::int64_t windowFrames = fillWindow(v, frames);
        source.frames = looped ? windowFrames : v.data.frames - v.disk.windowFirst;
        source.looped = false;
        source.passes = &windowPasses;
        windowStart = std::uint64_t(v.disk.windowFirst) << 32;
        return windowFrames != 0;
    };
    if (v.disk.stream && !openWindow(n))
        return;
    const auto& byFormat = set[v.data.isFloat][v.data.channels == 2];
    const auto& linearFormat = kernels_[std::size_t(Resampler::Linear)][v.data.isFloat][v.data.channels == 2];

    int done = 0;
    while (done < n) {
        // One piece runs up to where a ramp or a fade ends, so that its weights are two straight lines.
        int len = n - done;
        const Voice::Level& level = v.level;
        if (level.fade.moving())
            len = std::min(len, level.fade.left);
        if (level.left.moving())
            len = std::min(len, level.left.left);
        if (v.play.glideLeft > 0) {
            len = std::min({len, v.play.glideLeft, kGlidePieceFrames});
            v.play.step += std::uint64_t((std::int64_t(v.play.targetStep) - std::int64_t(v.play.step)) * len / v.play.glideLeft);
            v.play.glideLeft -= len;
            if (v.play.glideLeft == 0)
                v.play.step = v.play.targetStep;
        }
        source.sinc = &sincTables_.For(v.play.step);
        // At exactly the output's rate, on a source frame, every output frame is a source
        // frame: nothing to filter, and the linear kernel copies it exactly.
        std::uint64_t pos = v.disk.stream ? v.disk.pos - windowStart : v.play.pos;
        const bool copies = v.play.step == std::uint64_t(1) << 32 && std::uint32_t(pos) == 0;
        const auto& pieceFormat = copies && &set == &kernels_[std::size_t(Resampler::Sinc)] ? linearFormat : byFormat;
        const bool ramped = level.left.moving() || level.fade.moving();
        const kernels::Weights weights{level.left.value,  level.right.value,
                                       level.left.slope(), level.right.slope(),
                                       level.fade.value * v.data.scale, level.fade.slope() * v.data.scale};
        const int got = pieceFormat[ramped](source, pos, v.play.step, weights, accL_ + done, accR_ + done, len);
        if (v.disk.stream) {
            v.disk.pos = pos + windowStart;
            const std::uint64_t end = std::uint64_t(v.data.frames) << 32;
            v.play.passes = looped ? std::int64_t(v.disk.pos / end) : 0;
            v.play.pos = looped ? v.disk.pos % end : v.disk.pos;
        } else {
            v.play.pos = pos;
        }
        v.level.advance(got);
        done += got;
        if (v.level.fade.target == 0.0f && !v.level.fade.moving()) {
            finishFadeOut(v);
        } else if (got < len) {
            if (v.life.after != AfterNothing) {
                // Ran out of data while fading out: the fade's purpose is served.
                finishFadeOut(v);
            } else {
                v.life.report->position.store(v.data.frames, std::memory_order_relaxed);
                v.life.report->ended.store(v.life.serial, std::memory_order_release);
                deactivate(v);
                if (!events_.push(v.life.slot))
                    eventsOverflowed_.store(true, std::memory_order_release);
                return;
            }
        }
        if (v.life.activeIndex < 0)
            return;
        // Restarted elsewhere: the rest of the block reads another stretch of the wave.
        if (v.disk.stream && std::exchange(v.disk.moved, false) && !openWindow(n - done))
            return;
    }
    publish(v);
}

void Mixer::moveTo(Voice& v, std::uint64_t pos)
{
    v.play.pos = pos;
    v.play.passes = 0;
    if (v.disk.stream) {
        v.disk.pos = pos;
        v.disk.moved = true;
        v.disk.stream->request(std::max<std::int64_t>(0, std::int64_t(pos >> 32) - streamReach_));
    }
}

// Brings the stretch of a streamed voice's wave that this block reads into its window; the
// number of frames there, or 0 when the reader has not decoded them yet (the block is then
// silent and the voice stays where it is).
std::int64_t Mixer::fillWindow(Voice& v, int n)
{
    const bool looped = v.life.params->looped.load(std::memory_order_relaxed) != 0;
    // Looping turned off after the end was passed: on from the same place in the content.
    if (!looped && v.disk.pos != v.play.pos)
        moveTo(v, v.play.pos);
    const std::uint64_t step = std::max(v.play.step, v.play.targetStep);
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(v.disk.pos >> 32) - streamReach_);
    const std::int64_t last =
        std::int64_t((v.disk.pos + step * std::uint64_t(n + kernels::kWidestKernel)) >> 32) + streamReach_ + 2;
    if (first < v.disk.stream->requested())
        v.disk.stream->request(first);
    v.disk.stream->releaseBefore(first);
    bool copied = last - first <= WaveStream::kWindowFrames;
    while (copied && !v.disk.stream->copy(first, last)) {
        if (!waitsForStreams_.load(std::memory_order_relaxed)) {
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
    streamUnderruns_.fetch_add(1, std::memory_order_relaxed);
    // A fade-out nobody would hear: done at once, so stops and releases never wait for the disk.
    if (v.level.fade.target == 0.0f)
        finishFadeOut(v);
    if (v.life.activeIndex >= 0)
        publish(v);
    return 0;
}

} // namespace audio
