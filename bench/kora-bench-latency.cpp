// kora-bench-latency: how long a value from the data server takes to be heard.
//
// Runs the real client stack against kora-demo-server (started here, replaying a file of value
// steps): TDataLink over the TCP socket, the update pass on a one-sound set whose volume follows
// the value, and an SDL device on the dummy driver, which consumes audio in real time. For every
// CMD_DATA it notes the time its bytes are taken in (CliSocketDataAvailable) and asks the device
// for the moment its mixing callback first takes up the new volume (TDirectSound::ProbeVolume);
// the difference is the latency. Prints the median and the 99th percentile with the device's
// block size.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include "bench/BenchKit.h"
#include "link/uDataLink.h"
#include "audio/DXSounds.h"
#include "sound/uDatasets.h"
#include "sound/uDependency.h"
#include "sound/uDriveFile.h"
#include "sound/uSound.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

constexpr std::int32_t ValueId = 1;
constexpr double LeadSeconds = 0.5; // before the first step: connect, start the audio

const char* const Usage = R"(Usage: kora-bench-latency [--steps N] [--interval MS] [--server PATH]

Starts kora-demo-server (default: the one beside this program) replaying N (default 2000)
steps of one value, one every MS milliseconds (default 15), connects to it as the program
does, and measures for every step the time from its message's arrival at the socket handler
to the first mixed block carrying the new volume, on the SDL dummy driver in real time.
Prints, as its last line,
  steps=N block_frames=B block_ms=P median_ms=M p99_ms=Q max_ms=X missed=K
K counts steps whose volume was not heard before the next step arrived.
)";
const bench::TProgram Program{"kora-bench-latency", Usage};

struct TOptions {
    int Steps = 2000;
    int IntervalMs = 15;
    std::string Server = QCoreApplication::applicationDirPath().toStdString() + "/kora-demo-server";
};

TOptions ReadOptions(int Argc, char* Argv[])
{
    TOptions o;
    bench::ReadOptions(Argc, Argv, Program,
                       {{"--steps",
                         [&](const std::string& Value) {
                             o.Steps = std::atoi(Value.c_str());
                             if (o.Steps < 10)
                                 bench::UsageError(Program, "--steps takes 10 or more");
                         }},
                        {"--interval",
                         [&](const std::string& Value) {
                             o.IntervalMs = std::atoi(Value.c_str());
                             if (o.IntervalMs < 2)
                                 bench::UsageError(Program, "--interval takes 2 ms or more");
                         }},
                        {"--server", [&](const std::string& Value) { o.Server = Value; }}});
    return o;
}

// Every step a different value from the one before, so that every step changes the volume.
void WriteSteps(const std::string& Path, int Steps, double IntervalSeconds)
{
    TDriveFileWriter out(Path);
    for (int k = 0; k < Steps; ++k)
        out.Add(LeadSeconds + k * IntervalSeconds, ValueId, "LEVEL", static_cast<float>(0.2 + 0.1 * (k % 7)));
    out.Finish();
}

// The window's part of the protocol, reduced to what the measurement needs: start the audio
// with the first values, run the update pass after every message.
class THost : public IDataLinkHost {
public:
    THost(TDXSound& Sound, TSounds& Sounds, TDatasets& Datasets, TDataLink& Link)
        : FSound(Sound), FSounds(Sounds), FDatasets(Datasets), FLink(Link)
    {
    }

    void LinkShowMessage(const std::string& Text) override { std::fprintf(stderr, "%s: %s\n", Program.Name, Text.c_str()); }
    void LinkDisconnect() override { FLink.CliSocket.Close(); }
    void LinkSessionConnected() override {}
    void LinkEnableStart() override { StartOnValues(FSound.Primary(), FSounds, FDatasets); }
    std::exception_ptr LinkRunTimerTimer() override
    {
        return FSound.Primary().Playing() ? RunValuePass(FSounds, FDatasets) : nullptr;
    }
    void LinkSessionClosed(std::uint16_t) override { QCoreApplication::exit(1); }

private:
    TDXSound& FSound;
    TSounds& FSounds;
    TDatasets& FDatasets;
    TDataLink& FLink;
};

// Starts the demo server on a free port, replaying Steps; the port it listens on.
std::string StartServer(QProcess& Demo, const std::string& Server, const std::string& Steps)
{
    Demo.setProcessChannelMode(QProcess::SeparateChannels);
    Demo.setReadChannel(QProcess::StandardError); // where it announces its port
    Demo.start(QString::fromStdString(Server), {"--port", "0", "--replay", QString::fromStdString(Steps)});
    std::string port;
    std::string said;
    while (port.empty() && Demo.waitForReadyRead(5000)) {
        said += Demo.readAllStandardError().toStdString();
        const auto at = said.find("listening on ");
        const auto end = said.find('\n', at);
        if (at != std::string::npos && end != std::string::npos)
            port = said.substr(said.rfind(':', end) + 1, end - said.rfind(':', end) - 1);
    }
    if (port.empty()) {
        const std::string why = said.empty() ? Demo.errorString().toStdString() : said;
        Demo.kill();
        Demo.waitForFinished(2000);
        throw std::runtime_error(Server + " did not start listening: " + why);
    }
    QObject::connect(&Demo, &QProcess::readyReadStandardError, [&Demo] { Demo.readAllStandardError(); });
    return port;
}

struct TResult {
    std::vector<double> Latencies; // ms, ascending
    int Missed = 0;
    int Rate = 0, Block = 0; // the device's
};

void Report(const TResult& r)
{
    const double blockMs = 1000.0 * r.Block / r.Rate;
    std::printf("device: SDL dummy driver, %d Hz, %d frames per callback (%.2f ms)\n", r.Rate, r.Block, blockMs);
    std::printf("steps=%zu block_frames=%d block_ms=%.2f median_ms=%.2f p99_ms=%.2f max_ms=%.2f missed=%d\n",
                r.Latencies.size(), r.Block, blockMs, bench::Percentile(r.Latencies, 0.5),
                bench::Percentile(r.Latencies, 0.99), r.Latencies.back(), r.Missed);
}

// Plays the steps and measures every one's latency; throws when the run cannot be made.
TResult Measure(const TOptions& Options)
{
    const kit::TTempDir dir;
    const std::string steps = dir.File("steps.csv");

    TDXSound sound;
    sound.Driver = "dummy";
    sound.Initialize();
    if (!sound.Initialized())
        throw std::runtime_error("no audio device: " + sound.InitError());
    TDirectSound& device = *sound.DSound();

    TDatasets datasets;
    datasets.Add({0.0f, "LEVEL", ValueId, -1});
    TSounds sounds;
    kit::WriteWave(dir.File("tone.wav"), 44100, 1, kit::Sine(441.0, 44100, 1.0, 0.3));
    WriteSteps(steps, Options.Steps, Options.IntervalMs / 1000.0);
    // Volume follows the value one to one: Round(v * 3000) - 3000.
    auto curve = std::make_unique<TRefPoints>();
    curve->Add(0.0f, 0.0f);
    curve->Add(1.0f, 1.0f);
    auto volume = std::make_unique<TDependency>(ValueId, std::move(curve), nullptr, opNone, dirNone);
    sounds.FList.push_back(std::make_unique<TSound>("level", dir.File("tone.wav"), std::move(volume), nullptr, nullptr,
                                                    nullptr, true, &device));
    TAudioFileStream& stream = *sounds.Get(0).FStream;

    QProcess demo;
    const std::string port = StartServer(demo, Options.Server, steps);

    TDataLink link;
    THost host(sound, sounds, datasets, link);
    link.SetHost(&host);
    link.SetDatasets(&datasets);

    struct TPending {
        std::int64_t Received;
        std::int32_t Volume;
    };
    std::optional<TPending> pending;
    TResult r;
    std::vector<double>& latencies = r.Latencies;
    int& missed = r.Missed;
    bool enough = false;
    auto collect = [&] {
        if (!pending)
            return;
        const TDirectSound::TVolumeProbe probe = device.VolumeProbe();
        if (probe.Fired && probe.Volume == pending->Volume)
            latencies.push_back(double(probe.Nanoseconds - pending->Received) / 1e6);
        else
            ++missed;
        pending.reset();
    };
    link.CliSocket.OnDataAvailable = [&](TWSocket& Socket, std::uint16_t Error) {
        const std::int64_t received = bench::SteadyNanoseconds();
        collect();
        const bool measure = stream.Playing() && !enough;
        const std::int32_t before = stream.Volume();
        if (measure)
            device.ProbeVolume(&stream);
        link.CliSocketDataAvailable(Socket, Error);
        if (measure && stream.Volume() != before)
            pending = TPending{received, stream.Volume()};
        if (!enough && int(latencies.size()) + missed + 1 >= Options.Steps - 1) {
            // Time for the last step to be heard before it is collected.
            enough = true;
            QTimer::singleShot(200, [] { QCoreApplication::quit(); });
        }
    };
    // The replay starts over after its last step; the steps before the audio ran are not counted.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    deadline.start(int(LeadSeconds * 1000) + Options.Steps * Options.IntervalMs * 2 + 10000);

    link.CliSocket.SetAddr("127.0.0.1");
    link.CliSocket.SetPort(port);
    link.CliSocket.SetProto("tcp");
    link.CliSocket.Connect();
    const int status = QCoreApplication::exec();
    collect();
    link.CliSocket.OnSessionClosed = nullptr;
    link.CliSocket.Close();
    demo.kill();
    demo.waitForFinished(2000);
    if (status != 0 || latencies.empty())
        throw std::runtime_error(status == 2           ? "timed out"
                                 : latencies.empty()   ? "nothing measured"
                                                       : "the connection closed");
    std::sort(latencies.begin(), latencies.end());
    r.Rate = device.SampleRate();
    r.Block = device.BlockFrames();
    return r;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const TOptions options = ReadOptions(argc, argv);
    try {
        Report(Measure(options));
    } catch (const std::exception& e) {
        bench::Fail(Program, e.what());
    }
    return 0;
}
