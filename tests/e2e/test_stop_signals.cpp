// kora-klang stopped by SIGINT or SIGTERM at any moment of a live run: while a set loads that
// takes seconds, and before the program could catch a signal at all. Each must end the run
// within about a second, with exit status 0 and "stopped by a signal" on stderr.

#include <csignal>
#include <fstream>
#include <string>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "tests/kit/EventLoop.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

const QString DemoSet = KORA_BIN_DIR "/demo.xml";

// "a second" on a loaded machine (the tests run beside builds), with the sanitizers.
constexpr qint64 EndsWithinMs = 3000;

// Whether the process has a handler for Signal (the caught mask in /proc/PID/status).
bool Catches(qint64 Pid, int Signal)
{
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (Signal - 1) & 1) != 0;
    return false;
}

// A wave just under the stream threshold in G.721, which libsndfile decodes at a few megasamples
// a second: it is decoded whole at load time, in 0.6 to 1.6 s on the project's machine. Twelve
// sounds over it take 8 to 20 s to load, and the load is where the signals below come.
std::string SlowSet(const kit::TTempDir& Dir)
{
    const int frames = 4000000; // 8,000,000 bytes decoded as 16-bit mono; the threshold is 8 MiB
    kit::WriteWave(Dir.File("slow.wav"), 8000, 1, kit::Sine(440, 8000, frames / 8000.0), SF_FORMAT_G721_32);
    const std::string set = Dir.File("slow.xml");
    std::ofstream xml(set);
    xml << "<soundset name=\"Langsam\">\n";
    for (int i = 0; i < 12; ++i)
        xml << "<sound name=\"Langsam " << i << "\" looped=\"True\"><file name=\"slow.wav\"/></sound>\n";
    xml << "</soundset>\n";
    return set;
}

TEST(StopSignals, EndTheRunCleanlyAtAnyMoment)
{
    kit::App();
    kit::TTempDir dir;
    const std::string slowSet = SlowSet(dir);
    // A server that accepts and says nothing: a run that got past its load would wait on it.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

    const struct TCase {
        const char* Name;
        int Signal;
        bool Early; // sent at once, to a program that starts with the signal blocked
    } cases[] = {
        {"SIGTERM while the set loads", SIGTERM, false},
        {"SIGINT while the set loads", SIGINT, false},
        // Blocked, the signal waits for the moment kora-klang can first take one: the start of
        // its own code. A program that caught it only later would let the run go on.
        {"SIGTERM before it could be caught", SIGTERM, true},
        {"SIGINT before it could be caught", SIGINT, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QProcess klang;
        klang.setProgram(KORA_KLANG);
        const QStringList set = c.Early ? QStringList{"--set", DemoSet}
                                        : QStringList{"--set", QString::fromStdString(slowSet), "--base",
                                                      QString::fromStdString(dir.Path().string())};
        klang.setArguments(set + QStringList{"--server", "127.0.0.1", "--port", QString::number(server.serverPort()),
                                             "--audio", "null", "--seconds", "60"});
        if (c.Early)
            klang.setChildProcessModifier([] {
                sigset_t both;
                sigemptyset(&both);
                sigaddset(&both, SIGINT);
                sigaddset(&both, SIGTERM);
                sigprocmask(SIG_BLOCK, &both, nullptr);
            });
        klang.start();
        ASSERT_TRUE(klang.waitForStarted(10000));
        if (!c.Early) {
            // Once it catches the signal, the load is about to begin; a moment later it is under way.
            ASSERT_TRUE(kit::WaitUntil([&] { return Catches(klang.processId(), c.Signal); }, 20000));
            QElapsedTimer settle;
            settle.start();
            kit::WaitUntil([&] { return settle.elapsed() > 300; });
            ASSERT_EQ(klang.state(), QProcess::Running) << klang.readAllStandardError().toStdString();
        }
        ::kill(static_cast<pid_t>(klang.processId()), c.Signal);
        QElapsedTimer ending;
        ending.start();
        const bool ended = klang.waitForFinished(20000);
        const qint64 took = ending.elapsed();
        if (!ended) {
            klang.kill();
            klang.waitForFinished();
        }
        ASSERT_TRUE(ended);
        EXPECT_LT(took, EndsWithinMs);
        EXPECT_EQ(klang.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(klang.exitCode(), 0);
        EXPECT_EQ(klang.readAllStandardError().toStdString(), "kora-klang: stopped by a signal\n");
    }
}

} // namespace
