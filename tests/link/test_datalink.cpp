/*
 * Runs a TDataLink against a real TCP server on the local machine and checks the bytes it sends,
 * the values it stores and the calls it makes to its host. TRig holds both ends, and they share
 * one thread, so nothing moves unless the event loop runs; the tests therefore wait on conditions
 * instead of reading at once. A test first lets Connect take in the greeting, then writes frames
 * from the server's side and compares the host's log, which keeps the calls in their order. Hooks
 * on the host let a test look at the state, raise errors or run the event loop in the middle of a
 * call.
 */
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "tests/kit/EventLoop.h"
#include "tests/kit/Frames.h"

#include "link/uDataLink.h"
#include "sound/uDatasets.h"

namespace {

using TBytes = std::string;

// The length 0x17 is 23: five bytes and the 18 characters of the name, whose count 0x12 stands
// just before it. With the length itself that makes 27 bytes. The explicit count of 9 is needed
// because the literal contains zero bytes.
const TBytes HelloFrame = TBytes("\x17\0\0\0\x00\x01\x01\x02\x12", 9) + "Kora-Klangerzeuger";
// Ends the list of requested IDs; with an empty registry it is sent alone.
const TBytes EndFrame("\x04\0\0\0\x00\x03\x00\x00", 8);

// One request for one ID, which is the last of the five payload bytes.
TBytes ItemFrame(std::uint8_t Id)
{
    return TBytes("\x05\0\0\0\x00\x03\x00\x0A", 8) + static_cast<char>(Id);
}

// Records what the protocol asks of the window, and disconnects as the connect button does.
struct TRecordingHost : IDataLinkHost {
    TDataLink* Link = nullptr;
    // One entry for each call except LinkValuesReceived, in the order they came. An entry is
    // written before the hook of that call runs, so it is there even when the hook raises an
    // error.
    std::vector<std::string> Log;
    // The hooks are optional; an empty one is passed over.
    std::function<void()> OnRefresh;
    std::function<std::exception_ptr()> PassError; // the error a failed pass hands back
    std::function<void()> OnMessage;
    // Records of all messages one after another; nothing here empties it.
    std::vector<TDataRecord> Records;
    std::function<void()> OnValues;

    void LinkShowMessage(const std::string& Text) override
    {
        Log.push_back("message: " + Text);
        if (OnMessage)
            OnMessage();
    }
    void LinkDisconnect() override
    {
        Log.push_back("disconnect");
        // Closing happens inside this call, so "closed 0" is logged before the link goes on to
        // show its message.
        if (Link->CliSocket.State() == wsConnected)
            Link->CliSocket.Close();
    }
    void LinkSessionConnected() override { Log.push_back("connected"); }
    void LinkValuesReceived(std::span<const TDataRecord> Values) override
    {
        // Copied, since a span does not own the records it shows.
        Records.insert(Records.end(), Values.begin(), Values.end());
        if (OnValues)
            OnValues();
    }
    void LinkEnableStart() override { Log.push_back("enable"); }
    std::exception_ptr LinkRunTimerTimer() override
    {
        Log.push_back("refresh");
        if (OnRefresh)
            OnRefresh();
        // A pass can fail in two ways: OnRefresh raises its error straight through the link, while
        // PassError returns it as a value.
        return PassError ? PassError() : nullptr;
    }
    void LinkSessionClosed(std::uint16_t Error) override { Log.push_back("closed " + std::to_string(Error)); }
};

// A test server on 127.0.0.1, a registry, a recording host and the link connected to them.
class TRig {
public:
    // With the default IDs, index 0 holds ID 1 and index 1 holds ID 3; many tests below read
    // Value(0) and Value(1) on that basis.
    explicit TRig(const std::vector<std::int32_t>& Ids = {1, 3})
    {
        kit::App();
        // Port 0 lets the system pick a free one, so the number is known only after this call and
        // is passed to the link further down.
        EXPECT_TRUE(Server.listen(QHostAddress::LocalHost, 0));
        for (std::int32_t id : Ids)
            Datasets.Add(TDataset{0.0f, "V", id, -1});
        Host.Link = &Link;
        Link.SetHost(&Host);
        Link.SetDatasets(&Datasets);
        Link.CliSocket.SetAddr("127.0.0.1");
        Link.CliSocket.SetPort(std::to_string(Server.serverPort()));
    }

    // Connects and waits for the greeting; true when it came.
    bool Connect()
    {
        Got.clear();
        Link.CliSocket.Connect();
        // Counts the greeting's bytes without comparing them; the exact content has a test of its
        // own.
        const bool ok = kit::WaitUntil([&] {
            // A connection is accepted only while Peer is null, so a test that connects again has
            // to reset it first.
            if (!Peer && Server.hasPendingConnections()) {
                Peer = Server.nextPendingConnection();
                // The socket is captured by value, so the handler goes on reading its own
                // connection after Peer has changed.
                QObject::connect(Peer, &QTcpSocket::readyRead, [this, p = Peer] { Got += p->readAll().toStdString(); });
                Got += Peer->readAll().toStdString();
            }
            return Got.size() >= HelloFrame.size();
        });
        // Takes the greeting off, so that Got holds only what the link sends afterwards.
        if (ok)
            Got.erase(0, HelloFrame.size());
        return ok;
    }

    // Needs a Peer, so Connect must have succeeded before. What flush cannot write at once goes
    // out when the event loop runs.
    void Send(const TBytes& Wire)
    {
        Peer->write(Wire.data(), static_cast<qint64>(Wire.size()));
        Peer->flush();
    }

    // Sends one message and waits until the host has logged Until (or the timeout).
    bool Exchange(const TBytes& Message, const std::string& Until)
    {
        Send(kit::Frame(Message));
        // An entry already in the log satisfies the wait at once. A test that waits for the same
        // text twice must clear the log in between.
        return kit::WaitUntil([&] { return Logged(Until); });
    }

    bool Logged(const std::string& Entry) const
    {
        return std::find(Host.Log.begin(), Host.Log.end(), Entry) != Host.Log.end();
    }

    // Takes the position in the registry, not the ID.
    float Value(std::int32_t Index) const { return Datasets.GetByIndex(Index).Value; }

    QTcpServer Server;
    TDatasets Datasets;
    TRecordingHost Host;
    // Declared after the registry and the host it points to, so it is destroyed before them.
    TDataLink Link;
    // The server owns this socket. Setting the pointer to null closes nothing; it makes Connect
    // take the next connection.
    QTcpSocket* Peer = nullptr;
    TBytes Got; // what the server received after the greeting
};

const std::string AlreadyConnected =
    "message: Kora ist bereits verbunden. Trennen Sie zunächst Kora und versuchen Sie es dann erneut";

} // namespace

TEST(DataLink, GreetsWithTheExact27ByteHelloFrame)
{
    TRig rig;
    std::string first;
    // Connects by hand, because TRig::Connect would remove the very bytes that are compared here.
    rig.Link.CliSocket.Connect();
    ASSERT_TRUE(kit::WaitUntil([&] {
        if (!rig.Peer && rig.Server.hasPendingConnections())
            rig.Peer = rig.Server.nextPendingConnection();
        if (rig.Peer)
            first += rig.Peer->readAll().toStdString();
        return first.size() >= 27;
    }));
    // The wait ends at 27 bytes; running on a little longer would bring to light anything sent
    // after them.
    kit::Settle();
    first += rig.Peer->readAll().toStdString();
    EXPECT_EQ(first, HelloFrame);
    EXPECT_EQ(first.size(), 27u);
    EXPECT_EQ(rig.Host.Log, std::vector<std::string>{"connected"});
}

TEST(DataLink, AcceptedGreetingRequestsEveryRegistryIdSorted)
{
    struct TCase {
        const char* Name;
        std::vector<std::int32_t> Ids;
        TBytes HelloReply;
        TBytes Expected;
    };
    // The IDs are sorted as signed numbers and cut to a byte afterwards. So -1 comes first and
    // goes out as FF, and 256 and 300 follow 5 although they are sent as 0 and 44 (300 - 256). An
    // ID that occurs twice is requested twice.
    const TCase cases[] = {
        {"7, 3, 3, -1", {7, 3, 3, -1}, TBytes("\x00\x02\x00", 3),
         ItemFrame(0xFF) + ItemFrame(3) + ItemFrame(3) + ItemFrame(7) + EndFrame},
        {"empty registry", {}, TBytes("\x00\x02\x00", 3), EndFrame},
        {"IDs beyond a byte keep their lowest 8 bits", {256, 5, 300}, TBytes("\x00\x02\x00", 3),
         ItemFrame(5) + ItemFrame(0) + ItemFrame(44) + EndFrame},
        {"2-byte reply reads as result 0", {5}, TBytes("\x00\x02", 2), ItemFrame(5) + EndFrame},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig(c.Ids);
        ASSERT_TRUE(rig.Connect());
        rig.Send(kit::Frame(c.HelloReply));
        ASSERT_TRUE(kit::WaitUntil([&] { return rig.Got.size() >= c.Expected.size(); }));
        // Enough bytes have come by now; the extra time would show a request too many.
        kit::Settle();
        EXPECT_EQ(rig.Got, c.Expected);
        EXPECT_EQ(rig.Link.CliSocket.State(), wsConnected);
        // Accepting the greeting makes no further call to the host.
        EXPECT_EQ(rig.Host.Log, std::vector<std::string>{"connected"});
    }
}

TEST(DataLink, DataMessagesStoreEveryWholeRecordBitForBit)
{
    struct TCase {
        const char* Name;
        TBytes Message;
        std::vector<std::uint32_t> Expected; // registry values after, by index, as bits
    };
    // Registry: index 0 ID 7, index 1 ID 3, index 2 ID -1, index 3 ID 7.
    const std::uint32_t zero = 0;
    // Records are 5 bytes long, so the 2 left over are dropped. Two entries have ID 7, and just
    // the first of them, index 0, takes the value. The ID byte is read without a sign: FF is 255
    // and does not match the entry with -1.
    const TCase cases[] = {
        {"two records and 2 stray bytes", kit::Data(kit::RecordBits(7, 0x3F800000u) + kit::RecordBits(3, 0xC0490FDBu) + TBytes("\x03\x01", 2)),
         {0x3F800000u, 0xC0490FDBu, zero, zero}},
        {"code only", kit::Data(""), {zero, zero, zero, zero}},
        {"07 00 00 80 BF is -1.0", kit::Data(kit::RecordBits(7, 0xBF800000u)), {0xBF800000u, zero, zero, zero}},
        {"NaN payload and negative zero kept", kit::Data(kit::RecordBits(3, 0x7FC01234u) + kit::RecordBits(7, 0x80000000u)),
         {0x80000000u, 0x7FC01234u, zero, zero}},
        {"ID FF does not reach ID -1", kit::Data(kit::RecordBits(0xFF, 0x3F800000u)), {zero, zero, zero, zero}},
        {"unknown ID changes nothing", kit::Data(kit::RecordBits(9, 0x3F800000u)), {zero, zero, zero, zero}},
        {"a later record for the same ID wins", kit::Data(kit::RecordBits(3, 0x40000000u) + kit::RecordBits(3, 0x40400000u)),
         {zero, 0x40400000u, zero, zero}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig({7, 3, -1, 7});
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Exchange(c.Message, "refresh"));
        // Compared as bits, because a NaN is not equal to itself and negative zero is equal to
        // zero; a comparison of floats would fail on the one and overlook the other.
        for (std::int32_t i = 0; i < 4; ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(rig.Value(i)), c.Expected[static_cast<std::size_t>(i)]) << "index " << i;
        // Even a message without a single whole record enables the start and runs the pass.
        EXPECT_EQ(rig.Host.Log, (std::vector<std::string>{"connected", "enable", "refresh"}));
        // An ID the registry does not know adds no entry.
        EXPECT_EQ(rig.Datasets.Count(), 4);
    }
}

TEST(DataLink, HostHearsEveryWholeRecordBeforeItIsStored)
{
    TRig rig({7, 3});
    ASSERT_TRUE(rig.Connect());
    // A value the registry cannot hold at that moment, so a hook that never ran would fail the
    // check below.
    float stored = -1;
    rig.Host.OnValues = [&] { stored = rig.Value(1); };
    ASSERT_TRUE(rig.Exchange(kit::Data(kit::RecordBits(3, 0x40000000u) + kit::RecordBits(9, 0x7FC01234u) + kit::RecordBits(0xFF, 0x80000000u) +
                                  TBytes("\x07\x01", 2)),
                             "refresh"));
    // The host gets the records as they came, including IDs 9 and FF, which no entry here has. The
    // 2 bytes at the end are not a record.
    ASSERT_EQ(rig.Host.Records.size(), 3u);
    const std::int32_t ids[] = {3, 9, 0xFF};
    const std::uint32_t bits[] = {0x40000000u, 0x7FC01234u, 0x80000000u};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.Host.Records[i].ID, ids[i]) << "record " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(rig.Host.Records[i].Value), bits[i]) << "record " << i;
    }
    EXPECT_EQ(stored, 0.0f); // the registry still held the value from before
    // 0x40000000 is 2.0, stored once the host had seen it.
    EXPECT_EQ(rig.Value(1), 2.0f);
}

TEST(DataLink, RefusedGreetingDisconnectsFirstThenShowsItsMessage)
{
    struct TCase {
        std::uint8_t Result;
        std::string Message;
    };
    // The result byte is read without a sign and anything above 2 counts as unknown, so 3 and 255
    // bring the same text.
    const TCase cases[] = {
        {1, "message: Es bestehen zu viele Verbindungen. Der Server hat diese nicht mehr akzeptiert"},
        {2, AlreadyConnected},
        {3, "message: Es ist ein unbekannter Fehler beim Verbinden während des CMD_HELLO-Befehls aufgetreten. Falls "
            "Sie zuvor den Server aktualisiert hatten, aktualisieren Sie bitte nun das Client-Programm."},
        {255, "message: Es ist ein unbekannter Fehler beim Verbinden während des CMD_HELLO-Befehls aufgetreten. Falls "
              "Sie zuvor den Server aktualisiert hatten, aktualisieren Sie bitte nun das Client-Programm."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Result));
        TRig rig;
        ASSERT_TRUE(rig.Connect());
        // Taken while the message is being shown, to prove that the socket is closed by then and
        // not just soon after.
        std::vector<TSocketState> stateAtMessage;
        rig.Host.OnMessage = [&] { stateAtMessage.push_back(rig.Link.CliSocket.State()); };
        ASSERT_TRUE(rig.Exchange(TBytes("\x00\x02", 2) + static_cast<char>(c.Result), c.Message));
        // The close is reported from within the disconnect call, which puts "closed 0" between
        // "disconnect" and the message.
        EXPECT_EQ(rig.Host.Log, (std::vector<std::string>{"connected", "disconnect", "closed 0", c.Message}));
        EXPECT_EQ(stateAtMessage, std::vector<TSocketState>{wsClosed});
        // The server's side must see the connection end too, which takes further turns of the
        // event loop.
        EXPECT_TRUE(kit::WaitUntil([&] { return rig.Peer->state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_EQ(rig.Got, ""); // no request went out
    }
}

TEST(DataLink, NeededDataErrorsShowAMessageAndKeepTheConnection)
{
    struct TCase {
        std::uint8_t Result;
        std::vector<std::string> Log;
    };
    const TCase cases[] = {
        {0, {"connected", "enable", "refresh"}},
        {1, {"connected", "message: CMD_NEEDED_DATA enthält einen unbekannten Befehsvorrat.", "enable", "refresh"}},
        {2, {"connected", "message: CMD_NEEDED_DATA verursachte eine unbekannte Server-Fehlermeldung.", "enable", "refresh"}},
        {200, {"connected", "message: CMD_NEEDED_DATA verursachte eine unbekannte Server-Fehlermeldung.", "enable", "refresh"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Result));
        TRig rig;
        ASSERT_TRUE(rig.Connect());
        // Sent without waiting. The data message follows on the same connection, so it is handled
        // after this reply.
        rig.Send(kit::Frame(TBytes("\x00\x04", 2) + static_cast<char>(c.Result)));
        // Values keep arriving and are handled.
        ASSERT_TRUE(rig.Exchange(kit::Data(kit::RecordBits(1, 0x3F800000u)), "refresh"));
        // "enable" and "refresh" come from the data message; the reply itself causes a message box
        // at most.
        EXPECT_EQ(rig.Host.Log, c.Log);
        EXPECT_EQ(rig.Value(0), 1.0f);
        EXPECT_EQ(rig.Link.CliSocket.State(), wsConnected);
    }
}

TEST(DataLink, OtherMessagesAreIgnored)
{
    TRig rig;
    ASSERT_TRUE(rig.Connect());
    // The first entry carries a complete record for ID 1, which would show in Value(0) if the
    // first byte were not checked. The empty string becomes a frame of length zero.
    const TBytes ignored[] = {
        TBytes("\x01\x0A", 2) + kit::RecordBits(1, 0x3F800000u), // first byte not 0
        TBytes("\x00\x03\x00\x0A\x01", 5),             // a client's code
        TBytes("\x00\x01", 2),
        TBytes("\x00\xFF\x02", 3),
        TBytes("\x00", 1),
        TBytes(""),
    };
    for (const TBytes& m : ignored)
        rig.Send(kit::Frame(m));
    // A data message behind them shows that they have all been handled.
    ASSERT_TRUE(rig.Exchange(kit::Data(kit::RecordBits(3, 0x40000000u)), "refresh"));
    // A single "enable" and "refresh" pair, from the last message.
    EXPECT_EQ(rig.Host.Log, (std::vector<std::string>{"connected", "enable", "refresh"}));
    EXPECT_EQ(rig.Value(0), 0.0f);
    EXPECT_EQ(rig.Value(1), 2.0f);
    kit::Settle();
    // None of the ignored messages was answered.
    EXPECT_EQ(rig.Got, "");
}

TEST(DataLink, FramesAreHandledWhateverTheSegmentsAre)
{
    TRig rig;
    ASSERT_TRUE(rig.Connect());
    std::vector<float> seen;
    // Notes the value at each pass, so the list shows both how many messages were handled and in
    // which order.
    rig.Host.OnRefresh = [&] { seen.push_back(rig.Value(0)); };

    int events = 0;
    // Takes the place of the link's own handler, so it must pass the event on; otherwise nothing
    // would be read.
    rig.Link.CliSocket.OnDataAvailable = [&](TWSocket& s, std::uint16_t e) {
        ++events;
        rig.Link.CliSocketDataAvailable(s, e);
    };

    // Two frames in one segment: both, in order, within one data event.
    rig.Send(kit::DataFrame(kit::RecordBits(1, 0x3F800000u)) + kit::DataFrame(kit::RecordBits(1, 0x40000000u)));
    ASSERT_TRUE(kit::WaitUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, (std::vector<float>{1.0f, 2.0f}));
    // Both frames were handled in one event, so the second did not have to wait for another
    // receive.
    EXPECT_EQ(events, 1);

    // One frame byte by byte: handled once, when its last byte has come.
    const TBytes wire = kit::DataFrame(kit::RecordBits(1, 0x40400000u) + kit::RecordBits(3, 0x40800000u));
    // Stops before the last byte, so that the frame is still incomplete after the loop.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        rig.Send(wire.substr(i, 1));
        // waitForBytesWritten also returns false when nothing is left to write, which is no
        // failure here; an empty write queue therefore counts as success.
        ASSERT_TRUE(rig.Peer->waitForBytesWritten(1000) || rig.Peer->bytesToWrite() == 0);
        // A few turns of the event loop after each byte let the link read it before the next one
        // is sent.
        for (int k = 0; k < 3; ++k)
            QCoreApplication::processEvents();
    }
    // Still the two passes from before: a partial frame sets off nothing.
    EXPECT_EQ(seen.size(), 2u);
    rig.Send(wire.substr(wire.size() - 1));
    ASSERT_TRUE(kit::WaitUntil([&] { return seen.size() >= 3; }));
    kit::Settle();
    EXPECT_EQ(seen, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(rig.Value(1), 4.0f);
}

TEST(DataLink, ManyValuesKeepTheBufferSmall)
{
    TRig rig;
    ASSERT_TRUE(rig.Connect());
    int refreshes = 0;
    rig.Host.OnRefresh = [&] { ++refreshes; };
    TBytes wire;
    // Each frame carries a different number, so the last value shows that the stream was read to
    // its end. Whole numbers up to 20000 fit a float exactly.
    for (std::uint32_t i = 1; i <= 20000; ++i)
        wire += kit::DataFrame(kit::Record(1, static_cast<float>(i)) + kit::RecordBits(3, 0));
    rig.Send(wire);
    // Exactly one pass for each message: passes are not merged when many messages arrive together.
    ASSERT_TRUE(kit::WaitUntil([&] { return refreshes == 20000; }));
    EXPECT_EQ(rig.Value(0), 20000.0f);
    // Leaves room for one growth step of 2048 bytes; consumed messages must make way for new ones.
    EXPECT_LE(rig.Link.CliSocketBuffer.Size(), 4096 + 2048);
}

TEST(DataLink, FailedConnectionAttemptShowsItsMessageThenCloses)
{
    TRig rig;
    // Listens just long enough to be given a port and then closes, which leaves a number on which
    // nobody answers.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    rig.Link.CliSocket.SetPort(std::to_string(probe.serverPort()));
    probe.close();
    rig.Link.CliSocket.Connect();
    ASSERT_TRUE(kit::WaitUntil([&] { return rig.Host.Log.size() >= 2; }));
    // The message comes before the close, the close carries the system's error number, and
    // "connected" never appears.
    EXPECT_EQ(rig.Host.Log, (std::vector<std::string>{"message: Verbindung konnte nicht hergestellt werden.",
                                                      "closed " + std::to_string(ECONNREFUSED)}));
    EXPECT_EQ(rig.Link.CliSocket.State(), wsClosed);
}

// An error while a message is handled drops that message only: the messages behind it, already
// received, are handled at once and in order, without waiting for more data. The pass may raise
// its error or hand it back.
TEST(DataLink, ErrorInTheRefreshPassDropsOnlyThatMessage)
{
    for (const bool handsBack : {false, true}) {
        SCOPED_TRACE(handsBack ? "handed back" : "raised");
        TRig rig;
        ASSERT_TRUE(rig.Connect());
        std::vector<float> refreshed;
        // True from the first message until ID 1 gets a new value; the 100 messages between change
        // only ID 3, so their passes fail as well.
        const auto fails = [&] { return rig.Value(0) < 0; };
        rig.Host.OnRefresh = [&] {
            // Noted before the error is raised, so failing passes are counted too.
            refreshed.push_back(rig.Value(0));
            if (!handsBack && fails())
                throw std::overflow_error("arithmetic fault in an expression");
        };
        rig.Host.PassError = [&] {
            return handsBack && fails() ? std::make_exception_ptr(std::overflow_error("arithmetic fault")) : nullptr;
        };
        // One write: a value that makes the pass fail, 100 more that fail too, and a clearing one.
        TBytes wire = kit::DataFrame(kit::Record(1, -1.0f));
        // The values rise from 1 to 100, so the number left at the end tells which message was
        // stored last.
        for (int i = 1; i <= 100; ++i)
            wire += kit::DataFrame(kit::Record(3, static_cast<float>(i)));
        wire += kit::DataFrame(kit::RecordBits(1, 0x3F800000u));
        rig.Send(wire);
        // 1 failing message, 100 more and the clearing one make 102 passes. The check after
        // settling shows that none was run twice.
        ASSERT_TRUE(kit::WaitUntil([&] { return refreshed.size() >= 102; }));
        kit::Settle();
        EXPECT_EQ(refreshed.size(), 102u);
        EXPECT_EQ(refreshed.back(), 1.0f);
        // The value of a message is kept even though its pass failed.
        EXPECT_EQ(rig.Value(1), 100.0f);
        EXPECT_EQ(rig.Link.CliSocket.State(), wsConnected);
    }
}

// A flood in which every message fails is read as fast as one without errors: the server's
// writes never stall, and the buffer stays small.
TEST(DataLink, FloodOfFailingMessagesIsReadToTheEnd)
{
    TRig rig;
    ASSERT_TRUE(rig.Connect());
    int refreshes = 0;
    // Counts first and then raises, so every message is counted although each one fails.
    rig.Host.OnRefresh = [&] {
        ++refreshes;
        throw std::overflow_error("arithmetic fault in an expression");
    };
    // 16 MB, several times what the kernel and the socket hold unread.
    const int messages = 600000;
    // The two records for ID 9 match no entry and just make the frame longer.
    const TBytes frame = kit::DataFrame(kit::RecordBits(1, 0x3F800000u) + kit::RecordBits(3, 0x40000000u) + kit::RecordBits(9, 0) + kit::RecordBits(9, 0));
    TBytes chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += frame;
    int sent = 0;
    ASSERT_TRUE(kit::WaitUntil(
        [&] {
            // Sends more only while less than 1 MiB waits in the server's queue. If the link
            // stopped reading, the queue would stay full, sending would stop and the count would
            // never reach its goal.
            while (sent < messages && rig.Peer->bytesToWrite() < 1 << 20) {
                rig.Send(chunk);
                sent += 1000;
            }
            return refreshes == messages;
        },
        120000))
        << refreshes << " of " << messages << " handled";
    // Errors must not keep handled messages in the buffer, so the limit is the same as without
    // errors.
    EXPECT_LE(rig.Link.CliSocketBuffer.Size(), 4096 + 2048);
    EXPECT_EQ(rig.Link.CliSocket.State(), wsConnected);
}

// A message box is modal and keeps the event loop running: values go on arriving while it is open.
TEST(DataLink, ValuesAreHandledWhileAMessageBoxIsOpen)
{
    TRig rig;
    ASSERT_TRUE(rig.Connect());
    // Stands in for the open box: the data message is sent and waited for inside the call that
    // shows the message, so the link has to handle it while the first one is still in progress.
    rig.Host.OnMessage = [&] {
        rig.Send(kit::DataFrame(kit::RecordBits(1, 0x3F800000u)));
        kit::WaitUntil([&] { return rig.Logged("refresh"); }, 5000);
        // Written after the inner wait, so its place in the log tells whether the values came
        // before the box was closed.
        rig.Host.Log.push_back("box closed");
    };
    rig.Send(kit::Frame(TBytes("\x00\x04\x01", 3)));
    ASSERT_TRUE(kit::WaitUntil([&] { return rig.Logged("box closed"); }));
    EXPECT_EQ(rig.Host.Log, (std::vector<std::string>{"connected",
                                                      "message: CMD_NEEDED_DATA enthält einen unbekannten Befehsvorrat.",
                                                      "enable", "refresh", "box closed"}));
}

TEST(DataLink, BrokenStreamClosesAsTheServerWouldAndTheNextConnectionStartsClean)
{
    TRig rig;
    ASSERT_TRUE(rig.Connect());
    // A length of -1, followed by a message that would be valid on its own. The link must not look
    // for a new start behind the bad length.
    rig.Send(TBytes("\xFF\xFF\xFF\xFF", 4) + kit::Data(kit::RecordBits(1, 0x3F800000u)));
    ASSERT_TRUE(kit::WaitUntil([&] { return rig.Logged("closed 0"); }));
    // The link closes by itself, without a message or a call to LinkDisconnect, and nothing from
    // the bytes behind the bad length is handled.
    EXPECT_EQ(rig.Host.Log, (std::vector<std::string>{"connected", "closed 0"}));
    EXPECT_EQ(rig.Link.CliSocket.State(), wsClosed);
    EXPECT_TRUE(kit::WaitUntil([&] { return rig.Peer->state() == QAbstractSocket::UnconnectedState; }));

    // A connection that ends halfway through a frame leaves nothing behind for the next one.
    rig.Host.Log.clear();
    // Lets Connect accept the new connection instead of keeping the old socket.
    rig.Peer = nullptr;
    ASSERT_TRUE(rig.Connect());
    // Six of the frame's eleven bytes: the length and the two code bytes, but nothing of the
    // record.
    rig.Send(kit::DataFrame(kit::RecordBits(1, 0x3F800000u)).substr(0, 6));
    rig.Peer->disconnectFromHost();
    ASSERT_TRUE(kit::WaitUntil([&] { return rig.Logged("closed 0"); }));

    // Without this, the old "closed 0" would stay in the log that the later waits search.
    rig.Host.Log.clear();
    rig.Peer = nullptr;
    ASSERT_TRUE(rig.Connect());
    // If the six bytes were still in the buffer, this frame would be taken as the rest of the old
    // one and its value would not arrive.
    ASSERT_TRUE(rig.Exchange(kit::Data(kit::RecordBits(3, 0x40A00000u)), "refresh"));
    // 0x40A00000 is 5.0. The entry for ID 1 stays at zero, since its record never came.
    EXPECT_EQ(rig.Value(1), 5.0f);
    EXPECT_EQ(rig.Value(0), 0.0f);
}
