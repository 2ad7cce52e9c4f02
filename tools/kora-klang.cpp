// kora-klang: the headless front end. The same engine and protocol as the window, no widgets:
// it loads a sound set, connects, starts the audio as soon as values arrive and plays until the
// server closes, a time is up, or it is interrupted. It can record the mix and the values, trace
// every update pass, draw what the run did, reload the set when it is edited, render a recorded
// drive offline, and check a set.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QTimer>

#include "link/uDataLink.h"
#include "audio/DXSounds.h"
#include "net/WSocket.h"
#include "audio/mixer/uMixer.h"
#include "os/uStopSignal.h"
#include "os/uSystem.h"
#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "sound/uDependency.h"
#include "sound/uDriveFile.h"
#include "sound/uOfflineRender.h"
#include "sound/uSound.h"
#include "sound/uSoundSetChecker.h"
#include "sound/uSoundSetLoader.h"
#include "tools/uRunPlot.h"
#include "tools/uSetWatcher.h"

namespace {

// The parser prints this for --help. Its list of exit statuses repeats TExitCode by hand, so a
// change to one needs the other.
const char* const Description = R"(Plays a sound set driven by a data server, without a window: loads the set, connects, starts
the audio as soon as the first values arrive, and plays until the server closes the connection.
The set is named by --set or as the one argument.

Messages that the window shows in a box go to stderr. While stderr is a terminal, a progress
line each second shows the elapsed time, value messages per second, the sounds playing and what
the audio output opened with (driver, device, rate, block).

SDL_AUDIODRIVER picks the audio driver. Where --device, --block and --rate are not given, the
environment's KORA_AUDIO_DEVICE, KORA_AUDIO_BLOCK and KORA_AUDIO_RATE choose, as for every
program of ours.

With --replay it needs no server and no sound device: it plays a recorded drive (the CSV that
--record-values writes) straight into the engine as fast as the machine mixes it, each message
at its time on the audio clock, so --trace prints the volumes, pans and frequencies a live run
of the same values prints (a one-shot sound's playing flag may differ at a pass where, live, the
message's moment decides whether it has just ended), and --record writes the mix
sample-accurate to the file's times.

What ended the run is said on stderr: "the server closed the connection", "the connection was
reset", "the server broke the protocol: ..." and so on.

Exit status: 0 normal end (server closed or reset the connection, --seconds reached, SIGINT or
SIGTERM; recordings finished properly); 1 the set could not be loaded (also for --check, and
with --strict for any warning); 2 no connection; 3 the server refused the greeting; 4 the
audio device could not be opened; 5 the server broke the protocol (a frame length below 0 or
above 1 MiB, or it stopped reading what the client sends); 64 bad command line; 66 the drive
file could not be read; 73 a recording file or a picture could not be written.)";

// Calling scripts see these numbers. ExitOk has to stay 0, because callers of Plot test its result
// as a plain condition.
enum TExitCode {
    ExitOk = 0,
    ExitSet = 1,
    ExitConnection = 2,
    ExitRefused = 3,
    ExitAudio = 4,
    ExitProtocol = 5,
    ExitUsage = 64,
    ExitNoInput = 66,
    ExitCannotWrite = 73,
};

// An empty string or a zero means the option was not given: Block and Rate then fall to the
// environment, and Seconds sets no limit. ParseArguments fills in Definitions and Base itself, so
// a run that loads a set does not see them unset.
struct TOptions {
    std::string Set;
    std::string Server = "localhost";
    std::string Port = "1435";
    std::string Definitions;
    std::string Base;
    std::string Audio = "default";
    std::string Device;
    int Block = 0;
    int Rate = 0;
    bool ListDevices = false;
    std::string Record;
    std::string RecordValues;
    double Seconds = 0;
    bool Trace = false;
    bool Check = false;
    bool Strict = false;
    std::string Replay;
    bool Watch = false;
    std::string Plot;
};

// Every message of ours starts with the program's name, so it stands out among others' output.
void Say(const std::string& Text)
{
    std::fprintf(stderr, "kora-klang: %s\n", Text.c_str());
}

// An errno value as the tail of a sentence: "connection refused".
std::string ErrorText(int Error)
{
    // Without an errno there is nothing to translate; strerror(0) would report a success in the
    // middle of a failure message.
    if (Error == 0)
        return "the attempt failed";
    std::string text = std::strerror(Error);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a localized message could contain.
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// std::exit does not unwind main's locals, so this is for the time before audio, files or a
// connection are open. Callers rely on it not returning and go on as if their input were valid.
[[noreturn]] void UsageError(const std::string& Text)
{
    Say(Text);
    std::fputs("Try kora-klang --help.\n", stderr);
    std::exit(ExitUsage);
}

// Reads and checks the whole command line before anything is opened; a fault ends the program
// through UsageError. Help, version and the device list are dealt with before a sound set is
// demanded.
TOptions ParseArguments(const QStringList& Arguments)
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
        {"base", "Directory put in front of every wave file name; default KORA_BASE, else the executable's directory.", "DIR"},
        {"audio", "\"default\" (the sound device) or \"null\" (no device; the mix still runs in real time).", "NAME",
         "default"},
        {"list-devices", "Print the output devices of the audio driver (SDL_AUDIODRIVER), one name a line, and end."},
        {"device", "The output device by name (see --list-devices); default KORA_AUDIO_DEVICE, else the driver's "
                   "default device.", "NAME"},
        {"block", "Frames the device asks for at a time; default KORA_AUDIO_BLOCK, else 256.", "FRAMES"},
        {"rate", "The mixing rate in Hz; default KORA_AUDIO_RATE, else 48000.", "HZ"},
        {"resampler",
         "How the waves are resampled to the mixing rate: \"sinc\" (band-limited, the default), \"cubic\" or "
         "\"linear\"; the same as the environment variable KORA_RESAMPLER.",
         "NAME"},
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
         "Only load the set: print the audio output it would play on (\"audio: \" and what the device opened "
         "with, or why it did not open), then every sound with its expression trees; on a fault print \"Fehler beim "
         "Einlesen der Datei!\" and what is wrong and where. Warnings about what loads but may not do what "
         "was meant (a value name the definitions file lacks, a file cut off, an attribute or element the "
         "format does not know, points not ascending, a trigger without a direction, ...) go to stderr, one "
         "line each with where."},
        {"strict", "With --check: exit 1 on any warning too."},
        {"replay",
         "Render this drive (the CSV of --record-values) offline instead of connecting: as fast as the "
         "machine mixes it, up to its last line or --seconds.",
         "DRIVE.csv"},
        {"watch",
         "Read the set again whenever its file or one of its wave files changes; the new set takes over at "
         "the next value message, faded across. A set that fails to load leaves the old one playing."},
        {"plot",
         "At the end, draw what every sound did (volume, pan, frequency, playing) under the values over time; "
         "with --check, every expression as a curve. An .svg or .png file.",
         "FILE"},
    });
    // parse is used rather than process, which would print errors its own way and exit with 1
    // instead of ExitUsage. The price is that help and version must be handled by hand; showHelp
    // and showVersion both end the program.
    if (!p.parse(Arguments))
        UsageError(p.errorText().toStdString());
    // Qt lists --help-all beside --help; our programs have no options of Qt's to add to it.
    if (p.isSet(help) || p.isSet("help-all"))
        p.showHelp(ExitOk);
    if (p.isSet(version))
        p.showVersion();

    TOptions o;
    o.Audio = p.value("audio").toStdString();
    if (o.Audio != "default" && o.Audio != "null")
        UsageError("--audio takes \"default\" or \"null\", not \"" + o.Audio + "\"");
    o.ListDevices = p.isSet("list-devices");
    // Listing devices needs no sound set, so the rest of the options stays unread at its defaults.
    if (o.ListDevices)
        return o;
    const QStringList positional = p.positionalArguments();
    if (positional.size() > 1 || (positional.size() == 1 && p.isSet("set")))
        UsageError("one sound set only, not also \"" + positional.last().toStdString() + "\"");
    o.Set = (positional.isEmpty() ? p.value("set") : positional.first()).toStdString();
    if (o.Set.empty())
        UsageError("no sound set: name it with --set FILE.xml or as the argument");
    o.Server = p.value("server").toStdString();
    o.Port = p.value("port").toStdString();
    try {
        // Only tried out here, so that a bad port is a usage error; the result is dropped, and the
        // text goes to the socket later.
        ResolvePort(o.Port);
    } catch (const ESocketError&) {
        UsageError("invalid port: " + o.Port);
    }
    o.Definitions = p.value("definitions").toStdString();
    o.Base = p.value("base").toStdString();
    o.Device = p.value("device").toStdString();
    // Both options share one check, with pointers into o as the targets. An option not given is
    // skipped and keeps its 0. toInt gives 0 for text that is no number, so ok has to be asked as
    // well as the range.
    for (const auto& [name, value, min, max] : {std::tuple{"block", &o.Block, MinDeviceBlockFrames, MaxDeviceBlockFrames},
                                                 std::tuple{"rate", &o.Rate, MinRate, MaxRate}}) {
        if (!p.isSet(name))
            continue;
        bool ok = false;
        *value = p.value(name).toInt(&ok);
        if (!ok || *value < min || *value > max)
            UsageError(std::string("--") + name + " takes a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + ", not \"" + p.value(name).toStdString() + "\"");
    }
    if (p.isSet("resampler")) {
        const std::string name = p.value("resampler").toStdString();
        audio::TResampler resampler;
        // The parsed value is not used; the call only checks the name. The choice travels through
        // the environment variable, so it has to be set here, before a mixer exists.
        if (!audio::ResamplerOfName(name, resampler))
            UsageError("--resampler takes \"sinc\", \"cubic\" or \"linear\", not \"" + name + "\"");
        // Every mixer of this run, live or offline, takes its resampler from there.
        setenv("KORA_RESAMPLER", name.c_str(), 1);
    }
    o.Record = p.value("record").toStdString();
    o.RecordValues = p.value("record-values").toStdString();
    if (p.isSet("seconds")) {
        bool ok = false;
        o.Seconds = p.value("seconds").toDouble(&ok);
        // Written as a negation so that NaN is refused too: NaN <= 0 is false and would let it
        // through.
        if (!ok || !(o.Seconds > 0))
            UsageError("--seconds takes a positive number, not \"" + p.value("seconds").toStdString() + "\"");
    }
    o.Trace = p.isSet("trace");
    o.Check = p.isSet("check");
    o.Strict = p.isSet("strict");
    if (o.Strict && !o.Check)
        UsageError("--strict goes with --check");
    o.Replay = p.value("replay").toStdString();
    o.Watch = p.isSet("watch");
    // isSet is true only for what was typed, so the defaults of --server, --port and --audio do
    // not trip this check.
    if (!o.Replay.empty())
        for (const char* live : {"server", "port", "audio", "record-values", "watch", "check"})
            if (p.isSet(live))
                UsageError(std::string("--replay renders offline, without --") + live);
    o.Plot = p.value("plot").toStdString();
    // The picture is drawn at the very end, so an unusable ending is refused here rather than
    // after the whole run.
    if (!o.Plot.empty() && !p.value("plot").endsWith(".svg", Qt::CaseInsensitive) &&
        !p.value("plot").endsWith(".png", Qt::CaseInsensitive))
        UsageError("--plot takes an .svg or .png file, not \"" + o.Plot + "\"");

    const std::string exeDir = ExecutableDir();
    if (o.Definitions.empty())
        o.Definitions = exeDir + DefinitionsFileName;
    // The base is put in front of file names as it stands, so a given one gets its closing slash
    // here: /srv/waves becomes /srv/waves/.
    if (o.Base.empty())
        o.Base = WaveBaseDir();
    else if (o.Base.back() != '/')
        o.Base += '/';
    return o;
}

// The switch has no default, so a compiler can warn when an operator is added without a name. The
// return after it covers values outside the enumeration.
const char* OperatorName(TDependencyOperator Op)
{
    switch (Op) {
    case opNone: return "curve";
    case opAdd: return "ADD";
    case opSubtract: return "SUBTRACT";
    case opMultiply: return "MULTIPLY";
    case opDivide: return "DIVIDE";
    case opModulo: return "MODULO";
    }
    return "?";
}

// Each name brings its own leading space, so PrintTree can append the result as it is and a node
// without a direction adds nothing.
const char* DirectionName(TTriggerDirection Dir)
{
    switch (Dir) {
    case dirNone: return "";
    case dirUp: return " direction UP";
    case dirDown: return " direction DOWN";
    case dirBoth: return " direction BOTH";
    }
    return "";
}

// Prints a node before its children, two more spaces for each level: depth 0 starts at column 4,
// depth 1 at column 6. Points are listed for curve nodes alone.
void PrintTree(const TDependency& Node, TDatasets& Datasets, int Depth)
{
    std::string line(static_cast<std::size_t>(Depth) * 2 + 4, ' ');
    line += OperatorName(Node.FOperator);
    // An FID of -1 marks a node that reads no value.
    if (Node.FID != -1)
        line += " value ID " + std::to_string(Node.FID);
    line += DirectionName(Node.FDirection);
    if (Node.FOperator == opNone) {
        for (std::int32_t i = 0; i < Node.FRefPoints->Count(); ++i) {
            char point[64];
            const TRefPoint p = Node.FRefPoints->GetPoint(i);
            // Nine significant digits tell any two floats apart, so the listing shows the points
            // exactly as loaded.
            std::snprintf(point, sizeof point, " (%.9g, %.9g)", static_cast<double>(p.X), static_cast<double>(p.Y));
            line += point;
        }
    }
    std::printf("%s\n", line.c_str());
    for (std::int32_t i = 0; i < Node.FChildren->Count(); ++i)
        PrintTree(Node.FChildren->Get(i), Datasets, Depth + 1);
}

// One line per sound after update pass Pass: pass, name, volume, pan, frequency, playing.
void Trace(std::uint64_t Pass, const TSounds& Sounds)
{
    for (int i = 0; i < Sounds.Count(); ++i) {
        const TSound& s = Sounds.Get(i);
        std::printf("%llu\t%s\t%d\t%d\t%d\t%d\n", static_cast<unsigned long long>(Pass), s.FName.c_str(),
                    s.FStream->Volume(), s.FStream->Pan(), s.FStream->Frequency(), s.FStream->Playing() ? 1 : 0);
    }
    // Into a pipe or file stdout is buffered in blocks. Flushing after each pass lets a reader
    // follow live, and keeps the lines if a signal ends an offline run at once.
    std::fflush(stdout);
}

// Faults come by two ways, the callback for those in the set and exceptions for others. Both are
// told on stderr and make the result false, so callers need print no reason of their own.
bool LoadSet(const TOptions& o, TSounds& Sounds, TDatasets& Datasets, TDirectSound* Device)
{
    bool ok = true;
    try {
        LoadSoundSet(
            Sounds, o.Set, o.Base,
            [&](const std::string& Message, const ESoundSetError& Fault) {
                Say(Message);
                // The line number is added only when it is known, giving for example "car.xml:12:
                // " before the reason.
                Say(o.Set + (Fault.Line() > 0 ? ":" + std::to_string(Fault.Line()) : std::string()) + ": " + Fault.what());
                ok = false;
            },
            Datasets, Device);
    } catch (const EStopped&) {
        // A stop is not a load fault, so it passes on to the caller: main ends with status 0, and
        // Reload gives up without a message.
        throw;
    } catch (const std::exception& e) {
        Say(e.what());
        ok = false;
    }
    return ok;
}

// The checker's lines for the set just loaded into Sounds, on stderr; the number of warnings
// (notes not counted).
int PrintWarnings(const TOptions& o, const TSounds& Sounds)
{
    int warnings = 0;
    try {
        for (const TSoundSetWarning& w : CheckSoundSet(o.Set, o.Definitions, Sounds)) {
            std::fprintf(stderr, "%s\n", WarningLine(w).c_str());
            warnings += w.Note ? 0 : 1;
        }
    } catch (const std::exception&) {
        // A file that cannot be read has been reported by the load.
    }
    return warnings;
}

// The window's part of the protocol, for a user who loads the set, connects, and clicks Start
// as soon as it is enabled.
class THeadless : public IDataLinkHost {
public:
    // Throws when the values file cannot be opened, which main turns into ExitCannotWrite. The set
    // has to be loaded before this runs, because the watcher takes the wave file names from
    // Sounds.
    THeadless(const TOptions& o, TDXSound& Sound, TSounds& Sounds, TDatasets& Datasets, TDataLink& Link)
        : FOptions(o), FSound(Sound), FSounds(Sounds), FDatasets(Datasets), FLink(Link)
    {
        if (!o.RecordValues.empty()) {
            FValues.open(o.RecordValues, std::ios::binary | std::ios::trunc);
            if (!FValues)
                throw std::runtime_error("cannot write " + o.RecordValues + ": " + std::strerror(errno));
            FValues << "seconds,id,name,value\n";
            for (std::int32_t i = 0; i < Datasets.Count(); ++i) {
                const TDataset d = Datasets.GetByIndex(i);
                FNames.emplace(d.ID, d.Name); // the first entry of an ID is the one that takes its values
            }
        }
        if (o.Watch) {
            FWatcher = std::make_unique<TSetWatcher>([this] { Reload(); });
            Watch(nullptr);
        }
    }

    // The first cause wins: LinkSessionClosed replaces the status only while it is still ExitOk.
    int ExitStatus = ExitOk;
    std::uint64_t Passes = 0;
    std::uint64_t Messages = 0;
    TRunHistory History; // kept for --plot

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
        // The zero of the seconds in the values file and in the plot's history. The --seconds
        // limit in main counts from its own, earlier moment.
        FStart = std::chrono::steady_clock::now();
    }

    // The values are recorded as they came, before the pass they drive.
    void LinkValuesReceived(std::span<const TDataRecord> Records) override
    {
        if (!FValues.is_open())
            return;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
        for (const TDataRecord& r : Records) {
            const auto name = FNames.find(r.ID);
            char line[160];
            // An ID that the definitions lack gets an empty name field. The value's nine digits
            // read back as the same float.
            std::snprintf(line, sizeof line, "%.6f,%d,%s,%.9g\n", seconds, r.ID,
                          name == FNames.end() ? "" : name->second.c_str(), static_cast<double>(r.Value));
            FValues << line;
        }
    }

    void LinkEnableStart() override
    {
        ++Messages;
        // Every call counts a message, but the audio is started only while it is not playing, in
        // practice at the first one.
        if (!FSound.Primary().Playing())
            StartAudio(FSound.Primary(), FSounds, FDatasets); // as the window's Start
    }

    // One update pass. It does nothing until the audio runs. A reloaded set is exchanged here,
    // before the update, so a pass does not mix two sets and the new sounds get their values at
    // once.
    std::exception_ptr LinkRunTimerTimer() override
    {
        if (!FSound.Primary().Playing())
            return nullptr;
        if (FReloaded)
            TakeOver();
        TMathFault fault;
        UpdateSounds(FSounds, FDatasets, fault);
        // The fault is handed back rather than thrown. Such a pass is not counted, traced or kept,
        // so pass numbers stay in step with the trace.
        if (fault)
            return fault.Error();
        ++Passes;
        if (FOptions.Trace)
            Trace(Passes, FSounds);
        if (!FOptions.Plot.empty())
            History.Add(std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count(), FSounds,
                        FDatasets);
        return nullptr;
    }

    // Ends a live run from the connection's side. A close before the session stood is a failed
    // connect; a refused greeting already has its status and gets no further line; anything else
    // is explained by SayWhyClosed, which may still change the status before exit hands it to
    // main.
    void LinkSessionClosed(std::uint16_t Error) override
    {
        FSound.Primary().Stop();
        if (!FConnected && ExitStatus == ExitOk) {
            Say("cannot connect to " + FOptions.Server + ":" + FOptions.Port + ": " + ErrorText(Error));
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
        // Asked first, because a bad frame length is the real cause whatever error code the close
        // carries. This case and ENOBUFS set ExitProtocol; a reset or another break of the
        // connection still counts as a normal end.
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

    // The set's file changed: read it again on the device the old one plays on. The new set
    // waits for the next value message; one that fails to load is dropped, and the old plays on.
    void Reload()
    {
        // Loaded into a set of its own, so the playing one stays untouched until the new one is
        // known to be good.
        auto sounds = std::make_unique<TSounds>();
        bool ok = false;
        try {
            ok = LoadSet(FOptions, *sounds, FDatasets, FSound.DSound());
        } catch (const EStopped&) {
            return; // the run ends at the next look
        }
        PrintWarnings(FOptions, *sounds);
        // Done for a failed set as well, so that mending one of the wave files it names starts
        // another try.
        Watch(sounds.get());
        if (!ok) {
            Say(FOptions.Set + " did not load; the set loaded before plays on");
            return;
        }
        Say("read " + FOptions.Set + " again: " + std::to_string(sounds->Count()) +
            " sounds, taking over at the next value message");
        // If a set is still waiting from an earlier change, this one replaces it and the earlier
        // one does not play.
        FReloaded = std::move(sounds);
    }

    // The reloaded set replaces the playing one: the old sounds fade out as the new ones fade in.
    void TakeOver()
    {
        // The contents are swapped, not the object, because main and its progress line refer to
        // this same TSounds. The old sounds are stopped before the swap and the new ones started
        // after it; in between, reset destroys the old list.
        StopSounds(FSounds);
        std::swap(FSounds.FList, FReloaded->FList);
        std::swap(FSounds.FName, FReloaded->FName);
        FReloaded.reset();
        StartSounds(FSounds);
    }

    // Watches the set's file, and the wave files of the set playing and of Tried, the set just read.
    void Watch(const TSounds* Tried)
    {
        std::vector<std::string> files{FOptions.Set};
        // Tried is null on the first call, and the loop condition skips it. After a reload the
        // playing set stays on the list, since it may play on for a while.
        for (const TSounds* set : {static_cast<const TSounds*>(&FSounds), Tried})
            for (int i = 0; set && i < set->Count(); ++i)
                files.push_back(set->Get(i).FFileName);
        FWatcher->Watch(files);
    }

    // All of these belong to main, which declares them before the host, so they are destroyed
    // after it.
    const TOptions& FOptions;
    TDXSound& FSound;
    TSounds& FSounds;
    TDatasets& FDatasets;
    TDataLink& FLink;
    std::ofstream FValues;
    std::map<int, std::string> FNames;
    bool FConnected = false;
    std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
    std::unique_ptr<TSetWatcher> FWatcher;
    std::unique_ptr<TSounds> FReloaded; // read again, waiting for the next value message
};

// Draws a picture; a failure is told and gives the status for a file that cannot be written.
int Plot(const std::function<void()>& Draw)
{
    // Catches at this one place, so the caller gets a status and can still finish with the run's
    // own.
    try {
        Draw();
    } catch (const std::exception& e) {
        Say(e.what());
        return ExitCannotWrite;
    }
    return ExitOk;
}

// The SDL driver and what the command line chose of the device; the environment fills in the rest.
void ChooseDevice(TDXSound& Sound, const TOptions& o)
{
    // Only "null" names a driver; otherwise the driver is left as TDXSound sets it.
    if (o.Audio == "null")
        Sound.Driver = "null";
    Sound.Device = o.Device;
    Sound.BlockFrames = o.Block;
    Sound.SampleRate = o.Rate;
}

// What the output opened with, or why it did not open.
std::string DescribeOutput(const TDXSound& Sound)
{
    // DSound() is dereferenced only after this test, so the function can also be called for an
    // output that did not open.
    if (!Sound.Initialized())
        return "no output device: " + Sound.InitError();
    const TDirectSound& d = *Sound.DSound();
    return d.DriverName() + " \"" + d.DeviceName() + "\", " + std::to_string(d.SampleRate()) + " Hz, blocks of " +
           std::to_string(d.BlockFrames()) + " frames";
}

// The output devices of the driver SDL_AUDIODRIVER chooses, one a line.
int ListDevices()
{
    try {
        for (const std::string& name : TDXSound::OutputDevices(""))
            std::printf("%s\n", name.c_str());
    } catch (const EAudioError& e) {
        Say(e.what());
        return ExitAudio;
    }
    return ExitOk;
}

int Check(const TOptions& o, TDatasets& Datasets)
{
    {
        // The inner block closes the real device before the set is loaded. It is opened only to
        // report on it: a machine without sound gets a line saying why, and the check goes on.
        TDXSound sound;
        ChooseDevice(sound, o);
        try {
            sound.Initialize();
            std::printf("audio: %s\n", DescribeOutput(sound).c_str());
        } catch (const EAudioError& e) {
            std::printf("audio: %s\n", e.what());
        }
    }
    // The set is loaded on an offline device, so checking needs no sound hardware. Declared before
    // sounds, the device outlives the streams made on it.
    auto device = TDirectSound::CreateOffline(48000);
    TSounds sounds;
    const bool ok = LoadSet(o, sounds, Datasets, device.get());
    // This runs even when the load failed, so whatever sounds the set holds by then are listed as
    // well.
    for (int i = 0; i < sounds.Count(); ++i) {
        const TSound& s = sounds.Get(i);
        std::printf("sound \"%s\" file %s, %u Hz, %s\n", s.FName.c_str(), TAudioFileStream::OpenedPath(s.FFileName).c_str(),
                    s.FStream->Format().nSamplesPerSec, s.FLooped ? "looped" : "once");
        const struct {
            const char* Name;
            const TDependency* Tree;
        } trees[] = {{"volume", s.FVolumeDep.get()}, {"pan", s.FPanDep.get()}, {"frequency", s.FFrequencyDep.get()},
                     {"trigger", s.FTriggerDep.get()}};
        // A sound without one of the four expressions has a null pointer there, and that heading
        // is left out.
        for (const auto& t : trees)
            if (t.Tree) {
                std::printf("  %s\n", t.Name);
                PrintTree(*t.Tree, Datasets, 0);
            }
    }
    const int warnings = PrintWarnings(o, sounds);
    if (!o.Plot.empty())
        if (const int status = Plot([&] { PlotExpressions(sounds, Datasets, o.Plot); }))
            return status;
    return !ok || (o.Strict && warnings > 0) ? ExitSet : ExitOk;
}

// The mixing rate of the offline rendering, the one a sound device is asked for.
constexpr int ReplayRate = 48000;

// Renders a recorded drive without server or sound device. Each step that can fail returns its own
// status: the drive file 66, the set 1, the recording 73.
int Replay(const TOptions& o, TDatasets& Datasets)
{
    std::vector<TDriveStep> drive;
    try {
        drive = LoadDriveFile(o.Replay);
    } catch (const std::exception& e) {
        Say(e.what());
        return ExitNoInput;
    }
    auto device = TDirectSound::CreateOffline(ReplayRate);
    TSounds sounds;
    if (!LoadSet(o, sounds, Datasets, device.get()))
        return ExitSet;
    // Started only once the set has loaded, so a faulty set leaves no recording behind, and before
    // RenderDrive, so the file has the mix from its beginning.
    if (!o.Record.empty()) {
        try {
            device->StartRecording(o.Record);
        } catch (const std::exception& e) {
            Say("cannot write the recording: " + std::string(e.what()));
            return ExitCannotWrite;
        }
    }
    std::uint64_t passes = 0;
    TRunHistory history;
    TOfflineRenderHooks hooks;
    // Does after each pass what LinkRunTimerTimer does live, but with the time the renderer passes
    // in instead of the wall clock, so the plot does not depend on how fast the machine mixes.
    hooks.AfterPass = [&](double Seconds) {
        ++passes;
        if (o.Trace)
            Trace(passes, sounds);
        if (!o.Plot.empty())
            history.Add(Seconds, sounds, Datasets);
    };
    hooks.PassFailed = [](const std::string& Text) { Say(Text); };
    RenderDrive(*device, sounds, Datasets, drive, o.Seconds > 0 ? o.Seconds : drive.back().Seconds, hooks);
    StopSounds(sounds);
    // The recording is finished before the picture is tried, so a failed plot does not cost it.
    device->StopRecording();
    if (!o.Plot.empty())
        return Plot([&] { PlotRun(history, o.Plot); });
    return ExitOk;
}

} // namespace

int main(int argc, char* argv[])
{
    // First of all, so that a signal at any moment of a live run ends it as cleanly as a later one.
    NoteStopSignals();
    // Painting a picture takes the GUI side of Qt (its fonts), which costs time at start and talks
    // to the desktop: only a run that draws has it, and it never shows a window.
    std::unique_ptr<QCoreApplication> application;
    // Looks at the raw arguments, because the kind of application must be settled before Qt can
    // hand them to the parser. Comparing six characters finds both "--plot run.svg" and
    // "--plot=run.svg".
    if (std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strncmp(a, "--plot", 6) == 0; })) {
        // QGuiApplication reads this while it is constructed, so it has to be set first.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName("kora-klang");
    QCoreApplication::setApplicationVersion(KoraVersion());
    const TOptions o = ParseArguments(QCoreApplication::arguments());

    // The runs that end by themselves never look for a stop: a signal ends them at once.
    if (o.ListDevices || o.Check || !o.Replay.empty())
        EndOnStopSignals();
    if (o.ListDevices)
        return ListDevices();
    TDatasets datasets;
    LoadDefinitions(datasets, o.Definitions);
    if (o.Check)
        return Check(o, datasets);
    if (!o.Replay.empty())
        return Replay(o, datasets);

    // Locals are destroyed in reverse order: host, link and sounds go before this output, which
    // their streams use.
    TDXSound sound;
    ChooseDevice(sound, o);
    try {
        sound.Initialize();
    } catch (const std::exception& e) {
        Say(e.what());
        return ExitAudio;
    }
    // The output can fail in two ways, by an exception or by staying uninitialized with a reason;
    // both end with ExitAudio.
    if (!sound.Initialized()) {
        Say(DescribeOutput(sound));
        return ExitAudio;
    }
    const std::string output = DescribeOutput(sound);
    if (!o.Record.empty()) {
        try {
            sound.DSound()->StartRecording(o.Record);
        } catch (const std::exception& e) {
            Say("cannot write the recording: " + std::string(e.what()));
            return ExitCannotWrite;
        }
    }

    TSounds sounds;
    TDataLink link;
    // Optional, because the host can be built only after the set has loaded, and its constructor
    // may throw. Standing outside the try blocks, it lives as long as the event loop needs it.
    std::optional<THeadless> host;
    try {
        TDirectSoundBuffer& primary = sound.Primary();
        primary.SetVolume(0);
        primary.SetFrequency(44100);
        primary.SetPan(0);
        if (!LoadSet(o, sounds, datasets, sound.DSound()))
            return ExitSet;
        CheckStop();
        if (o.Watch)
            PrintWarnings(o, sounds);
    } catch (const EStopped& e) {
        // A stop while loading is a normal end with status 0, unlike the load faults caught below.
        Say(e.what());
        return ExitOk;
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
    // Host and datasets have to be in place before Connect, as the link reports what happens
    // through them.
    link.SetHost(&*host);
    link.SetDatasets(&datasets);
    link.CliSocket.OnHandlerError = [](TWSocket&, const std::exception& e) { Say(e.what()); };

    try {
        link.CliSocket.SetPort(o.Port);
        link.CliSocket.SetAddr(o.Server);
        link.CliSocket.SetProto("tcp");
        // An exception here is a failure known at once. One that shows later, such as a refused
        // connection, arrives at LinkSessionClosed from within the event loop.
        link.CliSocket.Connect();
    } catch (const std::exception& e) {
        Say("cannot connect to " + o.Server + ":" + o.Port + ": " + e.what());
        return ExitConnection;
    }

    const auto started = std::chrono::steady_clock::now();
    // The progress line overwrites itself with a carriage return, which would only clutter a log
    // file, so it is shown on a terminal alone.
    const bool progress = isatty(STDERR_FILENO);
    std::uint64_t lastMessages = 0;
    int ticks = 0;
    QTimer poll;
    // A signal is merely noted when it comes; this look every 50 ms is what acts on it, so the run
    // ends from the event loop and the cleanup after exec still happens. The time limit is tested
    // at the same place and so may be overrun by about one interval.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (StopRequested() || (o.Seconds > 0 && elapsed >= o.Seconds)) {
            char seconds[64];
            std::snprintf(seconds, sizeof seconds, "%g seconds are up", o.Seconds);
            // The temporary EStopped lives until the end of the full expression, so the text its
            // what() points to is still valid inside Say.
            Say(StopRequested() ? EStopped().what() : seconds);
            poll.stop();
            QCoreApplication::exit(host->ExitStatus);
            return;
        }
        // Twenty ticks of 50 ms make one second, so the messages since the last line are already
        // the rate per second.
        if (progress && ++ticks % 20 == 0) {
            int playing = 0;
            for (int i = 0; i < sounds.Count(); ++i)
                playing += sounds.Get(i).FStream->Playing() ? 1 : 0;
            std::fprintf(stderr, "\r%7.1f s  %7llu values/s  %d of %d sounds playing  %s ", elapsed,
                         static_cast<unsigned long long>(host->Messages - lastMessages), playing, sounds.Count(),
                         output.c_str());
            lastMessages = host->Messages;
        }
    });
    poll.start(50);

    const int status = QCoreApplication::exec();
    // Ends the progress line, so that what is printed next does not land on top of it.
    if (progress)
        std::fputc('\n', stderr);
    poll.stop();
    // Stop the audio and finish the recordings before anything is torn down.
    StopSounds(sounds);
    sound.Primary().Stop();
    if (sound.DSound()->Recording())
        sound.DSound()->StopRecording();
    // A failed picture turns a normal end into 73 but does not hide another status: a protocol
    // break stays 5.
    if (!o.Plot.empty())
        if (const int plotted = Plot([&] { PlotRun(host->History, o.Plot); }))
            return status == ExitOk ? plotted : status;
    return status;
}
