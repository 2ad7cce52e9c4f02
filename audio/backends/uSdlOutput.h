#pragma once
// The audio output through SDL2: a device opened in float at the mix's rate and channel count, whose
// callback hands every block straight to the renderer. SDL converts for a device that runs at
// another rate, format or channel count. Main thread only; the renderer runs on SDL's audio thread.

#include <cstdint>
#include <string>
#include <vector>

namespace audio {

class TSdlOutput {
public:
    // Fills Out (interleaved float, Channels * Frames values) with the next Frames frames.
    using TRender = void (*)(void* User, float* Out, int Frames);

    // Starts SDL's audio on Driver (empty: SDL_AUDIODRIVER, else SDL's choice), opens Device
    // (empty: the driver's default) asking for blocks of BlockFrames, and starts calling Render.
    // Raises EAudioDeviceError when the driver does not start or the device does not open.
    TSdlOutput(const std::string& Driver, const std::string& Device, int SampleRate, int Channels,
               int BlockFrames, TRender Render, void* User);
    // Returns once the callback has finished for good.
    ~TSdlOutput();
    TSdlOutput(const TSdlOutput&) = delete;
    TSdlOutput& operator=(const TSdlOutput&) = delete;

    // The driver and device that opened, and the block the device asks for.
    const std::string& DriverName() const { return FDriverName; }
    const std::string& DeviceName() const { return FDeviceName; }
    int BlockFrames() const { return FBlockFrames; }

    // The output devices of Driver (as above), by name. Raises EAudioDeviceError when the driver
    // does not start.
    static std::vector<std::string> Devices(const std::string& Driver);

private:
    static void Callback(void* Self, std::uint8_t* Stream, int Len);

    TRender FRender;
    void* FUser;
    int FChannels;
    std::uint32_t FDevice = 0; // SDL_AudioDeviceID
    std::string FDriverName;
    std::string FDeviceName;
    int FBlockFrames = 0;
};

} // namespace audio
