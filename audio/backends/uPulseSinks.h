#pragma once
// The sinks of the PulseAudio server the environment points at (PipeWire's pulse server too), read
// through libpulse's introspection. SDL lists a sink by its description; the server's own tools
// (pactl, pavucontrol's settings, PULSE_SINK) name it by its name.

#include <chrono>
#include <string>
#include <vector>

namespace audio {

struct TPulseSink {
    std::string Name;        // "alsa_output.pci-0000_00_1f.3.analog-stereo", "kora_b"
    std::string Description; // "Built-in Audio Analog Stereo": the name SDL lists
};

// None when no server runs (none is started for this) or it does not answer within Timeout.
std::vector<TPulseSink> PulseSinks(std::chrono::milliseconds Timeout = std::chrono::milliseconds(1000));

} // namespace audio
