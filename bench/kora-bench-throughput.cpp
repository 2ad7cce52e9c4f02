// kora-bench-throughput: how many value messages per second the window handles end to end over
// loopback, and whether its memory grows while it does.
//
// kora-demo-server (beside this program) replays one value, RPM, as fast as the client takes it,
// so every CMD_DATA carries one record. The real window TMain, on Qt's offscreen platform and
// SDL's dummy audio driver (real time, no sound card), loads a set of 32 looped sounds whose
// expressions read the demo's values, connects, starts the audio and handles every message as
// it would for a user: packet buffer, registry, update pass over the 32 sounds, list refresh.
// Counted from one second after the start, for --seconds (default 60); the resident memory is
// read at 10 s (or half the run, when shorter) and at the end.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "app/uMain.h"
#include "bench/BenchKit.h"
#include "platform/uSystem.h"
#include "sound/uSound.h"

namespace {

constexpr int Sounds = 32;
constexpr double WarmUpSeconds = 1;

const char* const Usage = "usage: kora-bench-throughput [--seconds N]   (N > 0, default 60)\n";
const bench::TProgram Program{"kora-bench-throughput", Usage};

// The one option, --seconds; any other argument gets the usage, --help with status 0.
double ReadSeconds(int argc, char* argv[])
{
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtod(argv[++i], &end);
            if (*end || !(seconds > 0)) {
                std::fputs(Usage, stderr);
                std::exit(64);
            }
        } else {
            std::fputs(Usage, stderr);
            std::exit(arg == "--help" ? 0 : 64);
        }
    }
    return seconds;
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

// Starts the demo server beside this program on a free port, replaying Replay as fast as the
// client takes it, its messages into Log; the port it listens on.
QString StartServer(QProcess& server, const QString& replay, const QString& log)
{
    server.setProgram(QString::fromStdString(ExecutableDir() + "kora-demo-server"));
    server.setArguments({"--port", "0", "--rate", "0", "--replay", replay});
    server.setStandardErrorFile(log);
    server.start();
    QElapsedTimer waiting;
    waiting.start();
    const QRegularExpression listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    for (;;) {
        if (waiting.elapsed() > 10000 || server.state() == QProcess::NotRunning)
            bench::Fail(Program, "kora-demo-server did not start: " + server.errorString().toStdString() + "\n" + ReadFile(log));
        QThread::msleep(10);
        const auto m = listening.match(QString::fromStdString(ReadFile(log)));
        if (m.hasMatch())
            return m.captured(1);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    const double seconds = ReadSeconds(argc, argv);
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
        std::printf("kora-bench-throughput: the window, %d looped sounds, audio started, one record per CMD_DATA\n"
                    "  messages handled   %llu in %.1f s: %.0f per second (target 50000)%s\n"
                    "  window process     %.0f %% of one core, %.1f us of its CPU time per message\n"
                    "  resident memory    %.1f MiB at %.0f s, %.1f MiB at %.0f s: %+.1f MiB\n",
                    Sounds, static_cast<unsigned long long>(messages - startMessages), run, rate,
                    rate < 50000 ? ", BELOW TARGET" : "", 100 * cpu / run, 1e6 * cpu / static_cast<double>(messages - startMessages), earlyRss, earlyAt,
                    lateRss, run, lateRss - earlyRss);
        std::fflush(stdout);
        QApplication::quit();
    };

    // Every message passes here on its way to the protocol.
    auto deliver = w.CliLink.CliSocketBuffer.OnReceived;
    w.CliLink.CliSocketBuffer.OnReceived = [&](TCiaBuffer& buffer) {
        if (++messages % 256 == 0)
            check();
        deliver(buffer);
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
