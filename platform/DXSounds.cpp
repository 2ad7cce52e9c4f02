/*
 * Plays wave files through a software mixer. TDXSound opens a TDirectSound, which owns the mixer
 * and feeds it to SDL, to a null output or, offline, to whoever calls Render. A TAudioFileStream
 * loads a file, attaches its samples to a mixer slot and sends its changes there, while
 * AudioCallback renders the mix. Ended voices come back through ProcessEvents, which a timer calls
 * when there is a QCoreApplication. Samples that rendering may still be reading wait in FRetired
 * until the mixer has released them.
 */
#include "DXSounds.h"

#include <SDL.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "uMixer.h"
#include "uNullOutput.h"
#include "uWavRecorder.h"
#include "uWaveData.h"

using audio::kNoSlot;

namespace {

constexpr int kDeviceRate = 48000;
constexpr int kDeviceBlockFrames = 256;
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 384000;
constexpr int kEventPollMs = 10;

// The volume sets both sides, and the pan then lowers only the side it points away from. A pan of
// 600 multiplies the left gain by that of -600 and leaves the right one alone; a pan of 0 changes
// neither.
void GainsOf(std::int32_t volume, std::int32_t pan, float& left, float& right)
{
    const float gain = audio::GainOfCentibels(volume);
    left = gain * (pan > 0 ? audio::GainOfCentibels(-pan) : 1.0f);
    right = gain * (pan < 0 ? audio::GainOfCentibels(pan) : 1.0f);
}

TWaveFormat MixFormat(int rate)
{
    TWaveFormat f;
    f.wFormatTag = 3;
    f.nChannels = 2;
    f.nSamplesPerSec = std::uint32_t(rate);
    f.wBitsPerSample = 32;
    // Two channels of 4 bytes make 8 bytes a frame, so a rate of 48000 gives 384000 bytes per
    // second.
    f.nBlockAlign = 8;
    f.nAvgBytesPerSec = std::uint32_t(rate) * 8;
    return f;
}

} // namespace

// ---- TDirectSound ----

struct TDirectSound::Retired {
    std::uint32_t slot;
    std::uint64_t serial; // 0: never confirmed, freed with the device
    // Owned here from the moment the stream lets go, so that the samples outlive the last read of
    // them.
    std::unique_ptr<audio::WaveData> data;
};

TDirectSound::TDirectSound(int SampleRate, bool Offline) : FOffline(Offline), FSampleRate(SampleRate)
{
    // A rate of 0 leaves the mixer out, because Open learns the real rate only from the SDL device
    // and creates it then. The timer started below needs the mixer, but it fires from the event
    // loop and so not before Open has returned.
    if (SampleRate > 0)
        FMixer = std::make_unique<audio::Mixer>(SampleRate, Offline);
    if (QCoreApplication::instance()) {
        FTimer = std::make_unique<QTimer>();
        FTimer->setInterval(kEventPollMs);
        QObject::connect(FTimer.get(), &QTimer::timeout, [this] { ProcessEvents(); });
        FTimer->start();
    }
}

std::unique_ptr<TDirectSound> TDirectSound::CreateOffline(int SampleRate)
{
    if (SampleRate < kMinRate || SampleRate > kMaxRate)
        throw EAudioError("Offline audio device: sample rate " + std::to_string(SampleRate) + " outside " +
                          std::to_string(kMinRate) + ".." + std::to_string(kMaxRate));
    return std::unique_ptr<TDirectSound>(new TDirectSound(SampleRate, true));
}

std::unique_ptr<TDirectSound> TDirectSound::Open(const std::string& Driver)
{
    if (Driver == "null") {
        std::unique_ptr<TDirectSound> d(new TDirectSound(kDeviceRate, false));
        d->FBlockFrames = kDeviceBlockFrames;
        d->FMixer->setLiveRenderer(true);
        // The output comes last: from here on its thread may call AudioCallback, which needs the
        // mixer.
        d->FNullOutput = std::make_unique<audio::NullOutput>(
            kDeviceRate, kDeviceBlockFrames,
            [](void* user, float* out, int frames) { static_cast<TDirectSound*>(user)->AudioCallback(out, frames); },
            d.get());
        return d;
    }
    std::unique_ptr<TDirectSound> d(new TDirectSound(0, false));
    if (!Driver.empty())
        SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, Driver.c_str(), SDL_HINT_OVERRIDE);
    const int initResult = SDL_InitSubSystem(SDL_INIT_AUDIO);
    // The hint is reset whether or not the start succeeded, so a driver chosen for this device
    // does not stick to a later Open without one.
    if (!Driver.empty())
        SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (initResult != 0)
        throw EAudioError(std::string("Cannot start audio") + (Driver.empty() ? "" : " driver \"" + Driver + "\"") +
                          ": " + SDL_GetError());
    // Set only after a successful start, so that the destructor quits the subsystem exactly when
    // it was started. The errors raised below rely on this, as they destroy the half-built device.
    d->FSdlInitialised = true;

    SDL_AudioSpec want{};
    SDL_AudioSpec have{};
    want.freq = kDeviceRate;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = kDeviceBlockFrames;
    want.callback = &TDirectSound::SdlCallback;
    want.userdata = d.get();
    // Rate and block size as the device likes them (we mix at any rate); SDL converts the format
    // and channel count when the device differs.
    d->FDevice = SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                     SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (d->FDevice == 0) {
        const char* driver = SDL_GetCurrentAudioDriver();
        throw EAudioError(std::string("Cannot open the audio device (") + (driver ? driver : "no driver") +
                          "): " + SDL_GetError());
    }
    if (have.freq < kMinRate || have.freq > kMaxRate)
        throw EAudioError("The audio device runs at " + std::to_string(have.freq) + " Hz, outside " +
                          std::to_string(kMinRate) + ".." + std::to_string(kMaxRate));
    d->FSampleRate = have.freq;
    d->FBlockFrames = have.samples;
    d->FMixer = std::make_unique<audio::Mixer>(have.freq, false);
    d->FMixer->setLiveRenderer(true);
    // SDL opens a device paused, so the callback first runs after this call, when the mixer and
    // the actual rate are in place.
    SDL_PauseAudioDevice(d->FDevice, 0);
    return d;
}

TDirectSound::~TDirectSound()
{
    // The order matters: first the timer, then both outputs, so that nothing renders or reports
    // ends while the rest is taken down.
    FTimer.reset();
    FNullOutput.reset(); // returns once its thread has finished for good
    if (FDevice != 0)
        SDL_CloseAudioDevice(FDevice); // returns once the callback has finished for good
    if (FSdlInitialised)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    StopRecording();
    // Streams may outlive the device. Each one forgets it here and does not call back into it from
    // its own destructor.
    for (TAudioFileStream* stream : FStreams)
        stream->DeviceGone();
    FRetired.clear();
}

int TDirectSound::SampleRate() const
{
    return FSampleRate;
}

void TDirectSound::SdlCallback(void* User, std::uint8_t* Stream, int Len)
{
    // Len counts bytes, and a stereo float frame has 8: 2048 bytes are 256 frames.
    static_cast<TDirectSound*>(User)->AudioCallback(reinterpret_cast<float*>(Stream), Len / int(2 * sizeof(float)));
}

void TDirectSound::AudioCallback(float* Out, int Frames)
{
    FMixer->render(Out, Frames);
    // The flag is raised before the pointer is loaded, while StopRecording clears the pointer
    // before it looks at the flag. So either this call sees no recorder, or StopRecording sees the
    // flag and waits. Both sides need the default sequentially consistent order for that.
    FRecorderBusy.store(true);
    if (audio::WavRecorder* recorder = FRecorderLive.load())
        recorder->write(Out, Frames);
    FRecorderBusy.store(false, std::memory_order_release);
}

void TDirectSound::Render(float* StereoOut, int Frames)
{
    if (!FOffline)
        throw EAudioError("Render: a device's mix is rendered by its own audio thread");
    if (Frames > 0)
        AudioCallback(StereoOut, Frames);
}

void TDirectSound::ProcessEvents()
{
    std::uint32_t slot;
    // The slot may have no stream any more, or a newer start by now. The first is checked here,
    // the second by VoiceEnded through the serial.
    while (FMixer->popEnded(slot))
        if (slot < FBySlot.size() && FBySlot[slot])
            FBySlot[slot]->VoiceEnded(FMixer->endedSerial(slot));
    // After an overflow the queue no longer tells which voices ended, so every stream is offered
    // its slot's last ended serial. Those it does not concern ignore it, as the serial differs
    // from their current start.
    if (FMixer->takeOverflow())
        for (std::uint32_t s = 0; s < FBySlot.size(); ++s)
            if (FBySlot[s])
                FBySlot[s]->VoiceEnded(FMixer->endedSerial(s));
    Reclaim();
}

void TDirectSound::SetResampler(audio::Resampler Value)
{
    FMixer->setResampler(Value);
}

void TDirectSound::ProbeVolume(const TAudioFileStream* Stream)
{
    // A stream of another device, or one without a slot, is passed over silently.
    if (Stream && Stream->FDevice == this && Stream->FSlot != kNoSlot)
        FMixer->armProbe(Stream->FSlot);
}

TDirectSound::TVolumeProbe TDirectSound::VolumeProbe() const
{
    TVolumeProbe probe;
    float left, right;
    // Until there is a result, the probe is returned with Fired as it was constructed.
    if (!FMixer->probeResult(probe.Nanoseconds, left, right))
        return probe;
    probe.Fired = true;
    // Pan only ever lowers one side, so the louder side carries the volume.
    probe.Volume = std::int32_t(std::lround(2000.0 * std::log10(double(std::max(left, right)))));
    return probe;
}

void TDirectSound::StartRecording(const std::string& Path)
{
    StopRecording();
    auto recorder = std::make_unique<audio::WavRecorder>(Path, FSampleRate, !FOffline);
    // The audio thread goes by FRecorderLive alone; FRecorder holds the ownership and is touched
    // only by the controlling side.
    FRecorderLive.store(recorder.get());
    FRecorder = std::move(recorder);
}

void TDirectSound::StopRecording()
{
    if (!FRecorder)
        return;
    FRecorderLive.store(nullptr);
    // The audio thread may have picked up the pointer just before; it is done with it once it is
    // no longer inside the callback.
    while (FRecorderBusy.load())
        std::this_thread::yield();
    FRecorder.reset();
}

bool TDirectSound::Recording() const
{
    return FRecorder != nullptr;
}

void TDirectSound::Register(TAudioFileStream* Stream)
{
    FStreams.push_back(Stream);
}

void TDirectSound::Unregister(TAudioFileStream* Stream)
{
    FStreams.erase(std::find(FStreams.begin(), FStreams.end(), Stream));
}

void TDirectSound::Retire(std::uint32_t Slot, std::unique_ptr<audio::WaveData> Data)
{
    // The slot is unmapped first, so an end still queued for it no longer reaches the stream,
    // which may be on its way to destruction. The serial from detach is what Reclaim later asks
    // the mixer about.
    FBySlot[Slot] = nullptr;
    FRetired.push_back({Slot, FMixer->detach(Slot), std::move(Data)});
    Reclaim();
}

void TDirectSound::Reclaim()
{
    for (std::size_t i = 0; i < FRetired.size();) {
        // A slot is freed only once the mixer has released it; earlier, a new stream could be
        // given a slot whose old samples are still being read. The last entry fills the gap, so i
        // stays where it is to check that entry too.
        if (FMixer->released(FRetired[i].slot, FRetired[i].serial)) {
            FMixer->freeSlot(FRetired[i].slot);
            FRetired[i] = std::move(FRetired.back());
            FRetired.pop_back();
        } else {
            ++i;
        }
    }
}

// ---- TDirectSoundBuffer ----

TDirectSound& TDirectSoundBuffer::Device() const
{
    // The property accessors call this even when they need nothing from the device, so that using
    // the buffer without one raises the reason Initialize kept.
    if (!FOwner->FDSound)
        throw EAudioError("No audio output: " +
                          (FOwner->FInitError.empty() ? std::string("the device is not initialised") : FOwner->FInitError));
    return *FOwner->FDSound;
}

void TDirectSoundBuffer::Apply()
{
    float left, right;
    GainsOf(FVolume, FPan, left, right);
    Device().FMixer->setMasterGains(left, right);
}

void TDirectSoundBuffer::SetVolume(std::int32_t Value)
{
    Device();
    // A value out of range is ignored without an error, and the former one stays in force.
    if (Value < kMinVolume || Value > kMaxVolume)
        return;
    FVolume = Value;
    Apply();
}

std::int32_t TDirectSoundBuffer::Volume() const
{
    Device();
    return FVolume;
}

void TDirectSoundBuffer::SetPan(std::int32_t Value)
{
    Device();
    if (Value < kMinPan || Value > kMaxPan)
        return;
    FPan = Value;
    Apply();
}

std::int32_t TDirectSoundBuffer::Pan() const
{
    Device();
    return FPan;
}

void TDirectSoundBuffer::SetFrequency(std::int32_t Value)
{
    Device();
    if (Value < kMinFrequency || Value > kMaxFrequency)
        return;
    // Only remembered and given back by Frequency: the mixer is not told, and the mix keeps the
    // device's rate.
    FFrequency = Value;
}

std::int32_t TDirectSoundBuffer::Frequency() const
{
    Device();
    return FFrequency;
}

TWaveFormat& TDirectSoundBuffer::Format()
{
    Device();
    return FFormat;
}

void TDirectSoundBuffer::Play(bool Loop)
{
    (void)Loop;
    // This switches the whole mix on, whatever Loop says; the streams keep their own playing
    // state.
    Device().FMixer->setMasterRunning(true);
    FPlaying = true;
}

void TDirectSoundBuffer::Stop()
{
    Device().FMixer->setMasterRunning(false);
    FPlaying = false;
}

bool TDirectSoundBuffer::Playing() const
{
    Device();
    return FPlaying;
}

// ---- TDXSound ----

TDXSound::TDXSound() : FPrimary(this) {}

TDXSound::~TDXSound()
{
    Finalize();
}

void TDXSound::Loaded()
{
    if (AutoInitialize)
        Initialize();
}

void TDXSound::Initialize()
{
    if (FDSound)
        return;
    try {
        FDSound = TDirectSound::Open(Driver);
    } catch (const EAudioError& e) {
        // A failed open is not raised here. The text is kept, and the first use of the primary
        // buffer raises it, so a program can start without sound.
        FInitError = e.what();
        return;
    }
    FInitError.clear();
    FPrimary.FPlaying = false;
    FPrimary.FFormat = MixFormat(FDSound->SampleRate());
    FPrimary.FFrequency = FDSound->SampleRate();
    // A volume and pan set on an earlier device are carried over to the new mixer. FDSound has to
    // be assigned by now, since Apply reaches the mixer through it.
    FPrimary.Apply();
    // An empty KORA_RECORD counts as unset.
    if (const char* path = std::getenv("KORA_RECORD"); path && *path)
        FDSound->StartRecording(path);
}

void TDXSound::Finalize()
{
    // Destroying the device also cuts the streams loose from it. They do not come back to life
    // with a later Initialize, because each holds on to the device it was created with.
    FDSound.reset();
    FPrimary.FPlaying = false;
}

// ---- TAudioFileStream ----

TAudioFileStream::TAudioFileStream(TDirectSound* DSound) : FDevice(DSound), FSlot(kNoSlot)
{
    if (!DSound)
        throw EAudioError("Cannot create an audio stream: no audio device");
    FDevice->Register(this);
}

TAudioFileStream::~TAudioFileStream()
{
    // Once the device is gone there is no slot to give back and no list to leave.
    if (FDevice) {
        ReleaseVoice();
        FDevice->Unregister(this);
    }
}

void TAudioFileStream::ReleaseVoice()
{
    if (FSlot != kNoSlot) {
        // The samples go to the device instead of being freed, since the audio thread may be in
        // the middle of reading them.
        FDevice->Retire(FSlot, std::move(FData));
        FSlot = kNoSlot;
    }
    FPlaying = false;
}

void TAudioFileStream::DeviceGone()
{
    // The samples and FPosition stay, so Position still answers, with the last position stored.
    FDevice = nullptr;
    FSlot = kNoSlot;
    FPlaying = false;
}

std::string TAudioFileStream::OpenedPath(std::string Path)
{
    std::replace(Path.begin(), Path.end(), '\\', '/');
    return Path;
}

void TAudioFileStream::SetFileName(const std::string& Path)
{
    const std::string path = OpenedPath(Path);
    // The new file is loaded and attached before the old voice is released. If loading raises, the
    // stream keeps its old file and goes on playing it.
    auto data = std::make_unique<audio::WaveData>(audio::LoadWaveData(path));

    std::uint32_t slot = kNoSlot;
    if (FDevice) {
        float left, right;
        GainsOf(FVolume, FPan, left, right);
        // A frequency set on the stream outlasts a change of file; 0 means the file's own rate.
        const std::uint32_t rate = FFrequency != 0 ? std::uint32_t(FFrequency) : data->format.nSamplesPerSec;
        slot = FDevice->FMixer->attach(data.get(), left, right, FDevice->FMixer->stepFor(rate), FLooped);
    }
    ReleaseVoice();
    FData = std::move(data);
    FFormat = FData->format;
    // Keeps the path as the caller wrote it, backslashes included; only the loading uses the
    // converted one.
    FFileName = Path;
    FPosition = 0;
    FSlot = slot;
    if (slot != kNoSlot) {
        // The table is indexed by slot and grows on demand: slot 5 needs 6 entries, and those
        // added in between are null.
        if (FDevice->FBySlot.size() <= slot)
            FDevice->FBySlot.resize(slot + 1, nullptr);
        FDevice->FBySlot[slot] = this;
    }
}

void TAudioFileStream::SetLooped(bool Value)
{
    FLooped = Value;
    if (FSlot != kNoSlot)
        FDevice->FMixer->setLooped(FSlot, Value);
}

void TAudioFileStream::Play()
{
    // Does nothing when already playing, without a slot or with an empty file, so a second Play
    // does not restart the sound.
    if (FPlaying || FSlot == kNoSlot || FData->frames == 0)
        return;
    // The serial identifies this start. Position compares it with what the mixer has applied, and
    // VoiceEnded with what has ended.
    FStartSerial = FDevice->FMixer->start(FSlot, FPosition);
    FPlaying = true;
}

void TAudioFileStream::Stop()
{
    if (!FPlaying)
        return;
    // Has to be read while FPlaying is still set and before the mixer stops, or Position would
    // return the place the last start began at.
    const std::int64_t reached = Position();
    FDevice->FMixer->stop(FSlot);
    FPosition = reached;
    FPlaying = false;
}

void TAudioFileStream::SetPosition(std::int64_t Frames)
{
    // The end itself is allowed: a file of 1000 frames takes 0 to 1000. Without a file only 0
    // passes.
    if (Frames < 0 || Frames > (FData ? FData->frames : 0))
        return;
    // While playing, a jump is a new start with a new serial, which makes an end still under way
    // for the old one stale. FPosition is set as well, as Position reports it until the mixer has
    // taken the start.
    if (FPlaying)
        FStartSerial = FDevice->FMixer->start(FSlot, Frames);
    FPosition = Frames;
}

std::int64_t TAudioFileStream::Position() const
{
    // Until the mixer has taken the last start, its playhead still shows the time before it.
    if (!FPlaying || FDevice->FMixer->appliedSerial(FSlot) < FStartSerial)
        return FPosition;
    return std::clamp<std::int64_t>(FDevice->FMixer->position(FSlot), 0, FData->frames);
}

void TAudioFileStream::VoiceEnded(std::uint64_t Serial)
{
    // An end reported for an older start (the stream was stopped or rewound since) is stale.
    if (FPlaying && Serial == FStartSerial) {
        FPlaying = false;
        // The stream rests at its end, so a later Play starts from there unless SetPosition
        // rewinds it first.
        FPosition = FData->frames;
    }
}

void TAudioFileStream::SendGains()
{
    if (FSlot == kNoSlot)
        return;
    float left, right;
    GainsOf(FVolume, FPan, left, right);
    FDevice->FMixer->setGains(FSlot, left, right);
}

void TAudioFileStream::SendStep()
{
    // Frequency() is used rather than FFrequency, so that setting 0 brings back the file's own
    // rate.
    if (FSlot != kNoSlot)
        FDevice->FMixer->setStep(FSlot, FDevice->FMixer->stepFor(Frequency()));
}

void TAudioFileStream::SetVolume(std::int32_t Value)
{
    // Values out of range are dropped silently, here as in SetPan and SetFrequency. A valid one is
    // stored even without a slot, and SetFileName applies it when it attaches the next file.
    if (Value < kMinVolume || Value > kMaxVolume)
        return;
    FVolume = Value;
    SendGains();
}

void TAudioFileStream::SetPan(std::int32_t Value)
{
    if (Value < kMinPan || Value > kMaxPan)
        return;
    FPan = Value;
    SendGains();
}

void TAudioFileStream::SetFrequency(std::int32_t Value)
{
    // 0 is let through ahead of the range check because it stands for the file's own rate.
    if (Value != 0 && (Value < kMinFrequency || Value > kMaxFrequency))
        return;
    FFrequency = Value;
    SendStep();
}

std::int32_t TAudioFileStream::Frequency() const
{
    return FFrequency != 0 ? FFrequency : std::int32_t(FFormat.nSamplesPerSec);
}
