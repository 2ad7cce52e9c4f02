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
inline void WriteSound(const std::string& path, int rate, int channels, int format, const std::vector<float>& samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    sf_write_float(f, samples.data(), sf_count_t(samples.size()));
    sf_close(f);
}

inline void WriteWave(const std::string& path, int rate, int channels, const std::vector<float>& samples,
                      int subtype = SF_FORMAT_PCM_16)
{
    WriteSound(path, rate, channels, SF_FORMAT_WAV | subtype, samples);
}

// Mono sine, amplitude amp, seconds long.
inline std::vector<float> Sine(double hz, int rate, double seconds, double amp = 0.5)
{
    std::vector<float> s(std::size_t(std::lround(seconds * rate)));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = float(amp * std::sin(2.0 * Pi * hz * double(i) / rate));
    return s;
}

inline std::vector<float> Constant(float value, std::size_t frames)
{
    return std::vector<float>(frames, value);
}

// One channel (0 left, 1 right) of interleaved stereo, frames [from, to).
inline std::vector<float> Channel(const std::vector<float>& stereo, int channel, std::size_t from = 0,
                                  std::size_t to = SIZE_MAX)
{
    const std::size_t frames = stereo.size() / 2;
    to = std::min(to, frames);
    std::vector<float> out;
    for (std::size_t i = from; i < to; ++i)
        out.push_back(stereo[2 * i + channel]);
    return out;
}

inline double Rms(const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

inline double Db(double ratio)
{
    return 20.0 * std::log10(ratio);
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
inline double Frequency(const std::vector<float>& x, int rate)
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
    return crossings < 2 ? 0.0 : double(crossings - 1) * rate / (last - first);
}

} // namespace kit
