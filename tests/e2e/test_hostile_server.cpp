// kora-klang against servers that misbehave: a server written here follows a script (greet,
// write, flood, stop reading, close, reset), and each case checks how kora-klang ends (exit
// status, what it says on stderr), which values it handled, and how much memory it took.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "tests/kit/EventLoop.h"
#include "tests/kit/Frames.h"

namespace {

using TBytes = std::string;

const QString DemoSet = KORA_BIN_DIR "/demo.xml";
constexpr std::size_t HelloLen = 27;

const TBytes Accept = kit::Frame(TBytes("\x00\x02\x00", 3));
// The demo set's engine follows RPM (ID 1); NaN makes every update pass fail.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// One step of a server's script.
struct TStep {
    enum TKind { AwaitHello, Write, Repeat, Pause, Close, Reset } What;
    TBytes Data;        // Write, Repeat
    long long Count = 0; // Repeat: copies of Data; Pause: milliseconds
};

TStep AwaitHello() { return {TStep::AwaitHello, {}, 0}; }
TStep Write(const TBytes& Data) { return {TStep::Write, Data, 0}; }
TStep Repeat(const TBytes& Data, long long Count) { return {TStep::Repeat, Data, Count}; }
TStep Pause(int Ms) { return {TStep::Pause, {}, Ms}; }
TStep Close() { return {TStep::Close, {}, 0}; }
TStep Reset() { return {TStep::Reset, {}, 0}; }

// A server on 127.0.0.1 for one client, driven step by step from the test's event loop. Writes
// are paced by what the client takes, so a flood never piles up in this process.
class TScriptServer {
public:
    TScriptServer(std::vector<TStep> Script, bool Reads) : FScript(std::move(Script)), FReads(Reads)
    {
        kit::App();
        EXPECT_TRUE(FServer.listen(QHostAddress::LocalHost, 0));
    }

    QString Port() const { return QString::number(FServer.serverPort()); }
    bool Done() const { return FStep >= FScript.size(); }

    // Moves the script on as far as it can without blocking.
    void Advance()
    {
        if (!FPeer) {
            if (!FServer.hasPendingConnections())
                return;
            FPeer = FServer.nextPendingConnection();
            if (!FReads)
                FPeer->setReadBufferSize(1); // takes (almost) nothing in: the client's writes pile up
        }
        while (!Done()) {
            TStep& s = FScript[FStep];
            if (FReads)
                FGot += FPeer->readAll().size();
            switch (s.What) {
            case TStep::AwaitHello:
                if (FReads && FGot < static_cast<qint64>(HelloLen))
                    return;
                break;
            case TStep::Write:
                FPeer->write(s.Data.data(), static_cast<qint64>(s.Data.size()));
                break;
            case TStep::Repeat: {
                if (FPeer->state() != QAbstractSocket::ConnectedState)
                    break; // the client is gone: the rest cannot be sent
                TBytes chunk;
                while (s.Count > 0 && chunk.size() < 64 * 1024) {
                    chunk += s.Data;
                    --s.Count;
                }
                if (FPeer->bytesToWrite() < 1 << 20)
                    FPeer->write(chunk.data(), static_cast<qint64>(chunk.size()));
                else
                    s.Count += static_cast<long long>(chunk.size() / s.Data.size());
                if (s.Count > 0)
                    return;
                break;
            }
            case TStep::Pause:
                if (!FPaused.isValid())
                    FPaused.start();
                if (FPaused.elapsed() < s.Count)
                    return;
                FPaused.invalidate();
                break;
            case TStep::Close:
                FPeer->disconnectFromHost();
                break;
            case TStep::Reset: {
                // Closing with a zero linger time sends a reset instead of the orderly close.
                const linger hard{1, 0};
                setsockopt(static_cast<int>(FPeer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                FPeer->abort();
                break;
            }
            }
            ++FStep;
        }
    }

private:
    QTcpServer FServer;
    std::vector<TStep> FScript;
    bool FReads;
    QTcpSocket* FPeer = nullptr;
    std::size_t FStep = 0;
    qint64 FGot = 0;
    QElapsedTimer FPaused;
};

// A sanitizer's shadow memory and quarantine say nothing about the program's own growth.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MeasuresMemory = false;
#else
constexpr bool MeasuresMemory = true;
#endif
// kora-klang on the demo set takes about 21 MiB; a client that grew with what it received or
// queued would pass this well before the scripts below end.
constexpr long PeakBoundKiB = 64 * 1024;

struct TRun {
    int Exit = -1;
    std::string Out, Err;
    long PeakKiB = 0; // the largest resident size seen while it ran
};

long PeakResidentKiB(qint64 Pid)
{
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Runs kora-klang on the demo set against Server until it ends.
TRun Klang(TScriptServer& Server, const QStringList& Extra)
{
    QProcess p;
    p.setProgram(KORA_KLANG);
    p.setArguments(QStringList{"--set", DemoSet, "--server", "127.0.0.1", "--port", Server.Port(), "--audio", "null",
                               "--seconds", "60"} +
                   Extra);
    p.start();
    TRun r;
    const bool ended = kit::WaitUntil(
        [&] {
            Server.Advance();
            if (p.state() == QProcess::Running)
                r.PeakKiB = std::max(r.PeakKiB, PeakResidentKiB(p.processId()));
            return p.state() == QProcess::NotRunning;
        },
        90000);
    if (!ended) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "kora-klang did not end";
    }
    r.Exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Out = p.readAllStandardOutput().toStdString();
    r.Err = p.readAllStandardError().toStdString();
    return r;
}

// The RPM values kora-klang recorded, in order.
std::vector<float> RecordedRpm(const QString& Csv)
{
    std::ifstream in(Csv.toStdString());
    std::vector<float> rpm;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        const auto id = line.find(',');
        if (line.compare(id + 1, 2, "1,") == 0)
            rpm.push_back(std::strtof(line.substr(line.rfind(',') + 1).c_str(), nullptr));
    }
    return rpm;
}

// The last update pass's number in a trace, 0 when none ran.
long LastPass(const std::string& Trace)
{
    const auto end = Trace.rfind('\n', Trace.size() - 2);
    const std::string last = Trace.substr(end == std::string::npos ? 0 : end + 1);
    return last.empty() ? 0 : std::stol(last);
}

TEST(HostileServer, KoraKlangSaysWhatEndedTheRun)
{
    const TBytes value = kit::DataFrame(kit::Record(1, 1000));
    const struct TCase {
        const char* Name;
        std::vector<TStep> Script;
        int Exit;
        std::string Says;
    } cases[] = {
        {"server closes", {AwaitHello(), Write(Accept + value), Pause(300), Close()}, 0,
         "kora-klang: the server closed the connection\n"},
        {"reset", {AwaitHello(), Write(Accept + value), Pause(300), Reset()}, 0, "kora-klang: the connection was reset\n"},
        {"frame length -1", {AwaitHello(), Write(Accept + value + "\xFF\xFF\xFF\xFF" + value), Pause(5000)}, 5,
         "kora-klang: the server broke the protocol: frame length -1 after 18 bytes\n"},
        {"frame length 1 MiB + 1", {AwaitHello(), Write(Accept + TBytes("\x01\x00\x10\x00", 4)), Pause(5000)}, 5,
         "kora-klang: the server broke the protocol: frame length 1048577 after 7 bytes\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptServer server(c.Script, true);
        const TRun run = Klang(server, {});
        EXPECT_EQ(run.Exit, c.Exit) << run.Err;
        EXPECT_EQ(run.Err, c.Says);
    }

    // The user finds the new exit status where the others are.
    QProcess help;
    help.start(KORA_KLANG, {"--help"});
    ASSERT_TRUE(help.waitForFinished(10000));
    EXPECT_NE(help.readAllStandardOutput().simplified().indexOf("5 the server broke the protocol"), -1);
}

// An update pass that fails drops only the message that caused it: every message already
// received is handled at once, in order, and the socket goes on reading.
TEST(HostileServer, FailingUpdatePassesHoldNothingUp)
{
    QTemporaryDir dir;
    const QString csv = dir.filePath("values.csv");
    const struct TCase {
        const char* Name;
        long long Failing; // messages with RPM NaN, in one write or as a flood
    } cases[] = {
        {"100 behind a failing one, one write", 100},
        // ~10 MB, many times what the socket and the kernel hold unread.
        {"a flood in which every pass fails", 600000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptServer server({AwaitHello(), Write(Accept), Repeat(kit::DataFrame(kit::Record(1, NaN) + kit::Record(2, 0.5f)), c.Failing),
                              Write(kit::DataFrame(kit::Record(1, 2000))), Pause(500), Close()},
                             true);
        const TRun run = Klang(server, {"--record-values", csv, "--trace"});
        EXPECT_EQ(run.Exit, 0) << run.Err;
        EXPECT_EQ(run.Err, "kora-klang: the server closed the connection\n");
        const std::vector<float> rpm = RecordedRpm(csv);
        ASSERT_EQ(rpm.size(), static_cast<std::size_t>(c.Failing + 1));
        EXPECT_TRUE(std::isnan(rpm.front()));
        EXPECT_EQ(rpm.back(), 2000.0f);
        // Only the clearing message's pass got through to the end and was traced.
        EXPECT_EQ(LastPass(run.Out), 1) << run.Out.substr(0, 200);
        if (MeasuresMemory) {
            EXPECT_LT(run.PeakKiB, PeakBoundKiB);
        }
    }
}

// A server that accepts the greeting over and over and reads nothing: each acceptance makes the
// client send its request again, and what waits unsent must stay bounded.
TEST(HostileServer, ServerThatNeverReadsIsDroppedAtTheSendBound)
{
    TScriptServer server({Repeat(Accept, 1000000), Pause(60000)}, false);
    const TRun run = Klang(server, {});
    EXPECT_EQ(run.Exit, 5) << run.Err;
    EXPECT_EQ(run.Err, "kora-klang: the server broke the protocol: it stopped reading, and more than 4 MiB waited "
                       "to be sent\n");
    if (MeasuresMemory) {
        EXPECT_LT(run.PeakKiB, PeakBoundKiB);
    }
}

} // namespace
