// The audio layer on the real mixer: offline devices rendering wave files the tests write, and
// the SDL device on the dummy driver.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/DXSounds.h"
#include "base/uSpscRing.h"
#include "audio/uWavRecorder.h"
#include "audio/uWaveData.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

using kit::Channel;
using kit::Db;
using kit::Rms;

// Waves written at this rate advance one file frame per output frame, so positions and render
// lengths can be compared directly. With it FadeLimit is 0.5 / 96, about 0.0052 per sample.
constexpr int Rate = 48000;
// A full-scale (0.5) change spread over the shortest allowed fade, 2 ms: no step may exceed it.
constexpr double FadeLimit = 0.5 / (0.002 * Rate);

// Sound advances only when a test calls Render, so time is counted in frames and does not depend
// on the machine's speed. What the mixer has to tell the main thread, such as the end of a wave,
// reaches the streams through ProcessEvents; several tests depend on the gap between the two.
class OfflineAudio : public ::testing::Test {
protected:
    // The result is interleaved stereo: frame k has its left sample at 2k and its right one at 2k
    // + 1, so 4800 frames give 9600 floats.
    std::vector<float> Render(int Frames)
    {
        std::vector<float> out(2 * std::size_t(Frames));
        FDevice->Render(out.data(), Frames);
        return out;
    }
    // Rounds to the nearest frame, because a product such as Seconds * 48000 may come out just
    // under a whole number and a plain cast would lose a frame.
    std::vector<float> RenderSeconds(double Seconds) { return Render(int(std::lround(Seconds * Rate))); }

    // Writes the samples as a wave file and opens it in a new stream that is not yet playing.
    // Samples are interleaved when Channels is 2. The parameter Rate hides the constant and is the
    // file's own rate. The 16-bit default rounds the samples, so tests that compare exact values
    // pass SF_FORMAT_FLOAT. Reusing a name overwrites the earlier file.
    std::unique_ptr<TAudioFileStream> Stream(const std::string& Name, int Rate, int Channels,
                                             const std::vector<float>& Samples, bool Looped = false,
                                             int Subtype = SF_FORMAT_PCM_16)
    {
        kit::WriteWave(FDir.File(Name), Rate, Channels, Samples, Subtype);
        auto stream = std::make_unique<TAudioFileStream>(FDevice.get());
        stream->SetFileName(FDir.File(Name));
        stream->SetLooped(Looped);
        return stream;
    }

    // Declared before the device and so destroyed after it: the directory is still there while the
    // device goes.
    kit::TTempDir FDir;
    // Held by pointer so that a test can destroy the device while a stream of it lives on.
    std::unique_ptr<TDirectSound> FDevice = TDirectSound::CreateOffline(Rate);
};

// The same behaviours over waves loaded whole and waves played from disk: with the threshold
// at 0 every wave the test writes is streamed.
class OfflineWaves : public OfflineAudio, public ::testing::WithParamInterface<bool> {
protected:
    // The choice is made here, before the test's body opens its first wave, because the body's
    // calls to SetFileName have to find the threshold already in place.
    OfflineWaves()
    {
        if (GetParam())
            audio::SetStreamThreshold(0);
    }
    // The threshold is set through a free function and outlives the fixture, so it is put back
    // here, also when an ASSERT has left the test early. Otherwise later tests would stream waves
    // they mean to load.
    ~OfflineWaves() override { audio::SetStreamThreshold(FThreshold); }
    // A member initializer runs before the constructor's body, so this holds the value from before
    // it is set to 0.
    const std::size_t FThreshold = audio::StreamThreshold();
};

// Each TEST_P below runs twice, with false named Loaded and true named Streamed, so a failure
// tells which way of playing broke.
INSTANTIATE_TEST_SUITE_P(Kinds, OfflineWaves, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streamed" : "Loaded"; });

// Joins successive renders so that a step at the seam between two of them is measured too. More
// must not be All itself, since the insertion may move the storage its iterators point into.
void Append(std::vector<float>& All, const std::vector<float>& More)
{
    All.insert(All.end(), More.begin(), More.end());
}

// ---- Levels and pitch ----

TEST_F(OfflineAudio, VolumeAndPanSetTheChannelLevels)
{
    // Volume and pan count hundredths of a decibel, and a pan to one side lowers the other. The
    // two add up: volume -600 with pan -1000 leaves the left at -6 dB and puts the right at -6 -
    // 10 = -16 dB.
    struct TRow {
        std::int32_t Volume, Pan;
        double LeftDb, RightDb;
    };
    const TRow rows[] = {
        {0, 0, 0.0, 0.0},            // mono feeds both sides equally
        {-600, 0, -6.0, -6.0},
        {0, -1000, 0.0, -10.0},      // negative pan takes off the right
        {0, 1000, -10.0, 0.0},
        {-600, -1000, -6.0, -16.0},
        {-2500, 10000, -125.0, -25.0},
        {-10000, 0, -100.0, -100.0},
    };
    // The RMS level of a sine with peak 0.5, about 0.354; measured against it, an unchanged
    // channel reads 0 dB.
    const double reference = 0.5 / std::sqrt(2.0);
    for (const TRow& row : rows) {
        SCOPED_TRACE("volume " + std::to_string(row.Volume) + " pan " + std::to_string(row.Pan));
        // The 0.1 s wave holds 100 whole periods, so looping it through the 0.2 s render leaves no
        // seam that would disturb the level.
        auto stream = Stream("sine.wav", Rate, 1, kit::Sine(1000, Rate, 0.1), true, SF_FORMAT_FLOAT);
        stream->SetVolume(row.Volume);
        stream->SetPan(row.Pan);
        stream->Play();
        const auto out = RenderSeconds(0.2);
        // The first Rate / 20 = 2400 frames, 50 ms, are left out so that the fade-in does not
        // lower the measured level.
        EXPECT_NEAR(Db(Rms(Channel(out, 0, Rate / 20)) / reference), row.LeftDb, 0.1);
        EXPECT_NEAR(Db(Rms(Channel(out, 1, Rate / 20)) / reference), row.RightDb, 0.1);
    }
}

TEST_P(OfflineWaves, FrequencySetsThePlaybackRate)
{
    // The frequency is the number of file frames played per second. The file is made at 44100, so
    // 22050 plays it at half speed and 1000 Hz becomes 500 Hz; 100000 gives about 2267.6 Hz.
    struct TRow {
        std::int32_t Frequency;
        double Hz;
    };
    const TRow rows[] = {
        {22050, 500.0},
        {0, 1000.0},     // the recorded pitch
        {44100, 1000.0},
        {11025, 250.0},
        {88200, 2000.0},
        {100000, 1000.0 * 100000 / 44100},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE("frequency " + std::to_string(row.Frequency));
        // Looped, because at 88200 one second of output uses up two seconds of this one-second
        // file. It holds 1000 whole periods, so the wrap does not bend the measured pitch.
        auto stream = Stream("tone.wav", 44100, 1, kit::Sine(1000, 44100, 1.0), true);
        stream->SetFrequency(row.Frequency);
        stream->Play();
        const auto out = RenderSeconds(1.0);
        // The tolerance is 0.2 % of the expected pitch, 0.5 Hz at 250 Hz, the same relative error
        // for each row.
        EXPECT_NEAR(kit::Frequency(Channel(out, 0, Rate / 20), Rate), row.Hz, row.Hz * 0.002);
    }
}

TEST_F(OfflineAudio, OutOfRangeSettingsAreRefusedAndKept)
{
    auto stream = Stream("tone.wav", 44100, 1, kit::Sine(1000, 44100, 0.5));
    // Half a second at 44100. As the rows show, a position may be equal to this count, which is
    // the end, but not larger.
    const std::int64_t frames = 22050;
    // These four values lie away from the limits, so that a refusal can be told from clamping:
    // after SetVolume(1) a clamped volume would read 0, a refused one still reads -500.
    stream->SetVolume(-500);
    stream->SetPan(300);
    stream->SetFrequency(30000);
    stream->SetPosition(1000);

    // Set makes one change and Get reads the same setting back. The getters widen to 64 bits so
    // that volume, pan, frequency and position fit one table.
    struct TRow {
        const char* What;
        std::function<void(TAudioFileStream&)> Set;
        std::function<std::int64_t(const TAudioFileStream&)> Get;
        std::int64_t Expected;
    };
    auto volume = [](const TAudioFileStream& s) -> std::int64_t { return s.Volume(); };
    auto pan = [](const TAudioFileStream& s) -> std::int64_t { return s.Pan(); };
    auto frequency = [](const TAudioFileStream& s) -> std::int64_t { return s.Frequency(); };
    auto position = [](const TAudioFileStream& s) -> std::int64_t { return s.Position(); };
    const TRow rows[] = {
        // refused
        {"volume 1", [](auto& s) { s.SetVolume(1); }, volume, -500},
        {"volume -10001", [](auto& s) { s.SetVolume(-10001); }, volume, -500},
        {"pan 10001", [](auto& s) { s.SetPan(10001); }, pan, 300},
        {"pan -10001", [](auto& s) { s.SetPan(-10001); }, pan, 300},
        {"frequency 99", [](auto& s) { s.SetFrequency(99); }, frequency, 30000},
        {"frequency 200001", [](auto& s) { s.SetFrequency(200001); }, frequency, 30000},
        {"frequency -1", [](auto& s) { s.SetFrequency(-1); }, frequency, 30000},
        {"position -1", [](auto& s) { s.SetPosition(-1); }, position, 1000},
        {"position past the end", [=](auto& s) { s.SetPosition(frames + 1); }, position, 1000},
        // the limits themselves are taken
        {"volume -10000", [](auto& s) { s.SetVolume(-10000); }, volume, -10000},
        {"volume 0", [](auto& s) { s.SetVolume(0); }, volume, 0},
        {"pan -10000", [](auto& s) { s.SetPan(-10000); }, pan, -10000},
        {"pan 10000", [](auto& s) { s.SetPan(10000); }, pan, 10000},
        {"frequency 100", [](auto& s) { s.SetFrequency(100); }, frequency, 100},
        {"frequency 200000", [](auto& s) { s.SetFrequency(200000); }, frequency, 200000},
        {"frequency 0 reads back the file's rate", [](auto& s) { s.SetFrequency(0); }, frequency, 44100},
        {"position at the end", [=](auto& s) { s.SetPosition(frames); }, position, frames},
    };
    // The rows share one stream and build on each other: the refused ones must come first, because
    // the rows at the limits overwrite the values they expect to find. A setter refuses quietly;
    // an exception would fail the test.
    for (const TRow& row : rows) {
        row.Set(*stream);
        EXPECT_EQ(row.Get(*stream), row.Expected) << row.What;
    }
}

TEST_P(OfflineWaves, SettingsSurviveStopPlayAndRewind)
{
    auto stream = Stream("tone.wav", 44100, 1, kit::Sine(1000, 44100, 0.5), true);
    stream->SetVolume(-1234);
    stream->SetPan(-4321);
    stream->SetFrequency(12345);
    stream->Play();
    Render(1000);
    // A rewind in the middle of playing, followed by a stop and a new start, takes the settings
    // through each change of state before they are read back.
    stream->SetPosition(0);
    Render(1000);
    stream->Stop();
    stream->Play();
    EXPECT_EQ(stream->Volume(), -1234);
    EXPECT_EQ(stream->Pan(), -4321);
    EXPECT_EQ(stream->Frequency(), 12345);
    // The format goes on describing the file, 44100, although the stream is played at 12345.
    EXPECT_EQ(stream->Format().nSamplesPerSec, 44100u);
}

// ---- Looping, ending, stopping, rewinding ----

TEST_P(OfflineWaves, LoopWrapsWithoutAGap)
{
    // At the device's own rate every output sample is a file sample: after the fade-in the output
    // must be the file repeated exactly, no sample lost or doubled at the wrap.
    const int n = 1000;
    // A thousand different values from -0.5 up to 0.499, so a lost or doubled frame shifts what
    // follows and the exact comparison finds it.
    std::vector<float> saw(n);
    for (int i = 0; i < n; ++i)
        saw[i] = float(i) / n - 0.5f;
    // Written as float because the comparison below is for equality; 16-bit samples would already
    // differ by their rounding.
    auto stream = Stream("saw.wav", Rate, 1, saw, true, SF_FORMAT_FLOAT);
    stream->Play();
    const auto left = Channel(Render(5500), 0);
    // Frame 200 is about 4 ms in, after the fade-in. The range up to 5500 crosses five wraps, at
    // 1000, 2000, 3000, 4000 and 5000.
    for (int k = 200; k < 5500; ++k)
        ASSERT_EQ(left[k], saw[k % n]) << "frame " << k;

    // At a fractional rate the loop must sound exactly like a file holding the content three
    // times over: same playhead, same taps, sample for sample.
    stream.reset();
    // 431 Hz makes about 8.98 periods in 1000 frames, so the end does not meet the start smoothly
    // and an interpolation that read the wrong neighbours at the wrap would show.
    std::vector<float> content = kit::Sine(431, Rate, double(n) / Rate);
    // 7 and 1000 have no common factor, so i * 7 % n visits each saw value once, in jumps:
    // neighbouring samples differ clearly.
    for (int i = 0; i < n; ++i)
        content[i] += 0.3f * saw[(i * 7) % n];
    std::vector<float> thrice;
    for (int r = 0; r < 3; ++r)
        Append(thrice, content);
    // 3800 output frames at 37011 / 48000 use about 2930 file frames. That crosses the joins at
    // 1000 and 2000 but stays below 3000, so the unlooped copy does not end inside the comparison.
    auto render = [&](const std::string& Name, const std::vector<float>& Data, bool Looped) {
        Render(1000); // lets the stream before fade out
        auto s = Stream(Name, Rate, 1, Data, Looped, SF_FORMAT_FLOAT);
        s->SetFrequency(37011);
        s->Play();
        return Channel(Render(3800), 0);
    };
    const auto looped = render("loop.wav", content, true);
    const auto unrolled = render("thrice.wav", thrice, false);
    // From the second frame on, where the first tap no longer lies before the start.
    for (int k = 4; k < 3800; ++k)
        ASSERT_EQ(looped[k], unrolled[k]) << "frame " << k;
}

// The mixer reaches the end during Render, but Playing is the main thread's view and changes when
// ProcessEvents runs. Code that polls Playing without running events would wait forever.
TEST_P(OfflineWaves, NonLoopedEndTurnsPlayingFalseOnlyWhenTheMainThreadRunsEvents)
{
    auto stream = Stream("short.wav", Rate, 1, kit::Sine(1000, Rate, 0.1));
    stream->Play();
    // Renders 9600 frames of a wave of 4800, so the end lies well inside the render.
    RenderSeconds(0.2);
    EXPECT_TRUE(stream->Playing());
    FDevice->ProcessEvents();
    EXPECT_FALSE(stream->Playing());
    EXPECT_EQ(stream->Position(), 4800);

    // Play without a rewind: no sound, and it stops again.
    stream->Play();
    // Started at the end, the stream still counts as playing until the next round of events,
    // although there is nothing left to sound.
    EXPECT_TRUE(stream->Playing());
    EXPECT_LT(kit::Peak(RenderSeconds(0.05)), 1e-6);
    FDevice->ProcessEvents();
    EXPECT_FALSE(stream->Playing());

    // The end position is kept until somebody moves it, so a finished stream needs this rewind
    // before Play can be heard again.
    stream->SetPosition(0);
    stream->Play();
    EXPECT_GT(kit::Peak(RenderSeconds(0.05)), 0.4);
}

TEST_P(OfflineWaves, EndReportedBeforeARewindDoesNotStopTheRewoundStream)
{
    // 2400 frames, half of the 4800 rendered next, so the end has certainly been passed when the
    // rewind comes.
    auto stream = Stream("short.wav", Rate, 1, kit::Sine(1000, Rate, 0.05));
    stream->Play();
    RenderSeconds(0.1); // ended in the mixer; the main thread has not heard yet
    stream->SetPosition(0);
    // The end that is delivered here belongs to the run before the rewind. Taking it for the
    // present one would stop a stream that has just started over.
    FDevice->ProcessEvents();
    EXPECT_TRUE(stream->Playing());
    EXPECT_GT(kit::Peak(RenderSeconds(0.02)), 0.4);
}

TEST_P(OfflineWaves, StopKeepsPositionAndPlayResumesThere)
{
    auto stream = Stream("long.wav", Rate, 1, kit::Sine(1000, Rate, 2.0));
    stream->Play();
    Render(24000);
    stream->Stop();
    EXPECT_FALSE(stream->Playing());
    // The position is the place where Stop was called; the frames heard during the fade-out do not
    // move it, neither here nor after the next render.
    EXPECT_EQ(stream->Position(), 24000);
    const auto after = Render(24000);
    EXPECT_LT(kit::Peak(Channel(after, 0, 500)), 1e-6); // silent once the fade is over
    EXPECT_EQ(stream->Position(), 24000);
    stream->Play();
    Render(12000);
    // 24000 + 12000: playing resumes exactly at the kept position, and the frames of the new
    // fade-in count as played.
    EXPECT_EQ(stream->Position(), 36000);
}

TEST_P(OfflineWaves, RewindWhilePlayingGoesOnFromTheStartAtOnce)
{
    // Each sample's value tells its place in the file. After one second the level is near 0.45;
    // 960 frames after a rewind it can be at most 0.9 * 960 / 96000 = 0.009.
    std::vector<float> ramp(2 * Rate);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.9f * float(i) / float(ramp.size());
    auto stream = Stream("ramp.wav", Rate, 1, ramp, false, SF_FORMAT_FLOAT);
    stream->Play();
    RenderSeconds(1.0);
    stream->SetPosition(0);
    // The new position reads back at once, before the mixer has rendered a single frame of it.
    EXPECT_EQ(stream->Position(), 0);
    EXPECT_TRUE(stream->Playing());
    const auto left = Channel(Render(960), 0);
    // Faded out at the old place (at most 5 ms), then on from the start.
    EXPECT_GE(stream->Position(), 960 - Rate / 200);
    // The upper bound is the whole render, for a jump that spent no frames on the fade-out; the
    // lower one allows 240 frames for it.
    EXPECT_LE(stream->Position(), 960);
    EXPECT_LT(left.back(), 0.9f * 960.0f / float(ramp.size()) + 1e-4f);
    // Above zero means that the ramp is sounding again; a stream that had merely fallen silent
    // would pass the upper bound alone.
    EXPECT_GT(left.back(), 0.0f);
}

// ---- Waves played from disk ----

TEST_F(OfflineAudio, StreamedWaveSoundsExactlyLikeTheLoadedOne)
{
    // Longer than the stream's ring, stereo, played with the default resampler at a fractional
    // rate through loop wraps, a jump, a rate change and the end: the same frames either way.
    const int n = 100000;
    std::vector<float> content;
    // Two different signals go into left and right, so a streamed block put together with its
    // channels swapped or shifted by one sample cannot match.
    const auto sine = kit::Sine(431, Rate, double(n) / Rate);
    for (int i = 0; i < n; ++i) {
        content.push_back(sine[i] + 0.3f * (float(i % 997) / 997.0f - 0.5f));
        content.push_back(0.5f * sine[(i * 3) % n]);
    }
    kit::WriteWave(FDir.File("long.wav"), Rate, 2, content, SF_FORMAT_PCM_16);
    // Plays one fixed script; just the threshold differs between calls. The 150000 frames use
    // about 115659 file frames, one wrap. The jump to 90000 wraps again and ends near 5400. At
    // 96000 two file frames go per output frame, so 60000 more end near 25400 after another wrap.
    // With looping off about 74600 are left, and 40000 output frames are enough to reach the end.
    auto play = [&](std::size_t Threshold) {
        // Set before SetFileName below, which is where the wave is opened and the threshold has to
        // be in force.
        audio::SetStreamThreshold(Threshold);
        TAudioFileStream stream(FDevice.get());
        stream.SetFileName(FDir.File("long.wav"));
        std::vector<float> out;
        stream.SetLooped(true);
        stream.SetFrequency(37011);
        stream.Play();
        Append(out, Render(150000));
        stream.SetPosition(90000);
        Append(out, Render(20000));
        stream.SetFrequency(96000);
        Append(out, Render(60000));
        stream.SetLooped(false);
        Append(out, Render(40000));
        FDevice->ProcessEvents();
        EXPECT_FALSE(stream.Playing());
        // Both ways of playing must also agree on where a finished stream stands: exactly at the
        // wave's length.
        EXPECT_EQ(stream.Position(), n);
        return out;
    };
    // The comparison says something only while the threshold in force here leaves this wave loaded
    // whole. This fixture does not restore the threshold by itself, so the test does it below.
    const std::size_t threshold = audio::StreamThreshold();
    const auto loaded = play(threshold);
    // The first stream was destroyed at the end of play and may still be fading; these frames let
    // it finish so that it does not mix into the second run.
    Render(1000);
    const auto streamed = play(0);
    audio::SetStreamThreshold(threshold);
    ASSERT_EQ(loaded.size(), streamed.size());
    // Two silent renders would be equal too; this makes sure there was something to compare.
    EXPECT_GT(kit::Peak(loaded), 0.3);
    for (std::size_t k = 0; k < loaded.size(); ++k)
        ASSERT_EQ(loaded[k], streamed[k]) << "sample " << k;
}

// A RIFF/WAVE header announcing DataBytes of 16-bit stereo, with nothing written behind it: the
// file system holds it as a hole.
void WriteSparseWave(const std::string& Path, int Rate, std::uint32_t DataBytes)
{
    // Appends the lowest Bytes bytes of v, low byte first, as RIFF wants them: 48000, or 0xBB80,
    // in four bytes becomes 80 BB 00 00.
    auto le = [](std::string& To, std::uint32_t v, int Bytes) {
        for (int i = 0; i < Bytes; ++i)
            To.push_back(char((v >> (8 * i)) & 0xFF));
    };
    std::string h = "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header less 8, plus the
    // data. The sum must fit 32 bits; an hour of this format, 691200000 bytes, does.
    le(h, 36 + DataBytes, 4);
    h += "WAVEfmt ";
    // The fields of a plain PCM format chunk, in their fixed order: chunk length 16, tag 1, 2
    // channels, frames per second, bytes per second (rate * 4), 4 bytes per frame, 16 bits per
    // sample.
    le(h, 16, 4);
    le(h, 1, 2);
    le(h, 2, 2);
    le(h, std::uint32_t(Rate), 4);
    le(h, std::uint32_t(Rate) * 4, 4);
    le(h, 4, 2);
    le(h, 16, 2);
    h += "data";
    le(h, DataBytes, 4);
    // The stream is a temporary, closed at the end of this statement, so the header is in the file
    // before truncate extends it by its path.
    std::ofstream(Path, std::ios::binary).write(h.data(), std::streamsize(h.size()));
    // Growing a file with truncate makes the new part read as zeros. A failed ASSERT leaves just
    // this helper; the calling test goes on.
    ASSERT_EQ(truncate(Path.c_str(), off_t(h.size()) + off_t(DataBytes)), 0);
}

TEST_F(OfflineAudio, SixtyHourLongWavesLoadAsHeadersWithBoundedMemory)
{
    // 172800000 frames, at 4 bytes each 691 MB per wave. Sixty of them loaded whole would take
    // about 41 GB, which is why the total measured below proves that they are not.
    const std::uint32_t hour = std::uint32_t(Rate) * 3600;
    std::vector<std::unique_ptr<TAudioFileStream>> streams;
    std::size_t held = 0;
    for (int i = 0; i < 60; ++i) {
        const std::string path = FDir.File("hour" + std::to_string(i) + ".wav");
        WriteSparseWave(path, Rate, hour * 4);
        // Loaded directly, next to the stream opened below, because the wave's own account of its
        // memory is read from this object.
        const audio::TWaveData data = audio::LoadWaveData(path);
        EXPECT_EQ(data.Frames, hour);
        ASSERT_TRUE(data.Stream);
        held += data.Bytes();
        streams.push_back(std::make_unique<TAudioFileStream>(FDevice.get()));
        streams.back()->SetFileName(path);
    }
    // Ring and window of each: well under a second of the hour.
    EXPECT_LE(held, 60 * (std::size_t(1) << 20));
    // They play (silence, the holes' zeros) and jump at once to any point of the hour.
    for (auto& s : streams)
        s->Play();
    // Far enough from the end that the 4800 frames rendered next do not reach it: stream 7 keeps
    // playing and its position can be checked like that of a stream at the start.
    streams[7]->SetPosition(std::int64_t(hour) - 10000);
    EXPECT_LT(kit::Peak(Render(4800)), 1e-6);
    EXPECT_EQ(streams[0]->Position(), 4800);
    EXPECT_GT(streams[7]->Position(), std::int64_t(hour) - 10000 + 4800 - Rate / 200);
    EXPECT_LE(streams[7]->Position(), std::int64_t(hour) - 10000 + 4800);
}

// ---- No clicks ----

TEST_P(OfflineWaves, NoSampleStepAboveTheFadeLimit)
{
    // +0.5 in the first second of the file, -0.5 in the second: rewinding from the second half
    // would jump by the full scale without a fade.
    std::vector<float> halves(2 * Rate, 0.5f);
    // Flat halves make each step in the output the work of a jump or a level change, since the
    // wave itself does not move within a half.
    std::fill(halves.begin() + Rate, halves.end(), -0.5f);
    auto stream = Stream("halves.wav", Rate, 1, halves, true, SF_FORMAT_FLOAT);
    std::vector<float> all;
    // Makes one change, renders 4800 frames and checks that the last frame, left then right, has
    // settled at the new level. The audio is also collected, so that the transitions between
    // phases are measured together at the end.
    auto phase = [&](const char* What, std::function<void()> Action, double LeftLevel, double RightLevel) {
        Action();
        const auto out = Render(Rate / 10);
        Append(all, out);
        EXPECT_NEAR(out[out.size() - 2], LeftLevel, 1e-3) << What;
        EXPECT_NEAR(out.back(), RightLevel, 1e-3) << What;
    };
    // Starts at frame 72000 and stays in the negative half for its 4800 frames. The phases after
    // the rewind use at most 6 * 4800 = 28800 frames, so they stay in the positive half and the
    // expected 0.5 holds.
    phase("start in the second half", [&] { stream->SetPosition(Rate * 3 / 2); stream->Play(); }, -0.5, -0.5);
    phase("rewind", [&] { stream->SetPosition(0); }, 0.5, 0.5);
    phase("volume to silence", [&] { stream->SetVolume(-10000); }, 0.0, 0.0);
    phase("volume to full", [&] { stream->SetVolume(0); }, 0.5, 0.5);
    // A full pan lowers the other side by 100 dB, which takes 0.5 to 0.000005, zero within the
    // tolerance.
    phase("pan hard left", [&] { stream->SetPan(-10000); }, 0.5, 0.0);
    phase("pan hard right", [&] { stream->SetPan(10000); }, 0.0, 0.5);
    phase("stop", [&] { stream->Stop(); }, 0.0, 0.0);
    // Each channel is measured by itself: in the interleaved data neighbours belong to different
    // sides and may lawfully differ by 0.5.
    EXPECT_LE(kit::MaxStep(Channel(all, 0)), FadeLimit);
    EXPECT_LE(kit::MaxStep(Channel(all, 1)), FadeLimit);
}

TEST_F(OfflineAudio, DestroyingAPlayingStreamFadesItOutAndFreesTheDataLater)
{
    auto stream = Stream("dc.wav", Rate, 1, kit::Constant(0.5f, 4800), true, SF_FORMAT_FLOAT);
    stream->Play();
    auto all = Render(4800);
    // The owner is gone here, but the mixer still has a fade to render from the wave's samples.
    stream.reset();
    const auto tail = Render(960); // reads the data during the fade: it must still be there
    Append(all, tail);
    EXPECT_LE(kit::MaxStep(Channel(all, 0)), FadeLimit);
    // Exactly zero and not merely quiet: after 960 frames, 20 ms, the destroyed stream adds
    // nothing to the mix.
    EXPECT_EQ(tail.back(), 0.0f);
    FDevice->ProcessEvents();

    // The slot goes round again.
    auto next = Stream("dc2.wav", Rate, 1, kit::Constant(0.25f, 4800), true, SF_FORMAT_FLOAT);
    next->Play();
    // The full 0.25 of the new wave, with no remainder of the old 0.5 in it.
    EXPECT_NEAR(Render(960).back(), 0.25, 1e-6);
}

// ---- Files ----

TEST_P(OfflineWaves, ReadsEveryWaveEncoding)
{
    // Tag and Bits are what the stream must report of the file's own format, not of the decoded
    // samples: the ADPCM rows expect 4 bits, the extensible row its outer tag 0xFFFE. The
    // tolerance is wider for the coarser encodings.
    struct TRow {
        const char* Name;
        int Format;
        int Channels;
        std::uint16_t Tag, Bits;
        double ToleranceDb;
    };
    const TRow rows[] = {
        {"8-bit unsigned", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 1, 8, 0.1},
        {"16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1, 16, 0.01},
        {"16-bit stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1, 16, 0.01},
        {"24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 1, 24, 0.01},
        {"32-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, 1, 32, 0.01},
        {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 3, 32, 0.01},
        {"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 3, 64, 0.01},
        {"mu-law", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, 7, 8, 0.1},
        {"A-law", SF_FORMAT_WAV | SF_FORMAT_ALAW, 2, 6, 8, 0.1},
        {"IMA ADPCM", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 0x11, 4, 0.5},
        {"MS ADPCM", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 2, 2, 4, 0.5},
        {"extensible 16-bit", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 0xFFFE, 16, 0.01},
    };
    const auto sine = kit::Sine(1000, Rate, 0.2);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Stereo files carry the tone at half level on the right, to show the channels stay apart.
        std::vector<float> samples;
        for (float s : sine) {
            samples.push_back(s);
            if (row.Channels == 2)
                samples.push_back(0.5f * s);
        }
        // Each row overwrites the same file, so each new stream must read what is there now and
        // not the wave of the row before.
        kit::WriteSound(FDir.File("enc.wav"), Rate, row.Channels, row.Format, samples);
        TAudioFileStream stream(FDevice.get());
        stream.SetFileName(FDir.File("enc.wav"));
        EXPECT_EQ(stream.Format().nChannels, row.Channels);
        EXPECT_EQ(stream.Format().nSamplesPerSec, std::uint32_t(Rate));
        EXPECT_EQ(stream.Format().wFormatTag, row.Tag);
        EXPECT_EQ(stream.Format().wBitsPerSample, row.Bits);
        stream.SetLooped(true);
        stream.Play();
        // Of these 7200 frames the first 2400 are not measured. They cover this stream's fade-in
        // and the fade-out of the row before, whose stream was destroyed while playing.
        const auto out = RenderSeconds(0.15);
        const double reference = 0.5 / std::sqrt(2.0);
        EXPECT_NEAR(Db(Rms(Channel(out, 0, Rate / 20)) / reference), 0.0, row.ToleranceDb);
        // The right side of a stereo file was written at half level, about -6 dB; a mono file
        // feeds both sides equally and reads 0 dB.
        EXPECT_NEAR(Db(Rms(Channel(out, 1, Rate / 20)) / reference), row.Channels == 2 ? Db(0.5) : 0.0,
                    row.ToleranceDb);
    }
}

TEST_F(OfflineAudio, FileThatCannotBePlayedRaisesAnErrorNamingIt)
{
    struct TRow {
        const char* File;
        std::function<void(const std::string&)> Make;
        const char* Reason;
    };
    const TRow rows[] = {
        {"notes.wav", [](const std::string& p) { std::ofstream(p) << "this is not a wave file"; }, ""},
        {"missing.wav", [](const std::string&) {}, ""},
        {"aiff.wav", [](const std::string& p) { kit::WriteSound(p, Rate, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, kit::Sine(1000, Rate, 0.01)); },
         "not a RIFF/WAVE file"},
        {"surround.wav", [](const std::string& p) { kit::WriteWave(p, Rate, 3, std::vector<float>(300, 0.1f)); },
         "3 channels"},
    };
    // Its rate of 22050 is used by no other file here, so reading it back below shows that the
    // format also stayed with the old file.
    auto stream = Stream("good.wav", 22050, 1, kit::Sine(1000, 22050, 0.1));
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.File);
        const std::string path = FDir.File(row.File);
        row.Make(path);
        try {
            stream->SetFileName(path);
            ADD_FAILURE() << "no error";
        } catch (const EAudioError& e) {
            // The message must hold the full path, so that a user with many waves learns which one
            // failed.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(row.Reason), std::string::npos) << e.what();
        }
        // The stream keeps the file it had.
        EXPECT_EQ(stream->FileName(), FDir.File("good.wav"));
        EXPECT_EQ(stream->Format().nSamplesPerSec, 22050u);
    }
    // After four failed loads the old wave must still sound, not just be named by the properties.
    stream->Play();
    EXPECT_GT(kit::Peak(RenderSeconds(0.05)), 0.4);
}

TEST_F(OfflineAudio, BackslashSeparatesDirectories)
{
    std::filesystem::create_directories(FDir.Path() / "sub");
    kit::WriteWave(FDir.File("sub/engine.wav"), 22050, 1, kit::Sine(1000, 22050, 0.1));
    TAudioFileStream stream(FDevice.get());
    // A backslash is an ordinary character in a Linux file name, so without translation no such
    // file would be found. FileName still returns the string as it was given.
    const std::string windowsStyle = FDir.Path().string() + "/sub\\engine.wav";
    stream.SetFileName(windowsStyle);
    EXPECT_EQ(stream.FileName(), windowsStyle);
    EXPECT_EQ(stream.Format().nSamplesPerSec, 22050u);
}

TEST_F(OfflineAudio, StreamWithoutDataDoesNotPlay)
{
    // Neither a stream without a file nor one with a wave of no frames turns Playing on, unlike a
    // stream standing at the end of a real wave, which counts as playing until events run.
    TAudioFileStream none(FDevice.get());
    none.Play();
    EXPECT_FALSE(none.Playing());
    EXPECT_EQ(none.Position(), 0);

    auto empty = Stream("empty.wav", Rate, 1, {});
    empty->Play();
    EXPECT_FALSE(empty->Playing());
}

TEST_F(OfflineAudio, NewFileStopsAndRewinds)
{
    auto stream = Stream("a.wav", Rate, 1, kit::Sine(1000, Rate, 1.0), true);
    stream->Play();
    RenderSeconds(0.1);
    kit::WriteWave(FDir.File("b.wav"), 22050, 2, std::vector<float>(2000, 0.25f));
    // Changing the file of a playing stream stops it and sets the position to 0. As no frequency
    // was set, it now reads the new file's 22050.
    stream->SetFileName(FDir.File("b.wav"));
    EXPECT_FALSE(stream->Playing());
    EXPECT_EQ(stream->Position(), 0);
    EXPECT_EQ(stream->Frequency(), 22050);
    EXPECT_EQ(stream->Format().nChannels, 2);
    EXPECT_LT(kit::Peak(Channel(RenderSeconds(0.05), 0, 500)), 1e-6);
}

TEST_F(OfflineAudio, StreamsOfOneFileShareItsWaveUntilTheFileChanges)
{
    // The level after the fade-in of a stream played alone.
    auto levelOf = [&](TAudioFileStream& Played) {
        // Plays 20 ms and takes the left sample 480 frames in, after the fade-in. Then it stops
        // and renders another 480 frames, so that the fade-out does not reach the next
        // measurement. The waves are constant, so it does not matter where in them the stream
        // stands.
        Played.Play();
        const double level = Channel(RenderSeconds(0.02), 0, 480)[0];
        Played.Stop();
        RenderSeconds(0.01);
        return level;
    };
    auto first = Stream("a.wav", Rate, 1, std::vector<float>(4800, 0.25f), true);
    TAudioFileStream second(FDevice.get());
    second.SetFileName(FDir.File("a.wav"));
    second.SetLooped(true);
    const double quarter = levelOf(*first);
    EXPECT_GT(quarter, 0.1);
    // Equality is right here: both streams play the same samples through the same settings.
    EXPECT_EQ(levelOf(second), quarter);

    // Rewritten while both still hold the old wave: a stream opening it now reads the new one.
    kit::WriteWave(FDir.File("a.wav"), 22050, 2, std::vector<float>(2 * 3000, -0.5f));
    TAudioFileStream third(FDevice.get());
    third.SetFileName(FDir.File("a.wav"));
    third.SetLooped(true);
    EXPECT_EQ(third.Format().nChannels, 2);
    EXPECT_EQ(third.Frequency(), 22050);
    // -0.5 against 0.25 gives the factor -2, so the sign alone already tells the new wave from the
    // old. The small tolerance is for the 16-bit rounding.
    EXPECT_NEAR(levelOf(third), -2.0 * quarter, 1e-4);
    // The rewritten file must not reach a stream that opened it earlier.
    EXPECT_EQ(levelOf(*first), quarter);
}

TEST_F(OfflineAudio, StreamsOutliveTheirDevice)
{
    auto stream = Stream("a.wav", Rate, 1, kit::Sine(1000, Rate, 0.5), true);
    stream->Play();
    RenderSeconds(0.05);
    // Destroyed while the stream is playing. From here on the stream must get along without its
    // device: it reports that it is not playing, keeps its settings, and Play neither starts it
    // nor raises.
    FDevice.reset();
    EXPECT_FALSE(stream->Playing());
    stream->SetVolume(-100);
    stream->Play();
    EXPECT_FALSE(stream->Playing());
    EXPECT_EQ(stream->Volume(), -100);
}

TEST_F(OfflineAudio, StreamNeedsADevice)
{
    EXPECT_THROW(TAudioFileStream(nullptr), EAudioError);
}

// ---- Recording ----

TEST_F(OfflineAudio, RecordingWritesTheMixAsFloatWave)
{
    const std::string path = FDir.File("mix.wav");
    FDevice->StartRecording(path);
    EXPECT_TRUE(FDevice->Recording());
    // The 28800 sine samples are taken as interleaved stereo, which makes 14400 frames; being
    // looped, they last through the three seconds rendered below.
    auto stream = Stream("a.wav", Rate, 2, kit::Sine(700, Rate, 0.6), true);
    // Makes the right side quieter than the left, so that swapped channels in the recording would
    // show.
    stream->SetPan(-600);
    stream->Play();
    std::vector<float> rendered;
    for (int i = 0; i < 300; ++i) // more than the ring holds: the offline writer is waited for
        Append(rendered, Render(480));
    // Recording must have ended before the file is read back and compared.
    FDevice->StopRecording();
    EXPECT_FALSE(FDevice->Recording());

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, Rate);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    // Ten floats more than were rendered, so that a file that is too long is read as too long and
    // fails the comparison instead of being cut to fit.
    std::vector<float> recorded(rendered.size() + 10);
    recorded.resize(std::size_t(sf_read_float(f, recorded.data(), sf_count_t(recorded.size()))));
    sf_close(f);
    EXPECT_EQ(recorded, rendered);
}

TEST_F(OfflineAudio, RecordingToAnUnwritablePathRaises)
{
    // The error must come from StartRecording itself, and Recording must stay false afterwards.
    EXPECT_THROW(FDevice->StartRecording(FDir.File("no/such/dir/mix.wav")), EAudioError);
    EXPECT_FALSE(FDevice->Recording());
}

// A recording whose program is killed: a child process records paced blocks of a known ramp and
// reports, through a pipe, how many frames it has handed over; the parent kills it with SIGKILL
// the moment it hears that. The file must open at that length, less at most one second, with
// the ramp intact, and its RIFF and data chunk sizes must agree with the file's size.
TEST(RecordingKilled, FileOpensAtItsLengthLessAtMostOneSecond)
{
    kit::TTempDir dir;
    const std::string path = dir.File("killed.wav");
    // 100 blocks of 30 ms make 144000 frames. With 5 ms of sleep between blocks they are handed
    // over about six times faster than they would play.
    constexpr int Block = 1440, Blocks = 100; // three seconds of audio in about half a second
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The recorder is made after the fork and in the child alone, since a fork copies no thread
    // but the calling one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        audio::TWavRecorder recorder(path, Rate, audio::TSpeakerLayout(), true);
        // Both channels of a frame hold its number divided by 144000. Frame numbers of this size
        // are exact in a float, and the parent computes the same expression, so it can compare for
        // equality.
        std::vector<float> block(2 * Block);
        std::int64_t frames = 0;
        for (int b = 0; b < Blocks; ++b) {
            for (int i = 0; i < Block; ++i)
                block[2 * i] = block[2 * i + 1] = float(frames + i) / (Block * Blocks);
            recorder.Write(block.data(), Block);
            frames += Block;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Frames that the recorder had to drop are taken off, so the parent hears how many it
        // really accepted.
        const std::int64_t dropped = std::int64_t(recorder.DroppedFrames());
        const std::int64_t written = frames - dropped;
        if (write(report[1], &written, sizeof written) != sizeof written)
            _exit(1);
        // Waits to be killed with the recorder still open. No destructor and no finishing step
        // runs, so the file stays as the writer had left it at that moment.
        for (;;)
            pause();
    }
    // The parent's copy of the write end must be closed; otherwise read would block forever if the
    // child died without reporting.
    close(report[1]);
    std::int64_t written = 0;
    const bool reported = read(report[0], &written, sizeof written) == sizeof written;
    // Sent whether or not the report came, and followed by waitpid, so that no child is left
    // behind when the assertions below end the test.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(report[0]);
    ASSERT_TRUE(reported) << "the recording child ended early";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // With nothing dropped, a frame's index in the file is also its number in the ramp, which the
    // sample check below relies on.
    EXPECT_EQ(written, std::int64_t(Block) * Blocks) << "the writer fell two seconds behind";

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    EXPECT_LE(info.frames, written);
    EXPECT_GE(info.frames, written - Rate);
    std::vector<float> recorded(2 * std::size_t(info.frames));
    recorded.resize(std::size_t(sf_read_float(f, recorded.data(), sf_count_t(recorded.size()))));
    sf_close(f);
    ASSERT_EQ(recorded.size(), 2 * std::size_t(info.frames));
    for (std::size_t i = 0; i < recorded.size(); ++i)
        ASSERT_EQ(recorded[i], float(std::int64_t(i / 2)) / (Block * Blocks)) << "sample " << i;

    // Readers that trust the header (not every one is as forgiving as libsndfile) see the same.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Reads four bytes at any offset; memcpy is used because the offset need not be aligned. Past
    // the end it gives 0 instead of reading outside the string.
    auto u32 = [&](std::size_t At) {
        std::uint32_t v = 0;
        if (At + 4 <= bytes.size())
            std::memcpy(&v, bytes.data() + At, 4);
        return v;
    };
    // The header lags the data it counts by up to a quarter second.
    auto within = [&](std::uint32_t Claimed, std::size_t Actual) {
        // Claimed <= Actual is tested first, as the unsigned subtraction would wrap otherwise. A
        // frame is 8 bytes, so the allowed lag is one second of audio.
        return Claimed <= Actual && Actual - Claimed <= std::size_t(8) * Rate;
    };
    ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0);
    EXPECT_TRUE(within(u32(4), bytes.size() - 8)) << "RIFF size " << u32(4) << " of " << bytes.size();
    // The first chunk starts after "RIFF", the size and "WAVE", 12 bytes. Each step passes an
    // 8-byte chunk header and the length it states, so even a length of 0 moves on and the search
    // ends.
    std::size_t chunk = 12;
    while (chunk + 8 <= bytes.size() && bytes.compare(chunk, 4, "data") != 0)
        chunk += 8 + u32(chunk + 4);
    ASSERT_LE(chunk + 8, bytes.size()) << "no data chunk";
    EXPECT_TRUE(within(u32(chunk + 4), bytes.size() - chunk - 8)) << "data size " << u32(chunk + 4);
    // The header's count of frames and the one libsndfile arrives at must be the same.
    EXPECT_EQ(std::int64_t(u32(chunk + 4)) / 8, info.frames);
}

// A recording that runs into a full disk, made by a file-size limit in a child process (the
// signal such a write raises ignored, as it is by a process that must not die of it): the failed
// write is said while the recording runs, everything handed over after it is counted as lost,
// and the file keeps every whole frame written before it, its RIFF and data sizes agreeing with
// the file's to the byte.
TEST(RecordingOnAFullDisk, SaysSoAndKeepsWhatWasWritten)
{
    kit::TTempDir dir;
    const std::string path = dir.File("full.wav");
    constexpr int Block = 480, Blocks = 200;       // two seconds, 768 kB
    // 200003 / 8 leaves a remainder of 3, so the limit falls inside a frame and the recorder has
    // to cut back to a whole one.
    constexpr rlim_t Limit = 200003;               // not on a frame's edge
    // Sent through the pipe as raw bytes, so it must hold no pointers; that is why the message is
    // a char array and not a std::string. SaidAfter stays -1 if no error was seen while recording.
    struct TReport {
        std::int64_t Handed = 0, Dropped = 0, SaidAfter = -1; // frames
        char Error[256] = {};
    };
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // By default this signal ends the process. Ignored, it lets the write beyond the limit
        // fail with an error that the recorder can report. The limit holds in the child alone.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{Limit, Limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        TReport r;
        {
            // The scope destroys the recorder before _exit, which runs no destructors.
            audio::TWavRecorder recorder(path, Rate, audio::TSpeakerLayout(), false);
            std::vector<float> block(2 * Block);
            for (int b = 0; b < Blocks; ++b) {
                for (int i = 0; i < Block; ++i)
                    block[2 * i] = block[2 * i + 1] = float(r.Handed + i) / (Block * Blocks);
                recorder.Write(block.data(), Block);
                r.Handed += Block;
                // Keeps the first moment at which the error was visible, counted in frames handed
                // over.
                if (r.SaidAfter < 0 && !recorder.Error().empty())
                    r.SaidAfter = r.Handed;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            // Finished first, so that the dropped frames read next are the final count, including
            // what was still waiting.
            recorder.Finish();
            r.Dropped = std::int64_t(recorder.DroppedFrames());
            // Copies at most 255 characters; the last byte keeps the zero it was initialized with,
            // so the text is always terminated.
            std::strncpy(r.Error, recorder.Error().c_str(), sizeof r.Error - 1);
        }
        // _exit leaves out the exit handlers and buffered output that the child inherited from the
        // test program. Status 0 means that the whole report went out.
        _exit(write(report[1], &r, sizeof r) == sizeof r ? 0 : 1);
    }
    close(report[1]);
    TReport r;
    const bool reported = read(report[0], &r, sizeof r) == sizeof r;
    int status = 0;
    waitpid(child, &status, 0);
    close(report[0]);
    ASSERT_TRUE(reported && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the recording child failed";
    EXPECT_GE(r.SaidAfter, 0) << "the failed write was not said while the recording ran";
    // Smaller than the total means the error was seen before the last block, and not just at the
    // end.
    EXPECT_LT(r.SaidAfter, r.Handed);
    EXPECT_NE(std::string(r.Error).find(path), std::string::npos) << r.Error;
    const std::int64_t written = r.Handed - r.Dropped;

    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_LE(bytes.size(), std::size_t(Limit));
    auto u32 = [&](std::size_t At) {
        std::uint32_t v = 0;
        if (At + 4 <= bytes.size())
            std::memcpy(&v, bytes.data() + At, 4);
        return v;
    };
    ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0);
    // Equality here, unlike after a kill: the recorder had the chance to finish its header.
    EXPECT_EQ(u32(4), bytes.size() - 8);
    std::size_t chunk = 12;
    while (chunk + 8 <= bytes.size() && bytes.compare(chunk, 4, "data") != 0)
        chunk += 8 + u32(chunk + 4);
    ASSERT_LE(chunk + 8, bytes.size()) << "no data chunk";
    EXPECT_EQ(u32(chunk + 4), bytes.size() - chunk - 8);
    EXPECT_EQ(std::int64_t(u32(chunk + 4)), written * 8);
    // 200003 / 8 is 25000 whole frames, so at least 24041 must have been kept: at most two blocks
    // may be missing.
    EXPECT_GT(written, std::int64_t(Limit) / 8 - 2 * Block) << "what fitted the disk was not all written";

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, written);
    std::vector<float> recorded(2 * std::size_t(info.frames));
    recorded.resize(std::size_t(sf_read_float(f, recorded.data(), sf_count_t(recorded.size()))));
    sf_close(f);
    for (std::size_t i = 0; i < recorded.size(); ++i)
        ASSERT_EQ(recorded[i], float(std::int64_t(i / 2)) / (Block * Blocks)) << "sample " << i;
}

// ---- Main-thread events from a Qt event loop ----

TEST(AudioEvents, QtEventLoopTurnsPlayingFalseWithoutAnExplicitCall)
{
    // QCoreApplication keeps references to argc and argv, so both are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "test_audio";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    kit::TTempDir dir;
    auto device = TDirectSound::CreateOffline(Rate);
    kit::WriteWave(dir.File("short.wav"), Rate, 1, kit::Sine(1000, Rate, 0.02));
    TAudioFileStream stream(device.get());
    stream.SetFileName(dir.File("short.wav"));
    stream.Play();
    std::vector<float> out(2 * 4800);
    // 4800 frames against a wave of 960: the mixer has reached the end before the event loop gets
    // its first turn.
    device->Render(out.data(), 4800);
    EXPECT_TRUE(stream.Playing());
    // The deadline turns an event that does not come into a failed test instead of an endless
    // loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (stream.Playing() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(stream.Playing());
}

// ---- The lock-free ring ----

TEST(SpscRing, CarriesAnUnbrokenSequenceBetweenThreads)
{
    // Small against the half million numbers sent through it, so that both sides keep meeting a
    // full or an empty ring and its indices wrap many times.
    audio::TSpscRing<std::uint64_t> ring(64);
    constexpr std::uint64_t Count = 500000;
    // Lets the consumer release the producer after a mismatch. With nobody emptying the ring the
    // producer would otherwise spin on it and join would not return.
    std::atomic<bool> quit{false};
    std::thread producer([&] {
        std::uint64_t next = 1;
        std::uint64_t batch[7];
        while (next <= Count && !quit.load()) {
            // Single and batch pushes take turns by the value of next, so that both ways are mixed
            // in one sequence.
            if (next % 3 == 0) {
                if (ring.Push(next))
                    ++next;
            } else {
                // The last batch is cut to what is left: at next = 499999 it is min(7, 2) = 2.
                const std::size_t n = std::size_t(std::min<std::uint64_t>(7, Count - next + 1));
                for (std::size_t i = 0; i < n; ++i)
                    batch[i] = next + i;
                // PushSome may take fewer than n when the ring is nearly full. Moving on by what
                // it took offers the rest again in the next round.
                next += ring.PushSome(batch, n);
            }
        }
    });
    std::uint64_t expected = 1;
    std::uint64_t batch[5];
    bool broken = false;
    while (expected <= Count && !broken) {
        std::uint64_t v;
        if (expected % 2 == 0) {
            // expected moves on only if Pop delivered something; on an empty ring the right side
            // of && is not evaluated.
            if (ring.Pop(v) && v != expected++)
                broken = true;
        } else {
            const std::size_t n = ring.PopSome(batch, 5);
            for (std::size_t i = 0; i < n; ++i)
                if (batch[i] != expected++)
                    broken = true;
        }
    }
    quit.store(true);
    producer.join();
    EXPECT_FALSE(broken) << "at " << expected;
    // Read after the join, so nothing can still arrive; anything left would be a number sent twice
    // or too many.
    EXPECT_EQ(ring.Size(), 0u);
}

// ---- The SDL device ----

// Sets environment variables for the life of the object, and removes them again.
class TEnvironment {
public:
    // Keeps the name pointers and not copies, so names must outlive the object, as the string
    // literals used here do. A value the variable had before is overwritten and not put back.
    TEnvironment(std::initializer_list<std::pair<const char*, const char*>> Vars)
    {
        for (const auto& [name, value] : Vars) {
            setenv(name, value, 1);
            FNames.push_back(name);
        }
    }
    ~TEnvironment()
    {
        for (const char* name : FNames)
            unsetenv(name);
    }

private:
    std::vector<const char*> FNames;
};

TEST(AudioDevice, WithoutAnOutputStreamsWorkAndEachPlayTriesAgain)
{
    kit::TTempDir dir;
    kit::WriteWave(dir.File("tone.wav"), 44100, 1, kit::Sine(1000, 44100, 1.0));
    TDXSound sound;
    // A driver that cannot be opened must not raise from Loaded: the sound object stays usable and
    // keeps the reason in InitError.
    sound.Driver = "no-such-driver";
    sound.Loaded();
    EXPECT_FALSE(sound.Initialized());
    ASSERT_NE(sound.DSound(), nullptr);
    EXPECT_NE(sound.InitError().find("no-such-driver"), std::string::npos) << sound.InitError();

    // The master output's settings and a stream need no output.
    TDirectSoundBuffer& primary = sound.Primary();
    primary.SetVolume(-100);
    EXPECT_EQ(primary.Volume(), -100);
    primary.Stop();
    EXPECT_FALSE(primary.Playing());
    TAudioFileStream stream(sound.DSound());
    stream.SetFileName(dir.File("tone.wav"));
    stream.SetLooped(true);

    // Twice, to show that the second Play makes a new attempt and raises again instead of quietly
    // recalling the first failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            primary.Play(true);
            ADD_FAILURE() << "no error";
        } catch (const EAudioDeviceError& e) {
            EXPECT_EQ(e.Driver, "no-such-driver");
            EXPECT_EQ(e.Device, "");
            EXPECT_FALSE(e.Reason.empty());
            EXPECT_NE(std::string(e.what()).find(e.Reason), std::string::npos) << e.what();
        }
        EXPECT_FALSE(primary.Playing());
    }

    // The new driver takes effect with the next Play, which opens the output and clears the
    // earlier error. The stream made before that then plays through it without being opened again.
    sound.Driver = "dummy";
    primary.Play(true);
    EXPECT_TRUE(sound.Initialized());
    EXPECT_TRUE(sound.InitError().empty());
    EXPECT_TRUE(primary.Playing());
    EXPECT_EQ(sound.DSound()->DriverName(), "dummy");
    stream.Play();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The position is moved by the audio side in its own time, so the test waits for it, for at
    // most five seconds.
    while (stream.Position() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(stream.Position(), 0);
}

TEST(AudioDevice, TheEnvironmentChoosesDeviceBlockAndRate)
{
    {
        TEnvironment env{{"KORA_AUDIO_BLOCK", "512"}, {"KORA_AUDIO_RATE", "44100"}};
        TDXSound sound;
        sound.Driver = "dummy";
        sound.Initialize();
        ASSERT_TRUE(sound.Initialized()) << sound.InitError();
        EXPECT_EQ(sound.DSound()->BlockFrames(), 512);
        EXPECT_EQ(sound.DSound()->SampleRate(), 44100);
        EXPECT_FALSE(sound.DSound()->DeviceName().empty());
    }
    {
        // The properties win over the environment.
        TEnvironment env{{"KORA_AUDIO_BLOCK", "512"}, {"KORA_AUDIO_RATE", "44100"}};
        TDXSound sound;
        sound.Driver = "dummy";
        sound.BlockFrames = 128;
        sound.SampleRate = 32000;
        sound.Initialize();
        ASSERT_TRUE(sound.Initialized()) << sound.InitError();
        EXPECT_EQ(sound.DSound()->BlockFrames(), 128);
        EXPECT_EQ(sound.DSound()->SampleRate(), 32000);
    }
    // The first pass takes its text for the variable's name and puts the missing device into the
    // environment; the second sets it as the property. Both must end in the same error.
    for (const char* name : {"KORA_AUDIO_DEVICE", "Nowhere"}) {
        // A device the driver does not have, by the environment and by the property.
        const bool byEnvironment = std::string(name) == "KORA_AUDIO_DEVICE";
        TEnvironment env{{"KORA_AUDIO_DEVICE", byEnvironment ? "Nowhere" : ""}};
        TDXSound sound;
        sound.Driver = "dummy";
        if (!byEnvironment)
            sound.Device = name;
        sound.Initialize();
        // A missing device leaves Initialize without an exception and the output closed.
        // OpenOutput is the call that raises.
        EXPECT_FALSE(sound.Initialized());
        try {
            sound.OpenOutput();
            ADD_FAILURE() << "no error";
        } catch (const EAudioDeviceError& e) {
            EXPECT_EQ(e.Device, "Nowhere");
            EXPECT_EQ(e.Driver, "dummy");
        }
    }
    // Text, numbers out of range and a number with a letter behind it. Unlike a missing device,
    // these make Initialize itself raise, naming the variable.
    const std::pair<const char*, const char*> faulty[] = {
        {"KORA_AUDIO_RATE", "fast"}, {"KORA_AUDIO_RATE", "7999"}, {"KORA_AUDIO_BLOCK", "8193"}, {"KORA_AUDIO_BLOCK", "256x"}};
    for (const auto& [name, value] : faulty) {
        TEnvironment env{{name, value}};
        TDXSound sound;
        sound.Driver = "dummy";
        try {
            sound.Initialize();
            ADD_FAILURE() << name << "=" << value << ": no error";
        } catch (const EAudioError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

TEST(AudioDevice, ListsTheDriversDevices)
{
    EXPECT_EQ(TDXSound::OutputDevices("dummy").size(), 1u);
    EXPECT_THROW(TDXSound::OutputDevices("no-such-driver"), EAudioDeviceError);
}

TEST(AudioDevice, TheAudioLibrarysOwnNoiseStaysOffTheTerminal)
{
    // Where ALSA finds no card it complains on stderr; where it finds one it opens. Either way
    // nothing of it may show.
    kit::TTempDir dir;
    const std::string captured = dir.File("stderr.txt");
    // Text still buffered belongs on the real stderr and must be out before the descriptor
    // changes, or it would be taken for the library's.
    std::fflush(stderr);
    // The redirection is done on the descriptor because a C library writes there directly, past
    // any C++ stream buffer. The saved copy is what brings the terminal back.
    const int saved = dup(STDERR_FILENO);
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
    {
        // The scope closes the sound object while stderr is still redirected, so noise made on
        // closing is caught as well. Whether the output opened is not checked, since that depends
        // on the machine.
        TDXSound sound;
        sound.Driver = "alsa";
        sound.Initialize();
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::ifstream in(captured);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
}

class SdlDevice : public ::testing::Test {
protected:
    // A fatal failure here keeps the test's body from running, so the tests may use DSound without
    // checking it.
    void SetUp() override
    {
        FSound.Driver = "dummy";
        FSound.Loaded();
        ASSERT_TRUE(FSound.Initialized()) << FSound.InitError();
    }
    // Runs the main thread's side for a while, as the event loop would.
    void Pump(std::chrono::milliseconds Time)
    {
        // Events are run every 5 ms or so, while the device plays on by itself; without them a
        // finished stream would go on reporting that it plays.
        const auto until = std::chrono::steady_clock::now() + Time;
        while (std::chrono::steady_clock::now() < until) {
            FSound.DSound()->ProcessEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    kit::TTempDir FDir;
    TDXSound FSound;
};

TEST_F(SdlDevice, PlaysInRealTimeAndRecordsWhatItPlays)
{
    const std::string record = FDir.File("kora-record.wav");
    // KORA_RECORD is read when the device opens.
    FSound.Finalize();
    setenv("KORA_RECORD", record.c_str(), 1);
    FSound.Initialize();
    // Removed as soon as the device is open, so that outputs opened by later tests do not record
    // too.
    unsetenv("KORA_RECORD");
    ASSERT_TRUE(FSound.Initialized()) << FSound.InitError();
    EXPECT_TRUE(FSound.DSound()->Recording());

    TDirectSoundBuffer& primary = FSound.Primary();
    primary.SetVolume(0);
    primary.SetFrequency(44100);
    primary.SetPan(0);
    primary.Format().nSamplesPerSec = 44100;
    primary.Format().wBitsPerSample = 16;
    EXPECT_FALSE(primary.Playing());

    kit::WriteWave(FDir.File("tone.wav"), 44100, 1, kit::Sine(1000, 44100, 0.3));
    TAudioFileStream stream(FSound.DSound());
    stream.SetFileName(FDir.File("tone.wav"));
    primary.Play(true);
    EXPECT_TRUE(primary.Playing());
    const auto start = std::chrono::steady_clock::now();
    stream.Play();
    // Ends when the events report the wave's end, or after three seconds if they do not.
    while (stream.Playing() && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        Pump(std::chrono::milliseconds(5));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(stream.Playing());
    EXPECT_EQ(stream.Position(), std::int64_t(0.3 * 44100));
    EXPECT_GT(took, 0.25); // the dummy driver keeps real time
    primary.Stop();
    EXPECT_FALSE(primary.Playing());
    // Closes the output, and the recording with it, before the file is opened for reading.
    FSound.Finalize();

    SF_INFO info{};
    SNDFILE* f = sf_open(record.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    std::vector<float> recorded(std::size_t(info.frames) * 2);
    sf_read_float(f, recorded.data(), sf_count_t(recorded.size()));
    sf_close(f);
    EXPECT_GT(double(info.frames), 0.25 * info.samplerate);
    EXPECT_NEAR(kit::Peak(recorded), 0.5, 0.01);
    // Measured at the recording's own rate, which is the device's; the pitch must come out right
    // although the wave was made at 44100.
    EXPECT_NEAR(kit::Frequency(Channel(recorded, 0), info.samplerate), 1000.0, 2.0);
}

TEST_F(SdlDevice, MasterStopSilencesAndFreezesTheStreams)
{
    kit::WriteWave(FDir.File("tone.wav"), 44100, 1, kit::Sine(1000, 44100, 1.0));
    TAudioFileStream stream(FSound.DSound());
    stream.SetFileName(FDir.File("tone.wav"));
    stream.SetLooped(true);
    FSound.Primary().Play(true);
    stream.Play();
    Pump(std::chrono::milliseconds(100));
    EXPECT_GT(stream.Position(), 0);

    FSound.Primary().Stop();
    EXPECT_FALSE(FSound.Primary().Playing());
    // The master output stops, but the stream's own state does not change: it is held in place and
    // goes on when the master plays again.
    EXPECT_TRUE(stream.Playing());
    // Time for a block already being rendered to finish, so that the position read next is really
    // at rest.
    Pump(std::chrono::milliseconds(50));
    const std::int64_t frozen = stream.Position();
    Pump(std::chrono::milliseconds(100));
    EXPECT_EQ(stream.Position(), frozen);

    FSound.Primary().Play(true);
    Pump(std::chrono::milliseconds(100));
    // Compared for difference and not for growth, because the looped one-second wave may have
    // wrapped to a smaller position.
    EXPECT_NE(stream.Position(), frozen);
}

// Our own output without hardware consumes the mix at the monotonic clock's pace: never ahead of
// it (SDL's dummy driver runs 3.6 % fast), and behind it only by how late its thread last woke.
TEST(NullOutput, KeepsRealTimeByTheMonotonicClock)
{
    kit::TTempDir dir;
    const std::string record = dir.File("null.wav");
    TDXSound sound;
    sound.Driver = "null";
    // Four times bracket the output's life: before to after is the longest it can have run, opened
    // to closing the shortest. The true duration lies between the two, however slow opening and
    // closing are.
    const auto before = std::chrono::steady_clock::now();
    setenv("KORA_RECORD", record.c_str(), 1);
    sound.Initialize();
    unsetenv("KORA_RECORD");
    ASSERT_TRUE(sound.Initialized()) << sound.InitError();
    const auto opened = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const auto closing = std::chrono::steady_clock::now();
    sound.Finalize();
    const auto after = std::chrono::steady_clock::now();

    SF_INFO info{};
    SNDFILE* f = sf_open(record.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    const double rate = info.samplerate;
    const double longest = std::chrono::duration<double>(after - before).count();
    const double shortest = std::chrono::duration<double>(closing - opened).count();
    // The 256 frames allow for a block rendered at the edge. On the other side 2 % may be missing:
    // at 48000, two seconds must give at least 94080 frames.
    EXPECT_LE(double(info.frames), longest * rate + 256) << "ahead of the clock";
    EXPECT_GE(double(info.frames), shortest * rate * 0.98) << "far behind the clock";
}

} // namespace
