// kora-bench-throughput: how many value messages per second the window handles end to end over
// loopback, and whether its memory grows while it does; with --headless, the same of kora-klang.
//
// kora-demo-server (beside this program) replays one value, RPM, as fast as the client takes it,
// so every CMD_DATA carries one record. The real window TMain, on Qt's offscreen platform and
// SDL's dummy audio driver (real time, no sound card), loads a set of 32 looped sounds whose
// expressions read the demo's values, connects, starts the audio and handles every message as
// it would for a user: packet buffer, registry, update pass over the 32 sounds, list refresh.
// Counted from one second after the start, for --seconds (default 60); the resident memory is
// read at 10 s (or half the run, when shorter) and at the end. --inspector opens the window's
// inspector on the first sound before connecting: its 30 Hz view must cost the flood next to nothing.
//
// --headless floods `kora-klang --audio null` on the demo set instead, from a server of this
// program's that writes CMD_DATA messages (one RPM record each) as fast as the client takes them;
// what the client took is counted from the bytes the kernel accepted once its buffers are full.
// --failing makes every RPM NaN, so that every update pass fails, at the engine sound.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "app/uMain.h"
#include "bench/BenchKit.h"
#include "link/uWireFormat.h"
#include "os/uSystem.h"
#include "sound/uSound.h"

namespace {

constexpr int Sounds = 32;
constexpr double WarmUpSeconds = 1;

const char* const Usage =
    "usage: kora-bench-throughput [--seconds N] [--inspector | --headless [--failing]]   (N > 0, default 60)\n";
const bench::TProgram Program{"kora-bench-throughput", Usage};

struct TOptions {
    double Seconds = 60;
    bool Headless = false, Failing = false;
    bool Inspector = false; // the window's inspector open beside it, on the first sound
};

// Any argument it does not know gets the usage, --help with status 0.
TOptions ReadOptions(int Argc, char* Argv[])
{
    TOptions o;
    for (int i = 1; i < Argc; ++i) {
        const std::string arg = Argv[i];
        if (arg == "--headless") {
            o.Headless = true;
        } else if (arg == "--failing") {
            o.Failing = true;
        } else if (arg == "--inspector") {
            o.Inspector = true;
        } else if (arg == "--seconds" && i + 1 < Argc) {
            char* end = nullptr;
            o.Seconds = std::strtod(Argv[++i], &end);
            if (*end || !(o.Seconds > 0)) {
                std::fputs(Usage, stderr);
                std::exit(64);
            }
        } else {
            std::fputs(Usage, stderr);
            std::exit(arg == "--help" ? 0 : 64);
        }
    }
    if ((o.Failing && !o.Headless) || (o.Inspector && o.Headless)) {
        std::fputs(Usage, stderr);
        std::exit(64);
    }
    return o;
}

// 32 looped sounds over the demo's wave files, each with a volume, a pan and a frequency
// expression, the frequency a sum of two curves.
std::string SoundSet()
{
    const char* const waves[] = {"engine", "wind", "tyres", "click", "warning"};
    std::string xml = "<soundset name=\"Durchsatz\">\n";
    for (int k = 0; k < Sounds; ++k) {
        xml += "<sound name=\"Klang " + std::to_string(k + 1) + "\" looped=\"True\"><file name=\"demo\\" +
               waves[k % 5] + ".wav\"/>"
               "<volume value=\"Load\"><refpoint x=\"0\" y=\"0." + std::to_string(50 + k) + "\"/><refpoint x=\"1\" y=\"1\"/></volume>"
               "<pan value=\"Steering\"><refpoint x=\"-1\" y=\"-1\"/><refpoint x=\"1\" y=\"1\"/></pan>"
               "<frequency operator=\"ADD\">"
               "<dependency value=\"RPM\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"6000\" y=\"0.8\"/></dependency>"
               "<dependency value=\"Speed\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"200\" y=\"0.2\"/></dependency>"
               "</frequency></sound>\n";
    }
    return xml + "</soundset>\n";
}

// RPM running up and down in 1000 messages; the server starts the file over when it ends.
std::string Replay()
{
    std::string csv = "seconds,id,name,value\n";
    for (int i = 0; i < 1000; ++i)
        csv += std::to_string(i) + ",1,RPM," + std::to_string(800 + 5 * (i < 500 ? i : 1000 - i)) + "\n";
    return csv;
}

std::string ReadFile(const QString& Path)
{
    std::ifstream in(Path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
double StatusMiB(qint64 Pid, const std::string& Field)
{
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(Field + ":", 0) == 0)
            return std::stod(line.substr(Field.size() + 1)) / 1024.0;
    return 0;
}

// CMD_DATA with one RPM (ID 1) record.
std::string RpmMessage(float Rpm)
{
    return wire::Frame(wire::Data(wire::Record(1, Rpm)));
}

int Headless(double Seconds, bool Failing)
{
    // 64 KiB of messages, RPM running up and down (or NaN throughout).
    std::string chunk;
    std::size_t perChunk = 0;
    for (int i = 0; chunk.size() < 64 * 1024; ++i, ++perChunk)
        chunk += RpmMessage(Failing ? std::numeric_limits<float>::quiet_NaN()
                                    : static_cast<float>(800 + 5 * (i % 1000 < 500 ? i % 1000 : 1000 - i % 1000)));
    const double messageLen = static_cast<double>(chunk.size()) / static_cast<double>(perChunk);

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        bench::Fail(Program, "cannot listen: " + server.errorString().toStdString());
    QProcess klang;
    klang.setProgram(QString::fromStdString(ExecutableDir() + "kora-klang"));
    klang.setArguments({"--set", QString::fromStdString(ExecutableDir() + "demo.xml"), "--server", "127.0.0.1",
                        "--port", QString::number(server.serverPort()), "--audio", "null", "--seconds",
                        QString::number(Seconds + WarmUpSeconds + 30)});
    klang.start();
    if (!klang.waitForStarted(10000))
        bench::Fail(Program, "kora-klang did not start: " + klang.errorString().toStdString());

    QTcpSocket* peer = nullptr;
    std::uint64_t written = 0, startWritten = 0; // bytes the kernel took
    QElapsedTimer clock;
    double startSeconds = -1, earlyRss = 0;
    const double earlyAt = std::min(10.0, Seconds / 2);
    auto feed = [&] {
        if (!peer || peer->state() != QAbstractSocket::ConnectedState)
            return;
        peer->readAll();
        while (peer->bytesToWrite() < 1 << 20)
            peer->write(chunk.data(), static_cast<qint64>(chunk.size()));
    };
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::bytesWritten, [&](qint64 n) {
            written += static_cast<std::uint64_t>(n);
            feed();
        });
        QObject::connect(peer, &QTcpSocket::readyRead, feed);
        QObject::connect(peer, &QTcpSocket::disconnected, [&] { bench::Fail(Program, "kora-klang closed the connection"); });
        const std::string accepted = wire::Frame(wire::Reply(wire::CMD_HELLO_REPLY, 0));
        peer->write(accepted.data(), static_cast<qint64>(accepted.size()));
        clock.start();
        feed();
    });
    QObject::connect(&klang, &QProcess::finished,
                     [&] { bench::Fail(Program, "kora-klang ended early: " + klang.readAllStandardError().toStdString()); });

    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!clock.isValid())
            return;
        const double now = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        if (startSeconds < 0) {
            if (now >= WarmUpSeconds) {
                startSeconds = now;
                startWritten = written;
            }
            return;
        }
        const double run = now - startSeconds;
        if (earlyRss == 0 && run >= earlyAt)
            earlyRss = StatusMiB(klang.processId(), "VmRSS");
        if (run < Seconds)
            return;
        const double lateRss = StatusMiB(klang.processId(), "VmRSS"), peak = StatusMiB(klang.processId(), "VmHWM");
        const double rate = static_cast<double>(written - startWritten) / messageLen / run;
        std::printf("kora-bench-throughput: kora-klang --audio null, the demo set, one record per CMD_DATA%s\n"
                    "  messages taken     %.0f in %.1f s: %.0f per second (target 500000)%s\n"
                    "  resident memory    %.1f MiB at %.0f s, %.1f MiB at %.0f s: %+.1f MiB; peak %.1f MiB\n",
                    Failing ? ", RPM NaN: every update pass fails" : "", rate * run, run, rate,
                    rate < 500000 ? ", BELOW TARGET" : "", earlyRss, earlyAt, lateRss, run, lateRss - earlyRss, peak);
        std::fflush(stdout);
        tick.stop();
        QObject::disconnect(&klang, &QProcess::finished, nullptr, nullptr);
        QObject::disconnect(peer, &QTcpSocket::disconnected, nullptr, nullptr);
        klang.terminate();
        klang.waitForFinished(5000);
        QCoreApplication::quit();
    });
    tick.start(10);
    return QCoreApplication::exec();
}

// Starts the demo server beside this program on a free port, replaying Replay as fast as the
// client takes it, its messages into Log; the port it listens on.
QString StartServer(QProcess& Server, const QString& Replay, const QString& Log)
{
    Server.setProgram(QString::fromStdString(ExecutableDir() + "kora-demo-server"));
    Server.setArguments({"--port", "0", "--rate", "0", "--replay", Replay});
    Server.setStandardErrorFile(Log);
    Server.start();
    QElapsedTimer waiting;
    waiting.start();
    const QRegularExpression listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    for (;;) {
        if (waiting.elapsed() > 10000 || Server.state() == QProcess::NotRunning)
            bench::Fail(Program, "kora-demo-server did not start: " + Server.errorString().toStdString() + "\n" + ReadFile(Log));
        QThread::msleep(10);
        const auto m = listening.match(QString::fromStdString(ReadFile(Log)));
        if (m.hasMatch())
            return m.captured(1);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    const TOptions options = ReadOptions(argc, argv);
    const double seconds = options.Seconds;
    if (options.Headless) {
        QCoreApplication app(argc, argv);
        return Headless(seconds, options.Failing);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    QApplication app(argc, argv);

    QTemporaryDir dir;
    const QString setPath = dir.filePath("durchsatz.xml"), replayPath = dir.filePath("rpm.csv");
    std::ofstream(setPath.toStdString()) << SoundSet();
    std::ofstream(replayPath.toStdString()) << Replay();
    QElapsedTimer waiting;
    waiting.start();
    QProcess server;
    const QString port = StartServer(server, replayPath, dir.filePath("server.log"));

    TMain w([] { return true; });
    w.dlgLoadSet->setOption(QFileDialog::DontUseNativeDialog);
    w.show();

    // A message box would wait for a click that never comes: take its text and end the run.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            bench::Fail(Program, "the window says: " + box->text().toStdString());
    });
    boxes.start(50);

    QTimer::singleShot(0, w.dlgLoadSet, [&] {
        w.dlgLoadSet->selectFile(setPath);
        static_cast<QDialog*>(w.dlgLoadSet)->accept();
    });
    w.BtnLoad->click();
    if (!w.Sounds() || w.Sounds()->Count() != Sounds)
        bench::Fail(Program, "the sound set did not load");

    if (options.Inspector)
        w.OpenInspector(0);
    w.cbPort->setEditText(port);
    w.btnConnect->click();

    // The phases of the run, checked from a timer and from the message path: while messages
    // stream in, the socket's handler may hold the event loop for long stretches.
    QElapsedTimer clock;
    std::uint64_t messages = 0, startMessages = 0;
    double startSeconds = -1, startCpu = 0, earlyRss = 0, lateRss = 0, run = 0;
    const double earlyAt = std::min(10.0, seconds / 2);
    bool done = false;
    auto check = [&] {
        if (done)
            return;
        if (!clock.isValid()) {
            if (waiting.elapsed() > 20000)
                bench::Fail(Program, "no values arrived");
            if (w.bStartStop->isEnabled()) {
                w.bStartStop->click();
                clock.start();
            }
            return;
        }
        const double now = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        if (startSeconds < 0) {
            if (now >= WarmUpSeconds) {
                startSeconds = now;
                startMessages = messages;
                startCpu = bench::ProcessSeconds();
            }
            return;
        }
        run = now - startSeconds;
        if (earlyRss == 0 && run >= earlyAt)
            earlyRss = bench::ResidentMiB();
        if (run < seconds)
            return;
        lateRss = bench::ResidentMiB();
        done = true;
        const double rate = static_cast<double>(messages - startMessages) / run;
        const double cpu = bench::ProcessSeconds() - startCpu;
        std::printf("kora-bench-throughput: the window%s, %d looped sounds, audio started, one record per CMD_DATA\n"
                    "  messages handled   %llu in %.1f s: %.0f per second (target 50000)%s\n"
                    "  window process     %.0f %% of one core, %.1f us of its CPU time per message\n"
                    "  resident memory    %.1f MiB at %.0f s, %.1f MiB at %.0f s: %+.1f MiB\n",
                    options.Inspector ? " with the inspector open" : "", Sounds,
                    static_cast<unsigned long long>(messages - startMessages), run, rate,
                    rate < 50000 ? ", BELOW TARGET" : "", 100 * cpu / run, 1e6 * cpu / static_cast<double>(messages - startMessages), earlyRss, earlyAt,
                    lateRss, run, lateRss - earlyRss);
        std::fflush(stdout);
        QApplication::quit();
    };

    // Every message passes here on its way to the protocol.
    auto deliver = w.CliLink.CliSocketBuffer.OnReceived;
    w.CliLink.CliSocketBuffer.OnReceived = [&](TCiaBuffer& Buffer) {
        if (++messages % 256 == 0)
            check();
        deliver(Buffer);
    };
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, check);
    tick.start(10);

    const int status = QApplication::exec();
    w.close();
    server.terminate();
    server.waitForFinished(5000);
    return status;
}
