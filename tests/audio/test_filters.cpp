// A stream's low-pass and high-pass on the real mixer rendering offline: their response measured
// with tones from wave files the test writes, cutoffs that move without clicks, a restart that
// leaves nothing of the last play in them, and cutoffs that let the sound through untouched.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>

#include "audio/DXSounds.h"
#include "audio/mixer/uMixer.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

using kit::Channel;

constexpr float Butterworth = 0.70710678f;

struct TRig {
    explicit TRig(int Rate) : Rate(Rate), Device(TDirectSound::CreateOffline(Rate)) {}

    std::unique_ptr<TAudioFileStream> Stream(const std::string& Name, const std::vector<float>& Samples, bool Looped)
    {
        kit::WriteWave(Dir.File(Name), Rate, 1, Samples, SF_FORMAT_FLOAT);
        auto stream = std::make_unique<TAudioFileStream>(Device.get());
        stream->SetFileName(Dir.File(Name));
        stream->SetLooped(Looped);
        return stream;
    }
    std::vector<float> Render(int Frames)
    {
        std::vector<float> out(2 * std::size_t(Frames));
        Device->Render(out.data(), Frames);
        return out;
    }

    int Rate;
    kit::TTempDir Dir;
    std::unique_ptr<TDirectSound> Device;
};

// The bilinear (pre-warped) second-order Butterworth response at Hz, in dB.
double BilinearDb(bool High, double Cutoff, double Hz, int Rate)
{
    const double w = std::tan(kit::Pi * Hz / Rate) / std::tan(kit::Pi * Cutoff / Rate);
    const double d = (1.0 - w * w) * (1.0 - w * w) + 2.0 * w * w;
    return 10.0 * std::log10((High ? w * w * w * w : 1.0) / d);
}

// The level of a tone of a whole number of periods at the end of x, against amplitude Amp, in dB.
double ToneDb(const std::vector<float>& x, double Hz, int Rate, double Amp)
{
    const int period = Rate / std::gcd(Rate, int(Hz));
    const std::size_t n = std::size_t(Rate / 2 / period * period);
    const std::vector<float> tail(x.end() - std::ptrdiff_t(n), x.end());
    return kit::Db(kit::Rms(tail) / (Amp / std::sqrt(2.0)));
}

TEST(StreamFilters, ResponseIsTheBilinearButterworth)
{
    for (const int rate : {48000, 96000}) {
        TRig rig(rate);
        for (const bool high : {false, true}) {
            for (const double cutoff : {100.0, 1000.0, 10000.0}) {
                for (const double ratio : {0.25, 0.5, 1.0, 2.0, 4.0}) {
                    const double hz = cutoff * ratio;
                    if (hz >= 0.45 * rate)
                        continue;
                    auto stream = rig.Stream("tone.wav", kit::Sine(hz, rate, 1.0, 0.5), true);
                    if (high)
                        stream->SetHighPass(Butterworth, float(cutoff));
                    else
                        stream->SetLowPass(Butterworth, float(cutoff));
                    stream->Play();
                    const auto out = rig.Render(rate * 3 / 4);
                    const double expected = BilinearDb(high, cutoff, hz, rate);
                    const std::string what = std::string(high ? "high-pass " : "low-pass ") + std::to_string(int(cutoff)) +
                                             " Hz at " + std::to_string(ratio) + " x, " + std::to_string(rate) + " Hz";
                    for (const int c : {0, 1}) {
                        const double got = ToneDb(Channel(out, c), hz, rate, 0.5);
                        EXPECT_NEAR(got, expected, 0.1) << what;
                        if (c == 0)
                            ::testing::Test::RecordProperty(what, std::to_string(got - expected));
                    }
                    if (ratio == 1.0) {
                        EXPECT_NEAR(expected, -3.0103, 1e-3);
                    }
                }
            }
        }
    }
}

// Cutoffs swept every millisecond, far and fast, on a loud low tone and on noise: a tone's
// largest step between samples is far below what a click makes; noise through a filter that
// stays stable gets no steeper than it is, and louder only by what a fixed filter's ringing adds
// to its peaks (a third at most for these).
TEST(StreamFilters, SweptCutoffsMakeNoClick)
{
    constexpr int Rate = 48000;
    constexpr int Tick = Rate / 1000;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.9f, 0.9f);
    std::vector<float> noise(Rate);
    for (float& x : noise)
        x = uniform(random);
    const std::vector<float> tone = kit::Sine(20.0, Rate, 1.0, 0.9);
    // A full-scale (0.5) change spread over 2 ms, the shortest fade: the tone's steps stay below.
    const double clickLimit = 0.5 / (0.002 * Rate);

    struct TCase {
        const char* What;
        bool High;
        double From, To; // Hz, swept there in 50 ms and back
    } cases[] = {
        {"low-pass 100 Hz to 12 kHz", false, 100.0, 12000.0},
        {"low-pass into the range that lets through", false, 100.0, 23000.0},
        {"high-pass 12 kHz to 100 Hz", true, 12000.0, 100.0},
        {"high-pass into the range that lets through", true, 2000.0, 5.0},
    };
    for (const TCase& c : cases) {
        for (const bool isNoise : {false, true}) {
            TRig rig(Rate);
            auto stream = rig.Stream("in.wav", isNoise ? noise : tone, true);
            auto set = [&](double Hz) {
                if (c.High)
                    stream->SetHighPass(Butterworth, float(Hz));
                else
                    stream->SetLowPass(Butterworth, float(Hz));
            };
            set(c.From);
            stream->Play();
            std::vector<float> out = rig.Render(Rate / 10);
            for (int round = 0; round < 3; ++round) {
                for (int t = 0; t <= 100; ++t) {
                    const double x = t <= 50 ? t / 50.0 : (100 - t) / 50.0;
                    set(c.From * std::pow(c.To / c.From, x));
                    const auto more = rig.Render(Tick);
                    out.insert(out.end(), more.begin(), more.end());
                }
            }
            const std::string what = std::string(c.What) + (isNoise ? " on noise" : " on a tone");
            const auto left = Channel(out, 0, std::size_t(Rate / 100));
            if (isNoise) {
                EXPECT_LE(kit::Peak(left), 1.5 * kit::Peak(noise)) << what;
                EXPECT_LE(kit::MaxStep(left), 1.1 * kit::MaxStep(noise)) << what;
            } else {
                EXPECT_LE(kit::MaxStep(left), clickLimit) << what;
                EXPECT_GT(kit::Peak(left), c.High ? 0.0 : 0.8) << what;
            }
        }
    }
}

// A resonant low-pass rung hard by the first half of the wave, then played again in its silent
// second half: whatever the filter held is gone, the output silent once the old play faded out.
TEST(StreamFilters, ARestartLeavesNothingOfTheLastPlay)
{
    constexpr int Rate = 48000;
    std::vector<float> wave = kit::Sine(200.0, Rate, 2.0, 0.9);
    std::fill(wave.begin() + Rate, wave.end(), 0.0f);
    struct TCase {
        const char* What;
        bool StopFirst;
    } cases[] = {{"stopped, then played again", true}, {"moved while playing", false}};
    for (const TCase& c : cases) {
        TRig rig(Rate);
        auto stream = rig.Stream("ring.wav", wave, false);
        stream->SetLowPass(10.0f, 200.0f);
        stream->Play();
        EXPECT_GT(kit::Peak(rig.Render(Rate / 2)), 2.0) << c.What << ": the filter does not ring";
        if (c.StopFirst) {
            stream->Stop();
            rig.Render(Rate / 10);
            stream->SetPosition(Rate + Rate / 2);
            stream->Play();
            EXPECT_EQ(kit::Peak(rig.Render(Rate / 10)), 0.0) << c.What;
        } else {
            stream->SetPosition(Rate + Rate / 2);
            rig.Render(Rate / 100); // the old play's fade-out, through the filter
            EXPECT_EQ(kit::Peak(rig.Render(Rate / 10)), 0.0) << c.What;
        }
    }
}

// A low-pass at 0.45 times the rate or above and a high-pass at 10 Hz or below leave the sound
// exactly as a stream without filters plays it, resampled by the sinc at a pitch of its own.
TEST(StreamFilters, CutoffsThatLetThroughLeaveTheSoundAsItIs)
{
    constexpr int Rate = 48000;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> noise(Rate / 2);
    for (float& x : noise)
        x = uniform(random);
    auto render = [&](bool Filtered) {
        TRig rig(Rate);
        auto stream = rig.Stream("noise.wav", noise, true);
        stream->SetFrequency(44100);
        stream->SetPan(-300);
        if (Filtered) {
            stream->SetLowPass(2.0f, 0.45f * Rate);
            stream->SetHighPass(Butterworth, 10.0f);
        }
        stream->Play();
        auto out = rig.Render(Rate / 4);
        stream->SetLowPass(2.0f, 30000.0f);
        stream->SetHighPass(Butterworth, 1.0f);
        const auto more = rig.Render(Rate / 4);
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    const auto plain = render(false);
    EXPECT_GT(kit::Peak(plain), 0.3);
    EXPECT_EQ(render(true), plain);
}

// Many filtered voices at once, mono and stereo, their cutoffs moving: more channels than the
// filters run side by side, so that they run in several groups, some partly empty. Together they
// make the sum of what each makes alone, and every instruction set the processor has makes the
// samples of the portable code, but for rounding (sums taken in another order).
TEST(StreamFilters, VoicesFilteredSideBySideAsAlone)
{
    constexpr int Rate = 48000;
    constexpr int Voices = 13;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
    std::vector<float> noise(Rate / 4);
    for (float& x : noise)
        x = uniform(random);
    // Only: the one voice that plays, or -1 for all.
    auto render = [&](audio::TKernel Kernel, int Only) {
        setenv("KORA_MIXER_KERNEL", audio::NameOf(Kernel), 1);
        TRig rig(Rate);
        unsetenv("KORA_MIXER_KERNEL");
        kit::WriteWave(rig.Dir.File("stereo.wav"), Rate, 2, noise, SF_FORMAT_FLOAT);
        std::vector<std::unique_ptr<TAudioFileStream>> streams;
        for (int i = 0; i < Voices; ++i) {
            auto stream = rig.Stream("mono" + std::to_string(i) + ".wav", noise, true);
            if (i % 3 == 0)
                stream->SetFileName(rig.Dir.File("stereo.wav"));
            stream->SetFrequency(30000 + 3000 * i);
            stream->SetPan(i * 100 - 600);
            if (i % 2 == 0)
                stream->SetLowPass(1.0f + 0.5f * float(i), 300.0f * float(i + 1));
            if (i % 4 != 1)
                stream->SetHighPass(Butterworth, 40.0f * float(i + 1));
            if (Only < 0 || Only == i)
                stream->Play();
            streams.push_back(std::move(stream));
        }
        std::vector<float> out;
        for (int t = 0; t < 40; ++t) {
            for (int i = 0; i < Voices; i += 2)
                streams[std::size_t(i)]->SetLowPass(1.0f + 0.5f * float(i), 200.0f * float(i + 1) + 150.0f * float(t));
            const auto more = rig.Render(Rate / 200 + t);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    };
    auto worstDifference = [](const std::vector<float>& A, const std::vector<float>& B) {
        EXPECT_EQ(A.size(), B.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < std::min(A.size(), B.size()); ++i)
            worst = std::max(worst, double(std::fabs(A[i] - B[i])));
        return worst;
    };

    const auto plain = render(audio::TKernel::Plain, -1);
    EXPECT_GT(kit::Peak(plain), 0.1);
    std::vector<float> sum(plain.size());
    for (int i = 0; i < Voices; ++i) {
        const auto alone = render(audio::TKernel::Plain, i);
        for (std::size_t j = 0; j < std::min(sum.size(), alone.size()); ++j)
            sum[j] += alone[j];
    }
    EXPECT_LT(worstDifference(plain, sum), 1e-5);
    for (const audio::TKernel k : {audio::TKernel::Avx2, audio::TKernel::Avx512}) {
        if (audio::KernelSupported(k)) {
            EXPECT_LT(worstDifference(render(k, -1), plain), 1e-5) << audio::NameOf(k);
        }
    }
}

} // namespace
