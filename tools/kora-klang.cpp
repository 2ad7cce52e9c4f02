// kora-klang: the headless front end. The same engine and protocol as the window, no widgets:
// it loads a sound set, connects, starts the audio as soon as values arrive and plays until the
// server closes, a time is up, or it is interrupted. It can record the mix and the values, and
// trace every update pass.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include "DXSounds.h"
#include "uDataLink.h"
#include "uDatasets.h"
#include "uDefinitions.h"
#include "uDependency.h"
#include "uSound.h"
#include "uSoundSetLoader.h"
#include "uSystem.h"

namespace {

const char* const Usage = R"(Usage: kora-klang --set FILE.xml [options]

Plays a sound set driven by a data server, without a window: loads the set, connects, starts
the audio as soon as the first values arrive, and plays until the server closes the connection.

Options:
  --set FILE.xml       the sound set (required)
  --server HOST        data server host, default localhost
  --port PORT          data server port, default 1435
  --definitions FILE   definitions file, default Definitionen.ini in the executable's directory
  --base DIR           directory put in front of every wave file name, default the executable's
                       directory
  --audio NAME         "default" (the sound device) or "null" (no device; the mix still runs in
                       real time)
  --record FILE.wav    also write the master mix to this WAV file: stereo, 32-bit float, at the
                       mixing rate
  --record-values F    write every value received to a CSV file: seconds since connect, ID,
                       name, value (the float written so that it reads back bit for bit);
                       kora-demo-server --replay plays it back
  --seconds N          stop after N seconds; default: run until the server closes the
                       connection, or SIGINT/SIGTERM
  --trace              after every refresh pass that ran the update, print one line per sound
                       to stdout: pass<TAB>name<TAB>volume<TAB>pan<TAB>frequency<TAB>playing
                       (pass counts update passes from 1; volume, pan and frequency read back
                       from the stream; playing 0 or 1)
  --check              only load the set: print every sound with its expression trees; on a
                       fault print "Fehler beim Einlesen der Datei!" and what is wrong and where
  --help               this text

Messages that the window shows in a box go to stderr. While stderr is a terminal, a progress
line each second shows the elapsed time, value messages per second and the sounds playing.

Exit status: 0 normal end (server closed, --seconds reached, SIGINT or SIGTERM; recordings
finished properly); 1 the set could not be loaded (also for --check); 2 no connection; 3 the
server refused the greeting; 4 the audio device could not be opened; 64 bad command line.
)";

enum ExitCode { ExitOk = 0, ExitSet = 1, ExitConnection = 2, ExitRefused = 3, ExitAudio = 4, ExitUsage = 64 };

struct Options {
    std::string set;
    std::string server = "localhost";
    std::string port = "1435";
    std::string definitions;
    std::string base;
    std::string audio = "default";
    std::string record;
    std::string recordValues;
    double seconds = 0;
    bool trace = false;
    bool check = false;
};

std::atomic<bool> Interrupted{false};

void OnSignal(int)
{
    Interrupted = true;
}

[[noreturn]] void UsageError(const std::string& text)
{
    std::fprintf(stderr, "kora-klang: %s\nTry kora-klang --help.\n", text.c_str());
    std::exit(ExitUsage);
}

Options ParseArguments(int argc, char* argv[])
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            std::exit(ExitOk);
        } else if (arg == "--set") {
            o.set = value();
        } else if (arg == "--server") {
            o.server = value();
        } else if (arg == "--port") {
            o.port = value();
        } else if (arg == "--definitions") {
            o.definitions = value();
        } else if (arg == "--base") {
            o.base = value();
        } else if (arg == "--audio") {
            o.audio = value();
            if (o.audio != "default" && o.audio != "null")
                UsageError("--audio takes \"default\" or \"null\"");
        } else if (arg == "--record") {
            o.record = value();
        } else if (arg == "--record-values") {
            o.recordValues = value();
        } else if (arg == "--seconds") {
            const std::string text = value();
            char* end = nullptr;
            o.seconds = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end || !(o.seconds > 0))
                UsageError("--seconds takes a positive number");
        } else if (arg == "--trace") {
            o.trace = true;
        } else if (arg == "--check") {
            o.check = true;
        } else {
            UsageError("unknown option " + arg);
        }
    }
    if (o.set.empty())
        UsageError("--set FILE.xml is required");
    const std::string exeDir = ExecutableDir();
    if (o.definitions.empty())
        o.definitions = exeDir + DefinitionsFileName;
    if (o.base.empty())
        o.base = exeDir;
    else if (o.base.back() != '/')
        o.base += '/';
    return o;
}

const char* OperatorName(TDependencyOperator op)
{
    switch (op) {
    case opNone: return "curve";
    case opAdd: return "ADD";
    case opSubtract: return "SUBTRACT";
    case opMultiply: return "MULTIPLY";
    case opDivide: return "DIVIDE";
    case opModulo: return "MODULO";
    }
    return "?";
}

const char* DirectionName(TTriggerDirection dir)
{
    switch (dir) {
    case dirNone: return "";
    case dirUp: return " direction UP";
    case dirDown: return " direction DOWN";
    case dirBoth: return " direction BOTH";
    }
    return "";
}

void PrintTree(const TDependency& node, TDatasets& datasets, int depth)
{
    std::string line(static_cast<std::size_t>(depth) * 2 + 4, ' ');
    line += OperatorName(node.FOperator);
    if (node.FID != -1)
        line += " value ID " + std::to_string(node.FID);
    line += DirectionName(node.FDirection);
    if (node.FOperator == opNone) {
        for (std::int32_t i = 0; i < node.FRefPoints->Count(); ++i) {
            char point[64];
            const TRefPoint p = node.FRefPoints->GetPoint(i);
            std::snprintf(point, sizeof point, " (%.9g, %.9g)", static_cast<double>(p.X), static_cast<double>(p.Y));
            line += point;
        }
    }
    std::printf("%s\n", line.c_str());
    for (std::int32_t i = 0; i < node.FChildren->Count(); ++i)
        PrintTree(node.FChildren->Get(i), datasets, depth + 1);
}

// The window's part of the protocol, for a user who loads the set, connects, and clicks Start
// as soon as it is enabled.
class THeadless : public IDataLinkHost {
public:
    THeadless(const Options& o, TDXSound& sound, TSounds& sounds, TDatasets& datasets, TDataLink& link)
        : FOptions(o), FSound(sound), FSounds(sounds), FDatasets(datasets), FLink(link)
    {
        if (!o.recordValues.empty()) {
            FValues.open(o.recordValues, std::ios::binary | std::ios::trunc);
            if (!FValues)
                throw std::runtime_error("cannot write " + o.recordValues + ": " + std::strerror(errno));
            FValues << "seconds,id,name,value\n";
            for (std::int32_t i = 0; i < datasets.Count(); ++i) {
                const TDataset d = datasets.GetByIndex(i);
                FNames.emplace(d.ID, d.Name); // the first entry of an ID is the one that takes its values
            }
        }
        // Every message passes here first, so that the values can be recorded as they came.
        link.CliSocketBuffer.OnReceived = [this](TCiaBuffer& buffer) {
            std::string message;
            buffer.ReadPacketStr(message);
            RecordValues(message);
            FLink.HandlePacket(message);
        };
    }

    int ExitStatus = ExitOk;
    std::uint64_t Passes = 0;
    std::uint64_t Messages = 0;

    void LinkShowMessage(const std::string& Text) override { std::fprintf(stderr, "%s\n", Text.c_str()); }

    void LinkDisconnect() override
    {
        // Only a refused greeting breaks the connection from the protocol's side.
        ExitStatus = ExitRefused;
        FLink.CliSocket.Close();
    }

    void LinkSessionConnected() override
    {
        FConnected = true;
        FStart = std::chrono::steady_clock::now();
    }

    void LinkEnableStart() override
    {
        ++Messages;
        if (!FSound.Primary().Playing()) {
            FSound.Primary().Play(true);
            for (int i = 0; i < FSounds.Count(); ++i)
                FSounds.Get(i).FStream->Play();
        }
    }

    void LinkRunTimerTimer() override
    {
        if (!FSound.Primary().Playing())
            return;
        UpdateSounds(FSounds, FDatasets);
        ++Passes;
        if (!FOptions.trace)
            return;
        for (int i = 0; i < FSounds.Count(); ++i) {
            const TSound& s = FSounds.Get(i);
            std::printf("%llu\t%s\t%d\t%d\t%d\t%d\n", static_cast<unsigned long long>(Passes), s.FName.c_str(),
                        s.FStream->Volume(), s.FStream->Pan(), s.FStream->Frequency(), s.FStream->Playing() ? 1 : 0);
        }
        std::fflush(stdout);
    }

    void LinkSessionClosed(std::uint16_t) override
    {
        FSound.Primary().Stop();
        if (!FConnected && ExitStatus == ExitOk)
            ExitStatus = ExitConnection;
        QCoreApplication::exit(ExitStatus);
    }

private:
    void RecordValues(const std::string& m)
    {
        if (!FValues.is_open() || m.size() < 2 || m[0] != 0 || m[1] != 0x0A)
            return;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
        for (std::size_t r = 2; r + 5 <= m.size(); r += 5) {
            const int id = static_cast<unsigned char>(m[r]);
            std::uint32_t bits = 0;
            for (int b = 3; b >= 0; --b)
                bits = bits << 8 | static_cast<unsigned char>(m[r + 1 + static_cast<std::size_t>(b)]);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            const auto name = FNames.find(id);
            char line[160];
            std::snprintf(line, sizeof line, "%.6f,%d,%s,%.9g\n", seconds, id,
                          name == FNames.end() ? "" : name->second.c_str(), static_cast<double>(value));
            FValues << line;
        }
    }

    const Options& FOptions;
    TDXSound& FSound;
    TSounds& FSounds;
    TDatasets& FDatasets;
    TDataLink& FLink;
    std::ofstream FValues;
    std::map<int, std::string> FNames;
    bool FConnected = false;
    std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
};

bool LoadSet(const Options& o, TSounds& sounds, TDatasets& datasets, TDirectSound* device)
{
    bool ok = true;
    try {
        LoadSoundSet(
            sounds, o.set, o.base,
            [&](const std::string& message, const std::string& detail) {
                std::fprintf(stderr, "%s\n%s: %s\n", message.c_str(), o.set.c_str(), detail.c_str());
                ok = false;
            },
            datasets, device);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ok = false;
    }
    return ok;
}

int Check(const Options& o, TDatasets& datasets)
{
    auto device = TDirectSound::CreateOffline(48000);
    TSounds sounds;
    const bool ok = LoadSet(o, sounds, datasets, device.get());
    for (int i = 0; i < sounds.Count(); ++i) {
        const TSound& s = sounds.Get(i);
        std::printf("sound \"%s\" file %s, %u Hz, %s\n", s.FName.c_str(), s.FFileName.c_str(),
                    s.FStream->Format().nSamplesPerSec, s.FLooped ? "looped" : "once");
        const struct {
            const char* name;
            const TDependency* tree;
        } trees[] = {{"volume", s.FVolumeDep.get()}, {"pan", s.FPanDep.get()}, {"frequency", s.FFrequencyDep.get()},
                     {"trigger", s.FTriggerDep.get()}};
        for (const auto& t : trees)
            if (t.tree) {
                std::printf("  %s\n", t.name);
                PrintTree(*t.tree, datasets, 0);
            }
    }
    return ok ? ExitOk : ExitSet;
}

} // namespace

int main(int argc, char* argv[])
{
    const Options o = ParseArguments(argc, argv);
    QCoreApplication application(argc, argv);

    TDatasets datasets;
    LoadDefinitions(datasets, o.definitions);
    if (o.check)
        return Check(o, datasets);

    TDXSound sound;
    if (o.audio == "null")
        sound.Driver = "dummy";
    try {
        sound.Initialize();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kora-klang: %s\n", e.what());
        return ExitAudio;
    }
    if (!sound.Initialized()) {
        std::fprintf(stderr, "kora-klang: no audio device: %s\n", sound.InitError().c_str());
        return ExitAudio;
    }

    TSounds sounds;
    TDataLink link;
    std::optional<THeadless> host;
    try {
        if (!o.record.empty())
            sound.DSound()->StartRecording(o.record);
        TDirectSoundBuffer& primary = sound.Primary();
        primary.SetVolume(0);
        primary.SetFrequency(44100);
        primary.SetPan(0);
        if (!LoadSet(o, sounds, datasets, sound.DSound()))
            return ExitSet;
        host.emplace(o, sound, sounds, datasets, link);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kora-klang: %s\n", e.what());
        return ExitSet;
    }
    link.SetHost(&*host);
    link.SetDatasets(&datasets);
    link.CliSocket.OnHandlerError = [](TWSocket&, const std::exception& e) { std::fprintf(stderr, "%s\n", e.what()); };

    try {
        link.CliSocket.SetPort(o.port);
        link.CliSocket.SetAddr(o.server);
        link.CliSocket.SetProto("tcp");
        link.CliSocket.Connect();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kora-klang: %s\n", e.what());
        return ExitConnection;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const auto started = std::chrono::steady_clock::now();
    const bool progress = isatty(STDERR_FILENO);
    std::uint64_t lastMessages = 0;
    int ticks = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (Interrupted || (o.seconds > 0 && elapsed >= o.seconds)) {
            QCoreApplication::exit(host->ExitStatus);
            return;
        }
        if (progress && ++ticks % 20 == 0) {
            int playing = 0;
            for (int i = 0; i < sounds.Count(); ++i)
                playing += sounds.Get(i).FStream->Playing() ? 1 : 0;
            std::fprintf(stderr, "\r%7.1f s  %7llu values/s  %d of %d sounds playing ", elapsed,
                         static_cast<unsigned long long>(host->Messages - lastMessages), playing, sounds.Count());
            lastMessages = host->Messages;
        }
    });
    poll.start(50);

    const int status = QCoreApplication::exec();
    if (progress)
        std::fputc('\n', stderr);
    poll.stop();
    // Stop the audio and finish the recordings before anything is torn down.
    StopSounds(sounds);
    sound.Primary().Stop();
    if (sound.DSound()->Recording())
        sound.DSound()->StopRecording();
    return status;
}
