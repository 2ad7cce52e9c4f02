// kora-wavegen DIR: writes the demo set's wave files into DIR. Every sound is synthesised here,
// deterministically, so the demo needs no recorded or downloaded audio.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int Rate = 44100;
constexpr double TwoPi = 2.0 * std::numbers::pi;

using TSamples = std::vector<float>;

// Peak level of each file. The demo may play all five at full level at once; their peaks add up
// to less than full scale, so the mix never clips.
constexpr float EnginePeak = 0.3f;
constexpr float WindPeak = 0.2f;
constexpr float ClickPeak = 0.15f;
constexpr float WarningPeak = 0.15f;
constexpr float TyresPeak = 0.12f;
static_assert(EnginePeak + WindPeak + ClickPeak + WarningPeak + TyresPeak < 0.95f);

void Write(const std::string& Path, const TSamples& s)
{
    SF_INFO info{};
    info.samplerate = Rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(Path.c_str(), SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "kora-wavegen: cannot write %s: %s\n", Path.c_str(), sf_strerror(nullptr));
        std::exit(1);
    }
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_write_float(f, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
}

void Normalise(TSamples& s, float Peak)
{
    float max = 0;
    for (float v : s)
        max = std::max(max, std::fabs(v));
    for (float& v : s)
        v *= Peak / max;
}

// An engine at full revs: a 200 Hz firing fundamental (four cylinders at 6000 rpm) with falling
// harmonics and a little roughness from one firing to the next. Exactly 200 cycles in one second,
// so the loop has no seam. The roughness varies the level of each firing, eased from one to the
// next and round the loop point: varying it per sample would add a hiss that rises with the
// playback rate.
TSamples Engine()
{
    constexpr int Cycles = 200;
    const int n = Rate;
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    std::vector<double> level(Cycles);
    for (double& l : level)
        l = 1.0 + 0.08 * jitter(rng);
    TSamples s(n);
    for (int i = 0; i < n; ++i) {
        const double phase = TwoPi * Cycles * i / Rate;
        double v = 0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(h * phase + 0.7 * h) / std::pow(h, 1.1);
        v += 0.6 * std::sin(0.5 * phase); // the half-order of a four-stroke
        const double cycle = static_cast<double>(i) * Cycles / Rate;
        const int c = static_cast<int>(cycle);
        const double ease = (1 - std::cos(std::numbers::pi * (cycle - c))) / 2;
        s[i] = static_cast<float>(v * (level[c] + (level[(c + 1) % Cycles] - level[c]) * ease));
    }
    Normalise(s, EnginePeak);
    return s;
}

// Noise of N samples that loops without a seam: Raw holds N + Fade samples, and its last Fade
// samples are faded into its first ones. The two stretches are unrelated noise, so the fade keeps
// their summed power constant (sine and cosine weights) rather than their sum: a linear fade would
// dip by 3 dB in its middle.
TSamples LoopSeamlessly(const TSamples& Raw, int N, int Fade)
{
    TSamples s(Raw.begin(), Raw.begin() + N);
    for (int i = 0; i < Fade; ++i) {
        const double t = (i + 0.5) / Fade * std::numbers::pi / 2;
        s[i] = static_cast<float>(s[i] * std::sin(t) + Raw[N + i] * std::cos(t));
    }
    return s;
}

// Wind: noise through two resonant low-pass stages, looping without a seam.
TSamples Wind()
{
    const int n = 3 * Rate, fade = Rate / 2;
    TSamples raw(n + fade);
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    float a = 0, b = 0;
    for (float& v : raw) {
        a += 0.05f * (noise(rng) - a);
        b += 0.05f * (a - b);
        v = b;
    }
    TSamples s = LoopSeamlessly(raw, n, fade);
    Normalise(s, WindPeak);
    return s;
}

// The indicator relay: a sharp, decaying tick.
TSamples Click()
{
    const int n = Rate / 20;
    TSamples s(n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / Rate;
        s[i] = static_cast<float>(std::exp(-t * 180.0) * (0.6 * std::sin(TwoPi * 2200.0 * t) + 0.4 * noise(rng)));
    }
    Normalise(s, ClickPeak);
    return s;
}

// A two-tone warning chime with soft edges.
TSamples Warning()
{
    const int n = Rate * 6 / 10;
    TSamples s(n);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / Rate;
        const double f = t < 0.3 ? 880.0 : 660.0;
        const double local = t < 0.3 ? t : t - 0.3;
        const double env = std::min(1.0, local / 0.01) * std::exp(-local * 6.0);
        s[i] = static_cast<float>(env * (std::sin(TwoPi * f * t) + 0.3 * std::sin(TwoPi * 2 * f * t)));
    }
    Normalise(s, WarningPeak);
    return s;
}

// Tyres on the road: low rumble, a whole number of 40 Hz cycles, and road noise that loops
// without a seam, so the loop point brings neither a click nor a moment of missing noise.
TSamples Tyres()
{
    const int n = 2 * Rate, fade = Rate / 4;
    TSamples raw(n + fade);
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    float lp = 0;
    for (float& v : raw) {
        lp += 0.02f * (noise(rng) - lp);
        v = 4.0f * lp;
    }
    TSamples s = LoopSeamlessly(raw, n, fade);
    for (int i = 0; i < n; ++i)
        s[i] += static_cast<float>(0.5 * std::sin(TwoPi * 40.0 * i / Rate));
    Normalise(s, TyresPeak);
    return s;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kora-wavegen DIR\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    Write(dir + "engine.wav", Engine());
    Write(dir + "wind.wav", Wind());
    Write(dir + "click.wav", Click());
    Write(dir + "warning.wav", Warning());
    Write(dir + "tyres.wav", Tyres());
    return 0;
}
