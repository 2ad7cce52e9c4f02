/*
 * Turns the command line into a filled TOptions, or ends the program with a message and a status.
 * Qt's parser splits the arguments; the code then checks them one after another, and the first
 * fault found is the one told. Speaker layout and resampler are also handed on through environment
 * variables, so parsing has to come before any device or mixer is made. Paths left open are filled
 * in last, from the executable's directory or the wave base directory. Messages go through Say,
 * which the rest of the program uses too.
 */
#include "tools/kora-klang/uKlangOptions.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include <QCommandLineParser>

#include "audio/DXSounds.h"
#include "audio/mixer/uMixer.h"
#include "net/WSocket.h"
#include "os/uSystem.h"
#include "sound/uDefinitions.h"

namespace klang {

namespace {

// The raw string keeps its line breaks and quotes as written. The exit statuses are spelled out as
// numbers, so a change to TExitCode has to be made here as well.
const char* const Description = R"(Plays a sound set driven by a data server, without a window: loads the set, connects, starts
the audio as soon as the first values arrive, and plays until the server closes the connection.
The set is named by --set or as the one argument.

Messages that the window shows in a box go to stderr. While stderr is a terminal, a progress
line each second shows the elapsed time, value messages per second, the sounds playing and what
the audio output opened with (driver, device, rate, speaker layout, block).

SDL_AUDIODRIVER picks the audio driver. Where --device, --block, --rate and --layout are not
given, the environment's KORA_AUDIO_DEVICE, KORA_AUDIO_BLOCK, KORA_AUDIO_RATE and
KORA_AUDIO_LAYOUT choose, as for every program of ours.

With --replay it needs no server and no sound device: it plays a recorded drive (the CSV that
--record-values writes) straight into the engine as fast as the machine mixes it, each message
at its time on the audio clock, so --trace prints the volumes, pans and frequencies a live run
of the same values prints (a one-shot sound's playing flag may differ at a pass where, live, the
message's moment decides whether it has just ended), and --record writes the mix
sample-accurate to the file's times.

What ended the run is said on stderr: "the server closed the connection", "the connection was
reset", "the server broke the protocol: ..." and so on; and after it, when there were any, the
frames the recording lost and the mixing blocks in which a wave played from disk had no data.
A recording that cannot be written on (a full disk) is said at once; the run goes on, the file
keeps what was written, and the exit status is 73.

Exit status: 0 normal end (server closed or reset the connection, --seconds reached, SIGINT or
SIGTERM; recordings finished properly); 1 the set could not be loaded (also for --check, and
with --strict for any warning); 2 no connection; 3 the server refused the greeting; 4 the
audio device could not be opened; 5 the server broke the protocol (a frame length below 0 or
above 1 MiB, or it stopped reading what the client sends); 64 bad command line; 66 the drive
file could not be read; 73 a recording file or a picture could not be written (also when the
recording failed part way).)";

// Callers go on as if their check had passed, so this must not return. std::exit runs no
// destructors of the callers' local objects.
[[noreturn]] void UsageError(const std::string& Text)
{
    Say(Text);
    std::fputs("Try kora-klang --help.\n", stderr);
    std::exit(ExitUsage);
}

} // namespace

void Say(const std::string& Text)
{
    // On a terminal the line may hold the progress line: the message takes its place.
    static const bool Terminal = isatty(STDERR_FILENO);
    // "\r" goes back to the first column and "\033[K" erases to the end of the line, so no rest of
    // a longer progress line stays behind the message. Into a file or pipe neither is written.
    // Whether stderr is a terminal is asked once, at the first call.
    std::fprintf(stderr, "%skora-klang: %s\n", Terminal ? "\r\033[K" : "", Text.c_str());
}

// Arguments must begin with the program's name, as QCoreApplication::arguments() gives it, because
// the parser skips the first entry. The order of the checks matters in places: the layout option
// is put into the environment before the environment is tested, and --list-devices returns before
// a set is demanded.
TOptions ParseArguments(const QStringList& Arguments)
{
    QCommandLineParser p;
    p.setApplicationDescription(Description);
    p.addPositionalArgument("set", "The sound set, if --set does not name it.", "[SET.xml]");
    const QCommandLineOption help = p.addHelpOption();
    const QCommandLineOption version = p.addVersionOption();
    // An entry with a value name, such as "FILE.xml", takes a value; one without, such as "trace",
    // is a plain flag. A default given here is returned by value() but leaves isSet() false, which
    // the --replay check further down relies on.
    p.addOptions({
        {"set", "The sound set.", "FILE.xml"},
        {"server", "Data server host; default localhost.", "HOST", "localhost"},
        {"port", "Data server port: a number 1..65535 or a service name; default 1435.", "PORT", "1435"},
        {"definitions", "Definitions file; default Definitionen.ini in the executable's directory.", "FILE"},
        {"base", "Directory put in front of every wave file name; default KORA_BASE, else the executable's directory.", "DIR"},
        {"audio", "\"default\" (the sound device) or \"null\" (no device; the mix still runs in real time).", "NAME",
         "default"},
        {"list-devices", "Print the output devices of the audio driver (SDL_AUDIODRIVER), one name a line, and end."},
        {"device", "The output device by name (see --list-devices), or a sound server's sink by its own name (as "
                   "pactl list short sinks shows it); default KORA_AUDIO_DEVICE, else the driver's default device.",
         "NAME"},
        {"block", "Frames the device asks for at a time; default KORA_AUDIO_BLOCK, else 256.", "FRAMES"},
        {"rate", "The mixing rate in Hz; default KORA_AUDIO_RATE, else 48000.", "HZ"},
        {"layout",
         "The speakers the mix is made for: \"stereo\" (the default), \"quad\", \"5.1\", \"7.1\", or a channel "
         "count 1 to 8 (channels by number only); default KORA_AUDIO_LAYOUT, else stereo. A sound's sends "
         "to speakers the layout lacks fold into those it has.",
         "NAME"},
        {"resampler",
         "How the waves are resampled to the mixing rate: \"sinc\" (band-limited, the default), \"cubic\" or "
         "\"linear\"; the same as the environment variable KORA_RESAMPLER.",
         "NAME"},
        {"record", "Also write the master mix to this WAV file: every channel of the layout, 32-bit float, at the "
                   "mixing rate.",
         "FILE.wav"},
        {"record-values",
         "Write every value received to a CSV file: seconds since connect, ID, name, value (the float written so "
         "that it reads back bit for bit); kora-demo-server --replay plays it back.",
         "FILE.csv"},
        {"seconds",
         "Stop after N seconds; default: run until the server closes the connection, or SIGINT/SIGTERM.", "N"},
        {"trace",
         "After every refresh pass that ran the update, print one line per sound to stdout, six fields "
         "separated by tabs: pass (counting update passes from 1), name, volume and pan (hundredths of a "
         "decibel) and frequency (Hz), read back from the stream, playing (0 or 1); a sound with a low-pass or a high-pass adds two: their cutoffs in "
         "Hz (\"-\" for one it has not); a sound with sends adds one per send, its group or channel and its "
         "level (0 to 1), as \"rear:0.750\"."},
        {"check",
         "Only load the set: print the audio output it would play on (\"audio: \" and what the device opened "
         "with, or why it did not open), then every sound with its expression trees (each value by its name in "
         "the definitions file, each number as the set writes it); on a fault print \"Fehler beim Einlesen der "
         "Datei!\" and what is wrong and where. Warnings about what loads but may not do what "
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
         "At the end, draw what every sound did (volume, pan, frequency, filter cutoffs, playing) under the "
         "values over time; with --check, every expression as a curve. An .svg or .png file.",
         "FILE"},
    });
    // parse() only reports, where process() would handle errors, --help and --version itself and
    // end with Qt's own status. That way a bad option gives ExitUsage. It also means that a parse
    // error is told even when --help stands beside it.
    if (!p.parse(Arguments))
        UsageError(p.errorText().toStdString());
    // Qt lists --help-all beside --help; our programs have no options of Qt's to add to it.
    if (p.isSet(help) || p.isSet("help-all"))
        p.showHelp(ExitOk);
    // showHelp and showVersion both end the program, so --help wins when both are given.
    if (p.isSet(version))
        p.showVersion();

    TOptions o;
    o.Audio = p.value("audio").toStdString();
    if (o.Audio != "default" && o.Audio != "null")
        UsageError("--audio takes \"default\" or \"null\", not \"" + o.Audio + "\"");
    o.ListDevices = p.isSet("list-devices");
    // Listing needs no set, so the options return here with the set, definitions and base still
    // empty. Only --audio has been checked by then; a bad --port or --layout beside --list-devices
    // is not told.
    if (o.ListDevices)
        return o;
    const QStringList positional = p.positionalArguments();
    // Two arguments are refused, and so is one argument beside --set. The message names the last
    // argument: "a.xml b.xml" complains about b.xml.
    if (positional.size() > 1 || (positional.size() == 1 && p.isSet("set")))
        UsageError("one sound set only, not also \"" + positional.last().toStdString() + "\"");
    o.Set = (positional.isEmpty() ? p.value("set") : positional.first()).toStdString();
    // This also catches a --set whose value is empty.
    if (o.Set.empty())
        UsageError("no sound set: name it with --set FILE.xml or as the argument");
    o.Server = p.value("server").toStdString();
    o.Port = p.value("port").toStdString();
    try {
        // Called only for the exception it throws on a port it cannot resolve. The result is
        // dropped and o.Port stays the text the user gave, number or service name.
        ResolvePort(o.Port);
    } catch (const ESocketError&) {
        UsageError("invalid port: " + o.Port);
    }
    o.Definitions = p.value("definitions").toStdString();
    o.Base = p.value("base").toStdString();
    o.Device = p.value("device").toStdString();
    // The tuples hold pointers into o, so one loop checks and stores both numbers. An option not
    // given is skipped and leaves its 0, which stands for "not chosen on the command line".
    for (const auto& [name, value, min, max] : {std::tuple{"block", &o.Block, MinDeviceBlockFrames, MaxDeviceBlockFrames},
                                                 std::tuple{"rate", &o.Rate, MinRate, MaxRate}}) {
        if (!p.isSet(name))
            continue;
        bool ok = false;
        *value = p.value(name).toInt(&ok);
        // Both ends of the range are allowed. toInt gives 0 and clears ok for text such as "256x",
        // so ok has to be tested as well as the range.
        if (!ok || *value < min || *value > max)
            UsageError(std::string("--") + name + " takes a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + ", not \"" + p.value(name).toStdString() + "\"");
    }
    if (p.isSet("layout")) {
        o.Layout = p.value("layout").toStdString();
        audio::TSpeakerLayout layout;
        // layout only receives the result of the check; what is kept is the name, in o.Layout and
        // in the environment.
        if (!audio::TSpeakerLayout::OfName(o.Layout, layout))
            UsageError("--layout takes " + std::string(audio::TSpeakerLayout::Names()) + ", not \"" + o.Layout + "\"");
        // Every device of this run, live or offline, takes its layout from there.
        setenv("KORA_AUDIO_LAYOUT", o.Layout.c_str(), 1);
    }
    try {
        // Tests the layout the run will really use, whether it came from the option or from the
        // user's environment. It must follow the setenv above: a valid --layout then replaces a
        // bad KORA_AUDIO_LAYOUT before it is read. A bad value left in the environment ends with
        // ExitAudio, not ExitUsage, since the command line is not at fault.
        audio::TSpeakerLayout::FromEnvironment();
    } catch (const EAudioError& e) {
        Say(e.what());
        std::exit(ExitAudio);
    }
    if (p.isSet("resampler")) {
        const std::string name = p.value("resampler").toStdString();
        audio::TResampler resampler;
        // Only a name that was accepted reaches setenv, whose last argument 1 lets the option
        // replace a value already in the environment. setenv must not run while another thread
        // reads the environment, so parsing belongs before any thread is started.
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
        // Written as !(x > 0) so that "nan" is refused too; x <= 0 would let it through. With 0
        // refused, a Seconds of 0 can only mean that no limit was given, and Replay reads it so.
        if (!ok || !(o.Seconds > 0))
            UsageError("--seconds takes a positive number, not \"" + p.value("seconds").toStdString() + "\"");
    }
    o.Trace = p.isSet("trace");
    o.Check = p.isSet("check");
    o.Strict = p.isSet("strict");
    // As --replay refuses --check below, this rule also keeps --strict out of a replay.
    if (o.Strict && !o.Check)
        UsageError("--strict goes with --check");
    o.Replay = p.value("replay").toStdString();
    o.Watch = p.isSet("watch");
    // isSet() is true only for what was typed, so the defaults of server, port and audio do not
    // trip this.
    if (!o.Replay.empty())
        for (const char* live : {"server", "port", "audio", "record-values", "watch", "check"})
            if (p.isSet(live))
                UsageError(std::string("--replay renders offline, without --") + live);
    o.Plot = p.value("plot").toStdString();
    // The ending is compared without regard to case, so "run.SVG" passes. It is tested on the
    // QString because std::string has no such comparison.
    if (!o.Plot.empty() && !p.value("plot").endsWith(".svg", Qt::CaseInsensitive) &&
        !p.value("plot").endsWith(".png", Qt::CaseInsensitive))
        UsageError("--plot takes an .svg or .png file, not \"" + o.Plot + "\"");

    const std::string exeDir = ExecutableDir();
    // The name is appended without a separator, so exeDir has to end in a slash.
    if (o.Definitions.empty())
        o.Definitions = exeDir + DefinitionsFileName;
    // A base the user gave gets a slash when it lacks one, "waves" becoming "waves/", because it
    // is put straight in front of the file names. back() is allowed here because the empty case
    // was taken first.
    if (o.Base.empty())
        o.Base = WaveBaseDir();
    else if (o.Base.back() != '/')
        o.Base += '/';
    return o;
}

} // namespace klang
