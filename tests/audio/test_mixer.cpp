// The mixer's render kernels: every instruction set this processor runs gives the sound of the
// portable kernel, each one is sample-exact across a loop's wrap whichever way it fetched the
// taps, the resamplers keep their quality order, the band-limited one keeps tones clean and
// drops what lies above the band, and the latency probe notes the block that first carries a
// new gain.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <chrono>
#include <complex>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/DXSounds.h"
#include "audio/mixer/uDoubledWave.h"
#include "audio/mixer/uFilteredWave.h"
#include "audio/mixer/uMixer.h"
#include "audio/uWaveData.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

using audio::TKernel;
using audio::TMixer;
using audio::TResampler;
using audio::TWaveData;

constexpr int Rate = 48000;

std::vector<TKernel> SimdKernels()
{
    std::vector<TKernel> kernels;
    for (TKernel k : {TKernel::Avx2, TKernel::Avx512})
        if (audio::KernelSupported(k))
            kernels.push_back(k);
    return kernels;
}

// The copies a source gets: none, as a wave loaded under a short resampler has it (the sinc
// then reads the wave itself), or both, as a wave loaded for the sinc has them.
enum class TCopies { None, Both };

void MakeCopies(TWaveData& Data, TCopies Copies)
{
    if (Copies == TCopies::Both)
        audio::MakeCopies(Data);
}

// A source of frames frames and channels channels: a sine with noise (so that every tap
// matters), the right channel at another pitch.
TWaveData Source(std::int64_t Frames, int Channels, bool IsFloat, unsigned Seed, TCopies Copies)
{
    std::mt19937 random(Seed);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    TWaveData d;
    d.Channels = Channels;
    d.Frames = Frames;
    d.Format.nChannels = std::uint16_t(Channels);
    d.Format.nSamplesPerSec = 44100;
    for (std::int64_t i = 0; i < Frames; ++i)
        for (int c = 0; c < Channels; ++c) {
            const float v = float(0.6 * std::sin(0.05 * double(i) * (c + 1))) + noise(random);
            if (IsFloat)
                d.F32.push_back(v);
            else
                d.S16.push_back(std::int16_t(std::lround(v * 32767.0f)));
        }
    MakeCopies(d, Copies);
    return d;
}

// The same scene, command for command, on mixers with different kernels: every source format,
// sources from one frame long to longer than a block, one-shot and looped, playback rates
// from well below to well above the window the SIMD kernels read without a gather, and in every
// few blocks new gains, starts, stops and rewinds, in blocks of odd sizes.
std::vector<float> RenderScene(TKernel Kernel, TResampler Resampler, const std::vector<TWaveData>& Sources)
{
    TMixer mixer(Rate, true, Kernel);
    mixer.SetResampler(Resampler);
    const double rates[] = {0.31, 0.77, 1.0, 1.37, 1.83, 1.99, 2.1, 2.25, 2.6, 7.3};
    std::vector<std::uint32_t> slots;
    for (std::size_t i = 0; i < Sources.size(); ++i) {
        const double rate = rates[i % std::size(rates)] * 44100.0;
        slots.push_back(mixer.Attach(&Sources[i], 0.5f, 0.25f, mixer.StepFor(rate), i % 3 != 0));
        mixer.Start(slots.back(), std::int64_t(i % 5) * Sources[i].Frames / 7);
    }
    const int blockSizes[] = {480, 37, 1, 256, 1029, 8, 15, 16, 17};
    std::vector<float> all;
    for (int b = 0; b < 60; ++b) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const int phase = int((std::size_t(b) * 7 + i * 3) % 11);
            if (phase == 0)
                mixer.SetGains(slots[i], 0.1f * float(i % 7), 0.9f - 0.1f * float(i % 5));
            else if (phase == 4)
                mixer.Start(slots[i], std::int64_t(b) % std::max<std::int64_t>(1, Sources[i].Frames));
            else if (phase == 7)
                mixer.Stop(slots[i]);
            else if (phase == 9)
                mixer.Start(slots[i], 0);
            if (b % 13 == 5)
                mixer.SetStep(slots[i], mixer.StepFor(44100.0 * rates[(i + std::size_t(b)) % std::size(rates)]));
        }
        const int frames = blockSizes[std::size_t(b) % std::size(blockSizes)];
        std::vector<float> out(2 * std::size_t(frames));
        mixer.Render(out.data(), frames);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

TEST(MixerKernels, EverySimdKernelSoundsLikeThePortableOne)
{
    const std::vector<TKernel> kernels = SimdKernels();
    if (kernels.empty())
        GTEST_SKIP() << "this processor has no AVX2";
    std::vector<TWaveData> sources;
    const std::int64_t lengths[] = {1, 3, 17, 40, 333, 5000};
    unsigned seed = 1;
    for (std::int64_t frames : lengths)
        for (int channels : {1, 2})
            for (bool isFloat : {false, true})
                for (TCopies copies : {TCopies::None, TCopies::Both})
                    sources.push_back(Source(frames, channels, isFloat, seed++, copies));

    for (TResampler resampler : {TResampler::Linear, TResampler::Cubic, TResampler::Sinc}) {
        const auto reference = RenderScene(TKernel::Plain, resampler, sources);
        ASSERT_GT(kit::Peak(reference), 0.5) << "the scene is silent: nothing was compared";
        for (TKernel kernel : kernels) {
            SCOPED_TRACE(std::string(audio::NameOf(kernel)) + ", " + audio::NameOf(resampler));
            const auto out = RenderScene(kernel, resampler, sources);
            ASSERT_EQ(out.size(), reference.size());
            double worst = 0.0;
            std::size_t at = 0;
            for (std::size_t i = 0; i < out.size(); ++i)
                if (std::fabs(double(out[i]) - reference[i]) > worst) {
                    worst = std::fabs(double(out[i]) - reference[i]);
                    at = i;
                }
            // Fused multiply-adds round once where the portable code rounds twice: a few units
            // in the last place of the sum of 48 voices.
            EXPECT_LT(worst, 2e-5) << "frame " << at / 2 << (at % 2 ? " right" : " left");
        }
    }
}

TEST(MixerKernels, EveryKernelLoopsExactlyLikeTheContentLaidOutEndToEnd)
{
    // A short loop wraps inside almost every step of a SIMD kernel, so the frames around the
    // wrap are fetched one by one while their neighbours come from a window load or a gather:
    // all must give the bits the unrolled file gives.
    std::vector<TKernel> kernels = SimdKernels();
    kernels.push_back(TKernel::Plain);
    for (bool isFloat : {false, true})
        for (int channels : {1, 2})
            for (TCopies copies : {TCopies::None, TCopies::Both}) {
                const TWaveData content = Source(37, channels, isFloat, 7, TCopies::None);
                TWaveData loop = content;
                MakeCopies(loop, copies);
                TWaveData unrolled = content;
                unrolled.Frames = 37 * 50;
                for (int r = 1; r < 50; ++r) {
                    unrolled.S16.insert(unrolled.S16.end(), content.S16.begin(), content.S16.end());
                    unrolled.F32.insert(unrolled.F32.end(), content.F32.begin(), content.F32.end());
                }
                MakeCopies(unrolled, copies);
                for (TKernel kernel : kernels)
                    for (TResampler resampler : {TResampler::Linear, TResampler::Cubic, TResampler::Sinc})
                        for (double rate : {0.61, 1.0, 48000.0 / 44100.0, 1.42, 1.77, 2.2, 3.3}) {
                            SCOPED_TRACE(std::string(audio::NameOf(kernel)) + ", " + audio::NameOf(resampler) + ", " +
                                         std::to_string(channels) + " channels, " + (isFloat ? "float" : "16-bit") +
                                         (copies == TCopies::Both ? ", both copies" : ", no copies") + ", rate " +
                                         std::to_string(rate));
                            auto render = [&](const TWaveData& Data, bool Looped) {
                                TMixer mixer(Rate, true, kernel);
                                mixer.SetResampler(resampler);
                                mixer.Start(mixer.Attach(&Data, 1.0f, 0.5f, mixer.StepFor(44100.0 * rate), Looped), 0);
                                std::vector<float> out(2 * 400);
                                mixer.Render(out.data(), 400);
                                return out;
                            };
                            const auto a = render(loop, true);
                            const auto b = render(unrolled, false);
                            // From the second frame on, where the first tap no longer lies before the start.
                            for (std::size_t i = 2 * 4; i < a.size(); ++i)
                                ASSERT_EQ(a[i], b[i]) << "frame " << i / 2;
                        }
            }
}

TEST(MixerKernels, EveryKernelEndsAOneShotWaveExactlyLikeItWithSilenceAfter)
{
    // The copies' frames about a one-shot wave's ends are stored apart from the rest; up to its
    // end the wave must give the bits of the same wave followed by silence, from its start or
    // from within, as short as one frame and longer than the filtered copy's reach.
    std::vector<TKernel> kernels = SimdKernels();
    kernels.push_back(TKernel::Plain);
    for (std::int64_t frames : {1, 37, 700})
        for (bool isFloat : {false, true})
            for (int channels : {1, 2}) {
                TWaveData wave = Source(frames, channels, isFloat, 9, TCopies::None);
                TWaveData padded = wave;
                padded.Frames = frames + 1500;
                const std::size_t samples = std::size_t(padded.Frames * channels);
                padded.F32.resize(isFloat ? samples : 0);
                padded.S16.resize(isFloat ? 0 : samples);
                audio::MakeCopies(wave);
                audio::MakeCopies(padded);
                for (TKernel kernel : kernels)
                    for (TResampler resampler : {TResampler::Linear, TResampler::Cubic, TResampler::Sinc})
                        for (double rate : {0.61, 1.0, 1.6, 2.2, 3.3})
                            for (std::int64_t from : {std::int64_t(0), frames / 2}) {
                                SCOPED_TRACE(std::string(audio::NameOf(kernel)) + ", " + audio::NameOf(resampler) +
                                             ", " + std::to_string(frames) + " frames, " + std::to_string(channels) +
                                             " channels, " + (isFloat ? "float" : "16-bit") + ", rate " +
                                             std::to_string(rate) + ", from " + std::to_string(from));
                                auto render = [&](const TWaveData& Data) {
                                    TMixer mixer(Rate, true, kernel);
                                    mixer.SetResampler(resampler);
                                    mixer.Start(mixer.Attach(&Data, 1.0f, 0.5f, mixer.StepFor(44100.0 * rate), false),
                                                from);
                                    std::vector<float> out(2 * 1200);
                                    mixer.Render(out.data(), 1200);
                                    return out;
                                };
                                const auto a = render(wave);
                                const auto b = render(padded);
                                const double played = double(frames - from) / (rate * 44100.0 / Rate);
                                for (std::size_t i = 0; i < std::min(a.size(), 2 * std::size_t(played)); ++i)
                                    ASSERT_EQ(a[i], b[i]) << "frame " << i / 2;
                            }
            }
}

TEST(MixerKernels, KernelChoiceFollowsTheEnvironment)
{
    const TKernel widest = SimdKernels().empty() ? TKernel::Plain : SimdKernels().back();
    struct TRow {
        const char* Value;
        TKernel Expected;
    };
    const TRow rows[] = {{"plain", TKernel::Plain}, {"no-such-kernel", widest}, {"", widest}};
    for (const TRow& row : rows) {
        setenv("KORA_MIXER_KERNEL", row.Value, 1);
        EXPECT_EQ(audio::DefaultKernel(), row.Expected) << row.Value;
        EXPECT_EQ(TMixer(Rate, true).Kernel(), row.Expected) << row.Value;
    }
    unsetenv("KORA_MIXER_KERNEL");
    EXPECT_EQ(audio::DefaultKernel(), widest);
}

// ---- Resamplers, through the device ----

class Resampling : public ::testing::Test {
protected:
    // Signal-to-noise ratio in dB of a 16-bit 1 kHz sine played 1.37 times as fast, against the
    // ideal sine at the mixer's playhead; the wave loaded while LoadedFor was the resampler.
    double PitchedSineSnr(TResampler Resampler, TResampler LoadedFor)
    {
        auto device = TDirectSound::CreateOffline(Rate);
        device->SetResampler(LoadedFor);
        kit::WriteWave(FDir.File("sine.wav"), 44100, 1, kit::Sine(1000, 44100, 1.0));
        TAudioFileStream stream(device.get());
        stream.SetFileName(FDir.File("sine.wav"));
        device->SetResampler(Resampler);
        const std::int32_t frequency = std::int32_t(std::lround(44100 * 1.37));
        stream.SetFrequency(frequency);
        stream.Play();
        std::vector<float> out(2 * 24000);
        device->Render(out.data(), 24000);
        const double step = std::llround(double(frequency) / Rate * 4294967296.0) / 4294967296.0;
        double signal = 0.0, noise = 0.0;
        for (int k = 1000; k < 24000; ++k) { // after the fade-in
            const double ideal = 0.5 * std::sin(2.0 * kit::Pi * 1000.0 / 44100.0 * step * k);
            signal += ideal * ideal;
            noise += (out[2 * std::size_t(k)] - ideal) * (out[2 * std::size_t(k)] - ideal);
        }
        return 10.0 * std::log10(signal / noise);
    }

    kit::TTempDir FDir;
};

TEST_F(Resampling, CubicIsCleanerThanLinear)
{
    const double linear = PitchedSineSnr(TResampler::Linear, TResampler::Linear);
    const double cubic = PitchedSineSnr(TResampler::Cubic, TResampler::Cubic);
    EXPECT_GT(linear, 40.0);
    EXPECT_GT(cubic, linear + 15.0) << "linear " << linear << " dB";
}

// A wave loaded for the sinc keeps its copies in place of its own samples: switched to a short
// resampler, the device reads the copy at twice the rate, whose even frames are the wave's.
TEST_F(Resampling, AWaveLoadedForTheSincPlaysUnderTheShortResamplersToo)
{
    for (TResampler resampler : {TResampler::Linear, TResampler::Cubic}) {
        SCOPED_TRACE(audio::NameOf(resampler));
        EXPECT_GT(PitchedSineSnr(resampler, TResampler::Sinc), PitchedSineSnr(resampler, resampler) - 0.5);
    }
}

// The copies cost at most twice the wave's own memory on top of it: the wave lets go of its own
// samples for them.
TEST_F(Resampling, AWaveWithItsCopiesCostsAtMostThreeTimesItsOwnSamples)
{
    struct TRow {
        int Channels, Subtype;
        std::size_t SampleBytes;
    };
    for (const TRow& row : {TRow{1, SF_FORMAT_PCM_16, 2}, TRow{2, SF_FORMAT_FLOAT, 4}}) {
        const std::size_t frames = 44100;
        kit::WriteWave(FDir.File("wave.wav"), 44100, row.Channels,
                       std::vector<float>(frames * std::size_t(row.Channels), 0.25f), row.Subtype);
        TWaveData wave = audio::LoadWaveData(FDir.File("wave.wav"));
        audio::MakeCopies(wave);
        const std::size_t frameBytes = std::size_t(row.Channels) * row.SampleBytes;
        const std::size_t own = frames * frameBytes;
        const std::size_t zones = std::size_t(audio::DoubledReach + 6 * audio::FilterReach) * frameBytes;
        EXPECT_LE(wave.Bytes(), 3 * own + zones) << row.Channels << " channels";
        EXPECT_GT(wave.Bytes(), 2 * own);
    }
}

// Level of a sine of frequency cycles (per frame) in x, fitted by least squares together with
// its odd harmonics up to the harmonics-th, and the largest sine left in x besides them, found
// in the spectrum of the rest (Hann window). Both as amplitudes.
struct TToneAnalysis {
    double Level = 0.0, WorstOther = 0.0, WorstAt = 0.0;
};

void Fft(std::vector<std::complex<double>>& a)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2.0 * kit::Pi / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1.0;
            for (std::size_t k = 0; k < len / 2; ++k, wk *= w) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

TToneAnalysis AnalyseTone(const std::vector<float>& x, double Cycles, int Harmonics = 1)
{
    const std::size_t n = x.size();
    // The normal equations of the fit, over a cosine and a sine per harmonic.
    const std::size_t m = 2 * std::size_t(Harmonics);
    std::vector<std::vector<double>> basis(m, std::vector<double>(n));
    for (std::size_t h = 0; h < std::size_t(Harmonics); ++h)
        for (std::size_t k = 0; k < n; ++k) {
            const double phase = 2.0 * kit::Pi * Cycles * double(2 * h + 1) * double(k);
            basis[2 * h][k] = std::cos(phase);
            basis[2 * h + 1][k] = std::sin(phase);
        }
    std::vector<std::vector<double>> a(m, std::vector<double>(m + 1, 0.0));
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t k = 0; k < n; ++k)
                a[i][j] += basis[i][k] * basis[j][k];
        for (std::size_t k = 0; k < n; ++k)
            a[i][m] += basis[i][k] * x[k];
    }
    for (std::size_t i = 0; i < m; ++i) {
        std::size_t pivot = i;
        for (std::size_t r = i + 1; r < m; ++r)
            if (std::fabs(a[r][i]) > std::fabs(a[pivot][i]))
                pivot = r;
        std::swap(a[i], a[pivot]);
        for (std::size_t r = 0; r < m; ++r)
            if (r != i && a[i][i] != 0.0) {
                const double f = a[r][i] / a[i][i];
                for (std::size_t c = i; c <= m; ++c)
                    a[r][c] -= f * a[i][c];
            }
    }
    std::vector<double> coefficient(m);
    for (std::size_t i = 0; i < m; ++i)
        coefficient[i] = Cycles > 0.0 && a[i][i] != 0.0 ? a[i][m] / a[i][i] : 0.0;
    TToneAnalysis result;
    result.Level = std::hypot(coefficient[0], coefficient[1]);
    std::vector<std::complex<double>> rest(n);
    double windowSum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kit::Pi * double(k) / double(n));
        double tones = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            tones += coefficient[i] * basis[i][k];
        rest[k] = w * (x[k] - tones);
        windowSum += w;
    }
    Fft(rest);
    for (std::size_t k = 1; k < n / 2; ++k) {
        const double amplitude = 2.0 * std::abs(rest[k]) / windowSum;
        if (amplitude > result.WorstOther) {
            result.WorstOther = amplitude;
            result.WorstAt = double(k) / double(n);
        }
    }
    return result;
}

// Tones played through the device with the default resampler. Let N be the lower of the
// source's Nyquist frequency at the playback rate and the output's: a tone up to 0.75 N keeps
// its level within 0.2 dB and nothing else comes out louder than 90 dB below it; a tone from
// 1.25 N up leaves nothing louder than 90 dB below its level in the file. Loud waves too, whose
// samples reach full scale and whose true peaks lie above it, between the samples: a tone a
// quarter of the file's rate 45 degrees off (+3 dB), a square of eight samples a period (a tone
// and its third harmonic, fitted with it, some 1.5 dB over full scale between the samples).
// They come out as clean as the sinc makes them from the wave itself, without its copies. The
// same whether the wave was loaded with its copies or, read ahead for a sound that never plays
// it faster than its own rate, without them.
TEST_F(Resampling, SincKeepsTonesInTheBandCleanAndDropsThoseAbove)
{
    struct TRow {
        int FileRate;
        double Tone, Pitch;
        int Channels, Subtype;
        bool FullScale = false; // else at Amplitude
        double Phase = 0.0;
        int Harmonics = 1; // odd ones, the tone's counted
        bool Square = false;
    };
    const TRow rows[] = {
        {44100, 10000, 1.0, 1, SF_FORMAT_PCM_16},  {44100, 16000, 1.0, 1, SF_FORMAT_PCM_16},
        {22050, 8000, 1.0, 1, SF_FORMAT_PCM_16},   {11025, 3000, 1.2, 1, SF_FORMAT_PCM_16},
        {44100, 1000, 1.37, 1, SF_FORMAT_PCM_16},  {44100, 15000, 0.5, 2, SF_FORMAT_PCM_16},
        {8000, 2900, 2.0, 1, SF_FORMAT_PCM_16},    {32000, 11000, 1.5, 2, SF_FORMAT_PCM_16},
        {22050, 7000, 1.9, 1, SF_FORMAT_FLOAT},    {44100, 11000, 1.6, 1, SF_FORMAT_PCM_16},
        {48000, 17000, 1.0, 2, SF_FORMAT_FLOAT},   {48000, 8000, 2.0, 1, SF_FORMAT_PCM_16},
        {44100, 16000, 2.0, 1, SF_FORMAT_PCM_16},  {44100, 20000, 1.6, 2, SF_FORMAT_PCM_16},
        {44100, 15000, 3.0, 1, SF_FORMAT_PCM_16},  {22050, 8200, 1.0, 1, SF_FORMAT_FLOAT},
        {44100, 13500, 1.3, 1, SF_FORMAT_PCM_16},  {44100, 21300, 1.41, 2, SF_FORMAT_PCM_16},
        {44100, 20800, 1.447, 1, SF_FORMAT_PCM_16}, {44100, 12350, 1.452, 1, SF_FORMAT_PCM_16},
        {48000, 9000, 1.99, 2, SF_FORMAT_PCM_16},   {48000, 15100, 1.99, 1, SF_FORMAT_PCM_16},
        {44100, 7400, 2.4, 1, SF_FORMAT_PCM_16},    {44100, 12600, 2.4, 2, SF_FORMAT_PCM_16},
        {44100, 13200, 1.362, 1, SF_FORMAT_PCM_16},
        {44100, 11025, 1.0, 1, SF_FORMAT_PCM_16, true, kit::Pi / 4},
        {22050, 5512.5, 1.0, 2, SF_FORMAT_PCM_16, true, kit::Pi / 4},
        {44100, 11025, 1.37, 1, SF_FORMAT_PCM_16, true, kit::Pi / 4},
        {44100, 5512.5, 1.0, 1, SF_FORMAT_PCM_16, true, kit::Pi / 8, 2, true},
        {22050, 2756.25, 0.8, 2, SF_FORMAT_PCM_16, true, kit::Pi / 8, 2, true},
    };
    constexpr double Amplitude = 0.5;
    constexpr std::size_t Skip = 2048, Frames = 16384;
    auto device = TDirectSound::CreateOffline(Rate);
    for (bool copies : {true, false})
    for (const TRow& row : rows) {
        const double played = row.FileRate * row.Pitch;
        const double nyquist = std::min(played, double(Rate)) / 2.0;
        const double at = row.Tone * row.Pitch / nyquist;
        SCOPED_TRACE(std::to_string(row.FileRate) + " Hz file, " + std::to_string(row.Channels) + " channels, tone " +
                     std::to_string(row.Tone) + " Hz, pitch " + std::to_string(row.Pitch) + ": " + std::to_string(at) +
                     " N" + (copies ? "" : ", without copies"));
        ASSERT_TRUE(at <= 0.75 || at >= 1.25) << "a case in the free transition band";
        const double seconds = row.Pitch * double(Skip + Frames) / Rate + 0.1;
        std::vector<float> mono(std::size_t(std::lround(seconds * row.FileRate)));
        for (std::size_t i = 0; i < mono.size(); ++i) {
            const double phase = 2.0 * kit::Pi * row.Tone * double(i) / row.FileRate + row.Phase;
            mono[i] = float(row.Square ? (std::sin(phase) >= 0.0 ? 1.0 : -1.0) : std::sin(phase));
        }
        const double scale = row.FullScale ? 1.0 / kit::Peak(mono) : Amplitude;
        for (float& v : mono)
            v = float(std::clamp(v * scale, -1.0, 1.0));
        const std::vector<float> period(mono.begin(), mono.begin() + 4096);
        const double amplitude = row.FullScale ? AnalyseTone(period, row.Tone / row.FileRate, row.Harmonics).Level : scale;
        std::vector<float> samples;
        for (float v : mono)
            samples.insert(samples.end(), std::size_t(row.Channels), v);
        kit::WriteWave(FDir.File("tone.wav"), row.FileRate, row.Channels, samples, row.Subtype);
        const std::int32_t frequency = std::int32_t(std::lround(played));
        const double step = double(std::llround(double(frequency) / Rate * 4294967296.0)) / 4294967296.0;
        // The worst of the two channels' figures: the tone's level, and the largest sine besides.
        auto play = [&](TDirectSound& Device) {
            TAudioFileStream stream(&Device);
            if (!copies)
                Device.Preload(FDir.File("tone.wav"), 1.0);
            stream.SetFileName(FDir.File("tone.wav"));
            Device.DropPreloads();
            if (&Device == device.get()) {
                EXPECT_STREQ(TDirectSound::Holds(stream), copies ? "copies" : "own samples");
            }
            Device.SetResampler(TResampler::Sinc); // a wave loaded for another has no copies
            stream.SetFrequency(frequency);
            stream.Play();
            std::vector<float> out(2 * (Skip + Frames));
            Device.Render(out.data(), int(Skip + Frames));
            TToneAnalysis worst;
            for (int channel : {0, 1}) {
                const TToneAnalysis a =
                    AnalyseTone(kit::Channel(out, channel, Skip), row.Tone / row.FileRate * step, row.Harmonics);
                worst.Level = channel == 0 ? a.Level : std::min(worst.Level, a.Level);
                if (a.WorstOther > worst.WorstOther) {
                    worst.WorstOther = a.WorstOther;
                    worst.WorstAt = a.WorstAt;
                }
            }
            return worst;
        };
        const TToneAnalysis a = play(*device);
        if (at <= 0.75) {
            EXPECT_NEAR(kit::Db(a.Level / amplitude), 0.0, 0.2);
            EXPECT_LT(kit::Db(a.WorstOther / a.Level), -90.0) << "at " << a.WorstAt * Rate << " Hz";
        } else {
            EXPECT_LT(kit::Db(std::max(a.Level, a.WorstOther) / amplitude), -90.0)
                << "at " << (a.Level > a.WorstOther ? row.Tone * row.Pitch : a.WorstAt * Rate) << " Hz";
        }
        if (row.FullScale && copies) {
            auto withoutCopies = TDirectSound::CreateOffline(Rate);
            withoutCopies->SetResampler(TResampler::Linear);
            const TToneAnalysis b = play(*withoutCopies);
            // The copies round the frames they make to 16 bits: at this tone, loud or not, their
            // noise lies some 6 dB above what the wave itself gives, 100 dB down.
            EXPECT_LT(kit::Db(a.WorstOther / a.Level), std::min(-100.0, kit::Db(b.WorstOther / b.Level) + 7.0))
                << "without the copies " << kit::Db(b.WorstOther / b.Level) << " dB";
        }
    }
}

TEST(ResamplerNames, RoundTripAndTheEnvironmentPicksTheDefault)
{
    for (TResampler r : {TResampler::Linear, TResampler::Cubic, TResampler::Sinc}) {
        TResampler back = TResampler::Linear;
        EXPECT_TRUE(audio::ResamplerOfName(audio::NameOf(r), back));
        EXPECT_EQ(back, r);
    }
    TResampler unchanged = TResampler::Cubic;
    EXPECT_FALSE(audio::ResamplerOfName("bsinc", unchanged));
    EXPECT_EQ(unchanged, TResampler::Cubic);

    struct TRow {
        const char* Value;
        TResampler Expected;
    };
    const TRow rows[] = {{"cubic", TResampler::Cubic}, {"linear", TResampler::Linear}, {"no-such", TResampler::Sinc}};
    for (const TRow& row : rows) {
        setenv("KORA_RESAMPLER", row.Value, 1);
        EXPECT_EQ(audio::DefaultResampler(), row.Expected) << row.Value;
        EXPECT_EQ(TMixer(Rate, true).Resampler(), row.Expected) << row.Value;
    }
    unsetenv("KORA_RESAMPLER");
    EXPECT_EQ(TMixer(Rate, true).Resampler(), TResampler::Sinc);
}

// ---- The latency probe ----

std::int64_t SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(VolumeProbe, NotesTheBlockThatFirstCarriesTheNewGain)
{
    kit::TTempDir dir;
    auto device = TDirectSound::CreateOffline(Rate);
    kit::WriteWave(dir.File("tone.wav"), 44100, 1, kit::Sine(1000, 44100, 0.5));
    TAudioFileStream stream(device.get()), other(device.get());
    stream.SetFileName(dir.File("tone.wav"));
    other.SetFileName(dir.File("tone.wav"));
    stream.SetLooped(true);
    other.SetLooped(true);
    stream.Play();
    other.Play();
    std::vector<float> out(2 * 256);
    device->Render(out.data(), 256);

    device->ProbeVolume(&stream);
    other.SetVolume(-700);
    device->Render(out.data(), 256);
    EXPECT_FALSE(device->VolumeProbe().Fired) << "another stream's change, or none, is not this one's";

    stream.SetVolume(-1234);
    stream.SetPan(-500); // lowers the right side only: the volume still reads back
    const std::int64_t before = SteadyNow();
    device->Render(out.data(), 256);
    const std::int64_t after = SteadyNow();
    const auto probe = device->VolumeProbe();
    ASSERT_TRUE(probe.Fired);
    EXPECT_EQ(probe.Volume, -1234);
    EXPECT_GE(probe.Nanoseconds, before);
    EXPECT_LE(probe.Nanoseconds, after);

    // Once per arming: a later change leaves the note alone until the next arming.
    stream.SetVolume(-2000);
    device->Render(out.data(), 256);
    EXPECT_EQ(device->VolumeProbe().Volume, -1234);
    device->ProbeVolume(&stream);
    EXPECT_FALSE(device->VolumeProbe().Fired);
    stream.SetVolume(-300);
    device->Render(out.data(), 256);
    EXPECT_EQ(device->VolumeProbe().Volume, -300);

    // A stopped stream takes up nothing.
    stream.Stop();
    device->Render(out.data(), 256);
    device->ProbeVolume(&stream);
    stream.SetVolume(-100);
    device->Render(out.data(), 256);
    EXPECT_FALSE(device->VolumeProbe().Fired);
}

// ---- The level meter ----

TEST(LevelMeter, GivesThePeakOfTheMeteredStreamsShareOfTheMix)
{
    kit::TTempDir dir;
    auto device = TDirectSound::CreateOffline(Rate);
    kit::WriteWave(dir.File("half.wav"), Rate, 1, kit::Constant(0.5f, Rate));
    kit::WriteWave(dir.File("quarter.wav"), Rate, 1, kit::Constant(0.25f, Rate));
    TAudioFileStream loud(device.get()), soft(device.get()), filtered(device.get());
    loud.SetFileName(dir.File("half.wav"));
    soft.SetFileName(dir.File("quarter.wav"));
    filtered.SetFileName(dir.File("half.wav"));
    // A high-pass takes a steady level away.
    filtered.SetHighPass(0.70710678f, 2000.0f);
    for (TAudioFileStream* s : {&loud, &soft, &filtered}) {
        s->SetLooped(true);
        s->Play();
    }
    std::vector<float> out(2 * 1024);
    const auto settled = [&] {
        for (int i = 0; i < 8; ++i)
            device->Render(out.data(), 1024);
        return device->MeterPeak();
    };
    EXPECT_EQ(settled(), 0.0f) << "no stream metered";

    const struct {
        TAudioFileStream* Stream;
        std::int32_t Volume;
        float Peak;
    } cases[] = {
        {&loud, 0, 0.5f},
        {&soft, 0, 0.25f},
        {&loud, -600, 0.5f * 0.50118723f}, // the stream's own level counts, the others' not
    };
    for (const auto& c : cases) {
        c.Stream->SetVolume(c.Volume);
        device->Meter(c.Stream);
        EXPECT_NEAR(settled(), c.Peak, 1e-4) << "volume " << c.Volume;
        c.Stream->SetVolume(0);
    }

    // Its filters count. The metered stream is filtered on its own, and the mix is what it is
    // without the meter.
    device->Meter(&filtered);
    EXPECT_LT(settled(), 0.01f);
    const std::vector<float> metered = out;
    device->Meter(nullptr);
    device->Render(out.data(), 1024);
    for (std::size_t k = 0; k < out.size(); ++k)
        ASSERT_NEAR(out[k], metered[k], 1e-6) << k;

    // Stopped, it adds nothing once faded out.
    device->Meter(&soft);
    soft.Stop();
    EXPECT_EQ(settled(), 0.0f);
}

// A live renderer never waits for the disk: each block for which the reader has not decoded a
// streamed voice's frames yet (surely the first, rendered at once after the start, mostly) is
// silent and counted, and the voice then plays on from where it was, exactly as an offline
// renderer, which waits, plays it. Rendered faster than real time, it may fall behind later too:
// then the voice fades out and in again around the silence, the same frames played softer.
TEST(StreamedVoice, LiveBlocksWithoutDataAreSilentAndCountedThenPlayOn)
{
    kit::TTempDir dir;
    kit::WriteWave(dir.File("tone.wav"), Rate, 1, kit::Sine(997, Rate, 1.0), SF_FORMAT_FLOAT);
    const std::size_t threshold = audio::StreamThreshold();
    audio::SetStreamThreshold(0);
    const TWaveData offlineData = audio::LoadWaveData(dir.File("tone.wav"));
    audio::SetStreamThreshold(threshold);

    auto render = [&](const TWaveData& Data, bool Live, std::vector<float>& Out) {
        TMixer mixer(Rate, true);
        mixer.SetLiveRenderer(Live);
        mixer.Start(mixer.Attach(&Data, 0.5f, 0.5f, mixer.StepFor(Rate * 1.3), true), 0);
        std::vector<float> block(2 * 256);
        int silent = 0;
        for (int b = 0; b < 400 && Out.size() < 2 * 256 * 50; ++b) {
            const std::uint64_t before = mixer.StreamUnderruns();
            mixer.Render(block.data(), 256);
            if (mixer.StreamUnderruns() != before) {
                EXPECT_EQ(mixer.StreamUnderruns(), before + 1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (kit::Peak(block) == 0.0 && mixer.StreamUnderruns() != before)
                ++silent;
            else
                Out.insert(Out.end(), block.begin(), block.end());
        }
        return silent;
    };
    std::vector<float> offline, played;
    EXPECT_EQ(render(offlineData, false, offline), 0);
    // On a busy machine the reader may win the race for the first block, and every block after
    // it: then a fresh stream is played again until a block goes without.
    int silent = 0;
    for (int attempt = 0; attempt < 10 && silent == 0; ++attempt) {
        audio::SetStreamThreshold(0);
        const TWaveData liveData = audio::LoadWaveData(dir.File("tone.wav"));
        audio::SetStreamThreshold(threshold);
        ASSERT_TRUE(liveData.Stream);
        played.clear();
        silent = render(liveData, true, played);
    }
    EXPECT_GT(silent, 0);
    ASSERT_EQ(played.size(), offline.size());
    std::size_t same = 0;
    for (std::size_t i = 0; i < played.size(); ++i) {
        same += played[i] == offline[i];
        ASSERT_TRUE(std::fabs(played[i]) <= std::fabs(offline[i]) + 1e-6f && played[i] * offline[i] >= 0.0f)
            << "sample " << i << ": " << played[i] << " where offline has " << offline[i];
    }
    EXPECT_GT(same, played.size() * 9 / 10);
}

// A looped voice played from disk counts its frames on for as long as it plays: started 2^32
// frames into its content laid out end to end (a day at 48 kHz), it crosses that mark and plays
// on exactly as from the same place in its first pass, whether a block boundary falls on the
// mark or not, rendered offline or live.
TEST(StreamedVoice, PlaysOnPastTwoToThe32FramesIntoItsLoop)
{
    kit::TTempDir dir;
    std::vector<float> wave = kit::Sine(997, Rate, 1.0);
    for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] += float(0.2 * std::sin(0.0003 * double(i * i % 100003)));
    kit::WriteWave(dir.File("loop.wav"), Rate, 1, wave, SF_FORMAT_FLOAT);
    const std::size_t threshold = audio::StreamThreshold();
    audio::SetStreamThreshold(0);
    const TWaveData data = audio::LoadWaveData(dir.File("loop.wav"));
    audio::SetStreamThreshold(threshold);
    ASSERT_TRUE(data.Stream);

    constexpr int Block = 256, Blocks = 12;
    constexpr std::int64_t Mark = std::int64_t(1) << 32;
    // Frames before the mark it starts at, and its step: the mark falls on a block boundary
    // (768 at 1.0, 1024 at 2.0) or inside a block.
    struct TRow {
        std::int64_t Before;
        double Pitch;
    };
    auto render = [&](std::int64_t Start, double Pitch, bool Live) {
        TMixer mixer(Rate, true);
        mixer.SetLiveRenderer(Live);
        const std::uint32_t slot = mixer.Attach(&data, 0.5f, 0.5f, mixer.StepFor(Rate * Pitch), true);
        mixer.Start(slot, Start);
        std::vector<float> out, block(2 * Block);
        for (int b = 0; b < 400 && out.size() < 2 * Block * Blocks; ++b) {
            const std::uint64_t before = mixer.StreamUnderruns();
            mixer.Render(block.data(), Block);
            // Live, the blocks before the reader is ahead are silent and the voice waits.
            if (mixer.StreamUnderruns() == before)
                out.insert(out.end(), block.begin(), block.end());
            else
                EXPECT_EQ(kit::Peak(block), 0.0);
            if (Live)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(mixer.EndedSerial(slot), 0u);
        EXPECT_EQ(out.size(), 2u * Block * Blocks);
        return out;
    };
    for (const TRow& row : {TRow{768, 1.0}, TRow{700, 1.0}, TRow{1024, 2.0}, TRow{1000, 2.0}, TRow{1300, 2.7}}) {
        const std::int64_t start = Mark - row.Before;
        const std::vector<float> firstPass = render(start % data.Frames, row.Pitch, false);
        ASSERT_GT(kit::Peak(kit::Channel(firstPass, 0, 2 * Block)), 0.3);
        for (bool live : {false, true}) {
            SCOPED_TRACE(std::to_string(row.Before) + " frames before the mark, pitch " + std::to_string(row.Pitch) +
                         (live ? ", live" : ", offline"));
            EXPECT_EQ(render(start, row.Pitch, live), firstPass);
        }
    }
}

// A streamed voice plays at the highest rate a stream may have on the slowest output: its block
// then reads more than the stream's window holds, in more than one window.
TEST(StreamedVoice, PlaysAtTheHighestStep)
{
    constexpr int OutputRate = 8000;
    kit::TTempDir dir;
    kit::WriteWave(dir.File("tone.wav"), 192000, 2, kit::Sine(3000, 192000, 8.0), SF_FORMAT_FLOAT);
    const std::size_t threshold = audio::StreamThreshold();
    audio::SetStreamThreshold(0);
    const TWaveData streamed = audio::LoadWaveData(dir.File("tone.wav"));
    audio::SetStreamThreshold(threshold);
    const TWaveData loaded = audio::LoadWaveData(dir.File("tone.wav"));
    ASSERT_TRUE(streamed.Stream);
    auto render = [&](const TWaveData& Data) {
        TMixer mixer(OutputRate, true);
        mixer.Start(mixer.Attach(&Data, 0.5f, 0.5f, mixer.StepFor(200000), true), 0);
        std::vector<float> out(2 * 4 * audio::MaxBlockFrames);
        for (int b = 0; b < 4; ++b)
            mixer.Render(out.data() + 2 * b * audio::MaxBlockFrames, audio::MaxBlockFrames);
        EXPECT_EQ(mixer.StreamUnderruns(), 0u);
        return out;
    };
    const std::vector<float> fromDisk = render(streamed), fromMemory = render(loaded);
    EXPECT_GT(kit::Rms(kit::Channel(fromDisk, 0, 256)), 0.1);
    ASSERT_EQ(fromDisk.size(), fromMemory.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < fromDisk.size(); ++i)
        worst = std::max(worst, double(std::fabs(fromDisk[i] - fromMemory[i])));
    EXPECT_LT(worst, 1e-6);
}

// A live stream whose reader cannot keep up (a slow coding played fast) drops out again and
// again: each time the voice fades out while it still has data and fades in again, so that the
// output never jumps by more than the tone and the fade make it.
TEST(StreamedVoice, LiveDropoutsFadeOutAndIn)
{
    kit::TTempDir dir;
    kit::WriteWave(dir.File("slow.wav"), Rate, 1, kit::Sine(25, Rate, 20.0), SF_FORMAT_IMA_ADPCM);
    const std::size_t threshold = audio::StreamThreshold();
    audio::SetStreamThreshold(0);
    const TWaveData data = audio::LoadWaveData(dir.File("slow.wav"));
    audio::SetStreamThreshold(threshold);
    ASSERT_TRUE(data.Stream);
    TMixer mixer(Rate, true);
    mixer.SetLiveRenderer(true);
    // The cheapest resampler at a high step: it asks for frames far faster than they decode.
    mixer.SetResampler(TResampler::Linear);
    mixer.Start(mixer.Attach(&data, 1.0f, 1.0f, mixer.StepFor(Rate * 24.0), true), 0);
    std::vector<float> out, block(2 * 256);
    std::uint64_t playedUnderruns = 0;
    for (int b = 0; b < 3000 && (playedUnderruns < 5 || out.size() < 2 * 256 * 100); ++b) {
        const std::uint64_t before = mixer.StreamUnderruns();
        mixer.Render(block.data(), 256);
        const bool played = kit::Peak(block) > 0.0;
        if (played || !out.empty())
            out.insert(out.end(), block.begin(), block.end());
        if (played && mixer.StreamUnderruns() != before)
            ++playedUnderruns;
    }
    // 600 Hz at 0.5 moves by up to 0.04 a frame, a 3 ms fade by 0.0035 more; a cut by up to 0.5.
    EXPECT_GE(playedUnderruns, 5u) << "the reader kept up: no dropout to hear";
    EXPECT_LT(kit::MaxStep(out), 0.1);
    EXPECT_GT(kit::Peak(out), 0.4);
}

// Subnormal samples (and what a filter makes of them) are flushed to zero while the mixer
// renders, and the caller's floating-point mode is as it was afterwards.
TEST(MixerKernels, SubnormalSamplesAreFlushedToZero)
{
    TWaveData d;
    d.Channels = 1;
    d.Frames = 4096;
    d.Format.nChannels = 1;
    d.Format.nSamplesPerSec = 44100;
    for (std::int64_t i = 0; i < d.Frames; ++i)
        d.F32.push_back((i % 2 ? 1.0f : -1.0f) * 1e-39f);
    const unsigned mode = _mm_getcsr();
    for (TResampler resampler : {TResampler::Linear, TResampler::Sinc}) {
        TMixer mixer(Rate, true);
        mixer.SetResampler(resampler);
        mixer.Start(mixer.Attach(&d, 1.0f, 1.0f, mixer.StepFor(44100 * 1.3), true), 0);
        std::vector<float> out(2 * 1024);
        mixer.Render(out.data(), 1024);
        EXPECT_EQ(kit::Peak(out), 0.0) << audio::NameOf(resampler);
        EXPECT_EQ(_mm_getcsr() & (_MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON), mode & (_MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON));
    }
}

} // namespace

// A live mixer whose renderer has stopped asking (a lost device before the stand-in takes over)
// must not hold up the sender: commands beyond the queue's room wait on the sender's side and
// reach the mixer in order once it renders again. The last of them is the one that holds.
TEST(CommandBacklog, ALiveMixerNeverHoldsUpTheSenderAndKeepsTheOrder)
{
    const TWaveData data = Source(4800, 1, false, 3, TCopies::None);
    TMixer mixer(Rate, true);
    mixer.SetLiveRenderer(true);
    const std::uint32_t slot = mixer.Attach(&data, 0.5f, 0.5f, mixer.StepFor(44100.0), true);
    constexpr int Commands = 40000; // more than twice the queue's room
    std::uint64_t last = 0;
    for (int i = 0; i < Commands; ++i)
        last = i % 2 == 0 ? mixer.Start(slot, i % 4800) : mixer.Stop(slot);
    last = mixer.Start(slot, 1234);
    EXPECT_GT(mixer.Backlog(), 0u);
    std::vector<float> out(2 * 64);
    while (mixer.AppliedSerial(slot) < last) {
        mixer.Render(out.data(), 64);
        mixer.FlushBacklog();
    }
    EXPECT_EQ(mixer.Backlog(), 0u);
    EXPECT_EQ(mixer.AppliedSerial(slot), last);
    // The block that applied it played on from there.
    EXPECT_GE(mixer.Position(slot), 1234) << "the last start holds, so the commands arrived in order";
    EXPECT_LT(mixer.Position(slot), 1234 + 64);
    const std::uint64_t detach = mixer.Detach(slot);
    EXPECT_NE(detach, 0u);
    while (!mixer.Released(slot, detach))
        mixer.Render(out.data(), 64);
}
