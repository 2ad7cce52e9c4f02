#include "audio/backends/uSdlOutput.h"

#include <SDL.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/backends/uNullOutput.h"
#include "audio/backends/uPulseSinks.h"
#include "audio/uAudioTypes.h"

namespace audio {

namespace {

// A device is watched once it has asked for this many blocks since it opened.
constexpr std::uint64_t FlowingBlocks = 8;
constexpr auto SilentLimit = std::chrono::milliseconds(500);
constexpr auto StartLimit = std::chrono::seconds(3);
constexpr std::int64_t AskSlackNs = 50'000'000;
constexpr auto RetryEvery = std::chrono::seconds(1);

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void IgnoreAlsa(const char*, int, const char*, int, const char*, ...) {}

// ALSA writes its complaints (no sound card, an unknown device) straight to stderr, line after
// line; SDL's error text carries the reason anyway. The handler is the library's own global, so it
// is set on the copy SDL loads when it starts its ALSA driver.
void SilenceAlsa()
{
    static const bool Silenced = [] {
        void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL); // stays loaded, as in SDL
        if (!alsa)
            return false;
        using THandler = void (*)(const char*, int, const char*, int, const char*, ...);
        auto setHandler = reinterpret_cast<int (*)(THandler)>(dlsym(alsa, "snd_lib_error_set_handler"));
        return setHandler && setHandler(&IgnoreAlsa) == 0;
    }();
    (void)Silenced;
}

// Starts SDL's audio on Driver (empty: SDL_AUDIODRIVER, else SDL's choice). Our programs handle
// SIGINT and SIGTERM themselves, so SDL must not take them over.
void StartSdlAudio(const std::string& Driver)
{
    SilenceAlsa();
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    if (!Driver.empty())
        SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, Driver.c_str(), SDL_HINT_OVERRIDE);
    const int result = SDL_InitSubSystem(SDL_INIT_AUDIO);
    if (!Driver.empty())
        SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (result != 0) {
        const char* fromEnvironment = std::getenv("SDL_AUDIODRIVER");
        throw EAudioDeviceError(!Driver.empty() ? Driver : fromEnvironment ? fromEnvironment : "", "", SDL_GetError());
    }
}

// The name of the device SDL opens when asked for none, where the driver tells it.
std::string DefaultDeviceName()
{
    char* name = nullptr;
    SDL_AudioSpec spec;
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0 || !name)
        return "default";
    std::string text = name;
    SDL_free(name);
    return text;
}

bool Listed(const std::string& Name)
{
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, 0); name && Name == name)
            return true;
    return false;
}

// The name SDL lists the device Name by. The sound servers' own tools show a sink by its name
// ("kora_b"), SDL by its description ("KoraB"); PipeWire's pulse server answers for PipeWire.
std::string ListedName(const std::string& Name)
{
    const char* driver = SDL_GetCurrentAudioDriver();
    if (Name.empty() || Listed(Name) || !driver ||
        (std::strcmp(driver, "pulseaudio") != 0 && std::strcmp(driver, "pipewire") != 0))
        return Name;
    for (const TPulseSink& sink : PulseSinks())
        if (sink.Name == Name)
            return sink.Description;
    return Name;
}

} // namespace

TSdlOutput::TSdlOutput(const std::string& Driver, const std::string& Device, int SampleRate, int Channels, int BlockFrames,
                       TRender Render, void* User)
    : FRender(Render), FUser(User), FSampleRate(SampleRate), FChannels(Channels), FAskedBlock(BlockFrames)
{
    StartSdlAudio(Driver);
    FSdlStarted = true;
    FWanted = ListedName(Device);
    std::string error;
    if (!Open(FWanted, error)) {
        const char* driver = SDL_GetCurrentAudioDriver();
        EAudioDeviceError failure(driver ? driver : "", Device, error);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        throw failure;
    }
    FDriverName = SDL_GetCurrentAudioDriver();
    Resume();
}

TSdlOutput::~TSdlOutput()
{
    if (FDevice != 0)
        SDL_CloseAudioDevice(FDevice);
    if (FCloser.joinable())
        FCloser.join();
    FStandIn.reset();
    if (FSdlStarted)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool TSdlOutput::Open(const std::string& Name, std::string& Error)
{
    SDL_AudioSpec want{};
    SDL_AudioSpec have{};
    want.freq = FSampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = std::uint8_t(FChannels);
    want.samples = std::uint16_t(FAskedBlock);
    want.callback = &TSdlOutput::Callback;
    want.userdata = this;
    // The mix keeps its rate (streams may play on it already): SDL converts for a device that runs
    // at another rate, or in another format or channel count. The block is as the device likes it.
    FDevice = SDL_OpenAudioDevice(Name.empty() ? nullptr : Name.c_str(), 0, &want, &have,
                                  SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (FDevice == 0) {
        Error = SDL_GetError();
        return false;
    }
    FDeviceName = Name.empty() ? DefaultDeviceName() : Name;
    FBlockFrames = have.samples;
    return true;
}

void TSdlOutput::Resume()
{
    // A device asks for its first blocks in a burst, or waits a while for its server to get going:
    // it is watched once it flows.
    FBlocksAtOpen = FBlocks.load(std::memory_order_relaxed);
    FBlocksSeen = FBlocksAtOpen;
    FProgressAt = TClock::now();
    FLastAsk.store(0, std::memory_order_relaxed);
    FOpenedAt = FProgressAt;
    FLost = false;
    SDL_PauseAudioDevice(FDevice, 0);
}

TOutputNotice TSdlOutput::Watch()
{
    TOutputNotice notice;
    const TClock::time_point now = TClock::now();
    if (FLost) {
        if (now >= FNextTry && FClosed.load(std::memory_order_acquire))
            TryAgain(notice);
        return notice;
    }
    const std::uint64_t blocks = FBlocks.load(std::memory_order_relaxed);
    if (blocks != FBlocksSeen) {
        FBlocksSeen = blocks;
        FProgressAt = now;
    }
    const bool flowing = blocks - FBlocksAtOpen >= FlowingBlocks;
    if (flowing && FStandIn) {
        // A device opened again keeps the stand-in on until it flows: it may take a second or
        // more to ask for its first blocks, and the run goes on meanwhile.
        FStandInRenders.store(false, std::memory_order_release);
        FStandIn.reset();
    }
    if (SDL_GetAudioDeviceStatus(FDevice) == SDL_AUDIO_STOPPED) {
        LetGo("the sound server or the device went away", notice);
    } else if (flowing && now - FProgressAt > SilentLimit) {
        LetGo("the device stopped asking for audio", notice);
    } else if (!flowing && now - FOpenedAt > StartLimit) {
        LetGo("the device did not start asking for audio", notice);
    } else if (now >= FNextListing) {
        // A device chosen by name may go while the server moves the stream elsewhere, and come
        // back while the default plays.
        FNextListing = now + RetryEvery;
        if (!FWanted.empty() && FDeviceName == FWanted && !Listed(FWanted))
            LetGo("the device is gone", notice);
        else if (!FWanted.empty() && FDeviceName != FWanted && Listed(FWanted))
            LetGo("", notice);
    }
    return notice;
}

void TSdlOutput::LetGo(const std::string& Reason, TOutputNotice& Notice)
{
    FStandInRenders.store(true, std::memory_order_release);
    if (!FStandIn)
        FStandIn = std::make_unique<TNullOutput>(FSampleRate, FChannels, FBlockFrames, &TSdlOutput::StandInRender, this);
    // Closing waits for SDL's audio thread, which may hang on a server that is gone.
    if (FCloser.joinable())
        FCloser.join();
    FClosed.store(false, std::memory_order_relaxed);
    FCloser = std::thread([this, device = FDevice] {
        SDL_CloseAudioDevice(device);
        FClosed.store(true, std::memory_order_release);
    });
    FDevice = 0;
    FLost = true;
    FLostAt = TClock::now();
    // A switch back to the device chosen by name is tried at once and said only when it is done.
    FNextTry = Reason.empty() ? FLostAt : FLostAt + RetryEvery;
    if (!Reason.empty())
        Notice = {TOutputNotice::TKind::Lost, FDeviceName, Reason};
}

void TSdlOutput::TryAgain(TOutputNotice& Notice)
{
    FNextTry = TClock::now() + RetryEvery;
    if (FCloser.joinable())
        FCloser.join();
    // SDL's driver keeps its own connection to the server, which may be as dead as the device:
    // it starts afresh, on the driver that played before.
    if (FSdlStarted)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    FSdlStarted = false;
    try {
        StartSdlAudio(FDriverName);
    } catch (const EAudioDeviceError&) {
        return; // the server is not back yet
    }
    FSdlStarted = true;
    std::string error;
    const bool named = !FWanted.empty() && Listed(FWanted) && Open(FWanted, error);
    if (!named && !Open("", error))
        return;
    const double seconds = std::chrono::duration<double>(TClock::now() - FLostAt).count();
    Resume();
    char after[32];
    std::snprintf(after, sizeof after, "%.1f s", seconds);
    // A named device that is listed but will not open leaves the default playing: tried again
    // every second, that is said once.
    if (!FWanted.empty() && !named) {
        if (!FOnDefaultSaid)
            Notice = {TOutputNotice::TKind::OnDefault, FWanted, FDeviceName};
        FOnDefaultSaid = true;
    } else {
        FOnDefaultSaid = false;
        Notice = {TOutputNotice::TKind::Back, FDeviceName, after};
    }
}

void TSdlOutput::Callback(void* Self, std::uint8_t* Stream, int Len)
{
    auto* output = static_cast<TSdlOutput*>(Self);
    const int frames = Len / int(std::size_t(output->FChannels) * sizeof(float));
    const std::int64_t blockNs = std::int64_t(frames) * 1'000'000'000 / output->FSampleRate;
    const std::int64_t asked = NowNs();
    const bool flowing =
        output->FBlocks.fetch_add(1, std::memory_order_relaxed) - output->FBlocksAtOpen >= FlowingBlocks;
    // Servers ask for several blocks at a time (PipeWire a quantum of 1024 frames in blocks of
    // 256): a block is late when the blocks asked for fall behind the time passed by more than
    // AskSlack, counted from a base that moves on with every late block and with a device that
    // runs ahead, so that neither a late block nor the drift of the device's clock count twice.
    if (!flowing || output->FLastAsk.exchange(asked, std::memory_order_relaxed) == 0) {
        output->FAskBase = asked;
        output->FAskBaseBlocks = 0;
    } else {
        const std::int64_t behind = (asked - output->FAskBase) / blockNs - std::int64_t(++output->FAskBaseBlocks);
        const std::int64_t slack = AskSlackNs / blockNs + 1;
        if (behind > slack)
            output->FLateAsks.fetch_add(std::uint64_t(behind - slack), std::memory_order_relaxed);
        if (behind > slack || behind < -slack) {
            output->FAskBase = asked;
            output->FAskBaseBlocks = 0;
        }
    }
    if (output->FStandInRenders.load(std::memory_order_acquire) ||
        output->FRendering.exchange(true, std::memory_order_acquire)) {
        std::memset(Stream, 0, std::size_t(Len));
        return;
    }
    output->FRender(output->FUser, reinterpret_cast<float*>(Stream), frames);
    output->FRendering.store(false, std::memory_order_release);
    if (flowing && NowNs() - asked > blockNs)
        output->FLateRenders.fetch_add(1, std::memory_order_relaxed);
}

void TSdlOutput::StandInRender(void* Self, float* Out, int Frames)
{
    auto* output = static_cast<TSdlOutput*>(Self);
    // The device's callback may be inside its last block still; it never waits, so this does.
    while (output->FRendering.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
    if (output->FStandInRenders.load(std::memory_order_relaxed))
        output->FRender(output->FUser, Out, Frames);
    output->FRendering.store(false, std::memory_order_release);
}

std::vector<std::string> TSdlOutput::Devices(const std::string& Driver, std::string* WhyNone)
{
    StartSdlAudio(Driver);
    std::vector<std::string> names;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, 0))
            names.emplace_back(name);
    if (WhyNone && names.empty()) {
        const char* current = SDL_GetCurrentAudioDriver();
        const std::string driver = current ? current : "";
        *WhyNone = count < 0 ? "the audio driver " + driver + " cannot list its devices; it plays on its default"
                             : "the audio driver " + driver + " knows no output device (has the sound server a sink?)";
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return names;
}

} // namespace audio
