// kora-klang playing a steady tone, driven by the demo server, through a real sound server
// (tests/kit/SoundServer.h: PulseAudio, and PipeWire through both of SDL's drivers) while
// the server restarts, its default sink changes and the sink named on the command line goes and
// comes back: what the sinks' monitors carry is held against the run's own recording.

#include <sndfile.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QProcess>

#include <gtest/gtest.h>

#include "tests/kit/DemoServer.h"
#include "tests/kit/EventLoop.h"
#include "tests/kit/SoundServer.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

constexpr int Rate = 48000;

std::vector<float> ReadRecording(const std::string& Path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(Path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> samples(std::size_t(info.frames) * 2);
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// The last Seconds of an interleaved stereo mix, left channel.
std::vector<float> Tail(const std::vector<float>& Stereo, double Seconds)
{
    const std::size_t frames = Stereo.size() / 2;
    const std::size_t take = std::min(frames, std::size_t(Seconds * Rate));
    return kit::Channel(Stereo, 0, frames - take);
}

struct TServerCase {
    const char* Name;
    kit::TSoundServer::TKind Kind;
    const char* Driver;
};

void PrintTo(const TServerCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class SoundServer : public ::testing::TestWithParam<TServerCase> {
protected:
    void SetUp() override
    {
        if (!FServer.WhyNot().empty())
            GTEST_SKIP() << FServer.WhyNot();
        // One looped tone at full volume whatever the values: every block of the mix alike.
        kit::WriteWave(FDir.File("ton.wav"), Rate, 1, kit::Sine(480.0, Rate, 1.0, 0.25));
        std::ofstream(FDir.File("ton.xml")) << "<soundset name=\"Ton\"><sound name=\"Ton\" looped=\"True\">"
                                               "<file name=\"ton.wav\"/><volume value=\"RPM\">"
                                               "<refpoint x=\"0\" y=\"1\"/><refpoint x=\"100000\" y=\"1\"/>"
                                               "</volume></sound></soundset>\n";
    }

    // Starts the tone for Seconds, recording its mix, with Args added.
    void Play(int Seconds, const QStringList& Args = {})
    {
        FKlang.setProcessEnvironment(FServer.Environment());
        FKlang.start(KORA_KLANG, QStringList{QString::fromStdString(FDir.File("ton.xml")), "--base",
                                             QString::fromStdString(FDir.Path().string()), "--port",
                                             QString::number(FData.Port),
                                             "--seconds", QString::number(Seconds), "--record",
                                             QString::fromStdString(FDir.File("mix.wav"))} +
                                     Args);
        ASSERT_TRUE(FKlang.waitForStarted(5000));
    }
    // Waits for the run's end: its exit status.
    int Ended()
    {
        EXPECT_TRUE(FKlang.waitForFinished(30000));
        Said("");
        return FKlang.exitStatus() == QProcess::NormalExit ? FKlang.exitCode() : -1;
    }
    bool Said(const std::string& Text)
    {
        FStderr += FKlang.readAllStandardError().toStdString();
        return FStderr.find(Text) != std::string::npos;
    }
    std::unique_ptr<kit::TSoundServer::TMonitor> Monitor(const std::string& Sink)
    {
        return std::make_unique<kit::TSoundServer::TMonitor>(FServer, Sink, FDir.File(Sink + std::to_string(++FMonitors) + ".raw"));
    }
    // What the monitor carried over the run's last Seconds against the recording's: both the same
    // level within 6 dB, well above silence.
    void ExpectHeard(kit::TSoundServer::TMonitor& Monitor, double Seconds)
    {
        const double heard = kit::Rms(Tail(Monitor.Samples(), Seconds));
        const double mixed = kit::Rms(Tail(ReadRecording(FDir.File("mix.wav")), Seconds));
        ASSERT_GT(mixed, 0.001);
        EXPECT_NEAR(kit::Db(heard / mixed), 0.0, 6.0) << "monitor RMS " << heard << ", recording RMS " << mixed;
    }

    kit::TSoundServer FServer{GetParam().Kind, GetParam().Driver};
    kit::TDemoServer FData{KORA_DEMO_SERVER, {}};
    kit::TTempDir FDir;
    QProcess FKlang;
    std::string FStderr;
    int FMonitors = 0;
};

TEST_P(SoundServer, PlaysOnAfterTheServerRestartsAndRecordsThroughout)
{
    const int seconds = 12; // a loaded machine may take seconds to start PipeWire again
    auto before = Monitor("kora_a");
    Play(seconds);
    kit::Settle(3000);
    FServer.Restart(500);
    auto after = Monitor("kora_a");
    EXPECT_EQ(Ended(), 0) << FStderr;
    EXPECT_TRUE(Said("audio output \"KoraA\" lost: ")) << FStderr;
    EXPECT_TRUE(Said("audio output back on \"KoraA\"")) << FStderr;
    const std::vector<float> mix = ReadRecording(FDir.File("mix.wav"));
    // A device takes a second or so to start asking for blocks, which the recording misses.
    EXPECT_GT(mix.size() / 2, std::size_t((seconds - 2.5) * Rate)) << "the recording went on while the output was lost";
    ExpectHeard(*after, 3.0);
    EXPECT_GT(kit::Rms(kit::Channel(before->Samples(), 0)), 0.001) << "nothing was heard before the restart";
}

TEST_P(SoundServer, TheDefaultOutputFollowsAChangedDefault)
{
    Play(8);
    kit::Settle(2000);
    auto b = Monitor("kora_b");
    FServer.Pactl({"set-default-sink", "kora_b"});
    EXPECT_EQ(Ended(), 0) << FStderr;
    ExpectHeard(*b, 3.0);
}

TEST_P(SoundServer, ANamedDeviceGoneGivesTheDefaultUntilItIsBack)
{
    Play(12, {"--device", kit::TSoundServer::SinkB});
    kit::Settle(2000);
    auto a = Monitor("kora_a");
    FServer.Unload("kora_b");
    kit::Settle(4000);
    EXPECT_TRUE(Said("audio output \"KoraB\" is gone: playing on the default")) << FStderr;
    const double onDefault = kit::Rms(Tail(a->Samples(), 2.0));
    FServer.Load("kora_b", kit::TSoundServer::SinkB);
    auto b = Monitor("kora_b");
    EXPECT_EQ(Ended(), 0) << FStderr;
    EXPECT_TRUE(Said("audio output back on \"KoraB\"")) << FStderr;
    EXPECT_GT(onDefault, 0.001) << "the default was silent while the named device was gone";
    ExpectHeard(*b, 3.0);
}

// pactl and the server's settings name a sink by its name, SDL lists it by its description:
// --device takes either; a name the server does not know is an error that names it.
TEST_P(SoundServer, ASinkIsChosenByItsServersName)
{
    auto a = Monitor("kora_a");
    auto b = Monitor("kora_b");
    Play(5, {"--device", "kora_b"});
    EXPECT_EQ(Ended(), 0) << FStderr;
    ExpectHeard(*b, 2.0);
    EXPECT_LT(kit::Rms(kit::Channel(a->Samples(), 0)), 1e-4) << "the default sink played too";

    FStderr.clear();
    Play(1, {"--device", "kora_x"});
    EXPECT_EQ(Ended(), 4) << FStderr;
    EXPECT_TRUE(Said("device \"kora_x\"")) << FStderr;
}

// Their descriptions, as --device takes them. (A PulseAudio server without a sink would show the
// "no output devices" line, but SDL 2.26's pulseaudio driver crashes on one while it starts.)
TEST_P(SoundServer, ListsTheSinks)
{
    QProcess p;
    p.setProcessEnvironment(FServer.Environment());
    p.start(KORA_KLANG, {"--list-devices"});
    ASSERT_TRUE(p.waitForFinished(10000));
    const std::string listed = p.readAllStandardOutput().toStdString();
    EXPECT_NE(listed.find("KoraA\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("KoraB\n"), std::string::npos) << listed;
    EXPECT_EQ(p.readAllStandardError().toStdString(), "");
    EXPECT_EQ(p.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServer,
                         ::testing::Values(TServerCase{"PulseAudio", kit::TSoundServer::TKind::PulseAudio, "pulseaudio"},
                                           TServerCase{"PipeWire", kit::TSoundServer::TKind::PipeWire, "pipewire"},
                                           TServerCase{"PipeWirePulse", kit::TSoundServer::TKind::PipeWire,
                                                       "pulseaudio"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
