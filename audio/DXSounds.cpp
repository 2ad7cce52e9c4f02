/*
 * Carries out play, level, pitch and recording requests from the main thread by passing them to
 * one mixer, whose blocks an SDL output, a null output or a caller of Render pulls through
 * AudioCallback. A stream takes a decoded wave from the device, attaches it to a mixer slot, and
 * from then on sends its changes under that slot number. News comes back the other way:
 * ProcessEvents collects ended voices, output notices and recording errors, and updates the
 * streams. Wave data that a stream gives up waits in FRetired until the mixer reports it released,
 * since the audio thread may still be reading it. The device tells its streams when it goes, so
 * either side may be destroyed first.
 */
#include "audio/DXSounds.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <limits>
#include <thread>

#include "audio/mixer/uFilteredWave.h"
#include "audio/mixer/uMixer.h"
#include "audio/mixer/uSincTable.h"
#include "audio/backends/uNullOutput.h"
#include "audio/backends/uSdlOutput.h"
#include "audio/uWavRecorder.h"
#include "audio/uWaveData.h"

using audio::NoSlot;

namespace {

constexpr int DeviceRate = 48000;
// At 48000 Hz a block of 256 frames lasts about 5.3 ms.
constexpr int DeviceBlockFrames = 256;
constexpr int EventPollMs = 10;

// Pan attenuates one side and leaves the other at the volume's gain. Volume -600 with Pan 1000
// gives a right gain of about 0.501 (-6 dB) and a left gain of about 0.158 (-16 dB).
void GainsOf(std::int32_t Volume, std::int32_t Pan, float& Left, float& Right)
{
    const float gain = audio::GainOfCentibels(Volume);
    Left = gain * (Pan > 0 ? audio::GainOfCentibels(-Pan) : 1.0f);
    Right = gain * (Pan < 0 ? audio::GainOfCentibels(Pan) : 1.0f);
}

// Value, when it lies in Min..Max; What names it in the error.
int Checked(const std::string& What, long long Value, int Min, int Max)
{
    // The comparison is made in long long, before the cast, so a number too large for int is
    // refused instead of wrapping into the range.
    if (Value < Min || Value > Max)
        throw EAudioError(What + ": " + std::to_string(Value) + " lies outside " + std::to_string(Min) + ".." +
                          std::to_string(Max));
    return int(Value);
}

// An unset variable and an empty one both come back as an empty string, which callers treat as
// "not chosen".
std::string EnvText(const char* Name)
{
    const char* text = std::getenv(Name);
    return text ? text : "";
}

// The whole number in the environment variable Name, Default when it is unset or empty.
int EnvNumber(const char* Name, int Default, int Min, int Max)
{
    const std::string text = EnvText(Name);
    if (text.empty())
        return Default;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Three cases are refused: no digits at all, something after the digits ("48k" stops at the
    // k), and a number beyond long long.
    if (end == text.c_str() || *end || errno != 0)
        throw EAudioError(std::string(Name) + ": \"" + text + "\" is not a whole number");
    return Checked(Name, value, Min, Max);
}

// Describes interleaved 32-bit float. For 48000 Hz and 2 channels, nBlockAlign is 4 * 2 = 8 and
// nAvgBytesPerSec is 384000.
TWaveFormat MixFormat(int Rate, int Channels)
{
    TWaveFormat f;
    f.wFormatTag = 3;
    f.nChannels = std::uint16_t(Channels);
    f.nSamplesPerSec = std::uint32_t(Rate);
    f.wBitsPerSample = 32;
    f.nBlockAlign = std::uint16_t(4 * Channels);
    f.nAvgBytesPerSec = std::uint32_t(Rate) * f.nBlockAlign;
    return f;
}

} // namespace

// The base class is initialised before the members, so the message is composed while the
// parameters still hold their text; only then are they moved away.
EAudioDeviceError::EAudioDeviceError(std::string Driver, std::string Device, std::string Reason)
    : EAudioError("No audio output (driver " + (Driver.empty() ? std::string("none would start") : Driver) +
                  ", device " + (Device.empty() ? std::string("default") : "\"" + Device + "\"") + "): " + Reason),
      Driver(std::move(Driver)), Device(std::move(Device)), Reason(std::move(Reason))
{
}

// ---- TDirectSound ----

namespace {

// Qt hands a task over to its pool threads by means ThreadSanitizer does not see; a lock taken
// on both sides of the hand-over shows it that the task was made before it runs.
std::mutex handOver;

// One wave's reading, handed to a pool thread.
class TReadTask : public QRunnable {
public:
    explicit TReadTask(std::function<void()> Work)
    {
        const std::lock_guard lock(handOver);
        FWork = std::move(Work);
    }
    void run() override
    {
        std::function<void()> work;
        {
            // The work is moved out under the lock but run after it is released. Running it inside
            // would make the pool read one wave at a time.
            const std::lock_guard lock(handOver);
            work = std::move(FWork);
        }
        work();
    }

private:
    std::function<void()> FWork;
};

} // namespace

struct TDirectSound::TPreload {
    // Shared, because every stream set to this path calls get() on it, and a plain future gives
    // its result only once.
    std::shared_future<std::shared_ptr<const audio::TWaveData>> Wave;
    std::string Key; // the wave cache's, when read
};

// A voice slot its stream has given up. Data keeps the samples alive until the mixer confirms, for
// Serial, that it no longer reads them.
struct TDirectSound::Retired {
    std::uint32_t Slot;
    std::uint64_t Serial; // 0: never confirmed, freed with the device
    std::shared_ptr<const audio::TWaveData> Data;
};

TDirectSound::TDirectSound(int SampleRate, bool Offline, const audio::TSpeakerLayout& Layout)
    : FOffline(Offline), FSampleRate(SampleRate), FLayout(Layout)
{
    // The mixer has to exist before the timer starts, because ProcessEvents uses it without a
    // check.
    FMixer = std::make_unique<audio::TMixer>(SampleRate, Offline, audio::DefaultKernel(), Layout);
    if (QCoreApplication::instance()) {
        FTimer = std::make_unique<QTimer>();
        FTimer->setInterval(EventPollMs);
        QObject::connect(FTimer.get(), &QTimer::timeout, [this] { ProcessEvents(); });
        FTimer->start();
    }
}

std::unique_ptr<TDirectSound> TDirectSound::CreateOffline(int SampleRate, const audio::TSpeakerLayout& Layout)
{
    if (SampleRate < MinRate || SampleRate > MaxRate)
        throw EAudioError("Offline audio device: sample rate " + std::to_string(SampleRate) + " outside " +
                          std::to_string(MinRate) + ".." + std::to_string(MaxRate));
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<TDirectSound>(new TDirectSound(SampleRate, true, Layout));
}

void TDirectSound::OpenOutput(const std::string& Driver, const std::string& Device, int BlockFrames)
{
    // An offline device counts as open, so it never gets an output of its own beside its caller's
    // Render.
    if (OutputOpen())
        return;
    if (Driver == "null") {
        FDriverName = "null";
        FDeviceName = "default";
        FBlockFrames = BlockFrames;
        FMixer->SetLiveRenderer(true);
        FNullOutput = std::make_unique<audio::TNullOutput>(
            FSampleRate, FLayout.Channels(), BlockFrames,
            [](void* User, float* Out, int Frames) { static_cast<TDirectSound*>(User)->AudioCallback(Out, Frames); },
            this);
        return;
    }
    // If the constructor throws, FSdlOutput stays null and OutputOpen stays false, so a later call
    // can try again.
    FSdlOutput = std::make_unique<audio::TSdlOutput>(
        Driver, Device, FSampleRate, FLayout.Channels(), BlockFrames,
        [](void* User, float* Out, int Frames) { static_cast<TDirectSound*>(User)->AudioCallback(Out, Frames); },
        this);
    // Read back from the output, since an empty request leaves the choice to SDL and the block
    // size may differ from the one asked for.
    FDriverName = FSdlOutput->DriverName();
    FDeviceName = FSdlOutput->DeviceName();
    FBlockFrames = FSdlOutput->BlockFrames();
    // From here on the audio thread alone renders the mix.
    FMixer->SetLiveRenderer(true);
}

TDirectSound::~TDirectSound()
{
    // The order matters. Pool tasks use this object and its mixer, so they finish first; then the
    // timer and both outputs go, so nothing calls back any more. Only then can the recorder be
    // closed, the streams cut loose and the retired data freed without the mixer's confirmation.
    // The thread that renders an offline device must have stopped by now.
    DropPreloads();
    FTimer.reset();
    FNullOutput.reset(); // returns once its thread has finished for good
    FSdlOutput.reset();  // returns once the callback has finished for good
    StopRecording();
    for (TAudioFileStream* stream : FStreams)
        stream->DeviceGone();
    FRetired.clear();
}

int TDirectSound::SampleRate() const
{
    return FSampleRate;
}

void TDirectSound::AudioCallback(float* Out, int Frames)
{
    FMixer->Render(Out, Frames);
    // Busy is raised before the pointer is read, while StopRecording clears the pointer before it
    // reads busy. With both sides sequentially consistent, either this call sees null or
    // StopRecording sees busy and waits. A weaker order on these operations would allow the
    // recorder to be freed during Write.
    FRecorderBusy.store(true);
    if (audio::TWavRecorder* recorder = FRecorderLive.load())
        recorder->Write(Out, Frames);
    FRecorderBusy.store(false, std::memory_order_release);
}

void TDirectSound::Render(float* Out, int Frames)
{
    if (!FOffline)
        throw EAudioError("Render: a device's mix is rendered by its own audio thread");
    // With no frames asked for, Out is left as it was.
    if (Frames > 0)
        AudioCallback(Out, Frames);
}

// Main thread only. The idle render takes a single frame, which is what FIdleBlock has room for,
// and goes straight to the mixer instead of through AudioCallback, so a recording gets nothing
// from it.
void TDirectSound::ProcessEvents()
{
    // Until an output renders the mix, the commands sent to it are taken up here (the master
    // output is silent, so nothing plays), and what streams let go of is freed.
    if (!OutputOpen())
        FMixer->Render(FIdleBlock, 1);
    FMixer->FlushBacklog();
    if (FSdlOutput) {
        const audio::TOutputNotice notice = FSdlOutput->Watch();
        if (notice.Kind != audio::TOutputNotice::TKind::None) {
            // Name and block size are renewed before the handler runs, so a handler that asks the
            // device sees the new output.
            FDeviceName = FSdlOutput->DeviceName();
            FBlockFrames = FSdlOutput->BlockFrames();
            if (OnOutputNotice)
                OnOutputNotice(notice);
        }
    }
    std::uint32_t slot;
    while (FMixer->PopEnded(slot))
        if (slot < FBySlot.size() && FBySlot[slot])
            FBySlot[slot]->VoiceEnded(FMixer->EndedSerial(slot));
    // After an overflow some ended slots were not reported, so every owned slot is asked. That is
    // harmless for streams still playing: VoiceEnded ignores a serial that is not their current
    // start.
    if (FMixer->TakeOverflow())
        for (std::uint32_t s = 0; s < FBySlot.size(); ++s)
            if (FBySlot[s])
                FBySlot[s]->VoiceEnded(FMixer->EndedSerial(s));
    Reclaim();
    if (FRecorder && !FRecordingFailureSaid) {
        const std::string error = FRecorder->Error();
        if (!error.empty()) {
            // Set before the handler is called. A handler that opens a message box runs an event
            // loop, and the timer would otherwise report the same error again from inside it.
            FRecordingFailureSaid = true;
            if (OnRecordingFailed)
                OnRecordingFailed(error);
        }
    }
}

void TDirectSound::SetResampler(audio::TResampler Value)
{
    FMixer->SetResampler(Value);
}

void TDirectSound::ProbeVolume(const TAudioFileStream* Stream)
{
    if (Stream && Stream->FDevice == this && Stream->FSlot != NoSlot)
        FMixer->ArmProbe(Stream->FSlot);
}

void TDirectSound::Meter(const TAudioFileStream* Stream)
{
    // Null, or a stream of another device, switches the meter off. The meter is set on the slot
    // the stream holds at this moment, and SetFileName gives the stream a new one.
    FMixer->SetMeter(Stream && Stream->FDevice == this ? Stream->FSlot : NoSlot);
}

float TDirectSound::MeterPeak() const
{
    return FMixer->MeterPeak();
}

// Works the volume back from the gains. Volume -600 and Pan 1000 gave 0.158 and 0.501; the larger
// yields 2000 * log10(0.501), which rounds to -600.
TDirectSound::TVolumeProbe TDirectSound::VolumeProbe() const
{
    TVolumeProbe probe;
    float left, right;
    if (!FMixer->ProbeResult(probe.Nanoseconds, left, right))
        return probe;
    probe.Fired = true;
    // Pan only ever lowers one side, so the louder side carries the volume.
    probe.Volume = std::int32_t(std::lround(2000.0 * std::log10(double(std::max(left, right)))));
    return probe;
}

void TDirectSound::StartRecording(const std::string& Path)
{
    // The running recording is closed before the new file is opened, so the same path may be used
    // again. If the new file cannot be created, no recording is left running.
    StopRecording();
    FRecordingState = {};
    FRecordingFailureSaid = false;
    auto recorder = std::make_unique<audio::TWavRecorder>(Path, FSampleRate, FLayout, !FOffline);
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
    FRecorder->Finish();
    // Taken after Finish and before the recorder is freed, so RecordingState can still report the
    // final error and frame count.
    FRecordingState = {FRecorder->Error(), FRecorder->DroppedFrames()};
    FRecorder.reset();
}

TDirectSound::TRecordingState TDirectSound::RecordingState() const
{
    return FRecorder ? TRecordingState{FRecorder->Error(), FRecorder->DroppedFrames()} : FRecordingState;
}

std::uint64_t TDirectSound::StreamUnderruns() const
{
    return FMixer->StreamUnderruns();
}

bool TDirectSound::OutputHeard() const
{
    return FOffline || FNullOutput || (FSdlOutput && FSdlOutput->Heard());
}

TDirectSound::TLateBlocks TDirectSound::LateBlocks() const
{
    if (!FSdlOutput)
        return {};
    return {FSdlOutput->LateAsks(), FSdlOutput->LateRenders()};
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
    // Stream must be registered: erasing the end iterator is undefined. The stream's constructor
    // registers it once and its destructor removes it once.
    FStreams.erase(std::find(FStreams.begin(), FStreams.end(), Stream));
}

void TDirectSound::Retire(std::uint32_t Slot, std::shared_ptr<const audio::TWaveData> Data)
{
    // With the entry cleared, an end event still queued for this slot finds no stream and is
    // dropped.
    FBySlot[Slot] = nullptr;
    FRetired.push_back({Slot, FMixer->Detach(Slot), std::move(Data)});
    Reclaim();
}

void TDirectSound::Reclaim()
{
    for (std::size_t i = 0; i < FRetired.size();) {
        if (FMixer->Released(FRetired[i].Slot, FRetired[i].Serial)) {
            FMixer->FreeSlot(FRetired[i].Slot);
            // The last entry fills the gap and i stays, so the moved entry is examined too. With
            // A, B, C and A released, the list becomes C, B and C is looked at next.
            FRetired[i] = std::move(FRetired.back());
            FRetired.pop_back();
        } else {
            ++i;
        }
    }
}

// Time and size are part of the key, so a file rewritten on disk is read anew. The null character
// cannot occur in a path and keeps the parts apart. An empty key means the file could not be
// examined and must not be cached.
std::string TDirectSound::CacheKey(const std::string& Path) const
{
    std::error_code timeError, sizeError;
    const auto time = std::filesystem::last_write_time(Path, timeError);
    const auto size = std::filesystem::file_size(Path, sizeError);
    if (timeError || sizeError)
        return {};
    return Path + '\0' + std::to_string(time.time_since_epoch().count()) + '\0' + std::to_string(size);
}

bool TDirectSound::Serves(const audio::TWaveData& Data, double Factor) const
{
    // A wave without its own samples has its copies; one that has neither is streamed, empty, or
    // too long for the copies' playhead.
    const bool ownOnly = !Data.S16.empty() || !Data.F32.empty();
    const bool copiesPossible = !Data.Stream && Data.Frames > 0 && Data.Frames < audio::MaxFrames / 2;
    if (!ownOnly || !copiesPossible || FMixer->Resampler() != audio::TResampler::Sinc)
        return true;
    // The frequency setting stops at MaxFrequency, so an infinite Factor becomes 200000 Hz. A
    // 44100 Hz wave with Factor 2 on a 48000 Hz device gives 88200 / 48000 = 1.8375, which is
    // compared with the step up to which its own samples suffice.
    const double hertz = std::min(Factor * Data.Format.nSamplesPerSec, double(MaxFrequency));
    return hertz / FSampleRate <= audio::ImagesOnlyStep;
}

// Runs on pool threads as well as on the main thread, so it must keep away from FWaves and
// FPreloads, which the main thread changes without a lock.
std::shared_ptr<const audio::TWaveData> TDirectSound::Read(const std::string& Path, double Factor) const
{
    audio::TWaveData data = audio::LoadWaveData(Path);
    if (!Serves(data, Factor))
        audio::MakeCopies(data);
    return std::make_shared<const audio::TWaveData>(std::move(data));
}

std::shared_ptr<const audio::TWaveData> TDirectSound::Wave(const std::string& Path)
{
    if (const auto preload = FPreloads.find(Path); preload != FPreloads.end()) {
        // Blocks until the read is done, and throws here whatever error the read ended with.
        auto data = preload->second.Wave.get();
        // The cache entry is made here and not by the reading task, which keeps FWaves to the main
        // thread.
        if (!data->Stream && !preload->second.Key.empty())
            FWaves[preload->second.Key] = data;
        return data;
    }
    // Without a preload nothing says how fast the wave plays.
    constexpr double Unknown = std::numeric_limits<double>::infinity();
    const std::string key = CacheKey(Path);
    if (key.empty())
        return Read(Path, Unknown);
    // The cache holds weak pointers only, so entries whose last stream is gone, or whose file has
    // since changed, would pile up without this.
    std::erase_if(FWaves, [](const auto& Entry) { return Entry.second.expired(); });
    // A cached wave may have been preloaded for slow playback with its own samples alone. It does
    // not serve an unknown speed, so the wave is read again and replaces the entry; streams
    // holding the old one keep it.
    if (auto known = FWaves[key].lock(); known && Serves(*known, Unknown))
        return known;
    auto data = Read(Path, Unknown);
    if (!data->Stream)
        FWaves[key] = data;
    return data;
}

void TDirectSound::Preload(const std::string& Path, double Factor, bool Serial)
{
    // The same conversion as in SetFileName, so that Wave finds the entry under the same path.
    const std::string path = TAudioFileStream::OpenedPath(Path);
    if (FPreloads.count(path))
        return;
    TPreload& preload = FPreloads[path];
    preload.Key = CacheKey(path);
    std::erase_if(FWaves, [](const auto& Entry) { return Entry.second.expired(); });
    if (!preload.Key.empty())
        if (auto known = FWaves[preload.Key].lock(); known && Serves(*known, Factor)) {
            // A wave already in memory is wrapped in a finished future, so Wave and Preloaded need
            // no separate case for it.
            std::promise<std::shared_ptr<const audio::TWaveData>> ready;
            ready.set_value(std::move(known));
            preload.Wave = ready.get_future().share();
            return;
        }
    // A packaged_task can only be moved, while std::function needs something copyable, hence the
    // shared pointer. The task also catches an error from Read and keeps it in the future.
    auto task = std::make_shared<std::packaged_task<std::shared_ptr<const audio::TWaveData>()>>(
        [this, path, Factor] { return Read(path, Factor); });
    preload.Wave = task->get_future().share();
    if (Serial) {
        (*task)();
        return;
    }
    if (!FReaders) {
        FReaders = std::make_unique<QThreadPool>();
        // hardware_concurrency may return 0 when the count is unknown; the pool then gets one
        // thread.
        FReaders->setMaxThreadCount(std::max(1u, std::thread::hardware_concurrency()));
    }
    // A task the pool drops unstarted leaves its future broken; DropPreloads has forgotten it by then.
    FReaders->start(new TReadTask([task] { (*task)(); }));
}

bool TDirectSound::Preloaded(const std::string& Path, int WaitMs) const
{
    const auto preload = FPreloads.find(TAudioFileStream::OpenedPath(Path));
    return preload == FPreloads.end() ||
           preload->second.Wave.wait_for(std::chrono::milliseconds(WaitMs)) == std::future_status::ready;
}

void TDirectSound::DropPreloads()
{
    if (FReaders) {
        // Tasks not begun are discarded, then the running ones are waited for, because they use
        // this object. Waves that streams already took live on through their own pointers.
        FReaders->clear();
        FReaders->waitForDone();
    }
    FPreloads.clear();
}

const char* TDirectSound::Holds(const TAudioFileStream& Stream)
{
    const audio::TWaveData* data = Stream.FData.get();
    if (data && data->Stream)
        return "streamed";
    return data && (!data->S16Filtered.empty() || !data->F32Filtered.empty()) ? "copies" : "own samples";
}

// ---- TDirectSoundBuffer ----

TDirectSound& TDirectSoundBuffer::Device() const
{
    if (!FOwner->FDSound)
        throw EAudioError("No audio output: the device is not initialised");
    return *FOwner->FDSound;
}

void TDirectSoundBuffer::Apply()
{
    float left, right;
    GainsOf(FVolume, FPan, left, right);
    Device().FMixer->SetMasterGains(left, right);
}

void TDirectSoundBuffer::SetVolume(std::int32_t Value)
{
    // Called only for its exception: without a device, even a value out of range raises instead of
    // being ignored.
    Device();
    if (Value < MinVolume || Value > MaxVolume)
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
    if (Value < MinPan || Value > MaxPan)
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
    if (Value < MinFrequency || Value > MaxFrequency)
        return;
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
    // Comes first because it may throw; the master is then neither started nor marked as playing.
    FOwner->OpenOutput();
    Device().FMixer->SetMasterRunning(true);
    FPlaying = true;
}

void TDirectSoundBuffer::Stop()
{
    if (FOwner->FDSound)
        FOwner->FDSound->FMixer->SetMasterRunning(false);
    FPlaying = false;
}

bool TDirectSoundBuffer::Playing() const
{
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
    // The environment is consulted only when the property is 0, so a malformed variable does no
    // harm to a program that sets its own rate.
    const int rate = SampleRate != 0 ? Checked("The mixing rate", SampleRate, MinRate, MaxRate)
                                     : EnvNumber("KORA_AUDIO_RATE", DeviceRate, MinRate, MaxRate);
    audio::TSpeakerLayout layout;
    if (Layout.empty())
        layout = audio::TSpeakerLayout::FromEnvironment();
    else if (!audio::TSpeakerLayout::OfName(Layout, layout))
        throw EAudioError("The speaker layout: \"" + Layout + "\" is none of " + audio::TSpeakerLayout::Names());
    Initialize(std::unique_ptr<TDirectSound>(new TDirectSound(rate, false, layout)));
    // Only a failure of the output itself is absorbed. Other errors, such as a block size out of
    // range, pass to the caller, with the device object already made.
    try {
        OpenOutput();
    } catch (const EAudioDeviceError&) {
        // InitError tells why; Primary.Play tries again.
    }
}

void TDXSound::Initialize(std::unique_ptr<TDirectSound> Device)
{
    if (FDSound)
        return;
    FDSound = std::move(Device);
    FPrimary.FPlaying = false;
    // An offline device arrives with its master running; here it falls silent like any other until
    // Primary.Play.
    FDSound->FMixer->SetMasterRunning(false);
    FPrimary.FFormat = MixFormat(FDSound->SampleRate(), FDSound->Layout().Channels());
    FPrimary.FFrequency = FDSound->SampleRate();
    // Master volume and pan survive Finalize, so a new device's mixer has to be given them again.
    FPrimary.Apply();
    if (const char* path = std::getenv("KORA_RECORD"); path && *path)
        FDSound->StartRecording(path);
}

void TDXSound::OpenOutput()
{
    TDirectSound& device = FPrimary.Device();
    if (device.OutputOpen())
        return;
    const std::string name = !Device.empty() ? Device : EnvText("KORA_AUDIO_DEVICE");
    const int block = BlockFrames != 0 ? Checked("The device block", BlockFrames, MinDeviceBlockFrames, MaxDeviceBlockFrames)
                                       : EnvNumber("KORA_AUDIO_BLOCK", DeviceBlockFrames, MinDeviceBlockFrames, MaxDeviceBlockFrames);
    try {
        device.OpenOutput(Driver, name, block);
    } catch (const EAudioDeviceError& e) {
        // Kept for InitError before the error goes on to the caller.
        FInitError = e.what();
        throw;
    }
    FInitError.clear();
}

std::vector<std::string> TDXSound::OutputDevices(const std::string& Driver, std::string* WhyNone)
{
    return audio::TSdlOutput::Devices(Driver, WhyNone);
}

void TDXSound::Finalize()
{
    FDSound.reset();
    FPrimary.FPlaying = false;
}

// ---- TAudioFileStream ----

TAudioFileStream::TAudioFileStream(TDirectSound* DSound) : FDevice(DSound), FSlot(NoSlot)
{
    if (!DSound)
        throw EAudioError("Cannot create an audio stream: no audio device");
    FDevice->Register(this);
}

TAudioFileStream::~TAudioFileStream()
{
    // Once the device is gone there is no slot to retire and no list to leave; the data is freed
    // with the stream.
    if (FDevice) {
        ReleaseVoice();
        FDevice->Unregister(this);
    }
}

void TAudioFileStream::ReleaseVoice()
{
    if (FSlot != NoSlot) {
        // FData is empty after this, so a caller that keeps the stream must give it new data, as
        // SetFileName does.
        FDevice->Retire(FSlot, std::move(FData));
        FSlot = NoSlot;
    }
    FPlaying = false;
}

// Called from the device's destructor. It must not unregister, as the device is walking its list
// of streams at that moment.
void TAudioFileStream::DeviceGone()
{
    FDevice = nullptr;
    FSlot = NoSlot;
    FPlaying = false;
}

std::string TAudioFileStream::OpenedPath(std::string Path)
{
    std::replace(Path.begin(), Path.end(), '\\', '/');
    return Path;
}

// Everything that can fail, the reading and the attaching, comes before ReleaseVoice. An error
// therefore leaves the stream with its old file, still playing if it was.
void TAudioFileStream::SetFileName(const std::string& Path)
{
    const std::string path = OpenedPath(Path);
    auto data = FDevice ? FDevice->Wave(path) : std::make_shared<const audio::TWaveData>(audio::LoadWaveData(path));

    std::uint32_t slot = NoSlot;
    if (FDevice) {
        float left, right;
        GainsOf(FVolume, FPan, left, right);
        const std::uint32_t rate = FFrequency != 0 ? std::uint32_t(FFrequency) : data->Format.nSamplesPerSec;
        // The mixer gets a bare pointer. FData, and after it the Retired entry, must keep the wave
        // alive until the slot is released.
        slot = FDevice->FMixer->Attach(data.get(), left, right, FDevice->FMixer->StepFor(rate), FLooped);
    }
    ReleaseVoice();
    FData = std::move(data);
    FFormat = FData->Format;
    FFileName = Path;
    FPosition = 0;
    FSlot = slot;
    // Attach carries gains, step and looping but neither filters nor sends, so the new slot is
    // sent them here. FSlot must be set already, since both calls do nothing without one.
    SendFilters();
    SendSends();
    if (slot != NoSlot) {
        if (FDevice->FBySlot.size() <= slot)
            FDevice->FBySlot.resize(slot + 1, nullptr);
        FDevice->FBySlot[slot] = this;
    }
}

void TAudioFileStream::SetLooped(bool Value)
{
    FLooped = Value;
    if (FSlot != NoSlot)
        FDevice->FMixer->SetLooped(FSlot, Value);
}

void TAudioFileStream::Play()
{
    if (FPlaying || FSlot == NoSlot || FData->Frames == 0)
        return;
    // After playback ran out, FPosition is the end of the file, and Play starts from there unless
    // SetPosition is called first.
    FStartSerial = FDevice->FMixer->Start(FSlot, FPosition);
    FPlaying = true;
}

void TAudioFileStream::Stop()
{
    if (!FPlaying)
        return;
    // Read while FPlaying is still true; afterwards Position would return the old starting point.
    const std::int64_t reached = Position();
    FDevice->FMixer->Stop(FSlot);
    FPosition = reached;
    FPlaying = false;
}

void TAudioFileStream::SetPosition(std::int64_t Frames)
{
    // The end itself is allowed; without data only 0 is.
    if (Frames < 0 || Frames > (FData ? FData->Frames : 0))
        return;
    if (FPlaying)
        FStartSerial = FDevice->FMixer->Start(FSlot, Frames);
    FPosition = Frames;
}

// After a rewind to 0 sent as serial 8, while the mixer has applied only 7, the result is 0 and
// not the old playhead.
std::int64_t TAudioFileStream::Position() const
{
    // Until the mixer has taken the last start, its playhead still shows the time before it.
    if (!FPlaying || FDevice->FMixer->AppliedSerial(FSlot) < FStartSerial)
        return FPosition;
    return std::clamp<std::int64_t>(FDevice->FMixer->Position(FSlot), 0, FData->Frames);
}

// If start 5 ran to its end but a rewind had already made it 6, the event for 5 is ignored and the
// stream stays playing.
void TAudioFileStream::VoiceEnded(std::uint64_t Serial)
{
    // An end reported for an older start (the stream was stopped or rewound since) is stale.
    if (FPlaying && Serial == FStartSerial) {
        FPlaying = false;
        FPosition = FData->Frames;
    }
}

// Without a slot the values simply stay in the fields, and SetFileName passes them on when it
// attaches.
void TAudioFileStream::SendGains()
{
    if (FSlot == NoSlot)
        return;
    float left, right;
    GainsOf(FVolume, FPan, left, right);
    FDevice->FMixer->SetGains(FSlot, left, right);
}

void TAudioFileStream::SendFilters()
{
    if (FSlot == NoSlot)
        return;
    FDevice->FMixer->SetCutoffs(FSlot, FLowPass.Hz, FHighPass.Hz);
    FDevice->FMixer->SetResonances(FSlot, FLowPass.Q, FHighPass.Q);
}

void TAudioFileStream::SetSends(const audio::TSendLevels& Levels)
{
    FRouted = true;
    FSends = Levels;
    SendSends();
}

void TAudioFileStream::SendSends()
{
    // FSends is all zero until SetSends is called. Sending that would silence the stream, so an
    // unrouted one is left to the mixer's default.
    if (FSlot != NoSlot && FRouted)
        FDevice->FMixer->SetSends(FSlot, FSends);
}

void TAudioFileStream::SetLowPass(float Q, float Hz)
{
    FLowPass = {Q, Hz};
    SendFilters();
}

void TAudioFileStream::SetHighPass(float Q, float Hz)
{
    FHighPass = {Q, Hz};
    SendFilters();
}

void TAudioFileStream::SendStep()
{
    // Frequency() turns a setting of 0 into the file's own rate, so the step is computed from a
    // real rate.
    if (FSlot != NoSlot)
        FDevice->FMixer->SetStep(FSlot, FDevice->FMixer->StepFor(Frequency()));
}

void TAudioFileStream::SetVolume(std::int32_t Value)
{
    if (Value < MinVolume || Value > MaxVolume)
        return;
    FVolume = Value;
    SendGains();
}

void TAudioFileStream::SetPan(std::int32_t Value)
{
    if (Value < MinPan || Value > MaxPan)
        return;
    FPan = Value;
    SendGains();
}

void TAudioFileStream::SetFrequency(std::int32_t Value)
{
    // 0 lies below MinFrequency but is let through, as it stands for the file's rate.
    if (Value != 0 && (Value < MinFrequency || Value > MaxFrequency))
        return;
    FFrequency = Value;
    SendStep();
}

std::int32_t TAudioFileStream::Frequency() const
{
    return FFrequency != 0 ? FFrequency : std::int32_t(FFormat.nSamplesPerSec);
}
