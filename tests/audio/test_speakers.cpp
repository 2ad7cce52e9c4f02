// Speaker layouts and sends on the real mixer rendering offline: each tone lands in the channels
// it is sent to at its level and nowhere else, groups a layout lacks fold at their coefficients,
// a sound without sends plays on a wider layout exactly as on stereo, send levels ramp without a
// click, and the recording carries every channel with the layout's speaker positions.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/DXSounds.h"
#include "audio/uSpeakerLayout.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

using audio::ChannelTarget;
using audio::TSendGroup;
using audio::TSendLevels;
using audio::TSpeakerLayout;

constexpr int Rate = 48000;
constexpr int FileRate = 44100; // the sinc resamples every tone
constexpr double Amp = 0.5;
constexpr double Silent = -120.0; // dB below the tone's amplitude

TSpeakerLayout Layout(const char* Name)
{
    TSpeakerLayout layout;
    if (!TSpeakerLayout::OfName(Name, layout))
        throw std::runtime_error(std::string("no layout ") + Name);
    return layout;
}

int Group(TSendGroup Group)
{
    return int(Group);
}

struct TRig {
    explicit TRig(const char* LayoutName) : Device(TDirectSound::CreateOffline(Rate, Layout(LayoutName))) {}

    std::unique_ptr<TAudioFileStream> Stream(const std::string& Name, const std::vector<float>& Samples,
                                             int Channels = 1)
    {
        kit::WriteWave(Dir.File(Name), FileRate, Channels, Samples, SF_FORMAT_FLOAT);
        auto stream = std::make_unique<TAudioFileStream>(Device.get());
        stream->SetFileName(Dir.File(Name));
        stream->SetLooped(true);
        return stream;
    }
    std::vector<float> Render(int Frames)
    {
        std::vector<float> out(std::size_t(Device->Layout().Channels()) * std::size_t(Frames));
        Device->Render(out.data(), Frames);
        return out;
    }

    kit::TTempDir Dir;
    std::unique_ptr<TDirectSound> Device;
};

TSendLevels Sends(std::initializer_list<std::pair<int, float>> Levels)
{
    TSendLevels levels{};
    for (const auto& [target, level] : Levels)
        levels[std::size_t(target)] = level;
    return levels;
}

// The amplitude of the Hz component of channel c of interleaved Out, over its last 0.1 s (a
// whole number of periods of every tone used here).
double ToneAmplitude(const std::vector<float>& Out, int Channels, int c, double Hz)
{
    const std::size_t frames = Out.size() / std::size_t(Channels);
    const std::size_t n = Rate / 10;
    std::complex<double> sum;
    for (std::size_t i = frames - n; i < frames; ++i) {
        const double phase = 2.0 * kit::Pi * Hz * double(i) / Rate;
        sum += double(Out[i * std::size_t(Channels) + std::size_t(c)]) * std::polar(1.0, -phase);
    }
    return 2.0 * std::abs(sum) / double(n);
}

// Every channel of Out against the gains expected of a tone of amplitude Amp: within Tolerance
// dB where it is heard, below Silent where it is not.
void ExpectTone(const std::vector<float>& Out, int Channels, double Hz, const std::vector<double>& Gains,
                double Tolerance, const std::string& What)
{
    ASSERT_EQ(Gains.size(), std::size_t(Channels)) << What;
    for (int c = 0; c < Channels; ++c) {
        const double got = kit::Db(ToneAmplitude(Out, Channels, c, Hz) / Amp);
        const std::string where = What + ", channel " + std::to_string(c + 1);
        if (Gains[std::size_t(c)] == 0.0)
            EXPECT_LT(got, Silent) << where;
        else
            EXPECT_NEAR(got, kit::Db(Gains[std::size_t(c)]), Tolerance) << where;
    }
}

TEST(Speakers, FourTonesSentToFourGroupsStayApartOnSevenOne)
{
    TRig rig("7.1");
    struct TTone {
        double Hz;
        int Target;
        float Level;
        std::vector<double> Gains; // FL FR FC LFE BL BR SL SR
    } tones[] = {
        {400.0, Group(TSendGroup::Front), 1.0f, {1, 1, 0, 0, 0, 0, 0, 0}},
        {600.0, Group(TSendGroup::Rear), 0.5f, {0, 0, 0, 0, 0.5, 0.5, 0, 0}},
        {800.0, Group(TSendGroup::Center), 0.8f, {0, 0, 0.8, 0, 0, 0, 0, 0}},
        {1000.0, Group(TSendGroup::Lfe), 0.25f, {0, 0, 0, 0.25, 0, 0, 0, 0}},
    };
    std::vector<std::unique_ptr<TAudioFileStream>> streams;
    for (const TTone& t : tones) {
        streams.push_back(rig.Stream(std::to_string(int(t.Hz)) + ".wav", kit::Sine(t.Hz, FileRate, 1.0, Amp)));
        streams.back()->SetSends(Sends({{t.Target, t.Level}}));
        streams.back()->Play();
    }
    const auto out = rig.Render(Rate / 2);
    for (const TTone& t : tones) {
        const std::string what = std::to_string(int(t.Hz)) + " Hz to " + audio::NameOfSendTarget(t.Target);
        ExpectTone(out, 8, t.Hz, t.Gains, 0.1, what);
        for (int c = 0; c < 8; ++c)
            if (t.Gains[std::size_t(c)] != 0.0)
                ::testing::Test::RecordProperty(what + " channel " + std::to_string(c + 1),
                                                std::to_string(kit::Db(ToneAmplitude(out, 8, c, t.Hz) / Amp) -
                                                               kit::Db(t.Gains[std::size_t(c)])));
    }
}

TEST(Speakers, GroupsALayoutLacksFoldAtTheirCoefficients)
{
    constexpr double H = 0.70710678; // -3 dB
    struct TRow {
        const char* Layout;
        std::vector<std::pair<int, float>> Sends; // none: the sound has no sends
        std::int32_t Pan;
        std::vector<double> Gains;
    } rows[] = {
        // Stereo: everything into the front pair.
        {"stereo", {}, 0, {1, 1}},
        {"stereo", {{Group(TSendGroup::Front), 1.0f}}, 0, {1, 1}},
        {"stereo", {{Group(TSendGroup::Center), 1.0f}}, 0, {H, H}},
        {"stereo", {{Group(TSendGroup::Rear), 1.0f}}, 0, {H, H}},
        {"stereo", {{Group(TSendGroup::Side), 1.0f}}, 0, {H, H}},
        {"stereo", {{Group(TSendGroup::Lfe), 1.0f}}, 0, {0, 0}},
        {"stereo", {{ChannelTarget(2), 1.0f}}, 0, {0, 1}},
        {"stereo", {{ChannelTarget(3), 1.0f}}, 0, {0, 0}},
        {"stereo", {{Group(TSendGroup::Rear), 1.0f}, {Group(TSendGroup::Lfe), 1.0f}}, -600, {H, H * 0.50118723}},
        // Wider layouts: what they have is theirs, side into rear where there is no side pair.
        {"quad", {{Group(TSendGroup::Side), 1.0f}}, 0, {0, 0, 1, 1}},
        {"quad", {{Group(TSendGroup::Center), 1.0f}}, 0, {H, H, 0, 0}},
        {"5.1", {{Group(TSendGroup::Side), 0.5f}}, 0, {0, 0, 0, 0, 0.5, 0.5}},
        {"5.1", {{Group(TSendGroup::Front), 1.0f}, {Group(TSendGroup::Rear), 0.5f}}, 0, {1, 1, 0, 0, 0.5, 0.5}},
        {"7.1", {}, 0, {1, 1, 0, 0, 0, 0, 0, 0}},
        {"7.1", {{Group(TSendGroup::Side), 1.0f}}, 600, {0, 0, 0, 0, 0, 0, 0.50118723, 1}},
        {"7.1", {{Group(TSendGroup::Center), 1.0f}}, 600, {0, 0, 1, 0, 0, 0, 0, 0}},
        {"7.1", {{ChannelTarget(4), 1.0f}}, 0, {0, 0, 0, 1, 0, 0, 0, 0}},
        // Raw: channels by number, the groups as on stereo.
        {"4", {}, 0, {1, 1, 0, 0}},
        {"4", {{ChannelTarget(3), 1.0f}}, 0, {0, 0, 1, 0}},
        {"4", {{Group(TSendGroup::Rear), 1.0f}}, 0, {H, H, 0, 0}},
        {"1", {}, 0, {2 * H}},
        {"1", {{Group(TSendGroup::Center), 1.0f}}, 0, {1}},
    };
    for (const TRow& row : rows) {
        TRig rig(row.Layout);
        auto stream = rig.Stream("tone.wav", kit::Sine(500.0, FileRate, 1.0, Amp));
        std::string what = std::string(row.Layout) + ":";
        if (!row.Sends.empty()) {
            TSendLevels levels{};
            for (const auto& [target, level] : row.Sends) {
                levels[std::size_t(target)] = level;
                what.append(" ").append(audio::NameOfSendTarget(target)).append(" ").append(std::to_string(level));
            }
            stream->SetSends(levels);
        } else {
            what += " no sends";
        }
        stream->SetPan(row.Pan);
        what += ", pan " + std::to_string(row.Pan);
        stream->Play();
        const int channels = rig.Device->Layout().Channels();
        ExpectTone(rig.Render(Rate / 4), channels, 500.0, row.Gains, 0.05, what);
    }
}

// The same scene on stereo and on 7.1, every stream without sends: 7.1's front pair carries the
// stereo mix bit for bit, the other channels nothing at all.
TEST(Speakers, ASetWithoutSendsPlaysOnSevenOneExactlyAsOnStereo)
{
    const auto scene = [](const char* LayoutName) {
        TRig rig(LayoutName);
        std::vector<float> stereoSource;
        for (float x : kit::Sine(300.0, FileRate, 0.5, 0.4)) {
            stereoSource.push_back(x);
            stereoSource.push_back(-0.5f * x);
        }
        auto a = rig.Stream("a.wav", kit::Sine(440.0, FileRate, 0.3, Amp));
        auto b = rig.Stream("b.wav", stereoSource, 2);
        b->SetLowPass(0.7071f, 2000.0f);
        a->Play();
        b->Play();
        std::vector<float> all = rig.Render(4000);
        a->SetPan(-1500);
        b->SetVolume(-600);
        b->SetFrequency(30000);
        const auto more = rig.Render(9000);
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const auto stereo = scene("stereo");
    const auto wide = scene("7.1");
    ASSERT_EQ(wide.size(), 4 * stereo.size());
    ASSERT_GT(kit::Peak(stereo), 0.3);
    std::size_t differing = 0, elsewhere = 0;
    for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
        for (std::size_t c = 0; c < 2; ++c)
            differing += std::memcmp(&stereo[2 * i + c], &wide[8 * i + c], sizeof(float)) != 0;
        for (std::size_t c = 2; c < 8; ++c)
            elsewhere += wide[8 * i + c] != 0.0f;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(elsewhere, 0u);
}

// A send level that follows a value jumping between silence and full every 10 ms, on a loud
// constant: each change ramps, no step between samples comes near a click.
TEST(Speakers, SendLevelChangesRampWithoutAClick)
{
    TRig rig("5.1");
    auto stream = rig.Stream("dc.wav", kit::Constant(0.5f, FileRate));
    stream->SetSends(Sends({{Group(TSendGroup::Rear), 1.0f}, {Group(TSendGroup::Center), 0.0f}}));
    stream->Play();
    std::vector<float> all = rig.Render(Rate / 20);
    for (int t = 0; t < 40; ++t) {
        const float level = t % 2 == 0 ? 0.0f : 1.0f;
        stream->SetSends(Sends({{Group(TSendGroup::Rear), level}, {Group(TSendGroup::Center), 1.0f - level}}));
        const auto more = rig.Render(Rate / 100);
        all.insert(all.end(), more.begin(), more.end());
    }
    // A full-scale (0.5) change spread over 2 ms, the shortest fade.
    const double clickLimit = 0.5 / (0.002 * Rate);
    for (const int c : {2, 4, 5}) {
        std::vector<float> channel;
        for (std::size_t i = std::size_t(Rate / 100); i < all.size() / 6; ++i)
            channel.push_back(all[6 * i + std::size_t(c)]);
        EXPECT_LE(kit::MaxStep(channel), clickLimit) << "channel " << c + 1;
        EXPECT_NEAR(kit::Peak(channel), 0.5, 1e-3) << "channel " << c + 1 << " never reached full level";
    }
}

// The channel mask in a WAVE_FORMAT_EXTENSIBLE file's fmt chunk.
std::uint32_t ChannelMaskOf(const std::string& Path, int& Channels)
{
    std::ifstream in(Path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto u32 = [&](std::size_t At) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + At, 4);
        return v;
    };
    for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
        if (std::memcmp(bytes.data() + at, "fmt ", 4) != 0)
            continue;
        std::uint16_t tag, channels;
        std::memcpy(&tag, bytes.data() + at + 8, 2);
        std::memcpy(&channels, bytes.data() + at + 10, 2);
        Channels = channels;
        if (tag != 0xFFFE)
            throw std::runtime_error("not WAVE_FORMAT_EXTENSIBLE");
        return u32(at + 8 + 20);
    }
    throw std::runtime_error("no fmt chunk in " + Path);
}

TEST(Speakers, TheRecordingHasEveryChannelAndTheLayoutsSpeakers)
{
    const struct {
        const char* Layout;
        std::uint32_t Mask;
    } rows[] = {{"stereo", 0x3}, {"quad", 0x33}, {"5.1", 0x3F}, {"7.1", 0x63F}, {"3", 0}, {"6", 0}, {"8", 0}};
    for (const auto& row : rows) {
        TRig rig(row.Layout);
        const int channels = rig.Device->Layout().Channels();
        auto stream = rig.Stream("tone.wav", kit::Sine(500.0, FileRate, 1.0, Amp));
        stream->SetSends(Sends({{ChannelTarget(channels), 1.0f}}));
        stream->Play();
        const std::string path = rig.Dir.File("mix.wav");
        rig.Device->StartRecording(path);
        const auto out = rig.Render(Rate / 4);
        rig.Device->StopRecording();

        int fileChannels = 0;
        EXPECT_EQ(ChannelMaskOf(path, fileChannels), row.Mask) << row.Layout;
        EXPECT_EQ(fileChannels, channels) << row.Layout;
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << row.Layout;
        std::vector<float> recorded(out.size());
        EXPECT_EQ(sf_readf_float(file, recorded.data(), Rate / 4), Rate / 4) << row.Layout;
        sf_close(file);
        EXPECT_EQ(recorded, out) << row.Layout;
        std::vector<double> gains(std::size_t(channels), 0.0);
        gains.back() = 1.0;
        ExpectTone(recorded, channels, 500.0, gains, 0.05, std::string(row.Layout) + " recorded");
    }
}

TEST(Speakers, LayoutAndTargetNames)
{
    const struct {
        const char* Name;
        bool Known;
        int Channels;
    } layouts[] = {{"stereo", true, 2}, {"quad", true, 4}, {"5.1", true, 6}, {"7.1", true, 8}, {"1", true, 1},
                   {"8", true, 8},      {"0", false, 0},   {"9", false, 0},  {"", false, 0},   {"Stereo", false, 0},
                   {"6.1", false, 0},   {"12", false, 0}};
    for (const auto& l : layouts) {
        TSpeakerLayout layout;
        EXPECT_EQ(TSpeakerLayout::OfName(l.Name, layout), l.Known) << l.Name;
        if (l.Known) {
            EXPECT_EQ(layout.Channels(), l.Channels) << l.Name;
        }
    }
    const struct {
        const char* Name;
        int Target; // -1: none
    } targets[] = {{"front", 0}, {"center", 1}, {"lfe", 2}, {"rear", 3}, {"side", 4}, {"1", ChannelTarget(1)},
                   {"8", ChannelTarget(8)}, {"0", -1}, {"9", -1}, {"centre", -1}, {"Front", -1}, {"", -1}};
    for (const auto& t : targets) {
        int target = -1;
        EXPECT_EQ(audio::SendTargetOfName(t.Name, target), t.Target >= 0) << t.Name;
        if (t.Target >= 0) {
            EXPECT_EQ(target, t.Target) << t.Name;
        }
    }
}

// A filtered sound sent to several groups is filtered in every one of them: a tone an octave above
// a low-pass's cutoff lands in each channel at its send level times the filter's response there.
TEST(Speakers, AFilteredSoundIsFilteredInEveryGroupItIsSentTo)
{
    constexpr double Cutoff = 1000.0, Hz = 2000.0;
    const double w = std::tan(kit::Pi * Hz / Rate) / std::tan(kit::Pi * Cutoff / Rate);
    const double response = 1.0 / std::sqrt((1.0 - w * w) * (1.0 - w * w) + 2.0 * w * w); // bilinear Butterworth
    TRig rig("7.1");
    auto stream = rig.Stream("tone.wav", kit::Sine(Hz, FileRate, 1.0, Amp));
    stream->SetLowPass(0.70710678f, float(Cutoff));
    stream->SetSends(
        Sends({{Group(TSendGroup::Front), 1.0f}, {Group(TSendGroup::Rear), 0.5f}, {Group(TSendGroup::Lfe), 0.25f}}));
    stream->Play();
    const double r = response;
    ExpectTone(rig.Render(Rate / 2), 8, Hz, {r, r, 0, 0.25 * r, 0.5 * r, 0.5 * r, 0, 0}, 0.1,
               "a 1 kHz low-pass sent to front, rear and lfe");
}

} // namespace
