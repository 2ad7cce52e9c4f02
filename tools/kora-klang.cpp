// kora-klang: the headless front end. The same engine and protocol as the window, no widgets:
// it loads a sound set, connects, starts the audio as soon as values arrive and plays until the
// server closes, a time is up, or it is interrupted. It can record the mix and the values, and
// trace every update pass.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCommandLineParser>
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
#include "WSocket.h"

namespace {

const char* const Description = R"(Plays a sound set driven by a data server, without a window: loads the set, connects, starts
the audio as soon as the first values arrive, and plays until the server closes the connection.
The set is named by --set or as the one argument.

Messages that the window shows in a box go to stderr. While stderr is a terminal, a progress
line each second shows the elapsed time, value messages per second and the sounds playing.

What ended the run is said on stderr: "the server closed the connection", "the connection was
reset", "the server broke the protocol: ..." and so on.

Exit status: 0 normal end (server closed or reset the connection, --seconds reached, SIGINT or
SIGTERM; recordings finished properly); 1 the set could not be loaded (also for --check); 2 no
connection; 3 the server refused the greeting; 4 the audio device could not be opened; 5 the
server broke the protocol (a frame length below 0 or above 1 MiB, or it stopped reading what
the client sends); 64 bad command line; 73 a recording file could not be written.)";

enum ExitCode {
    ExitOk = 0,
    ExitSet = 1,
    ExitConnection = 2,
    ExitRefused = 3,
    ExitAudio = 4,
    ExitProtocol = 5,
    ExitUsage = 64,
    ExitCannotWrite = 73,
};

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

// Every message of ours starts with the program's name, so it stands out among others' output.
void Say(const std::string& text)
{
    std::fprintf(stderr, "kora-klang: %s\n", text.c_str());
}

// An errno value as the tail of a sentence: "connection refused".
std::string ErrorText(int error)
{
    if (error == 0)
        return "the attempt failed";
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

[[noreturn]] void UsageError(const std::string& text)
{
    Say(text);
    std::fputs("Try kora-klang --help.\n", stderr);
    std::exit(ExitUsage);
}

Options ParseArguments(const QStringList& arguments)
{
    QCommandLineParser p;
    p.setApplicationDescription(Description);
    p.addPositionalArgument("set", "The sound set, if --set does not name it.", "[SET.xml]");
    const QCommandLineOption help = p.addHelpOption();
    const QCommandLineOption version = p.addVersionOption();
    p.addOptions({
        {"set", "The sound set.", "FILE.xml"},
        {"server", "Data server host.", "HOST", "localhost"},
        {"port", "Data server port: a number 1..65535 or a service name.", "PORT", "1435"},
        {"definitions", "Definitions file; default Definitionen.ini in the executable's directory.", "FILE"},
        {"base", "Directory put in front of every wave file name; default the executable's directory.", "DIR"},
        {"audio", "\"default\" (the sound device) or \"null\" (no device; the mix still runs in real time).", "NAME",
         "default"},
        {"record", "Also write the master mix to this WAV file: stereo, 32-bit float, at the mixing rate.",
         "FILE.wav"},
        {"record-values",
         "Write every value received to a CSV file: seconds since connect, ID, name, value (the float written so "
         "that it reads back bit for bit); kora-demo-server --replay plays it back.",
         "FILE.csv"},
        {"seconds",
         "Stop after N seconds; default: run until the server closes the connection, or SIGINT/SIGTERM.", "N"},
        {"trace",
         "After every refresh pass that ran the update, print one line per sound to stdout, six fields "
         "separated by tabs: pass (counting update passes from 1), name, volume, pan and frequency (read back "
         "from the stream), playing (0 or 1)."},
        {"check",
         "Only load the set: print every sound with its expression trees; on a fault print \"Fehler beim "
         "Einlesen der Datei!\" and what is wrong and where."},
    });
    if (!p.parse(arguments))
        UsageError(p.errorText().toStdString());
    if (p.isSet(help))
        p.showHelp(ExitOk);
    if (p.isSet(version))
        p.showVersion();

    Options o;
    const QStringList positional = p.positionalArguments();
    if (positional.size() > 1 || (positional.size() == 1 && p.isSet("set")))
        UsageError("one sound set only, not also \"" + positional.last().toStdString() + "\"");
    o.set = (positional.isEmpty() ? p.value("set") : positional.first()).toStdString();
    if (o.set.empty())
        UsageError("no sound set: name it with --set FILE.xml or as the argument");
    o.server = p.value("server").toStdString();
    o.port = p.value("port").toStdString();
    try {
        ResolvePort(o.port);
    } catch (const ESocketError&) {
        UsageError("invalid port: " + o.port);
    }
    o.definitions = p.value("definitions").toStdString();
    o.base = p.value("base").toStdString();
    o.audio = p.value("audio").toStdString();
    if (o.audio != "default" && o.audio != "null")
        UsageError("--audio takes \"default\" or \"null\", not \"" + o.audio + "\"");
    o.record = p.value("record").toStdString();
    o.recordValues = p.value("record-values").toStdString();
    if (p.isSet("seconds")) {
        bool ok = false;
        o.seconds = p.value("seconds").toDouble(&ok);
        if (!ok || !(o.seconds > 0))
            UsageError("--seconds takes a positive number, not \"" + p.value("seconds").toStdString() + "\"");
    }
    o.trace = p.isSet("trace");
    o.check = p.isSet("check");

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

    void LinkShowMessage(const std::string& Text) override { Say(Text); }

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

    void LinkSessionClosed(std::uint16_t Error) override
    {
        FSound.Primary().Stop();
        if (!FConnected && ExitStatus == ExitOk) {
            Say("cannot connect to " + FOptions.server + ":" + FOptions.port + ": " + ErrorText(Error));
            ExitStatus = ExitConnection;
        } else if (ExitStatus == ExitOk) {
            SayWhyClosed(Error);
        }
        QCoreApplication::exit(ExitStatus);
    }

private:
    void SayWhyClosed(std::uint16_t Error)
    {
        const TCiaBuffer& buffer = FLink.CliSocketBuffer;
        if (buffer.Broken()) {
            Say("the server broke the protocol: frame length " + std::to_string(buffer.BrokenLength()) + " after " +
                std::to_string(buffer.BrokenAt()) + " bytes");
            ExitStatus = ExitProtocol;
        } else if (Error == ENOBUFS) {
            Say("the server broke the protocol: it stopped reading, and more than " +
                std::to_string(TWSocket::MaxSendQueue >> 20) + " MiB waited to be sent");
            ExitStatus = ExitProtocol;
        } else if (Error == ECONNRESET) {
            Say("the connection was reset");
        } else if (Error != 0) {
            Say("the connection broke: " + ErrorText(Error));
        } else {
            Say("the server closed the connection");
        }
    }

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
                Say(message);
                Say(o.set + ": " + detail);
                ok = false;
            },
            datasets, device);
    } catch (const std::exception& e) {
        Say(e.what());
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
        std::printf("sound \"%s\" file %s, %u Hz, %s\n", s.FName.c_str(), TAudioFileStream::OpenedPath(s.FFileName).c_str(),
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
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("kora-klang");
    QCoreApplication::setApplicationVersion(KoraVersion());
    const Options o = ParseArguments(QCoreApplication::arguments());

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
        Say(e.what());
        return ExitAudio;
    }
    if (!sound.Initialized()) {
        Say("no audio device: " + sound.InitError());
        return ExitAudio;
    }
    if (!o.record.empty()) {
        try {
            sound.DSound()->StartRecording(o.record);
        } catch (const std::exception& e) {
            Say("cannot write the recording: " + std::string(e.what()));
            return ExitCannotWrite;
        }
    }

    TSounds sounds;
    TDataLink link;
    std::optional<THeadless> host;
    try {
        TDirectSoundBuffer& primary = sound.Primary();
        primary.SetVolume(0);
        primary.SetFrequency(44100);
        primary.SetPan(0);
        if (!LoadSet(o, sounds, datasets, sound.DSound()))
            return ExitSet;
    } catch (const std::exception& e) {
        Say(e.what());
        return ExitSet;
    }
    try {
        host.emplace(o, sound, sounds, datasets, link);
    } catch (const std::exception& e) {
        Say(e.what());
        return ExitCannotWrite;
    }
    link.SetHost(&*host);
    link.SetDatasets(&datasets);
    link.CliSocket.OnHandlerError = [](TWSocket&, const std::exception& e) { Say(e.what()); };

    try {
        link.CliSocket.SetPort(o.port);
        link.CliSocket.SetAddr(o.server);
        link.CliSocket.SetProto("tcp");
        link.CliSocket.Connect();
    } catch (const std::exception& e) {
        Say("cannot connect to " + o.server + ":" + o.port + ": " + e.what());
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
            char seconds[64];
            std::snprintf(seconds, sizeof seconds, "%g seconds are up", o.seconds);
            Say(Interrupted ? "stopped by a signal" : seconds);
            poll.stop();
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
