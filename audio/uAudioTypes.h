#pragma once
// What the audio side shares from the facade (DXSounds) down to the mixer, the outputs and the
// wave decoder: its errors and the wave format fields.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

// Its text is English, for the tools; German() the same in German for the window, where one was
// written (empty otherwise).
class EAudioError : public std::runtime_error {
public:
    explicit EAudioError(const std::string& Text, std::string German = "")
        : std::runtime_error(Text), FGerman(std::move(German))
    {
    }
    const std::string& German() const { return FGerman; }

private:
    std::string FGerman;
};

// The output device did not open: which driver and device were tried, and the audio library's
// reason. The text says all three.
class EAudioDeviceError : public EAudioError {
public:
    EAudioDeviceError(std::string Driver, std::string Device, std::string Reason);
    std::string Driver; // the SDL audio driver tried; empty when none would start
    std::string Device; // the device asked for; empty for the driver's default
    std::string Reason;
};

// The WAVEFORMATEX fields of a wave file or of the master output. nBlockAlign and
// nAvgBytesPerSec are 0 for compressed codings (ADPCM, GSM), whose block layout is the decoder's.
struct TWaveFormat {
    std::uint16_t wFormatTag = 0;      // 1 PCM, 3 IEEE float, 2 MS ADPCM, 6 A-law, 7 mu-law, 0x11 IMA ADPCM, 0xFFFE extensible
    std::uint16_t nChannels = 0;
    std::uint32_t nSamplesPerSec = 0;
    std::uint32_t nAvgBytesPerSec = 0;
    std::uint16_t nBlockAlign = 0;
    std::uint16_t wBitsPerSample = 0;
};
