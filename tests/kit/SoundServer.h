#pragma once
// A real sound server for the tests that play through one, started on a private runtime folder
// (its sockets there) with two null sinks, "kora_a" (the default) and "kora_b", and ended when
// the object goes: PulseAudio, or PipeWire with its session manager and its PulseAudio service
// on a session bus of its own. Programs the test starts reach it through Environment(), with
// SDL's audio driver set; a sink's monitor is recorded with parec, or pw-record on PipeWire.

#include <signal.h>
#include <sys/types.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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
    enum class TKind { PulseAudio, PipeWire };
    // The sinks' descriptions: the names SDL lists them by.
    static constexpr const char* SinkA = "KoraA";
    static constexpr const char* SinkB = "KoraB";

    // Driver: SDL's audio driver for the programs the test starts.
    explicit TSoundServer(TKind Kind = TKind::PulseAudio, const char* Driver = "pulseaudio") : FKind(Kind)
    {
        if (!QCoreApplication::instance())
            App();
        const QString runtime = QString::fromStdString(FRuntime.Path().string());
        FEnvironment = QProcessEnvironment::systemEnvironment();
        FEnvironment.insert("XDG_RUNTIME_DIR", runtime);
        FEnvironment.insert("HOME", runtime);
        FEnvironment.insert("SDL_AUDIODRIVER", Driver);
        FEnvironment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
        for (const char* name : {"PULSE_SERVER", "PULSE_SINK", "PIPEWIRE_REMOTE", "DISPLAY", "WAYLAND_DISPLAY"})
            FEnvironment.remove(name);
        std::ofstream(FRuntime.File("kora.pa")) << "load-module module-native-protocol-unix\n"
                                                   "load-module module-null-sink sink_name=kora_a "
                                                   "sink_properties=device.description=KoraA\n"
                                                   "load-module module-null-sink sink_name=kora_b "
                                                   "sink_properties=device.description=KoraB\n"
                                                   "set-default-sink kora_a\n";
        const QStringList needed = Kind == TKind::PulseAudio
                                       ? QStringList{"pulseaudio", "pactl", "parec"}
                                       : QStringList{"pipewire", "wireplumber", "pipewire-pulse", "pactl", "pw-record",
                                                     "pw-cli", "dbus-daemon"};
        for (const QString& program : needed)
            if (QStandardPaths::findExecutable(program).isEmpty()) {
                FWhyNot = program.toStdString() + " is not installed (scripts/setup installs it)";
                return;
            }
        if (Kind == TKind::PipeWire) {
            FBus = Spawn("dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + runtime + "/bus"});
            if (!WaitUntil([&] { return std::filesystem::exists(FRuntime.Path() / "bus"); }, 5000)) {
                FWhyNot = "the session bus did not start";
                return;
            }
        }
        Start();
    }
    ~TSoundServer()
    {
        End();
        if (FBus)
            Kill(*FBus);
    }
    TSoundServer(const TSoundServer&) = delete;
    TSoundServer& operator=(const TSoundServer&) = delete;

    TKind Kind() const { return FKind; }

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
            if (Server.FKind == TKind::PulseAudio)
                FProcess.start("parec", {"-d", QString::fromStdString(Sink + ".monitor"), "--raw",
                                         "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"});
            else
                // Without capture.sink a sink as the target gives the default source instead.
                FProcess.start("pw-record", {"-P", "{ stream.capture.sink=true }", "--target", QString::fromStdString(Sink),
                                             "--format", "f32", "--rate", "48000", "--channels", "2", "-"});
            FProcess.waitForStarted(5000);
        }
        ~TMonitor() { Stop(); }
        // Interleaved stereo, what reached the monitor.
        std::vector<float> Samples()
        {
            Stop();
            std::ifstream in(FPath, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // pw-record writes a wave file's header before the samples.
            if (bytes.compare(0, 4, "RIFF") == 0)
                if (const std::size_t data = bytes.find("data"); data != std::string::npos)
                    bytes.erase(0, data + 8);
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
    std::unique_ptr<QProcess> Spawn(const QString& Program, const QStringList& Args)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(FEnvironment);
        p->setProcessChannelMode(QProcess::ForwardedOutputChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(Program, Args);
        p->waitForStarted(5000);
        return p;
    }
    static void Kill(QProcess& Process)
    {
        if (Process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(Process.processId()), SIGKILL);
        Process.waitForFinished(5000);
    }
    bool Running() const
    {
        for (const auto& p : FServer)
            if (p->state() == QProcess::NotRunning)
                return false;
        return true;
    }
    void Start()
    {
        if (FKind == TKind::PulseAudio) {
            FServer.push_back(Spawn("pulseaudio", {"-n", "-F", QString::fromStdString(FRuntime.File("kora.pa")),
                                                   "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                                   "--log-level=error"}));
        } else {
            // The session manager gives up when PipeWire does not answer yet.
            FServer.push_back(Spawn("pipewire", {}));
            WaitUntil([&] {
                QProcess info;
                info.setProcessEnvironment(FEnvironment);
                info.start("pw-cli", {"info", "0"});
                return (info.waitForFinished(5000) && info.exitCode() == 0) || !Running();
            });
            for (const char* program : {"wireplumber", "pipewire-pulse"})
                FServer.push_back(Spawn(program, {}));
            // PipeWire's PulseAudio service makes null sinks as PulseAudio does, on request.
            if (WaitUntil([&] { return Pactl({"info"}).find("Server Name") != std::string::npos || !Running(); })) {
                Load("kora_a", SinkA);
                Load("kora_b", SinkB);
            }
        }
        const bool up = WaitUntil([&] {
            return (Pactl({"list", "short", "sinks"}).find("kora_b") != std::string::npos &&
                    Pactl({"set-default-sink", "kora_a"}).empty() &&
                    Pactl({"info"}).find("Default Sink: kora_a") != std::string::npos) ||
                   !Running();
        });
        if (!up || !Running())
            FWhyNot = std::string(FKind == TKind::PulseAudio ? "PulseAudio" : "PipeWire") + " did not start";
    }
    void End()
    {
        for (const auto& p : FServer)
            Kill(*p);
        FServer.clear();
    }

    TKind FKind;
    TTempDir FRuntime;
    QProcessEnvironment FEnvironment;
    std::vector<std::unique_ptr<QProcess>> FServer;
    std::unique_ptr<QProcess> FBus;
    std::string FWhyNot;
};

} // namespace kit
