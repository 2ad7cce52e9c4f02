/*
 * Loads a sound set and reports on it, and carries the console side of a run: progress, the
 * per-pass trace, device and recording notices, and exit statuses. LoadSet fills the sounds
 * through a device it is handed, so the live run and Check share the one loader, and PrintWarnings
 * is meaningful only on sounds it has filled. ChooseDevice has to come before the output is
 * initialized, and the Watch functions install handlers that the device calls later. The recording
 * failure flag is shared between WatchRecording and SayLosses, so the same failure is told once.
 */
#include "tools/kora-klang/uKlangCheck.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>

#include "audio/DXSounds.h"
#include "os/uStopSignal.h"
#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "sound/uDependency.h"
#include "sound/uDependencyRange.h"
#include "sound/uSound.h"
#include "sound/uSoundSetChecker.h"
#include "sound/uSoundSetLoader.h"
#include "tools/uRunPlot.h"

namespace klang {

namespace {

// A node's operator as the format writes it; a leaf is a curve.
std::string OperatorText(TDependencyOperator Op)
{
    if (Op == opNone)
        return "curve";
    // An operator without a word still prints as "?", so its line and its children stay visible in
    // the tree.
    const std::string word = OperatorWord(Op);
    return word.empty() ? "?" : word;
}

// The leading space belongs to the result, so a caller can append it without asking whether the
// node has a direction.
std::string DirectionText(TTriggerDirection Dir)
{
    const std::string word = DirectionWord(Dir);
    return word.empty() ? "" : " direction " + word;
}

// The shortest text that reads back to the same float: a number as the set's author wrote it
// (0.55, not the 0.550000012 the float holds).
std::string Number(float V)
{
    // to_chars writes no terminating zero, so the string is built from the start of the buffer and
    // the end pointer returned. The shortest form of any float fits easily in 32 characters.
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, V).ptr);
}

// The leaf's value by its name as the definitions file spells it, and its ID.
std::string ValueText(std::int32_t ID, const TDatasets& Datasets, const std::map<std::string, std::string>& Spellings)
{
    // Searches by ID, since that is what a node holds. A name with no entry in Spellings is
    // printed as the dataset has it.
    for (std::int32_t i = 0; i < Datasets.Count(); ++i) {
        const TDataset d = Datasets.GetByIndex(i);
        if (d.ID == ID) {
            const auto spelling = Spellings.find(d.Name);
            return " value " + (spelling == Spellings.end() ? d.Name : spelling->second) + " (ID " + std::to_string(ID) + ")";
        }
    }
    // No dataset has this ID: the bare number is printed.
    return " value ID " + std::to_string(ID);
}

// Prints a node before its children, one line each. The indent is 4 plus 2 per level: the root
// starts after 4 spaces, a grandchild (Depth 2) after 8.
void PrintTree(const TDependency& Node, const TDatasets& Datasets, const std::map<std::string, std::string>& Spellings,
               int Depth)
{
    std::string line(static_cast<std::size_t>(Depth) * 2 + 4, ' ');
    line += OperatorText(Node.FOperator);
    // An ID of -1 means that the node reads no value.
    if (Node.FID != -1)
        line += ValueText(Node.FID, Datasets, Spellings);
    line += DirectionText(Node.FDirection);
    if (Node.FOperator == opNone) {
        for (std::int32_t i = 0; i < Node.FRefPoints->Count(); ++i) {
            const TRefPoint p = Node.FRefPoints->GetPoint(i);
            line += " (" + Number(p.X) + ", " + Number(p.Y) + ")";
        }
    }
    std::printf("%s\n", line.c_str());
    for (std::int32_t i = 0; i < Node.FChildren->Count(); ++i)
        PrintTree(Node.FChildren->Get(i), Datasets, Spellings, Depth + 1);
}

} // namespace

// Returns true only if no fault was reported and nothing was thrown. A stop is passed on as
// EStopped, so that the caller can tell an interrupted load from a bad set: main ends with ExitOk
// for the first and ExitSet for the second.
bool LoadSet(const TOptions& o, TSounds& Sounds, TDatasets& Datasets, TDirectSound* Device)
{
    // On a terminal a line shows how far the load is, twice a second, and ends with its time.
    const bool terminal = isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();
    // Starting from the load's own start means that a load shorter than half a second shows no
    // progress line at all.
    auto shown = started;
    const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    TLoadProgress progress;
    if (terminal)
        progress.Report = [&](int Done, int Total, const std::string& Sound) {
            if (std::chrono::steady_clock::now() - shown >= std::chrono::milliseconds(500)) {
                shown = std::chrono::steady_clock::now();
                std::fprintf(stderr, "\rloading %d of %d sounds  %.1f s  %s\033[K", Done, Total, seconds(), Sound.c_str());
            }
            return true;
        };
    bool ok = true;
    // The carriage return and the erase sequence overwrite the progress line, and the newline
    // leaves the cursor on a fresh one. It has to run before anything is said, or the message
    // would be glued to the progress text.
    const auto endLine = [&] {
        if (terminal)
            std::fprintf(stderr, "\r%d sounds loaded in %.2f s\033[K\n", Sounds.Count(), seconds());
    };
    try {
        LoadSoundSet(
            Sounds, o.Set, o.Base,
            [&](const std::string& Message, const ESoundSetError& Fault) {
                endLine();
                Say(Message);
                std::string where = o.Set;
                if (Fault.Line() > 0) {
                    where += ':';
                    where += std::to_string(Fault.Line());
                }
                Say(where + ": " + Fault.what());
                ok = false;
            },
            Datasets, Device, progress);
    } catch (const EStopped&) {
        // This handler has to stand before the general one, which would turn a stop into a failed
        // load.
        endLine();
        throw;
    } catch (const std::exception& e) {
        endLine();
        Say(e.what());
        return false;
    }
    // After a fault the progress line has already been ended by the callback.
    if (ok)
        endLine();
    return ok;
}

// The checker's lines for the set just loaded into Sounds, on stderr; the number of warnings
// (notes not counted).
int PrintWarnings(const TOptions& o, const TSounds& Sounds)
{
    // The count decides the exit status of a strict check. With no rate chosen, the set is judged
    // at 48000 Hz.
    int warnings = 0;
    try {
        for (const TSoundSetWarning& w : CheckSoundSet(o.Set, o.Definitions, Sounds, o.Rate != 0 ? o.Rate : 48000,
                                                         audio::TSpeakerLayout::FromEnvironment())) {
            Say(WarningLine(w));
            warnings += w.Note ? 0 : 1;
        }
    } catch (const std::exception&) {
        // A file that cannot be read has been reported by the load.
    }
    return warnings;
}

// Writes one tab-separated line per sound: pass, name, volume, pan, frequency, and 1 or 0 for
// playing. Sounds with a filter get two more columns, then one column per send, so lines can
// differ in length.
void Trace(std::uint64_t Pass, const TSounds& Sounds)
{
    // The low and high cutoffs are printed as a pair, so "-" holds the place of the filter a sound
    // lacks.
    const auto cutoff = [](const TSound::TFilter& Filter, const TAudioFileStream::TFilterSetting& Setting) {
        char text[32] = "-";
        if (Filter.Dep)
            std::snprintf(text, sizeof text, "%.0f", double(Setting.Hz));
        return std::string(text);
    };
    for (int i = 0; i < Sounds.Count(); ++i) {
        const TSound& s = Sounds.Get(i);
        std::printf("%llu\t%s\t%d\t%d\t%d\t%d", static_cast<unsigned long long>(Pass), s.FName.c_str(),
                    s.FStream->Volume(), s.FStream->Pan(), s.FStream->Frequency(), s.FStream->Playing() ? 1 : 0);
        if (s.FLowPass.Dep || s.FHighPass.Dep)
            std::printf("\t%s\t%s", cutoff(s.FLowPass, s.FStream->LowPass()).c_str(),
                        cutoff(s.FHighPass, s.FStream->HighPass()).c_str());
        for (const TSound::TSend& send : s.FSends)
            std::printf("\t%s:%.3f", audio::NameOfSendTarget(send.Target).c_str(),
                        double(s.FStream->Sends()[std::size_t(send.Target)]));
        std::printf("\n");
    }
    // Output to a pipe or file is buffered in blocks; flushing here lets a reader see each pass as
    // soon as it is complete.
    std::fflush(stdout);
}

// The handler keeps a reference to Failed, so the flag has to live as long as the handler can be
// called.
void WatchRecording(TDirectSound& Device, bool& Failed)
{
    Device.OnRecordingFailed = [&Failed](const std::string& Error) {
        Say("cannot write the recording: " + Error);
        Failed = true;
    };
}

void WatchOutput(TDirectSound& Device)
{
    // Reason means something different in each kind: why the output was lost, the name of the
    // default device now playing, or what follows "after" when it is back.
    Device.OnOutputNotice = [](const audio::TOutputNotice& n) {
        using TKind = audio::TOutputNotice::TKind;
        switch (n.Kind) {
        case TKind::Lost:
            Say("audio output \"" + n.Device + "\" lost: " + n.Reason +
                "; the run goes on unheard, trying the output again every second");
            break;
        case TKind::OnDefault:
            Say("audio output \"" + n.Device + "\" is gone: playing on the default \"" + n.Reason +
                "\" until it is back");
            break;
        case TKind::Back: Say("audio output back on \"" + n.Device + "\" after " + n.Reason); break;
        case TKind::None: break;
        }
    };
}

std::string LateBlocksText(const TDirectSound& Device)
{
    const TDirectSound::TLateBlocks late = Device.LateBlocks();
    if (late.Asked == 0 && late.Rendered == 0)
        return {};
    return "late blocks: " + std::to_string(late.Asked) + " asked late by the device, " +
           std::to_string(late.Rendered) + " mixed too late";
}

// Returns whether the recording failed, whether the handler noticed it earlier or it is first
// found here. Dropped frames, underruns and late blocks are told but leave the result alone.
bool SayLosses(const TDirectSound& Device, bool& Failed)
{
    const TDirectSound::TRecordingState recording = Device.RecordingState();
    if (!recording.Error.empty() && !Failed) {
        Say("cannot write the recording: " + recording.Error);
        Failed = true;
    }
    if (recording.DroppedFrames > 0)
        Say("the recording lost " + std::to_string(recording.DroppedFrames) + " frames");
    if (const std::uint64_t underruns = Device.StreamUnderruns())
        Say("waves played from disk had no data in " + std::to_string(underruns) + " mixing blocks");
    if (const std::string late = LateBlocksText(Device); !late.empty())
        Say(late);
    return Failed;
}

// Draws a picture; a failure is told and gives the status for a file that cannot be written.
int Plot(const std::function<void()>& Draw)
{
    try {
        Draw();
    } catch (const std::exception& e) {
        Say(e.what());
        return ExitCannotWrite;
    }
    // Callers test the result as a condition, which relies on ExitOk being zero.
    return ExitOk;
}

// The SDL driver and what the command line chose of the device; the environment fills in the rest.
void ChooseDevice(TDXSound& Sound, const TOptions& o)
{
    // Only "null" is handed on as a driver; with any other value Driver keeps what it had.
    if (o.Audio == "null")
        Sound.Driver = "null";
    Sound.Device = o.Device;
    Sound.BlockFrames = o.Block;
    Sound.SampleRate = o.Rate;
}

// What the output opened with, or why it did not open.
std::string DescribeOutput(const TDXSound& Sound)
{
    // Has to come first, since the device is dereferenced below.
    if (!Sound.Initialized())
        return "no output device: " + Sound.InitError();
    const TDirectSound& d = *Sound.DSound();
    return d.DriverName() + " \"" + d.DeviceName() + "\", " + std::to_string(d.SampleRate()) + " Hz, " +
           d.Layout().Name() + ", blocks of " +
           std::to_string(d.BlockFrames()) + " frames";
}

// The output devices of the driver SDL_AUDIODRIVER chooses, one a line.
int ListDevices()
{
    // Finding no devices is told with its reason but still ends with ExitOk; only an EAudioError
    // gives ExitAudio.
    try {
        std::string whyNone;
        for (const std::string& name : TDXSound::OutputDevices("", &whyNone))
            std::printf("%s\n", name.c_str());
        if (!whyNone.empty())
            Say("no output devices: " + whyNone);
    } catch (const EAudioError& e) {
        Say(e.what());
        return ExitAudio;
    }
    return ExitOk;
}

// Reports on the output, then on every loaded sound with its expression trees, then the warnings.
// A faulty set does not cut the report short: whatever was loaded is still printed, and the fault
// shows in the status.
int Check(const TOptions& o, TDatasets& Datasets)
{
    {
        // The output is opened only to be described and is closed again at the end of this block.
        // Failing to open it is a line of the report and does not affect the status.
        TDXSound sound;
        ChooseDevice(sound, o);
        try {
            sound.Initialize();
            std::printf("audio: %s\n", DescribeOutput(sound).c_str());
        } catch (const EAudioError& e) {
            std::printf("audio: %s\n", e.what());
        }
    }
    // The set is loaded into an offline device, so the check also works on a machine without sound
    // output.
    auto device = TDirectSound::CreateOffline(48000, audio::TSpeakerLayout::FromEnvironment());
    TSounds sounds;
    const bool ok = LoadSet(o, sounds, Datasets, device.get());
    const std::map<std::string, std::string> spellings = DefinedSpellings(o.Definitions);
    for (int i = 0; i < sounds.Count(); ++i) {
        const TSound& s = sounds.Get(i);
        std::printf("sound \"%s\" file %s, %u Hz, %s\n", s.FName.c_str(), TAudioFileStream::OpenedPath(s.FFileName).c_str(),
                    s.FStream->Format().nSamplesPerSec, s.FLooped ? "looped" : "once");
        std::printf("  wave: up to %.3g times the output's rate, %s\n",
                    HighestStep(s.FFrequencyDep.get(), s.FStream->Format().nSamplesPerSec, device->SampleRate()),
                    TDirectSound::Holds(*s.FStream));
        // A filter's Q is part of its heading, as in "lowpass q 0.7". Expressions the sound does
        // not have are null here and are skipped below.
        const struct {
            std::string Name;
            const TDependency* Tree;
        } trees[] = {{"volume", s.FVolumeDep.get()},
                     {"pan", s.FPanDep.get()},
                     {"frequency", s.FFrequencyDep.get()},
                     {"trigger", s.FTriggerDep.get()},
                     {"lowpass q " + Number(s.FLowPass.Q), s.FLowPass.Dep.get()},
                     {"highpass q " + Number(s.FHighPass.Q), s.FHighPass.Dep.get()}};
        for (const auto& t : trees)
            if (t.Tree) {
                std::printf("  %s\n", t.Name.c_str());
                PrintTree(*t.Tree, Datasets, spellings, 0);
            }
    }
    const int warnings = PrintWarnings(o, sounds);
    // A picture that cannot be written decides the status, even if the set has faults too.
    if (!o.Plot.empty())
        if (const int status = Plot([&] { PlotExpressions(sounds, Datasets, spellings, o.Plot); }))
            return status;
    // Two warnings give ExitOk normally and ExitSet under Strict; a set with only notes passes
    // both ways, and a load fault fails both ways.
    return !ok || (o.Strict && warnings > 0) ? ExitSet : ExitOk;
}

} // namespace klang
