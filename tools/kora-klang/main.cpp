// kora-klang: the headless front end. The same engine and protocol as the window, no widgets:
// it loads a sound set, connects, starts the audio as soon as values arrive and plays until the
// server closes, a time is up, or it is interrupted. It can record the mix and the values, trace
// every update pass, draw what the run did, reload the set when it is edited, render a recorded
// drive offline, and check a set.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <QGuiApplication>
#include <QTimer>

#include "audio/DXSounds.h"
#include "link/uDataLink.h"
#include "net/WSocket.h"
#include "os/uStopSignal.h"
#include "os/uSystem.h"
#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "sound/uSound.h"
#include "tools/kora-klang/uKlangCheck.h"
#include "tools/kora-klang/uKlangHeadless.h"
#include "tools/kora-klang/uKlangOptions.h"
#include "tools/kora-klang/uKlangReplay.h"
#include "tools/uRunPlot.h"

using namespace klang;

int main(int argc, char* argv[])
{
    // First of all, so that a signal at any moment of a live run ends it as cleanly as a later one.
    NoteStopSignals();
    DropHarmlessQtNotices();
    // Painting a picture takes the GUI side of Qt (its fonts), which costs time at start and talks
    // to the desktop: only a run that draws has it, and it never shows a window.
    std::unique_ptr<QCoreApplication> application;
    if (std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strncmp(a, "--plot", 6) == 0; })) {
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

    TDXSound sound;
    ChooseDevice(sound, o);
    try {
        sound.Initialize();
    } catch (const std::exception& e) {
        Say(e.what());
        return ExitAudio;
    }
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
    bool recordingFailed = false;
    WatchRecording(*sound.DSound(), recordingFailed);
    WatchOutput(*sound.DSound());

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
        CheckStop();
        if (o.Watch)
            PrintWarnings(o, sounds);
    } catch (const EStopped& e) {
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
    link.SetHost(&*host);
    link.SetDatasets(&datasets);
    link.CliSocket.OnHandlerError = [](TWSocket&, const std::exception& e) { Say(e.what()); };

    try {
        link.CliSocket.SetPort(o.Port);
        link.CliSocket.SetAddr(o.Server);
        link.CliSocket.SetProto("tcp");
        link.CliSocket.Connect();
    } catch (const std::exception& e) {
        Say("cannot connect to " + o.Server + ":" + o.Port + ": " + e.what());
        return ExitConnection;
    }

    const auto started = std::chrono::steady_clock::now();
    const bool progress = isatty(STDERR_FILENO);
    std::uint64_t lastMessages = 0;
    int ticks = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (StopRequested() || (o.Seconds > 0 && elapsed >= o.Seconds)) {
            char seconds[64];
            std::snprintf(seconds, sizeof seconds, "%g seconds are up", o.Seconds);
            Say(StopRequested() ? EStopped().what() : seconds);
            poll.stop();
            QCoreApplication::exit(host->ExitStatus);
            return;
        }
        if (progress && ++ticks % 20 == 0) {
            int playing = 0;
            for (int i = 0; i < sounds.Count(); ++i)
                playing += sounds.Get(i).FStream->Playing() ? 1 : 0;
            const TDirectSound::TLateBlocks late = sound.DSound()->LateBlocks();
            std::fprintf(stderr, "\r%7.1f s  %7llu messages/s  %d of %d sounds playing  late %llu/%llu  %s\033[K",
                         elapsed, static_cast<unsigned long long>(host->Messages - lastMessages), playing,
                         sounds.Count(), static_cast<unsigned long long>(late.Asked),
                         static_cast<unsigned long long>(late.Rendered),
                         sound.DSound()->OutputHeard() ? DescribeOutput(sound).c_str() : "no output, trying again");
            lastMessages = host->Messages;
        }
    });
    poll.start(50);

    int status = QCoreApplication::exec();
    if (progress)
        std::fputs("\r\033[K", stderr); // what ended the run has been said on a line of its own
    poll.stop();
    // Stop the audio and finish the recordings before anything is torn down.
    StopSounds(sounds);
    sound.Primary().Stop();
    if (sound.DSound()->Recording())
        sound.DSound()->StopRecording();
    if (SayLosses(*sound.DSound(), recordingFailed) && status == ExitOk)
        status = ExitCannotWrite;
    if (!o.Plot.empty())
        if (const int plotted = Plot([&] { PlotRun(host->History, o.Plot); }))
            return status == ExitOk ? plotted : status;
    return status;
}
