#include "tools/kora-klang/uKlangCheck.h"

#include <cstdio>

#include "audio/DXSounds.h"
#include "os/uStopSignal.h"
#include "sound/uDatasets.h"
#include "sound/uDependency.h"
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
    const std::string word = OperatorWord(Op);
    return word.empty() ? "?" : word;
}

std::string DirectionText(TTriggerDirection Dir)
{
    const std::string word = DirectionWord(Dir);
    return word.empty() ? "" : " direction " + word;
}

void PrintTree(const TDependency& Node, TDatasets& Datasets, int Depth)
{
    std::string line(static_cast<std::size_t>(Depth) * 2 + 4, ' ');
    line += OperatorText(Node.FOperator);
    if (Node.FID != -1)
        line += " value ID " + std::to_string(Node.FID);
    line += DirectionText(Node.FDirection);
    if (Node.FOperator == opNone) {
        for (std::int32_t i = 0; i < Node.FRefPoints->Count(); ++i) {
            char point[64];
            const TRefPoint p = Node.FRefPoints->GetPoint(i);
            std::snprintf(point, sizeof point, " (%.9g, %.9g)", static_cast<double>(p.X), static_cast<double>(p.Y));
            line += point;
        }
    }
    std::printf("%s\n", line.c_str());
    for (std::int32_t i = 0; i < Node.FChildren->Count(); ++i)
        PrintTree(Node.FChildren->Get(i), Datasets, Depth + 1);
}

} // namespace

bool LoadSet(const TOptions& o, TSounds& Sounds, TDatasets& Datasets, TDirectSound* Device)
{
    bool ok = true;
    try {
        LoadSoundSet(
            Sounds, o.Set, o.Base,
            [&](const std::string& Message, const std::string& Detail) {
                Say(Message);
                Say(o.Set + ": " + Detail);
                ok = false;
            },
            Datasets, Device);
    } catch (const EStopped&) {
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

// One line per sound after update pass Pass: pass, name, volume, pan, frequency, playing.
void Trace(std::uint64_t Pass, const TSounds& Sounds)
{
    for (int i = 0; i < Sounds.Count(); ++i) {
        const TSound& s = Sounds.Get(i);
        std::printf("%llu\t%s\t%d\t%d\t%d\t%d\n", static_cast<unsigned long long>(Pass), s.FName.c_str(),
                    s.FStream->Volume(), s.FStream->Pan(), s.FStream->Frequency(), s.FStream->Playing() ? 1 : 0);
    }
    std::fflush(stdout);
}

void WatchRecording(TDirectSound& Device, bool& Failed)
{
    Device.OnRecordingFailed = [&Failed](const std::string& Error) {
        Say("cannot write the recording: " + Error);
        Failed = true;
    };
}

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
    return ExitOk;
}

// The SDL driver and what the command line chose of the device; the environment fills in the rest.
void ChooseDevice(TDXSound& Sound, const TOptions& o)
{
    if (o.Audio == "null")
        Sound.Driver = "null";
    Sound.Device = o.Device;
    Sound.BlockFrames = o.Block;
    Sound.SampleRate = o.Rate;
}

// What the output opened with, or why it did not open.
std::string DescribeOutput(const TDXSound& Sound)
{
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
        TDXSound sound;
        ChooseDevice(sound, o);
        try {
            sound.Initialize();
            std::printf("audio: %s\n", DescribeOutput(sound).c_str());
        } catch (const EAudioError& e) {
            std::printf("audio: %s\n", e.what());
        }
    }
    auto device = TDirectSound::CreateOffline(48000);
    TSounds sounds;
    const bool ok = LoadSet(o, sounds, Datasets, device.get());
    for (int i = 0; i < sounds.Count(); ++i) {
        const TSound& s = sounds.Get(i);
        std::printf("sound \"%s\" file %s, %u Hz, %s\n", s.FName.c_str(), TAudioFileStream::OpenedPath(s.FFileName).c_str(),
                    s.FStream->Format().nSamplesPerSec, s.FLooped ? "looped" : "once");
        const struct {
            const char* Name;
            const TDependency* Tree;
        } trees[] = {{"volume", s.FVolumeDep.get()}, {"pan", s.FPanDep.get()}, {"frequency", s.FFrequencyDep.get()},
                     {"trigger", s.FTriggerDep.get()}};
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

} // namespace klang
