#include "uMixer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "DXSounds.h"
#include "uWaveData.h"

namespace audio {

namespace {

enum After : int { AfterNothing, AfterStop, AfterRestart, AfterRelease };

constexpr std::size_t kCommandCapacity = 16384;
constexpr std::size_t kEventCapacity = 4096;
constexpr int kQueueWaitMs = 2000;
constexpr float kFracScale = 1.0f / 4294967296.0f;

std::uint64_t packGains(float left, float right)
{
    return std::uint64_t(std::bit_cast<std::uint32_t>(left)) | (std::uint64_t(std::bit_cast<std::uint32_t>(right)) << 32);
}

void unpackGains(std::uint64_t bits, float& left, float& right)
{
    left = std::bit_cast<float>(std::uint32_t(bits));
    right = std::bit_cast<float>(std::uint32_t(bits >> 32));
}

// Catmull-Rom: passes through every sample, continuous slope, four taps around the playhead.
inline float hermite(float xm1, float x0, float x1, float x2, float t)
{
    const float c1 = 0.5f * (x1 - xm1);
    const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
    const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
    return ((c3 * t + c2) * t + c1) * t + x0;
}

// Renders up to len frames of one source into l (and r for stereo), advancing pos. Returns fewer
// than len only when a non-looped source ends. The bulk runs without any edge test: only the few
// frames whose four taps straddle the start or the end take the slow path, which wraps (looped)
// or reads silence (not looped) outside the data.
template <typename S, int C>
int resampleSource(const S* x, std::int64_t frames, std::uint64_t& pos, std::uint64_t step, bool looped, float* l,
                   float* r, int len)
{
    if (frames <= 0)
        return 0;
    const std::uint64_t end = std::uint64_t(frames) << 32;
    const std::uint64_t fastLimit = frames > 2 ? std::uint64_t(frames - 2) << 32 : 0;
    int k = 0;
    while (k < len) {
        if (pos >= end) {
            if (!looped)
                break;
            pos %= end;
        }
        const std::int64_t idx = std::int64_t(pos >> 32);
        if (idx >= 1 && pos < fastLimit) {
            std::uint64_t m = (fastLimit - pos + step - 1) / step;
            m = std::min<std::uint64_t>(m, std::uint64_t(len - k));
            float* lo = l + k;
            float* ro = r + k;
            for (std::uint64_t j = 0; j < m; ++j) {
                const S* p = x + (std::size_t(pos >> 32) - 1) * C;
                const float t = float(std::uint32_t(pos)) * kFracScale;
                lo[j] = hermite(float(p[0]), float(p[C]), float(p[2 * C]), float(p[3 * C]), t);
                if constexpr (C == 2)
                    ro[j] = hermite(float(p[1]), float(p[3]), float(p[5]), float(p[7]), t);
                pos += step;
            }
            k += int(m);
        } else {
            auto at = [&](std::int64_t i, int c) -> float {
                if (looped) {
                    i %= frames;
                    if (i < 0)
                        i += frames;
                } else if (i < 0 || i >= frames) {
                    return 0.0f;
                }
                return float(x[i * C + c]);
            };
            const float t = float(std::uint32_t(pos)) * kFracScale;
            l[k] = hermite(at(idx - 1, 0), at(idx, 0), at(idx + 1, 0), at(idx + 2, 0), t);
            if constexpr (C == 2)
                r[k] = hermite(at(idx - 1, 1), at(idx, 1), at(idx + 1, 1), at(idx + 2, 1), t);
            pos += step;
            ++k;
        }
    }
    return k;
}

} // namespace

float GainOfCentibels(std::int32_t hundredthsDb)
{
    return float(std::pow(10.0, double(hundredthsDb) / 2000.0));
}

struct Mixer::Voice {
    const void* samples = nullptr;
    int channels = 1;
    bool isFloat = false;
    std::int64_t frames = 0;
    float scale = 1.0f; // brings 16-bit sources to +-1.0
    std::uint64_t pos = 0;
    std::uint64_t serial = 0;
    std::uint64_t gainBits = 0;
    float gainL = 0.0f, gainR = 0.0f, targetL = 0.0f, targetR = 0.0f, rampL = 0.0f, rampR = 0.0f;
    int rampLeft = 0;
    float fade = 0.0f, fadeStep = 0.0f, fadeTarget = 0.0f;
    int fadeLeft = 0;
    int after = AfterNothing; // what the end of the current fade-out leads to
    std::int64_t restartFrame = 0;
    std::int32_t activeIndex = -1;
    std::uint32_t slot = 0;
    Params* params = nullptr;
    Report* report = nullptr;
};

struct Mixer::Chunk {
    Voice voices[kChunkVoices];
    Params params[kChunkVoices];
    Report reports[kChunkVoices];
};

Mixer::Mixer(int sampleRate, bool masterRunning)
    : sampleRate_(sampleRate),
      fadeFrames_(std::max(1, int(std::lround(sampleRate * kFadeSeconds)))),
      rampFrames_(std::max(1, int(std::lround(sampleRate * kRampSeconds)))),
      freeSlots_(std::make_unique<std::uint32_t[]>(kMaxVoices)),
      chunks_(std::make_unique<std::atomic<Chunk*>[]>(kMaxVoices >> kChunkShift)),
      commands_(kCommandCapacity),
      events_(kEventCapacity),
      masterGains_(packGains(1.0f, 1.0f)),
      masterRunning_(masterRunning),
      active_(std::make_unique<Voice*[]>(kMaxVoices)),
      frozen_(!masterRunning),
      masterOn_(masterRunning),
      masterFade_(masterRunning ? 1.0f : 0.0f),
      masterGainBits_(packGains(1.0f, 1.0f)),
      masterL_(1.0f), masterR_(1.0f), masterTargetL_(1.0f), masterTargetR_(1.0f),
      scratch_(std::make_unique<float[]>(4 * kMaxBlockFrames))
{
    accL_ = scratch_.get();
    accR_ = accL_ + kMaxBlockFrames;
    tmpL_ = accR_ + kMaxBlockFrames;
    tmpR_ = tmpL_ + kMaxBlockFrames;
}

Mixer::~Mixer()
{
    for (std::uint32_t i = 0; i < (kMaxVoices >> kChunkShift); ++i)
        delete chunks_[i].load(std::memory_order_relaxed);
}

Mixer::Voice& Mixer::voice(std::uint32_t slot) const
{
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
    const std::uint32_t slot = fresh ? nextSlot_ : freeSlots_[freeSlotCount_ - 1];
    std::atomic<Chunk*>& chunk = chunks_[slot >> kChunkShift];
    if (!chunk.load(std::memory_order_relaxed))
        chunk.store(new Chunk, std::memory_order_release);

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
    const Command command{Command::Detach, slot, nextSerial_++, 0, nullptr};
    return trySend(command) ? command.serial : 0;
}

bool Mixer::released(std::uint32_t slot, std::uint64_t serial) const
{
    return serial != 0 && report(slot).released.load(std::memory_order_acquire) >= serial;
}

void Mixer::freeSlot(std::uint32_t slot)
{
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

// ---- Audio thread ----

void Mixer::activate(Voice& v)
{
    v.activeIndex = std::int32_t(activeCount_);
    active_[activeCount_++] = &v;
}

void Mixer::deactivate(Voice& v)
{
    if (v.activeIndex < 0)
        return;
    Voice* last = active_[--activeCount_];
    active_[v.activeIndex] = last;
    last->activeIndex = v.activeIndex;
    v.activeIndex = -1;
}

void Mixer::adoptTargetGains(Voice& v)
{
    v.gainBits = v.params->gains.load(std::memory_order_relaxed);
    unpackGains(v.gainBits, v.targetL, v.targetR);
    v.gainL = v.targetL;
    v.gainR = v.targetR;
    v.rampLeft = 0;
}

void Mixer::startFadeIn(Voice& v)
{
    v.fadeTarget = 1.0f;
    v.fadeLeft = std::max(1, int(std::ceil((1.0f - v.fade) * float(fadeFrames_))));
    v.fadeStep = (1.0f - v.fade) / float(v.fadeLeft);
}

void Mixer::startFadeOut(Voice& v, int after)
{
    v.after = after;
    v.fadeTarget = 0.0f;
    v.fadeLeft = int(std::ceil(v.fade * float(fadeFrames_)));
    if (v.fadeLeft == 0 || frozen_) {
        finishFadeOut(v);
        return;
    }
    v.fadeStep = -v.fade / float(v.fadeLeft);
}

void Mixer::finishFadeOut(Voice& v)
{
    v.fade = 0.0f;
    v.fadeLeft = 0;
    const int after = v.after;
    v.after = AfterNothing;
    switch (after) {
    case AfterRestart:
        v.pos = std::uint64_t(v.restartFrame) << 32;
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
    v.samples = nullptr;
    v.report->released.store(v.serial, std::memory_order_release);
}

void Mixer::publish(Voice& v)
{
    const std::int64_t frame = v.after == AfterRestart ? v.restartFrame : std::int64_t(v.pos >> 32);
    v.report->position.store(frame, std::memory_order_release);
}

void Mixer::apply(const Command& c)
{
    Voice& v = voice(c.slot);
    if (c.type == Command::Attach) {
        const WaveData* d = c.data;
        v = Voice{};
        v.slot = c.slot;
        v.params = &params(c.slot);
        v.report = &report(c.slot);
        v.channels = d->channels;
        v.frames = d->frames;
        v.isFloat = d->isFloat();
        v.samples = v.isFloat ? static_cast<const void*>(d->f32.data()) : static_cast<const void*>(d->s16.data());
        v.scale = v.isFloat ? 1.0f : 1.0f / 32768.0f;
        v.report->ended.store(0, std::memory_order_relaxed);
    }
    // Set before anything below can end a fade: the release and end reports carry it.
    v.serial = c.serial;
    const bool fadingOut = v.activeIndex >= 0 && v.fadeTarget == 0.0f;
    switch (c.type) {
    case Command::Attach:
        break;
    case Command::Detach:
        if (v.activeIndex < 0)
            release(v);
        else if (fadingOut)
            v.after = AfterRelease;
        else
            startFadeOut(v, AfterRelease);
        return;
    case Command::Start:
        if (v.activeIndex < 0) {
            v.pos = std::uint64_t(c.frame) << 32;
            v.after = AfterNothing;
            v.fade = 0.0f;
            adoptTargetGains(v);
            startFadeIn(v);
            activate(v);
        } else {
            v.restartFrame = c.frame;
            if (fadingOut)
                v.after = AfterRestart;
            else
                startFadeOut(v, AfterRestart);
        }
        break;
    case Command::Stop:
        if (fadingOut)
            v.after = AfterStop;
        else if (v.activeIndex >= 0)
            startFadeOut(v, AfterStop);
        break;
    }
    publish(v);
    v.report->applied.store(c.serial, std::memory_order_release);
}

void Mixer::freeze()
{
    frozen_ = true;
    // Nobody hears the fades now: settle them so stopped and released voices let go at once.
    for (std::uint32_t i = 0; i < activeCount_;) {
        Voice* v = active_[i];
        if (v->fadeTarget == 0.0f)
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

    const bool running = masterRunning_.load(std::memory_order_acquire);
    if (running != masterOn_) {
        masterOn_ = running;
        const float target = running ? 1.0f : 0.0f;
        masterFadeLeft_ = std::max(1, int(std::ceil(std::fabs(target - masterFade_) * float(fadeFrames_))));
        masterFadeStep_ = (target - masterFade_) / float(masterFadeLeft_);
        frozen_ = false;
    }
    if (frozen_) {
        std::memset(out, 0, sizeof(float) * 2 * std::size_t(n));
        return;
    }

    const std::uint64_t gainBits = masterGains_.load(std::memory_order_relaxed);
    if (gainBits != masterGainBits_) {
        masterGainBits_ = gainBits;
        unpackGains(gainBits, masterTargetL_, masterTargetR_);
        masterRampLeft_ = rampFrames_;
        masterRampL_ = (masterTargetL_ - masterL_) / float(rampFrames_);
        masterRampR_ = (masterTargetR_ - masterR_) / float(rampFrames_);
    }

    std::fill_n(accL_, n, 0.0f);
    std::fill_n(accR_, n, 0.0f);
    for (std::uint32_t i = 0; i < activeCount_;) {
        Voice* v = active_[i];
        renderVoice(*v, n);
        if (i < activeCount_ && active_[i] == v)
            ++i;
    }

    if (masterRampLeft_ == 0 && masterFadeLeft_ == 0) {
        const float gl = masterL_ * masterFade_;
        const float gr = masterR_ * masterFade_;
        for (int k = 0; k < n; ++k) {
            out[2 * k] = accL_[k] * gl;
            out[2 * k + 1] = accR_[k] * gr;
        }
    } else {
        const int rl = masterRampLeft_;
        const int fl = masterFadeLeft_;
        for (int k = 0; k < n; ++k) {
            const float kr = float(std::min(k + 1, rl));
            const float f = masterFade_ + masterFadeStep_ * float(std::min(k + 1, fl));
            out[2 * k] = accL_[k] * (masterL_ + masterRampL_ * kr) * f;
            out[2 * k + 1] = accR_[k] * (masterR_ + masterRampR_ * kr) * f;
        }
        if (n >= rl) {
            masterL_ = masterTargetL_;
            masterR_ = masterTargetR_;
            masterRampLeft_ = 0;
        } else {
            masterL_ += masterRampL_ * float(n);
            masterR_ += masterRampR_ * float(n);
            masterRampLeft_ -= n;
        }
        if (fl > 0) {
            if (n >= fl) {
                masterFade_ = masterOn_ ? 1.0f : 0.0f;
                masterFadeLeft_ = 0;
            } else {
                masterFade_ += masterFadeStep_ * float(n);
                masterFadeLeft_ -= n;
            }
        }
    }
    if (!masterOn_ && masterFadeLeft_ == 0)
        freeze();
}

void Mixer::renderVoice(Voice& v, int n)
{
    const std::uint64_t gainBits = v.params->gains.load(std::memory_order_relaxed);
    if (gainBits != v.gainBits) {
        v.gainBits = gainBits;
        unpackGains(gainBits, v.targetL, v.targetR);
        v.rampLeft = rampFrames_;
        v.rampL = (v.targetL - v.gainL) / float(rampFrames_);
        v.rampR = (v.targetR - v.gainR) / float(rampFrames_);
    }
    const std::uint64_t step = v.params->step.load(std::memory_order_relaxed);
    const bool looped = v.params->looped.load(std::memory_order_relaxed) != 0;

    int done = 0;
    while (done < n) {
        int len = n - done;
        if (v.fadeLeft > 0)
            len = std::min(len, v.fadeLeft);
        const int got = resample(v, step, looped, done, len);
        mix(v, done, got);
        done += got;
        if (v.fadeTarget == 0.0f && v.fadeLeft == 0) {
            finishFadeOut(v);
        } else if (got < len) {
            if (v.after != AfterNothing) {
                // Ran out of data while fading out: the fade's purpose is served.
                finishFadeOut(v);
            } else {
                v.report->position.store(v.frames, std::memory_order_relaxed);
                v.report->ended.store(v.serial, std::memory_order_release);
                deactivate(v);
                if (!events_.push(v.slot))
                    eventsOverflowed_.store(true, std::memory_order_release);
                return;
            }
        }
        if (v.activeIndex < 0)
            return;
    }
    publish(v);
}

int Mixer::resample(Voice& v, std::uint64_t step, bool looped, int offset, int frames)
{
    float* l = tmpL_ + offset;
    float* r = tmpR_ + offset;
    if (v.isFloat) {
        const float* x = static_cast<const float*>(v.samples);
        return v.channels == 2 ? resampleSource<float, 2>(x, v.frames, v.pos, step, looped, l, r, frames)
                               : resampleSource<float, 1>(x, v.frames, v.pos, step, looped, l, r, frames);
    }
    const std::int16_t* x = static_cast<const std::int16_t*>(v.samples);
    return v.channels == 2 ? resampleSource<std::int16_t, 2>(x, v.frames, v.pos, step, looped, l, r, frames)
                           : resampleSource<std::int16_t, 1>(x, v.frames, v.pos, step, looped, l, r, frames);
}

void Mixer::mix(Voice& v, int offset, int len)
{
    const float* a = tmpL_ + offset;
    const float* b = (v.channels == 2 ? tmpR_ : tmpL_) + offset; // mono feeds both sides equally
    float* outL = accL_ + offset;
    float* outR = accR_ + offset;

    // Split where a ramp or fade ends, so each piece is one straight loop without a test inside.
    while (len > 0) {
        if (v.rampLeft == 0 && v.fadeLeft == 0) {
            const float gl = v.gainL * v.fade * v.scale;
            const float gr = v.gainR * v.fade * v.scale;
            for (int k = 0; k < len; ++k) {
                outL[k] += a[k] * gl;
                outR[k] += b[k] * gr;
            }
            return;
        }
        int piece = len;
        if (v.rampLeft > 0)
            piece = std::min(piece, v.rampLeft);
        if (v.fadeLeft > 0)
            piece = std::min(piece, v.fadeLeft);
        const float dl = v.rampLeft > 0 ? v.rampL : 0.0f;
        const float dr = v.rampLeft > 0 ? v.rampR : 0.0f;
        const float df = (v.fadeLeft > 0 ? v.fadeStep : 0.0f) * v.scale;
        const float f0 = v.fade * v.scale;
        for (int k = 0; k < piece; ++k) {
            const float n = float(k + 1);
            const float f = f0 + df * n;
            outL[k] += a[k] * (v.gainL + dl * n) * f;
            outR[k] += b[k] * (v.gainR + dr * n) * f;
        }
        if (v.rampLeft > 0) {
            v.rampLeft -= piece;
            if (v.rampLeft == 0) {
                v.gainL = v.targetL;
                v.gainR = v.targetR;
            } else {
                v.gainL += v.rampL * float(piece);
                v.gainR += v.rampR * float(piece);
            }
        }
        if (v.fadeLeft > 0) {
            v.fadeLeft -= piece;
            v.fade = v.fadeLeft == 0 ? v.fadeTarget : v.fade + v.fadeStep * float(piece);
        }
        a += piece;
        b += piece;
        outL += piece;
        outR += piece;
        len -= piece;
    }
}

} // namespace audio
