// The demo data server, run as the real program, against the real protocol client TDataLink.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/kit/DemoServer.h"
#include "tests/kit/EventLoop.h"
#include "tests/kit/Frames.h"

#include "link/uDataLink.h"
#include "sound/uDatasets.h"

namespace {

using TBytes = std::string;

// The literal starts with a NUL byte, so its length of 5 is given explicitly; without it the
// string would come out empty. The fifth byte, 0x12, is 18, the length of the name appended after
// it.
const TBytes Hello = TBytes("\x00\x01\x01\x02\x12", 5) + "Kora-Klangerzeuger";

// Writes the link's callbacks to Log in the order they arrive, so a test can compare a whole
// session with one list. Refreshes are counted instead of logged, because their number depends on
// timing and would make that list differ from run to run.
struct TRecordingHost : IDataLinkHost {
    TDataLink* Link = nullptr;
    std::vector<std::string> Log;
    std::function<void()> OnRefresh;
    int Refreshes = 0;

    void LinkShowMessage(const std::string& Text) override { Log.push_back("message: " + Text); }
    // Logs before it closes the socket, so "disconnect" stands ahead of the "closed" entry that
    // the closing brings about. A socket that is not connected is left alone.
    void LinkDisconnect() override
    {
        Log.push_back("disconnect");
        if (Link->CliSocket.State() == wsConnected)
            Link->CliSocket.Close();
    }
    void LinkSessionConnected() override { Log.push_back("connected"); }
    // Logged once per host however often it is called, so exact comparisons of Log hold for a
    // stream of any length.
    void LinkEnableStart() override
    {
        if (std::find(Log.begin(), Log.end(), "enable") == Log.end())
            Log.push_back("enable");
    }
    // Counts first, then lets the test's OnRefresh look at the values of this refresh. The null
    // pointer returned carries no exception.
    std::exception_ptr LinkRunTimerTimer() override
    {
        ++Refreshes;
        if (OnRefresh)
            OnRefresh();
        return nullptr;
    }
    void LinkSessionClosed(std::uint16_t Error) override { Log.push_back("closed " + std::to_string(Error)); }
};

// The client side: the demo's definitions plus a name the definitions lack (ID -1).
struct TClient {
    // Hands the link its host, datasets and address before Connect, so that the callbacks find
    // them in place. The server must already be listening on Port.
    explicit TClient(quint16 Port)
    {
        const std::pair<const char*, std::int32_t> defs[] = {{"RPM", 1}, {"Speed", 3}, {"Steering", 6}};
        for (const auto& [name, id] : defs)
            Datasets.Add(TDataset{0.0f, name, id, -1});
        Datasets.FindByName("Unbekannt");
        Host.Link = &Link;
        Link.SetHost(&Host);
        Link.SetDatasets(&Datasets);
        Link.CliSocket.SetAddr("localhost");
        Link.CliSocket.SetPort(std::to_string(Port));
        Link.CliSocket.Connect();
    }

    float Value(const char* Name) { return Datasets.FindByName(Name).Value; }

    // The link is given the addresses of Datasets and Host. Members are destroyed in reverse
    // order, so Link, declared last, goes first while both still exist; keep it last.
    TDatasets Datasets;
    TRecordingHost Host;
    TDataLink Link;
};

// Binary mode keeps \r\n and \n exactly as the test wrote them. The file goes away with Dir, so
// Dir must outlive the server that reads it.
std::string WriteFile(const QTemporaryDir& Dir, const char* Name, const std::string& Text)
{
    const std::string path = Dir.filePath(Name).toStdString();
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(Text.data(), 1, Text.size(), f);
    std::fclose(f);
    return path;
}

} // namespace

TEST(DemoServer, StreamsTheGeneratorsCurvesForTheRequestedIds)
{
    kit::TDemoServer server(KORA_DEMO_SERVER, {"--rate", "200"});
    TClient client(server.Port);
    // Waits for a count instead of a fixed time, so a slow machine only takes longer. On a timeout
    // the server's own stderr becomes the failure text.
    ASSERT_TRUE(kit::WaitUntil([&] { return client.Host.Refreshes >= 20; })) << server.Stderr();
    EXPECT_EQ(client.Host.Log, (std::vector<std::string>{"connected", "enable"}));
    // The curves move with time, so only their ranges can be checked, not single values.
    EXPECT_GE(client.Value("RPM"), 800.0f);
    EXPECT_LE(client.Value("RPM"), 6000.0f);
    EXPECT_GE(client.Value("Speed"), 0.0f);
    EXPECT_LE(client.Value("Speed"), 200.0f);
    EXPECT_GE(client.Value("Steering"), -1.0f);
    EXPECT_LE(client.Value("Steering"), 1.0f);
    EXPECT_EQ(client.Value("Unbekannt"), -1.0f); // ID 255 has no curve

    EXPECT_TRUE(server.Says("CMD_HELLO fine"));
    // The ID -1 of "Unbekannt" travels as one byte and so reaches the server as 255.
    EXPECT_TRUE(server.Says("asked for IDs [255, 1, 3, 6]"));
    EXPECT_TRUE(server.Says("no curve for ID 255"));
    EXPECT_FALSE(server.Says("PROTOCOL ERROR")) << server.Stderr();
}

TEST(DemoServer, ReplaysAFileBitForBitAtItsPace)
{
    QTemporaryDir dir;
    // Rows with the same seconds make up one refresh, so this file holds two. It mixes spellings
    // the server must accept: hexadecimal floats (0x1.8p+1 is 1.5 * 2 = 3), a blank line, a space
    // before a value and a quoted name with a comma in it. ID 9 is not among the client's datasets
    // and must do no harm.
    const std::string csv = WriteFile(dir, "drive.csv",
                                      "seconds,id,name,value\r\n"
                                      "0,1,RPM,0x1.8p+1\r\n"
                                      "0,3,Speed,0.100000001\r\n"
                                      "0,6,Steering,-0x0p+0\r\n"
                                      "0,9,Not asked for,5\r\n"
                                      "\r\n"
                                      "0.05,1,RPM,1.40129846e-45\r\n"
                                      "0.05,3,Speed, -inf\r\n"
                                      "0.05,6,\"Steering, left\",-0.333333343\r\n");
    kit::TDemoServer server(KORA_DEMO_SERVER, {"--replay", QString::fromStdString(csv)});
    TClient client(server.Port);
    std::vector<std::vector<std::uint32_t>> seen;
    client.Host.OnRefresh = [&] {
        // Compares bits, not floats: -0.0f == 0.0f is true, so a lost sign in "Steering" would go
        // unnoticed, while its bits 0x80000000 differ from 0.
        seen.push_back({std::bit_cast<std::uint32_t>(client.Value("RPM")),
                        std::bit_cast<std::uint32_t>(client.Value("Speed")),
                        std::bit_cast<std::uint32_t>(client.Value("Steering"))});
    };
    // Two refreshes cover the file; the third shows that the replay begins again.
    ASSERT_TRUE(kit::WaitUntil([&] { return seen.size() >= 3; })) << server.Stderr();
    const std::vector<std::vector<std::uint32_t>> expected = {
        {std::bit_cast<std::uint32_t>(3.0f), std::bit_cast<std::uint32_t>(0.1f), 0x80000000u},
        {std::bit_cast<std::uint32_t>(std::numeric_limits<float>::denorm_min()), 0xFF800000u,
         std::bit_cast<std::uint32_t>(-1.0f / 3.0f)},
        {std::bit_cast<std::uint32_t>(3.0f), std::bit_cast<std::uint32_t>(0.1f), 0x80000000u}, // starts over
    };
    // More than three refreshes may have come in before the wait ended, so only the first three
    // are compared.
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 3), expected);
    EXPECT_FALSE(server.Says("PROTOCOL ERROR")) << server.Stderr();
}

TEST(DemoServer, RateZeroSendsAsFastAsTheClientTakes)
{
    kit::TDemoServer server(KORA_DEMO_SERVER, {"--rate", "0"});
    TClient client(server.Port);
    ASSERT_TRUE(kit::WaitUntil([&] { return client.Host.Refreshes >= 20000; })) << server.Stderr();
    // After 20000 refreshes the buffer may hold at most 6144, so it must not grow with the length
    // of the stream.
    EXPECT_LE(client.Link.CliSocketBuffer.Size(), 4096 + 2048);
}

TEST(DemoServer, RefusalsReachTheClientsHandling)
{
    {
        kit::TDemoServer server(KORA_DEMO_SERVER, {"--hello-result", "2"});
        TClient client(server.Port);
        // Waits for all four entries, because the message is logged only after the connection has
        // closed.
        ASSERT_TRUE(kit::WaitUntil([&] { return client.Host.Log.size() >= 4; }));
        EXPECT_EQ(client.Host.Log,
                  (std::vector<std::string>{"connected", "disconnect", "closed 0",
                                            "message: Kora ist bereits verbunden. Trennen Sie zunächst Kora und "
                                            "versuchen Sie es dann erneut"}));
        EXPECT_TRUE(kit::WaitUntil([&] { return server.Says("disconnected"); }));
    }
    {
        // Unlike a refused greeting, this result only brings up a message: the client still gets
        // "enable", receives refreshes and stays connected.
        kit::TDemoServer server(KORA_DEMO_SERVER, {"--needed-result", "1"});
        TClient client(server.Port);
        ASSERT_TRUE(kit::WaitUntil([&] { return client.Host.Refreshes >= 3; }));
        EXPECT_EQ(client.Host.Log,
                  (std::vector<std::string>{"connected",
                                            "message: CMD_NEEDED_DATA enthält einen unbekannten Befehsvorrat.",
                                            "enable"}));
        EXPECT_EQ(client.Link.CliSocket.State(), wsConnected);
    }
}

TEST(DemoServer, SaysOnStderrWhatAClientDoesWrong)
{
    // Wire is sent as it stands, and Expected is a part of what the server must then write to
    // stderr. ServerCloses marks the cases where it must also drop the connection.
    struct TCase {
        const char* Name;
        TBytes Wire;
        const char* Expected;
        bool ServerCloses;
    };
    // Cases built with kit::Frame have a valid length and a wrong content. The last two write the
    // four length bytes themselves, low byte first: FF FF FF 7F is 2147483647 and FE FF FF FF is
    // -2 as a signed number. "bad item" sends a good Hello first, since a request without one is
    // already reported for that reason.
    const TCase cases[] = {
        {"short hello", kit::Frame(TBytes("\x00\x01\x01\x02\x12", 5)), "CMD_HELLO has 5 bytes", false},
        {"hello name length", kit::Frame(TBytes("\x00\x01\x01\x02\x05", 5) + "Kora-Klangerzeuger"),
         "announces a name of 5 bytes but 18 follow", false},
        {"hello version bytes", kit::Frame(TBytes("\x00\x01\x01\x03\x12", 5) + "Kora-Klangerzeuger"),
         "bytes 2 and 3 are 01 03, expected 01 02", false},
        {"request before the greeting", kit::Frame(TBytes("\x00\x03\x00\x0A\x01", 5)), "before an accepted CMD_HELLO", false},
        {"bad item", kit::Frame(Hello) + kit::Frame(TBytes("\x00\x03\x00\x0B\x01", 5)), "is neither an item", false},
        {"server's message", kit::Frame(TBytes("\x00\x0A\x01\x00\x00\x80\x3F", 7)), "sent a server's message", false},
        {"unknown code", kit::Frame(TBytes("\x00\x07", 2)), "unknown message code 00 07", false},
        {"no code", kit::Frame(TBytes("\x00", 1)), "has no 2-byte code", false},
        {"huge frame", TBytes("\xFF\xFF\xFF\x7F", 4), "announces 2147483647 bytes", true},
        {"negative frame", TBytes("\xFE\xFF\xFF\xFF", 4), "announces -2 bytes", true},
    };
    // One server takes all the cases in turn, so it must keep running after each faulty client.
    kit::TDemoServer server(KORA_DEMO_SERVER, {});
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A plain socket, new for each case, can send bytes that do not follow the protocol, and
        // no case inherits a greeting from the one before.
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, server.Port);
        ASSERT_TRUE(raw.waitForConnected(5000));
        raw.write(c.Wire.data(), static_cast<qint64>(c.Wire.size()));
        ASSERT_TRUE(kit::WaitUntil([&] { return server.Says(c.Expected); })) << server.Stderr();
        if (c.ServerCloses) {
            EXPECT_TRUE(kit::WaitUntil([&] { return raw.state() == QAbstractSocket::UnconnectedState; }));
        }
    }
}

TEST(DemoServer, RefusesBadOptionsWithExitCode64AndBadFilesWith1)
{
    QTemporaryDir dir;
    struct TCase {
        QStringList Args;
        int Exit;
        const char* Expected;
    };
    const TCase cases[] = {
        // The command line
        {{"--rate", "-1"}, 64, "--rate wants"},
        {{"--hello-result", "256"}, 64, "--hello-result wants a number 0..255"},
        {{"--port", "70000"}, 64, "--port wants"},
        {{"--listen", "nowhere"}, 64, "--listen wants an IP address"},
        {{"--bogus"}, 64, "Unknown option 'bogus'"},
        {{"--port"}, 64, "Missing value after '--port'"},
        {{"extra"}, 64, "unexpected argument \"extra\""},
        // The replay file
        {{"--replay", dir.filePath("missing.csv")}, 1, "missing.csv: cannot open"},
        {{"--replay", QString::fromStdString(WriteFile(dir, "a.csv", "0,1,RPM,5\n"))}, 1, "a.csv:1: the first line must be"},
        {{"--replay", QString::fromStdString(WriteFile(dir, "b.csv", "seconds,id,name,value\n1,1,A,5\n0.5,1,A,6\n"))}, 1,
         "b.csv:3: seconds go backwards"},
        {{"--replay", QString::fromStdString(WriteFile(dir, "c.csv", "seconds,id,name,value\n0,256,A,5\n"))}, 1,
         "c.csv:2: id \"256\" is not a number 0..255"},
        {{"--replay", QString::fromStdString(WriteFile(dir, "e.csv", "seconds,id,name,value\n0,1,A,x\n"))}, 1,
         "e.csv:2: value \"x\" is not a number"},
        {{"--replay", QString::fromStdString(WriteFile(dir, "f.csv", "seconds,id,name,value\n0,1,5\n"))}, 1,
         "f.csv:2: expected four fields"},
        {{"--replay", QString::fromStdString(WriteFile(dir, "g.csv", "seconds,id,name,value\n"))}, 1, "no values"},
    };
    kit::App();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        QProcess p;
        p.start(KORA_DEMO_SERVER, c.Args);
        // A server that accepted the arguments would go on running, so the timeout also catches a
        // refusal that did not happen.
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), c.Exit);
        const std::string err = p.readAllStandardError().toStdString();
        EXPECT_NE(err.find(c.Expected), std::string::npos) << err;
    }
}
