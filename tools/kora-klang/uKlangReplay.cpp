/*
 * Plays a recorded drive through an offline device and returns the exit status. The drive is read
 * first, then the set is loaded onto the device, the recording started and the drive rendered,
 * with a hook after each pass for trace and plot. Sounds and recording are stopped before losses
 * are told and the picture is drawn.
 */
#include "tools/kora-klang/uKlangReplay.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "audio/DXSounds.h"
#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "sound/uDriveFile.h"
#include "sound/uOfflineRender.h"
#include "sound/uSound.h"
#include "tools/kora-klang/uKlangCheck.h"
#include "tools/uRunPlot.h"

namespace klang {

namespace {

// The mixing rate of the offline rendering, the one a sound device is asked for.
constexpr int ReplayRate = 48000;

} // namespace

int Replay(const TOptions& o, TDatasets& Datasets)
{
    std::vector<TDriveStep> drive;
    try {
        drive = LoadDriveFile(o.Replay);
    } catch (const std::exception& e) {
        Say(e.what());
        return ExitNoInput;
    }
    // Made before sounds and so destroyed after them, since the set is loaded onto it.
    auto device = TDirectSound::CreateOffline(ReplayRate, audio::TSpeakerLayout::FromEnvironment());
    TSounds sounds;
    if (!LoadSet(o, sounds, Datasets, device.get()))
        return ExitSet;
    if (!o.Record.empty()) {
        try {
            device->StartRecording(o.Record);
        } catch (const std::exception& e) {
            Say("cannot write the recording: " + std::string(e.what()));
            return ExitCannotWrite;
        }
    }
    bool recordingFailed = false;
    WatchRecording(*device, recordingFailed);
    std::uint64_t passes = 0;
    TRunHistory history;
    history.Spellings = DefinedSpellings(o.Definitions);
    TOfflineRenderHooks hooks;
    // The hook captures locals by reference, so it must not be called after Replay returns.
    hooks.AfterPass = [&](double Seconds) {
        ++passes;
        if (o.Trace)
            Trace(passes, sounds);
        if (!o.Plot.empty())
            history.Add(Seconds, sounds, Datasets);
    };
    hooks.PassFailed = [](const std::string& Text) { Say(Text); };
    // Without --seconds the time of the drive's last step is the end.
    RenderDrive(*device, sounds, Datasets, drive, o.Seconds > 0 ? o.Seconds : drive.back().Seconds, hooks);
    StopSounds(sounds);
    device->StopRecording();
    // Asked only after StopRecording, because an error may show up as the recording ends.
    const bool failed = SayLosses(*device, recordingFailed);
    if (!o.Plot.empty())
        if (const int plotted = Plot([&] { PlotRun(history, o.Plot); }))
            return plotted;
    return failed ? ExitCannotWrite : ExitOk;
}

} // namespace klang
