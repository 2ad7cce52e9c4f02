#pragma once
// Audio output: the sound device TDXSound, its master output TDirectSoundBuffer and one
// TAudioFileStream per wave file, over our own real-time mixer (uMixer) and an SDL2 device.
//
// Threads. Every call in this header is for the main thread only (the thread that created the
// device), except TDirectSound::Render, which belongs to whichever single thread renders an
// offline device. Settings reach the mixer through atomics (latest value wins) and never wait;
// play/stop/rewind, opening and closing a stream go through a lock-free command queue drained at
// the start of every mixing block. No call waits for the audio thread: commands that find the
// queue full wait on the main thread's side and follow as the mix takes them up (the output's
// stand-in renders the mix while the device is lost, uSdlOutput.h); only an offline device that
// is not being rendered raises EAudioError for a full queue (closing does not raise: the stream's
// data stays with the mixer). A stream's Playing() changes only on the main thread: when non-looped
// playback passes its end the mixer records an event, and TDirectSound::ProcessEvents() turns
// Playing false there. While a Qt event loop runs (a QCoreApplication existed when the device was
// made) a 10 ms timer calls ProcessEvents; without one the owner calls it between its handlers.
//
// Units. Volume: hundredths of a decibel of attenuation, -10000..0, 0 = full level.
// Pan: hundredths of a decibel, -10000..10000; negative attenuates the right channel by that
// much, positive the left. Frequency: samples per second. Position: frames of the file (one
// sample per channel), not bytes. A setting outside its range is refused: the old value stays and
// no error is raised.
//
// Errors are EAudioError with a text naming what failed and where.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/backends/uSdlOutput.h"
#include "audio/uAudioTypes.h"
#include "audio/uSpeakerLayout.h"

class QThreadPool;
class QTimer;

namespace audio {
class TMixer;
class TNullOutput;
class TWavRecorder;
struct TWaveData;
enum class TResampler : std::uint8_t;
} // namespace audio

constexpr std::int32_t MinVolume = -10000;
constexpr std::int32_t MaxVolume = 0;
constexpr std::int32_t MinPan = -10000;
constexpr std::int32_t MaxPan = 10000;
constexpr std::int32_t MinFrequency = 100;
constexpr std::int32_t MaxFrequency = 200000;
// What an output or an offline device may run at: the mixing rate in Hz, the frames per device
// block.
constexpr int MinRate = 8000;
constexpr int MaxRate = 384000;
constexpr int MinDeviceBlockFrames = 16;
constexpr int MaxDeviceBlockFrames = 8192;

class TAudioFileStream;

// The device object streams are created on: the mixer, and the output that drives it (an SDL
// device, or the caller's own Render calls for an offline device). Owned by TDXSound, or by
// whoever called CreateOffline. Streams may outlive it: they then keep their settings and play
// nothing.
class TDirectSound {
public:
    // A device without sound hardware, for tests and tools: mixes at SampleRate (8000..384000 Hz)
    // only when Render is called. Its master output is running from the start. File changes,
    // play, stop and rewind queue up until the next Render; more than 16384 of them unrendered
    // raise EAudioError.
    static std::unique_ptr<TDirectSound> CreateOffline(int SampleRate,
                                                       const audio::TSpeakerLayout& Layout = audio::TSpeakerLayout());
    ~TDirectSound();
    TDirectSound(const TDirectSound&) = delete;
    TDirectSound& operator=(const TDirectSound&) = delete;

    // The mixing rate in Hz.
    int SampleRate() const;
    // The speakers the mix is made for; its channels in SDL's order.
    const audio::TSpeakerLayout& Layout() const { return FLayout; }
    bool Offline() const { return FOffline; }

    // Offline devices only (EAudioError otherwise): mixes the next Frames frames of every playing
    // stream into Out (interleaved float, Layout().Channels() * Frames values, overwritten).
    // Allocates nothing and takes no lock; waits only while a recording's writer catches up.
    // Call from one thread at a time.
    void Render(float* Out, int Frames);

    // Main thread: applies what the mixer reported (streams that played to their end turn
    // Playing false, Position at the end) and frees memory the audio thread has let go of.
    void ProcessEvents();

    // How every stream is interpolated from the next mixing block on; audio::DefaultResampler()
    // until set. Waves loaded while the sinc is in use carry its two copies in place of their
    // own samples (uFilteredWave.h), with which it filters with 16 taps up to twice the output's
    // rate.
    void SetResampler(audio::TResampler Value);

    // The frames the device asks the mixer for at a time; 0 for an offline device or before the
    // output opened.
    int BlockFrames() const { return FBlockFrames; }
    // Whether something renders the mix: an offline device always, otherwise once the output is
    // open (TDXSound::OpenOutput).
    bool OutputOpen() const { return FOffline || FSdlOutput != nullptr || FNullOutput != nullptr; }
    // The SDL audio driver and the device the output opened on; empty before.
    const std::string& DriverName() const { return FDriverName; }
    const std::string& DeviceName() const { return FDeviceName; }

    // A diagnostic of how soon a setting is heard. ProbeVolume makes the audio thread note,
    // once, the moment it first takes up a changed gain of Stream (a new Volume or Pan): the
    // block it mixes then is the first that carries the new setting. VolumeProbe reports it:
    // Fired once noted for the latest ProbeVolume; Volume, the stream volume taken up;
    // Nanoseconds, a std::chrono::steady_clock time. A stream that is not playing takes up
    // nothing; one without a file cannot be probed (the call does nothing).
    struct TVolumeProbe {
        bool Fired = false;
        std::int32_t Volume = 0;
        std::int64_t Nanoseconds = 0;
    };
    void ProbeVolume(const TAudioFileStream* Stream);
    TVolumeProbe VolumeProbe() const;

    // A level meter on one stream (null: none): MeterPeak is the peak of what it added to the mix
    // in the last mixing block, linear (1.0 full scale), before the master output's level; 0
    // while it is not heard. Taken from the audio thread without a lock (audio::TMixer::SetMeter).
    void Meter(const TAudioFileStream* Stream);
    float MeterPeak() const;

    // Also writes the master mix to Path: a WAV file, stereo, 32-bit float, the mixing rate, its
    // header kept up to date as it grows (a killed program leaves a file that opens at its length
    // but for the last quarter second); StopRecording or the device's destruction closes it.
    // File writing happens on a writer thread of its own. A real device drops frames when the
    // writer falls more than two seconds behind; an offline device's Render waits for it instead.
    // Raises EAudioError when the file cannot be created; a recording already running is finished
    // first.
    void StartRecording(const std::string& Path);
    void StopRecording();
    bool Recording() const;
    // What became of the recording running, or else of the last one: why its first failed write
    // failed (empty while none did; the file keeps the frames written before it, its header
    // agreeing, and the run goes on without it), and the frames that did not reach the file
    // (dropped while the writer was over two seconds behind, or after a failed write).
    struct TRecordingState {
        std::string Error;
        std::uint64_t DroppedFrames = 0;
    };
    TRecordingState RecordingState() const;
    // Called once by ProcessEvents (main thread) with the error when a write of the recording fails.
    std::function<void(const std::string& Error)> OnRecordingFailed;
    // Blocks in which a stream played from disk went without data (audio::TMixer::StreamUnderruns).
    std::uint64_t StreamUnderruns() const;

    // Whether the mix is heard: false while the output's device is lost (ProcessEvents looks
    // after it and tells OnOutputNotice what became of it; the mix, the recording included, goes
    // on meanwhile).
    bool OutputHeard() const;
    std::function<void(const audio::TOutputNotice& Notice)> OnOutputNotice;
    // Blocks the device asked for late and blocks mixed later than the device needed them
    // (audio::TSdlOutput::LateAsks, LateRenders); none for an offline device or the null driver.
    struct TLateBlocks {
        std::uint64_t Asked = 0;
        std::uint64_t Rendered = 0;
    };
    TLateBlocks LateBlocks() const;

    // Waves read ahead, for a loader that knows its sounds before it makes their streams.
    // Preload starts reading the wave at Path (a backslash separates directories) on a pool of
    // worker threads, one per core, with the sinc's copies only when it may be played faster than
    // ImagesOnlyStep times the output's rate (uSincTable.h): Factor is the highest multiple of
    // the file's own rate it is played at (infinity when that is not known). A wave already
    // loaded that has what it needs is taken as it is. Serial reads it on this thread at once.
    // Until DropPreloads, every stream set to Path takes that wave, waiting for it if need be,
    // and gets its error if reading it failed (a stop included). A path preloaded again keeps
    // its first read.
    void Preload(const std::string& Path, double Factor, bool Serial = false);
    // Whether the wave Preload started for Path is read or has failed, waiting up to WaitMs
    // milliseconds for it; true for one not preloaded.
    bool Preloaded(const std::string& Path, int WaitMs = 0) const;
    // Forgets the waves read ahead: those not begun are not read, those being read are waited for.
    void DropPreloads();
    // What the wave of a stream holds for the resampler: "streamed" from disk, "copies" (both
    // of the sinc's copies) or "own samples" (its own alone).
    static const char* Holds(const TAudioFileStream& Stream);

private:
    friend class TDXSound;
    friend class TDirectSoundBuffer;
    friend class TAudioFileStream;

    TDirectSound(int SampleRate, bool Offline, const audio::TSpeakerLayout& Layout);
    void OpenOutput(const std::string& Driver, const std::string& Device, int BlockFrames);
    void AudioCallback(float* Out, int Frames);
    void Register(TAudioFileStream* Stream);
    void Unregister(TAudioFileStream* Stream);
    void Retire(std::uint32_t Slot, std::shared_ptr<const audio::TWaveData> Data);
    void Reclaim();
    // The decoded wave of the file at Path, shared by every stream that plays the same unchanged
    // file while any of them holds it, with its copies in place of its own samples when the sinc
    // resampler is in use (uFilteredWave.h). A wave played from disk is not shared: its window
    // is the stream's own.
    std::shared_ptr<const audio::TWaveData> Wave(const std::string& Path);
    std::string CacheKey(const std::string& Path) const;
    // Whether Data serves a sound that plays it at up to Factor times its own rate.
    bool Serves(const audio::TWaveData& Data, double Factor) const;
    std::shared_ptr<const audio::TWaveData> Read(const std::string& Path, double Factor) const;

    bool FOffline;
    int FSampleRate;
    audio::TSpeakerLayout FLayout;
    int FBlockFrames = 0;
    std::unique_ptr<audio::TMixer> FMixer;
    std::vector<TAudioFileStream*> FStreams; // every stream made on this device
    std::vector<TAudioFileStream*> FBySlot;  // the stream owning each voice slot, or null
    struct Retired;
    std::vector<Retired> FRetired;           // data waiting for the audio thread to let go
    std::map<std::string, std::weak_ptr<const audio::TWaveData>> FWaves; // by path, time and size
    struct TPreload;
    std::map<std::string, TPreload> FPreloads; // by path
    std::unique_ptr<QThreadPool> FReaders;
    std::unique_ptr<audio::TWavRecorder> FRecorder;
    // The audio thread's view of FRecorder, and whether it is using it right now: StopRecording
    // clears the pointer, then waits for FRecorderBusy to drop before freeing the recorder.
    std::atomic<audio::TWavRecorder*> FRecorderLive{nullptr};
    std::atomic<bool> FRecorderBusy{false};
    TRecordingState FRecordingState; // of the last recording finished
    bool FRecordingFailureSaid = false;
    std::unique_ptr<QTimer> FTimer;
    std::unique_ptr<audio::TNullOutput> FNullOutput; // the output of the "null" driver
    std::unique_ptr<audio::TSdlOutput> FSdlOutput; // the output of every other driver
    std::string FDriverName;
    std::string FDeviceName;
    float FIdleBlock[audio::MaxOutputChannels] = {}; // where the mix goes while no output renders it
};

// The master output. Its settings are kept whether or not the output device is open; Play opens it
// first. Every call but Stop and Playing raises EAudioError when TDXSound has no device object
// (before Initialize, or after an Initialize that raised).
class TDirectSoundBuffer {
public:
    // The master level and balance applied to the whole mix, same units and ranges as a stream's.
    void SetVolume(std::int32_t Value);
    std::int32_t Volume() const;
    void SetPan(std::int32_t Value);
    std::int32_t Pan() const;
    // Kept and read back (100..200000); the mix keeps the device's own rate.
    void SetFrequency(std::int32_t Value);
    std::int32_t Frequency() const;
    // The mixing format record. Callers may write into it; the mix keeps float stereo at the
    // device's rate whatever it holds.
    TWaveFormat& Format();
    // Opens the output device if it is not open (TDXSound::OpenOutput, EAudioDeviceError when it
    // will not), then starts the output (Loop is accepted for form; the master output always runs
    // on). Streams that play are heard from here on, faded in.
    void Play(bool Loop);
    // Silences the output (faded out); every stream freezes where it is, playing or not, until
    // Play. Playing() then reports false even while streams play.
    void Stop();
    bool Playing() const;

private:
    friend class TDXSound;
    explicit TDirectSoundBuffer(class TDXSound* Owner) : FOwner(Owner) {}
    TDirectSound& Device() const;
    void Apply();

    class TDXSound* FOwner;
    std::int32_t FVolume = 0;
    std::int32_t FPan = 0;
    std::int32_t FFrequency = 48000;
    TWaveFormat FFormat;
    bool FPlaying = false;
};

// Sounds stay audible while another application is active. On this platform nothing mutes a
// background application, so the option is kept for the form and changes nothing.
enum TDXSoundOption { soGlobalFocus };
using TDXSoundOptions = std::set<TDXSoundOption>;

// The audio device: the mixer, and an SDL2 output (backends/uSdlOutput.h) that plays it in float,
// in the channels of its speaker layout. Where a property
// below is left empty (or 0), the environment chooses, for every program alike:
//   SDL_AUDIODRIVER     the SDL audio driver (pipewire, pulseaudio, alsa, jack, dummy, ...)
//   KORA_AUDIO_DEVICE   the output device by name (kora-klang --list-devices); the driver's default
//   KORA_AUDIO_BLOCK    frames the device asks for at a time, 16..8192; 256
//   KORA_AUDIO_RATE     the mixing rate in Hz, 8000..384000; 48000 (SDL converts for a device
//                       that runs at another)
//   KORA_AUDIO_LAYOUT   the speaker layout (audio::TSpeakerLayout::OfName); stereo
//   KORA_RECORD         a WAV file to record the master mix to (see StartRecording)
// The mixer exists from Initialize on, so streams can be made and sets loaded without any sound
// hardware; the output itself may open later, at Primary.Play.
class TDXSound {
public:
    TDXSound();
    ~TDXSound();
    TDXSound(const TDXSound&) = delete;
    TDXSound& operator=(const TDXSound&) = delete;

    bool AutoInitialize = true;
    TDXSoundOptions Options;
    // The SDL audio driver, or "null": our own output without sound hardware, which consumes the
    // mix in real time by the monotonic clock (SDL's "dummy" runs a few per cent fast). Empty:
    // SDL_AUDIODRIVER, else SDL's choice. Read whenever the output opens.
    std::string Driver;
    // The output device's name; empty: KORA_AUDIO_DEVICE, else the driver's default device. Read
    // whenever the output opens.
    std::string Device;
    // Frames per device block; 0: KORA_AUDIO_BLOCK, else 256. Read whenever the output opens.
    int BlockFrames = 0;
    // The mixing rate in Hz; 0: KORA_AUDIO_RATE, else 48000. Read by Initialize.
    int SampleRate = 0;
    // The speaker layout's name; empty: KORA_AUDIO_LAYOUT, else stereo. Read by Initialize.
    std::string Layout;

    // The owner calls this once its properties are set: initialises when AutoInitialize is set.
    void Loaded();
    // Makes the device object (the mixer) and tries to open the output. An output that does not
    // open is no error here: InitError says why, and Primary.Play tries again. Raises EAudioError
    // for a rate, block or KORA_RECORD file that cannot be used. Does nothing when already
    // initialised. A layout that names none raises EAudioError too.
    void Initialize();
    // Takes Device (an offline one, which its owner renders) in place of an output of its own.
    void Initialize(std::unique_ptr<TDirectSound> Device);
    // Opens the output if it is not open; raises EAudioDeviceError when it will not open.
    void OpenOutput();
    // Closes the device (streams made on it then play nothing). Does nothing when not initialised.
    void Finalize();
    // Whether the output is open and plays the mix.
    bool Initialized() const { return FDSound && FDSound->OutputOpen(); }
    // The device object streams are created on; nullptr before Initialize.
    TDirectSound* DSound() const { return FDSound.get(); }
    TDirectSoundBuffer& Primary() { return FPrimary; }
    // Why the output did not open at the last try; empty once it is open.
    const std::string& InitError() const { return FInitError; }

    // The output devices of Driver (empty: SDL_AUDIODRIVER, else SDL's choice), by name; when
    // there are none, WhyNone (if given) says why. Raises
    // EAudioDeviceError when the driver does not start.
    static std::vector<std::string> OutputDevices(const std::string& Driver, std::string* WhyNone = nullptr);

private:
    friend class TDirectSoundBuffer;
    std::unique_ptr<TDirectSound> FDSound;
    TDirectSoundBuffer FPrimary;
    std::string FInitError;
};

// One wave file played through the mixer. The file's sample data is decoded once into memory
// (16-bit for 8- and 16-bit PCM and the compressed codings, 32-bit float for 24/32-bit and float
// files; one minute of 44.1 kHz stereo 16-bit takes 10.1 MiB), unless it would take more than
// StreamThreshold() (uWaveData.h): such a wave is streamed from disk while it plays.
class TAudioFileStream {
public:
    // Stopped, Position 0, not looped, Volume 0, Pan 0, Frequency the file's rate. DSound must
    // not be null (EAudioError).
    explicit TAudioFileStream(TDirectSound* DSound);
    // Stops playback (faded out) and frees the data once the audio thread has let go of it.
    ~TAudioFileStream();
    TAudioFileStream(const TAudioFileStream&) = delete;
    TAudioFileStream& operator=(const TAudioFileStream&) = delete;

    // Opens and decodes a RIFF/WAVE file (any encoding libsndfile reads; mono or stereo). A
    // backslash in Path separates directories, as in the Windows-made sound sets. Stops the stream
    // and rewinds it. Raises EAudioError naming the file and the reason; the stream then keeps its
    // previous file.
    void SetFileName(const std::string& Path);
    const std::string& FileName() const { return FFileName; }
    // Path as SetFileName opens it: every backslash a slash.
    static std::string OpenedPath(std::string Path);

    // True: playback wraps to the start endlessly, without a gap.
    void SetLooped(bool Value);
    bool Looped() const { return FLooped; }

    // Nothing while playing or without data; otherwise starts (faded in) at Position.
    void Play();
    // Playing false (faded out); Position keeps the point reached.
    void Stop();
    bool Playing() const { return FPlaying; }

    // Frames of the file, 0..length; outside that refused. While playing, playback goes on from
    // there at once (faded across).
    void SetPosition(std::int64_t Frames);
    std::int64_t Position() const;

    // The file's own format; nSamplesPerSec is its rate. Zeros before a file is set.
    const TWaveFormat& Format() const { return FFormat; }

    void SetVolume(std::int32_t Value);
    std::int32_t Volume() const { return FVolume; }
    void SetPan(std::int32_t Value);
    std::int32_t Pan() const { return FPan; }
    // 0 or the file's rate: the recorded pitch; otherwise MinFrequency..MaxFrequency. Reads back
    // the rate in use (the file's rate after 0).
    void SetFrequency(std::int32_t Value);
    std::int32_t Frequency() const;

    // A low-pass and a high-pass, 12 dB per octave each, on the wave's channels after resampling.
    // Q: the resonance, 0.5..10 (0.7071: Butterworth); 0 takes the filter away (a stream starts
    // without). Hz: the cutoff, gliding in; a low-pass from 0.45 times the mixing
    // rate up and a high-pass at 10 Hz or below let the sound through as it is. A stream without
    // filters sounds exactly as if there were none.
    struct TFilterSetting {
        float Q = 0.0f;
        float Hz = 0.0f;
    };
    void SetLowPass(float Q, float Hz);
    void SetHighPass(float Q, float Hz);
    // Where the stream is heard, and how loud at each place (audio::TSpeakerLayout); a change
    // ramps in. A stream is heard in the front pair until it is given sends, exactly as on a
    // stereo device; then it keeps sends, as given last.
    void SetSends(const audio::TSendLevels& Levels);
    // The levels last given (all 0 while the stream has no sends).
    const audio::TSendLevels& Sends() const { return FSends; }
    const TFilterSetting& LowPass() const { return FLowPass; }
    const TFilterSetting& HighPass() const { return FHighPass; }

private:
    friend class TDirectSound;
    void SendGains();
    void SendFilters();
    void SendSends();
    void SendStep();
    void VoiceEnded(std::uint64_t Serial);
    void DeviceGone();
    void ReleaseVoice();

    TDirectSound* FDevice;
    std::uint32_t FSlot;
    std::shared_ptr<const audio::TWaveData> FData;
    std::string FFileName;
    TWaveFormat FFormat;
    bool FLooped = false;
    bool FPlaying = false;
    std::int64_t FPosition = 0;       // while stopped; while playing, where the last Play/rewind started
    std::uint64_t FStartSerial = 0;   // command serial of the last Play/rewind
    std::int32_t FVolume = 0;
    std::int32_t FPan = 0;
    std::int32_t FFrequency = 0;
    TFilterSetting FLowPass, FHighPass;
    bool FRouted = false;
    audio::TSendLevels FSends{};
};
