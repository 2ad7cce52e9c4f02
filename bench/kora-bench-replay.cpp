// kora-bench-replay [--runs N]: how fast kora-klang renders the demo's drive offline. The demo
// server (beside this program) writes one round of its built-in drive, 120 seconds at 20 messages
// a second; kora-klang (beside it too) then renders it with the demo set into a WAV file, as a
// whole program run: start, loading the set and its wave files, rendering and writing included.
// Reports every run's wall time, the median, and how many times real time that is.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/BenchKit.h"
#include "os/uSystem.h"

namespace {

constexpr double DriveSeconds = 120;

const bench::TProgram Program{"kora-bench-replay", "usage: kora-bench-replay [--runs N]"};

// Runs Command (a program beside this one) with Args to its end; its wall time in seconds.
double Run(const std::string& Command, const QStringList& Args)
{
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    p.start(QString::fromStdString(ExecutableDir() + Command), Args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        bench::Fail(Program, Command + " " + Args.join(' ').toStdString() + " failed: " + p.readAllStandardError().toStdString());
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int runs = 7;
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == "--runs" && args[2].toInt() > 0)
        runs = args[2].toInt();
    else if (args.size() != 1)
        bench::Fail(Program, Program.Usage);

    QTemporaryDir dir;
    const QString drive = dir.filePath("drive.csv");
    Run("kora-demo-server", {"--write-drive", drive});
    const QString set = QString::fromStdString(ExecutableDir() + "demo.xml");

    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        seconds.push_back(Run("kora-klang", {"--set", set, "--replay", drive, "--record", dir.filePath("mix.wav")}));
        std::printf("run %d: %.3f s\n", i + 1, seconds.back());
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("median %.3f s for the %g s drive: %.0f times real time (target: under 0.5 s, 240 times)\n", median,
                DriveSeconds, DriveSeconds / median);
    return 0;
}
