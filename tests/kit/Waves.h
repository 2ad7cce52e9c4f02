#pragma once
// Wave files written with libsndfile, and measurements of rendered interleaved stereo output
// (level, pitch, largest sample step).

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kit {

constexpr double Pi = 3.14159265358979323846;

// Writes interleaved samples (+-1.0 full scale) as a sound file of the given libsndfile format.
inline void WriteSound(const std::string& Path, int Rate, int Channels, int Format, const std::vector<float>& Samples)
{
    SF_INFO info{};
    info.samplerate = Rate;
    info.channels = Channels;
    info.format = Format;
    SNDFILE* f = sf_open(Path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("cannot write " + Path + ": " + sf_strerror(nullptr));
    sf_write_float(f, Samples.data(), sf_count_t(Samples.size()));
    sf_close(f);
}

inline void WriteWave(const std::string& Path, int Rate, int Channels, const std::vector<float>& Samples,
                      int Subtype = SF_FORMAT_PCM_16)
{
    WriteSound(Path, Rate, Channels, SF_FORMAT_WAV | Subtype, Samples);
}

// Mono sine, amplitude amp, seconds long.
inline std::vector<float> Sine(double Hz, int Rate, double Seconds, double Amp = 0.5)
{
    std::vector<float> s(std::size_t(std::lround(Seconds * Rate)));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = float(Amp * std::sin(2.0 * Pi * Hz * double(i) / Rate));
    return s;
}

inline std::vector<float> Constant(float Value, std::size_t Frames)
{
    return std::vector<float>(Frames, Value);
}

// One channel (0 left, 1 right) of interleaved stereo, frames [from, to).
inline std::vector<float> Channel(const std::vector<float>& Stereo, int Channel, std::size_t From = 0,
                                  std::size_t To = SIZE_MAX)
{
    const std::size_t frames = Stereo.size() / 2;
    To = std::min(To, frames);
    std::vector<float> out;
    for (std::size_t i = From; i < To; ++i)
        out.push_back(Stereo[2 * i + Channel]);
    return out;
}

inline double Rms(const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

inline double Db(double Ratio)
{
    return 20.0 * std::log10(Ratio);
}

inline double Peak(const std::vector<float>& x)
{
    double peak = 0.0;
    for (float v : x)
        peak = std::max(peak, double(std::fabs(v)));
    return peak;
}

// Largest difference between neighbouring samples.
inline double MaxStep(const std::vector<float>& x)
{
    double step = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i)
        step = std::max(step, double(std::fabs(x[i] - x[i - 1])));
    return step;
}

// Pitch from the rising zero crossings, each placed between its two samples.
inline double Frequency(const std::vector<float>& x, int Rate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0.0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : double(crossings - 1) * Rate / (last - first);
}

} // namespace kit
