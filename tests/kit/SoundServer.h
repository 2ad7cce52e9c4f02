#pragma once
// A real PulseAudio server for the tests that play through one: started on a private runtime
// folder (its socket there), with two null sinks, "kora_a" (the default) and "kora_b"; ended when
// the object goes. Programs the test starts reach it through Environment(); a sink's monitor is
// recorded with parec.

#include <signal.h>
#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include "tests/kit/EventLoop.h"
#include "tests/kit/TempDir.h"

namespace kit {

class TSoundServer {
public:
    // The sinks' descriptions: the names SDL lists them by.
    static constexpr const char* SinkA = "KoraA";
    static constexpr const char* SinkB = "KoraB";

    TSoundServer()
    {
        if (!QCoreApplication::instance())
            App();
        FEnvironment = QProcessEnvironment::systemEnvironment();
        FEnvironment.insert("XDG_RUNTIME_DIR", QString::fromStdString(FRuntime.Path().string()));
        FEnvironment.insert("HOME", QString::fromStdString(FRuntime.Path().string()));
        FEnvironment.insert("SDL_AUDIODRIVER", "pulseaudio");
        FEnvironment.remove("PULSE_SERVER");
        FEnvironment.remove("PULSE_SINK");
        std::ofstream(FRuntime.File("kora.pa")) << "load-module module-native-protocol-unix\n"
                                                   "load-module module-null-sink sink_name=kora_a "
                                                   "sink_properties=device.description=KoraA\n"
                                                   "load-module module-null-sink sink_name=kora_b "
                                                   "sink_properties=device.description=KoraB\n"
                                                   "set-default-sink kora_a\n";
        if (QStandardPaths::findExecutable("pulseaudio").isEmpty() || QStandardPaths::findExecutable("pactl").isEmpty()) {
            FWhyNot = "PulseAudio is not installed (scripts/setup installs it)";
            return;
        }
        Start();
    }
    ~TSoundServer() { End(); }
    TSoundServer(const TSoundServer&) = delete;
    TSoundServer& operator=(const TSoundServer&) = delete;

    // Empty when the server runs; else why it does not, for GTEST_SKIP.
    const std::string& WhyNot() const { return FWhyNot; }
    const QProcessEnvironment& Environment() const { return FEnvironment; }

    // Ends the server at once, as a crash would, and starts it again after DownMs.
    void Restart(int DownMs)
    {
        End();
        Settle(DownMs);
        Start();
    }

    // pactl with Args against this server; its output.
    std::string Pactl(const QStringList& Args) const
    {
        QProcess p;
        p.setProcessEnvironment(FEnvironment);
        p.start("pactl", Args);
        p.waitForFinished(10000);
        return p.readAllStandardOutput().toStdString();
    }
    // The null sink Name ("kora_b") taken away, or made again.
    void Unload(const std::string& Name)
    {
        for (const QString& line : QString::fromStdString(Pactl({"list", "short", "modules"})).split('\n'))
            if (line.contains(QString::fromStdString("sink_name=" + Name + " ")))
                Pactl({"unload-module", line.section('\t', 0, 0)});
    }
    void Load(const std::string& Name, const std::string& Description)
    {
        Pactl({"load-module", "module-null-sink", QString::fromStdString("sink_name=" + Name),
               QString::fromStdString("sink_properties=device.description=" + Description)});
    }

    // Records the monitor of the sink Name from now on, 48 kHz float stereo, until the returned
    // recorder goes or is read.
    class TMonitor {
    public:
        TMonitor(const TSoundServer& Server, const std::string& Sink, const std::string& Path) : FPath(Path)
        {
            FProcess.setProcessEnvironment(Server.FEnvironment);
            FProcess.setStandardOutputFile(QString::fromStdString(Path));
            FProcess.start("parec", {"-d", QString::fromStdString(Sink + ".monitor"), "--raw", "--format=float32le",
                                     "--rate=48000", "--channels=2", "--latency-msec=20"});
            FProcess.waitForStarted(5000);
        }
        ~TMonitor() { Stop(); }
        // Interleaved stereo, what reached the monitor.
        std::vector<float> Samples()
        {
            Stop();
            std::ifstream in(FPath, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<float> samples(bytes.size() / sizeof(float));
            std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
            return samples;
        }

    private:
        void Stop()
        {
            if (FProcess.state() != QProcess::NotRunning) {
                FProcess.terminate();
                FProcess.waitForFinished(5000);
            }
        }
        std::string FPath;
        QProcess FProcess;
    };

private:
    void Start()
    {
        FServer.setProcessEnvironment(FEnvironment);
        FServer.setProgram("pulseaudio");
        FServer.setArguments({"-n", "-F", QString::fromStdString(FRuntime.File("kora.pa")), "--daemonize=no",
                              "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr", "--log-level=error"});
        FServer.start();
        const bool up = FServer.waitForStarted(5000) &&
                        WaitUntil([&] { return Pactl({"list", "short", "sinks"}).find("kora_b") != std::string::npos ||
                                               FServer.state() == QProcess::NotRunning; });
        if (!up || FServer.state() == QProcess::NotRunning)
            FWhyNot = "PulseAudio did not start: " + FServer.readAllStandardError().toStdString();
    }
    void End()
    {
        if (FServer.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(FServer.processId()), SIGKILL);
        FServer.waitForFinished(5000);
    }

    TTempDir FRuntime;
    QProcessEnvironment FEnvironment;
    QProcess FServer;
    std::string FWhyNot;
};

} // namespace kit
