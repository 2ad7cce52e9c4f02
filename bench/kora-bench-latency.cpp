// kora-bench-latency: how long a value from the data server takes to be heard.
//
// Runs the real client stack against kora-demo-server (started here, replaying a file of value
// steps): TDataLink over the TCP socket, the update pass on a one-sound set whose volume follows
// the value, and an SDL device on the dummy driver, which consumes audio in real time. For every
// CMD_DATA it notes the time its bytes are taken in (CliSocketDataAvailable) and asks the device
// for the moment its mixing callback first takes up the new volume (TDirectSound::ProbeVolume);
// the difference is the latency. Prints the median and the 99th percentile with the device's
// block size.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <sndfile.h>

#include "DXSounds.h"
#include "uDataLink.h"
#include "uDatasets.h"
#include "uDependency.h"
#include "uSound.h"

namespace {

constexpr std::int32_t kValueId = 1;
constexpr double kLeadSeconds = 0.5; // before the first step: connect, start the audio
constexpr double kPi = 3.14159265358979323846;

const char* const Usage = R"(Usage: kora-bench-latency [--steps N] [--interval MS] [--server PATH]

Starts kora-demo-server (default: the one beside this program) replaying N (default 2000)
steps of one value, one every MS milliseconds (default 15), connects to it as the program
does, and measures for every step the time from its message's arrival at the socket handler
to the first mixed block carrying the new volume, on the SDL dummy driver in real time.
Prints, as its last line,
  steps=N block_frames=B block_ms=P median_ms=M p99_ms=Q max_ms=X missed=K
K counts steps whose volume was not heard before the next step arrived.
)";

[[noreturn]] void UsageError(const std::string& text)
{
    std::fprintf(stderr, "kora-bench-latency: %s\n%s", text.c_str(), Usage);
    std::exit(64);
}

std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void WriteTone(const std::string& path)
{
    std::vector<float> samples(44100);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.3 * std::sin(2.0 * kPi * 441.0 * double(i) / 44100.0));
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    sf_write_float(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
}

// Every step a different value from the one before, so that every step changes the volume.
void WriteSteps(const std::string& path, int steps, double intervalSeconds)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "seconds,id,name,value\n";
    char line[96];
    for (int k = 0; k < steps; ++k) {
        std::snprintf(line, sizeof line, "%.6f,%d,LEVEL,%.6f\n", kLeadSeconds + k * intervalSeconds, kValueId,
                      0.2 + 0.1 * (k % 7));
        out << line;
    }
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The window's part of the protocol, reduced to what the measurement needs: start the audio
// with the first values, run the update pass after every message.
class THost : public IDataLinkHost {
public:
    THost(TDXSound& Sound, TSounds& Sounds, TDatasets& Datasets, TDataLink& Link)
        : FSound(Sound), FSounds(Sounds), FDatasets(Datasets), FLink(Link)
    {
    }

    void LinkShowMessage(const std::string& Text) override { std::fprintf(stderr, "kora-bench-latency: %s\n", Text.c_str()); }
    void LinkDisconnect() override { FLink.CliSocket.Close(); }
    void LinkSessionConnected() override {}
    void LinkEnableStart() override
    {
        if (!FSound.Primary().Playing()) {
            FSound.Primary().Play(true);
            FSounds.Get(0).FStream->Play();
        }
    }
    std::exception_ptr LinkRunTimerTimer() override
    {
        if (FSound.Primary().Playing())
            UpdateSounds(FSounds, FDatasets);
        return nullptr;
    }
    void LinkSessionClosed(std::uint16_t) override { QCoreApplication::exit(1); }

private:
    TDXSound& FSound;
    TSounds& FSounds;
    TDatasets& FDatasets;
    TDataLink& FLink;
};

double Percentile(const std::vector<double>& sorted, double p)
{
    const std::size_t at = std::min(sorted.size() - 1, std::size_t(std::ceil(p * double(sorted.size()))) - 1);
    return sorted[at];
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int steps = 2000;
    int intervalMs = 15;
    std::string server = QCoreApplication::applicationDirPath().toStdString() + "/kora-demo-server";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (i + 1 >= argc)
            UsageError(arg + (arg.rfind("--", 0) == 0 ? " needs a value" : ": unknown argument"));
        const std::string value = argv[++i];
        if (arg == "--steps") {
            steps = std::atoi(value.c_str());
            if (steps < 10)
                UsageError("--steps takes 10 or more");
        } else if (arg == "--interval") {
            intervalMs = std::atoi(value.c_str());
            if (intervalMs < 2)
                UsageError("--interval takes 2 ms or more");
        } else if (arg == "--server") {
            server = value;
        } else {
            UsageError("unknown option " + arg);
        }
    }

    std::string pattern = (std::filesystem::temp_directory_path() / "kora-bench-latency-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("kora-bench-latency: mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};

    TDXSound sound;
    sound.Driver = "dummy";
    sound.Initialize();
    if (!sound.Initialized()) {
        std::fprintf(stderr, "kora-bench-latency: no audio device: %s\n", sound.InitError().c_str());
        return 1;
    }
    TDirectSound& device = *sound.DSound();

    TDatasets datasets;
    datasets.Add({0.0f, "LEVEL", kValueId, -1});
    TSounds sounds;
    try {
        WriteTone((dir / "tone.wav").string());
        WriteSteps((dir / "steps.csv").string(), steps, intervalMs / 1000.0);
        // Volume follows the value one to one: Round(v * 3000) - 3000.
        auto curve = std::make_unique<TRefPoints>();
        curve->Add(0.0f, 0.0f);
        curve->Add(1.0f, 1.0f);
        auto volume = std::make_unique<TDependency>(kValueId, std::move(curve), nullptr, opNone, dirNone);
        sounds.FList.push_back(std::make_unique<TSound>("level", (dir / "tone.wav").string(), std::move(volume), nullptr,
                                                        nullptr, nullptr, true, &device));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kora-bench-latency: %s\n", e.what());
        return 1;
    }
    TAudioFileStream& stream = *sounds.Get(0).FStream;

    QProcess demo;
    demo.setProcessChannelMode(QProcess::SeparateChannels);
    demo.setReadChannel(QProcess::StandardError); // where it announces its port
    demo.start(QString::fromStdString(server),
               {"--port", "0", "--replay", QString::fromStdString((dir / "steps.csv").string())});
    std::string port;
    std::string said;
    while (port.empty() && demo.waitForReadyRead(5000)) {
        said += demo.readAllStandardError().toStdString();
        const auto at = said.find("listening on ");
        const auto end = said.find('\n', at);
        if (at != std::string::npos && end != std::string::npos)
            port = said.substr(said.rfind(':', end) + 1, end - said.rfind(':', end) - 1);
    }
    if (port.empty()) {
        std::fprintf(stderr, "kora-bench-latency: %s did not start listening: %s\n", server.c_str(),
                     said.empty() ? demo.errorString().toStdString().c_str() : said.c_str());
        demo.kill();
        demo.waitForFinished(2000);
        return 1;
    }
    QObject::connect(&demo, &QProcess::readyReadStandardError, [&demo] { demo.readAllStandardError(); });

    TDataLink link;
    THost host(sound, sounds, datasets, link);
    link.SetHost(&host);
    link.SetDatasets(&datasets);

    struct Pending {
        std::int64_t received;
        std::int32_t volume;
    };
    std::optional<Pending> pending;
    std::vector<double> latencies;
    int missed = 0;
    bool enough = false;
    auto collect = [&] {
        if (!pending)
            return;
        const TDirectSound::TVolumeProbe probe = device.VolumeProbe();
        if (probe.Fired && probe.Volume == pending->volume)
            latencies.push_back(double(probe.Nanoseconds - pending->received) / 1e6);
        else
            ++missed;
        pending.reset();
    };
    link.CliSocket.OnDataAvailable = [&](TWSocket& socket, std::uint16_t error) {
        const std::int64_t received = SteadyNanoseconds();
        collect();
        const bool measure = stream.Playing() && !enough;
        const std::int32_t before = stream.Volume();
        if (measure)
            device.ProbeVolume(&stream);
        link.CliSocketDataAvailable(socket, error);
        if (measure && stream.Volume() != before)
            pending = Pending{received, stream.Volume()};
        if (!enough && int(latencies.size()) + missed + 1 >= steps - 1) {
            // Time for the last step to be heard before it is collected.
            enough = true;
            QTimer::singleShot(200, [] { QCoreApplication::quit(); });
        }
    };
    // The replay starts over after its last step; the steps before the audio ran are not counted.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    deadline.start(int(kLeadSeconds * 1000) + steps * intervalMs * 2 + 10000);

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
    if (status != 0 || latencies.empty()) {
        std::fprintf(stderr, "kora-bench-latency: %s\n",
                     status == 2 ? "timed out" : latencies.empty() ? "nothing measured" : "the connection closed");
        return 1;
    }

    std::sort(latencies.begin(), latencies.end());
    const int block = device.BlockFrames();
    const double blockMs = 1000.0 * block / device.SampleRate();
    std::printf("device: SDL dummy driver, %d Hz, %d frames per callback (%.2f ms)\n", device.SampleRate(), block,
                blockMs);
    std::printf("steps=%zu block_frames=%d block_ms=%.2f median_ms=%.2f p99_ms=%.2f max_ms=%.2f missed=%d\n",
                latencies.size(), block, blockMs, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                latencies.back(), missed);
    return 0;
}
