// Speaker layouts through a real sound server: a PulseAudio server of the test's own on a private
// socket, with an 8-channel and a 6-channel null sink; the mix goes out through SDL's pulseaudio
// driver, and each channel of the sink's monitor, captured with parec, carries what the
// recording of the same run says it should.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>
#include <QStandardPaths>

#include "audio/DXSounds.h"
#include "audio/uSpeakerLayout.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

constexpr int Rate = 48000;
constexpr double Amp = 0.25;

// A PulseAudio server on a socket in a folder of its own, with the null sinks asked for; stopped
// with the object.
class TPulseServer {
public:
    struct TSink {
        std::string Name;
        std::string ChannelMap;
    };

    explicit TPulseServer(const std::vector<TSink>& Sinks)
    {
        FSocket = Dir.File("pa.sock");
        QStringList args{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes"};
        for (const TSink& s : Sinks) {
            const int channels = int(std::count(s.ChannelMap.begin(), s.ChannelMap.end(), ',')) + 1;
            args << "-L"
                 << QString::fromStdString("module-null-sink sink_name=" + s.Name + " channels=" +
                                           std::to_string(channels) + " channel_map=" + s.ChannelMap +
                                           " format=float32le rate=" + std::to_string(Rate));
        }
        args << "-L" << QString::fromStdString("module-native-protocol-unix auth-anonymous=1 socket=" + FSocket);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(Dir.Path().string()));
        env.insert("HOME", QString::fromStdString(Dir.Path().string()));
        FServer.setProcessEnvironment(env);
        FServer.setProcessChannelMode(QProcess::MergedChannels);
        FServer.start("pulseaudio", args);
        if (!FServer.waitForStarted(10000))
            return;
        // Up once a client gets an answer on the socket.
        for (int i = 0; i < 200 && FServer.state() == QProcess::Running; ++i) {
            QProcess list;
            list.setProcessEnvironment(ClientEnvironment());
            list.start("pactl", {"list", "short", "sinks"});
            if (list.waitForFinished(5000) && list.exitCode() == 0 &&
                list.readAllStandardOutput().count('\n') == qsizetype(Sinks.size())) {
                FUp = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~TPulseServer()
    {
        FServer.terminate();
        if (!FServer.waitForFinished(5000)) {
            FServer.kill();
            FServer.waitForFinished(5000);
        }
    }
    bool Up() const { return FUp; }
    std::string Log() { return FServer.readAll().toStdString(); }
    std::string Address() const { return "unix:" + FSocket; }
    QProcessEnvironment ClientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PULSE_SERVER", QString::fromStdString(Address()));
        return env;
    }

    kit::TTempDir Dir;

private:
    std::string FSocket;
    QProcess FServer;
    bool FUp = false;
};

// The amplitude of the Hz component of channel c of interleaved x, over frames [From, From + 0.1 s).
double ToneAmplitude(const std::vector<float>& x, int Channels, int c, double Hz, std::size_t From)
{
    const std::size_t n = Rate / 10;
    std::complex<double> sum;
    for (std::size_t i = From; i < From + n; ++i)
        sum += double(x[i * std::size_t(Channels) + std::size_t(c)]) * std::polar(1.0, -2.0 * kit::Pi * Hz * double(i) / Rate);
    return 2.0 * std::abs(sum) / double(n);
}

TEST(SpeakersOnASoundServer, EveryChannelOfTheSinkCarriesWhatTheRecordingSays)
{
    if (QStandardPaths::findExecutable("pulseaudio").isEmpty() || QStandardPaths::findExecutable("parec").isEmpty())
        GTEST_SKIP() << "pulseaudio and parec (Debian's pulseaudio and pulseaudio-utils) are not installed";
    // The sinks' channel maps are the ones SDL 2's pulseaudio driver gives its streams (for eight
    // channels it names the last two front-left- and front-right-of-center, not side), so that the
    // server passes every channel through as it is.
    const struct {
        const char* Layout;
        TPulseServer::TSink Sink;
    } rows[] = {
        {"7.1",
         {"eight", "front-left,front-right,front-center,lfe,rear-left,rear-right,front-left-of-center,"
                   "front-right-of-center"}},
        {"5.1", {"six", "front-left,front-right,front-center,lfe,rear-left,rear-right"}},
    };
    TPulseServer server({rows[0].Sink, rows[1].Sink});
    ASSERT_TRUE(server.Up()) << server.Log();
    setenv("PULSE_SERVER", server.Address().c_str(), 1);

    for (const auto& row : rows) {
        SCOPED_TRACE(row.Layout);
        audio::TSpeakerLayout layout;
        ASSERT_TRUE(audio::TSpeakerLayout::OfName(row.Layout, layout));
        const int channels = layout.Channels();
        // A tone of its own in every channel by its number, and one more in the rear pair at half level.
        std::vector<double> tones;
        for (int c = 0; c < channels; ++c)
            tones.push_back(400.0 + 200.0 * c);
        tones.push_back(2300.0);

        setenv("PULSE_SINK", row.Sink.Name.c_str(), 1);
        TDXSound sound;
        sound.Driver = "pulseaudio";
        sound.Layout = row.Layout;
        sound.SampleRate = Rate;
        sound.BlockFrames = 1024;
        sound.Initialize();
        ASSERT_TRUE(sound.Initialized()) << sound.InitError() << "\n" << server.Log();
        std::vector<std::unique_ptr<TAudioFileStream>> streams;
        for (std::size_t t = 0; t < tones.size(); ++t) {
            const std::string file = server.Dir.File(std::string(row.Layout) + "-" + std::to_string(t) + ".wav");
            kit::WriteWave(file, Rate, 1, kit::Sine(tones[t], Rate, 1.0, Amp), SF_FORMAT_FLOAT);
            auto stream = std::make_unique<TAudioFileStream>(sound.DSound());
            stream->SetFileName(file);
            stream->SetLooped(true);
            audio::TSendLevels levels{};
            if (t + 1 < tones.size())
                levels[std::size_t(audio::ChannelTarget(int(t) + 1))] = 1.0f;
            else
                levels[std::size_t(audio::TSendGroup::Rear)] = 0.5f;
            stream->SetSends(levels);
            streams.push_back(std::move(stream));
        }

        const std::string monitorPath = server.Dir.File(std::string(row.Layout) + "-monitor.raw");
        QProcess parec;
        parec.setProcessEnvironment(server.ClientEnvironment());
        parec.setStandardOutputFile(QString::fromStdString(monitorPath));
        parec.start("parec", {QString::fromStdString("--device=" + row.Sink.Name + ".monitor"), "--format=float32le",
                              QString::fromStdString("--rate=" + std::to_string(Rate)),
                              QString::fromStdString("--channels=" + std::to_string(channels)),
                              QString::fromStdString("--channel-map=" + row.Sink.ChannelMap), "--raw"});
        ASSERT_TRUE(parec.waitForStarted(10000));

        const std::string recordingPath = server.Dir.File(std::string(row.Layout) + "-mix.wav");
        sound.DSound()->StartRecording(recordingPath);
        sound.Primary().Play(true);
        for (auto& s : streams)
            s->Play();
        // Long enough for a steady stretch of some seconds in both, whatever the server's latency.
        for (int i = 0; i < 150; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sound.DSound()->ProcessEvents();
        }
        parec.terminate();
        ASSERT_TRUE(parec.waitForFinished(10000));
        sound.DSound()->StopRecording();
        streams.clear();
        sound.Finalize();

        SF_INFO info{};
        SNDFILE* file = sf_open(recordingPath.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(info.channels, channels);
        std::vector<float> recorded(std::size_t(info.frames) * std::size_t(channels));
        sf_readf_float(file, recorded.data(), info.frames);
        sf_close(file);
        std::ifstream in(monitorPath, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> monitor(bytes.size() / sizeof(float) / std::size_t(channels) * std::size_t(channels));
        std::memcpy(monitor.data(), bytes.data(), monitor.size() * sizeof(float));
        const std::size_t recordedFrames = recorded.size() / std::size_t(channels);
        const std::size_t monitorFrames = monitor.size() / std::size_t(channels);
        ASSERT_GT(recordedFrames, std::size_t(Rate)) << "the recording holds less than a second";
        ASSERT_GT(monitorFrames, std::size_t(Rate / 2)) << "the monitor gave less than half a second\n" << server.Log();

        // The recording from its middle; the monitor's stretch just before its end, when every
        // tone had long been playing.
        const std::size_t recordedAt = recordedFrames / 2;
        const std::size_t monitorAt = monitorFrames - std::size_t(Rate / 5);
        for (std::size_t t = 0; t < tones.size(); ++t) {
            for (int c = 0; c < channels; ++c) {
                const double want = ToneAmplitude(recorded, channels, c, tones[t], recordedAt) / Amp;
                const double got = ToneAmplitude(monitor, channels, c, tones[t], monitorAt) / Amp;
                const std::string what =
                    std::to_string(int(tones[t])) + " Hz in channel " + std::to_string(c + 1) + " of " + row.Layout;
                if (want > 1e-3) {
                    EXPECT_NEAR(kit::Db(got), kit::Db(want), 0.1) << what;
                } else {
                    EXPECT_LT(want, 1e-6) << what << " in the recording";
                    EXPECT_LT(got, 1e-4) << what << " on the monitor";
                }
            }
        }
        // And the recording says what the sends say.
        EXPECT_NEAR(ToneAmplitude(recorded, channels, 0, tones[0], recordedAt), Amp, 1e-3);
        EXPECT_NEAR(ToneAmplitude(recorded, channels, 4, tones.back(), recordedAt), Amp / 2, 1e-3);
        EXPECT_NEAR(ToneAmplitude(recorded, channels, 5, tones.back(), recordedAt), Amp / 2, 1e-3);
    }
}

} // namespace
