#include "audio/backends/uSdlOutput.h"

#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>

#include "audio/uAudioTypes.h"

namespace audio {

namespace {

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

} // namespace

TSdlOutput::TSdlOutput(const std::string& Driver, const std::string& Device, int SampleRate, int Channels,
                       int BlockFrames, TRender Render, void* User)
    : FRender(Render), FUser(User), FChannels(Channels)
{
    StartSdlAudio(Driver);
    SDL_AudioSpec want{};
    SDL_AudioSpec have{};
    want.freq = SampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = std::uint8_t(Channels);
    want.samples = std::uint16_t(BlockFrames);
    want.callback = &TSdlOutput::Callback;
    want.userdata = this;
    // The mix keeps its rate (streams may play on it already): SDL converts for a device that runs
    // at another rate, or in another format or channel count. The block is as the device likes it.
    FDevice = SDL_OpenAudioDevice(Device.empty() ? nullptr : Device.c_str(), 0, &want, &have,
                                  SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (FDevice == 0) {
        const char* driver = SDL_GetCurrentAudioDriver();
        EAudioDeviceError error(driver ? driver : "", Device, SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        throw error;
    }
    FDriverName = SDL_GetCurrentAudioDriver();
    FDeviceName = Device.empty() ? DefaultDeviceName() : Device;
    FBlockFrames = have.samples;
    SDL_PauseAudioDevice(FDevice, 0);
}

TSdlOutput::~TSdlOutput()
{
    SDL_CloseAudioDevice(FDevice);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void TSdlOutput::Callback(void* Self, std::uint8_t* Stream, int Len)
{
    auto* output = static_cast<TSdlOutput*>(Self);
    output->FRender(output->FUser, reinterpret_cast<float*>(Stream), Len / int(std::size_t(output->FChannels) * sizeof(float)));
}

std::vector<std::string> TSdlOutput::Devices(const std::string& Driver)
{
    StartSdlAudio(Driver);
    std::vector<std::string> names;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, 0))
            names.emplace_back(name);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return names;
}

} // namespace audio
