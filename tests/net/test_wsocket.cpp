/*
 * Drives a TWSocket against a real QTcpServer on the loopback address and checks what arrives and
 * which events are raised, in which order. Both ends belong to the test itself, so traffic moves
 * while the event loop runs, and a test has to wait on a condition before it checks a result. The
 * fixture's handlers turn events into short log entries with their error code, and tests compare
 * the whole log, which also catches extra or missing events. Many tests begin with Open, which
 * needs a closed client and an empty log.
 */
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "tests/kit/EventLoop.h"

#include "net/WSocket.h"

namespace {

// The same Seed gives the same bytes on each run, so a failure can be repeated. All byte values
// can occur, zero included, which shows up any code that treats the data as text.
std::string RandomBytes(std::size_t n, unsigned Seed)
{
    std::mt19937 rng(Seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// A port on 127.0.0.1 that nothing listens on.
std::string ClosedPort()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port. The number has to be read before close, since a
    // server that is not listening reports port 0.
    probe.listen(QHostAddress::LocalHost, 0);
    const auto port = probe.serverPort();
    probe.close();
    return std::to_string(port);
}

// A real server on 127.0.0.1 and a TWSocket aimed at it; Log records the client's events.
class SocketTest : public ::testing::Test {
protected:
    // The server listens first because its port is known only then. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override
    {
        kit::App();
        ASSERT_TRUE(FServer.listen(QHostAddress::LocalHost, 0));
        FClient.SetAddr("127.0.0.1");
        FClient.SetPort(std::to_string(FServer.serverPort()));
        FClient.OnSessionConnected = [this](TWSocket&, std::uint16_t e) { FLog.push_back("connected " + std::to_string(e)); };
        FClient.OnSessionClosed = [this](TWSocket&, std::uint16_t e) { FLog.push_back("closed " + std::to_string(e)); };
        // One read per event, so data beyond FReadStep stays in the socket and arrives only if the
        // socket offers it again.
        FClient.OnDataAvailable = [this](TWSocket& s, std::uint16_t) { ReadSome(s, FReadStep); };
    }

    // Makes a single Receive of at most Most bytes; a result of 0 or -1 changes nothing.
    // Successive reads share one "data" entry, because how TCP splits a stream is not predictable
    // and the logs could not be compared otherwise.
    void ReadSome(TWSocket& s, int Most)
    {
        std::string chunk(static_cast<std::size_t>(Most), '\0');
        const int n = s.Receive(chunk.data(), Most);
        if (n > 0) {
            FReceived.append(chunk, 0, static_cast<std::size_t>(n));
            if (FLog.empty() || FLog.back() != "data")
                FLog.push_back("data");
        }
    }

    // Connects and returns the server's end of the connection.
    QTcpSocket* Open()
    {
        // The two ends may finish connecting in either order, so the wait asks for both. On a
        // timeout the result can be null, which is why callers assert it. The server owns the
        // returned socket, so callers must not delete it.
        FClient.Connect();
        EXPECT_EQ(FClient.State(), wsConnecting);
        QTcpSocket* peer = nullptr;
        EXPECT_TRUE(kit::WaitUntil([&] {
            if (!peer && FServer.hasPendingConnections())
                peer = FServer.nextPendingConnection();
            return peer && FClient.State() == wsConnected;
        }));
        // Compares the entire log, so a test that connects again has to clear FLog first.
        EXPECT_EQ(FLog, std::vector<std::string>{"connected 0"});
        return peer;
    }

    QTcpServer FServer;
    TWSocket FClient;
    std::vector<std::string> FLog;
    std::string FReceived;
    // Small against the payloads on purpose: the 3145745 bytes of the large download need at least
    // 3146 data events.
    int FReadStep = 1000;
};

} // namespace

TEST_F(SocketTest, LargePayloadsTravelBothWaysUnchangedAndInOrder)
{
    QTcpSocket* peer = Open();
    ASSERT_TRUE(peer);

    // Server to client, written in uneven pieces, read by the client 1000 bytes at a time.
    const std::string down = RandomBytes(3 * 1024 * 1024 + 17, 1);
    for (std::size_t at = 0; at < down.size();) {
        // 70001 does not divide the total: 44 full pieces leave a last one of 65701 bytes. Running
        // the event loop after each piece lets the client read while the server is still writing.
        const std::size_t n = std::min<std::size_t>(down.size() - at, 70001);
        peer->write(down.data() + at, static_cast<qint64>(n));
        at += n;
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(kit::WaitUntil([&] { return FReceived.size() >= down.size(); }));
    // Comparing inside EXPECT_TRUE keeps megabytes of random bytes out of a failure message.
    EXPECT_TRUE(FReceived == down);

    // Client to server: more than the network takes at once, in several Sends.
    const std::string up = RandomBytes(2 * 1024 * 1024 + 5, 2);
    std::string got;
    QObject::connect(peer, &QTcpSocket::readyRead, [&] { got += peer->readAll().toStdString(); });
    // Send must accept each block whole, whatever the network can take at that moment: six of
    // 300000 bytes, then one of 297157.
    for (std::size_t at = 0; at < up.size(); at += 300000)
        EXPECT_EQ(FClient.Send(up.substr(at, 300000)), static_cast<int>(std::min<std::size_t>(300000, up.size() - at)));
    ASSERT_TRUE(kit::WaitUntil([&] { return got.size() >= up.size(); }));
    EXPECT_TRUE(got == up);
    EXPECT_EQ(FLog, (std::vector<std::string>{"connected 0", "data"}));
}

// A failed attempt raises both events with the same code, connected first, so a handler for the
// connected event must look at its error argument.
TEST_F(SocketTest, RefusedPortReportsTheErrorThenCloses)
{
    FClient.SetPort(ClosedPort());
    FClient.Connect();
    ASSERT_TRUE(kit::WaitUntil([&] { return FLog.size() >= 2; }));
    const std::string code = std::to_string(ECONNREFUSED);
    // Once closed, Receive reports -1 while Send throws; the two calls fail in different ways.
    EXPECT_EQ(FLog, (std::vector<std::string>{"connected " + code, "closed " + code}));
    EXPECT_EQ(FClient.State(), wsClosed);
    char c;
    EXPECT_EQ(FClient.Receive(&c, 1), -1);
    EXPECT_THROW(FClient.Send("x"), ESocketError);

    // The socket can be used again at once.
    FLog.clear();
    FClient.SetPort(std::to_string(FServer.serverPort()));
    EXPECT_TRUE(Open());
}

TEST_F(SocketTest, PeerCloseOffersUnreadDataBeforeTheClosedEvent)
{
    QTcpSocket* peer = Open();
    ASSERT_TRUE(peer);
    // The first data event fails after 7 bytes, which ends that pass with data left unread;
    // the close must still offer it.
    int calls = 0;
    // At 7 bytes a call, the 100000 bytes take at least 14286 calls, nearly all of them after the
    // one that throws.
    FClient.OnDataAvailable = [&](TWSocket& s, std::uint16_t) {
        ReadSome(s, 7);
        if (++calls == 1)
            throw std::runtime_error("first pass ends here");
    };
    const std::string data = RandomBytes(100000, 3);
    peer->write(data.data(), static_cast<qint64>(data.size()));
    // Qt sends what is still queued before it disconnects, so the close follows the data on the
    // wire.
    peer->disconnectFromHost();
    ASSERT_TRUE(kit::WaitUntil([&] { return FClient.State() == wsClosed; }));
    EXPECT_TRUE(FReceived == data) << FReceived.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(FLog, (std::vector<std::string>{"connected 0", "data", "closed 0"}));
}

TEST_F(SocketTest, ClosedEventTellsAPeersCloseFromAReset)
{
    struct TCase {
        const char* Name;
        bool Reset;
        std::uint16_t Error;
    };
    const TCase cases[] = {{"close", false, 0}, {"reset", true, ECONNRESET}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FLog.clear();
        FReceived.clear();
        QTcpSocket* peer = Open();
        ASSERT_TRUE(peer);
        peer->write("last words");
        // The data has to be read before the connection ends, because a reset can discard bytes
        // that are still unread.
        ASSERT_TRUE(kit::WaitUntil([&] { return FReceived == "last words"; }));
        if (c.Reset) {
            // Closing with a zero linger time sends a reset instead of the orderly close.
            const linger hard{1, 0};
            // Must come before abort, which gives up the descriptor the option is set on.
            ASSERT_EQ(setsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
            peer->abort();
        } else {
            peer->disconnectFromHost();
        }
        ASSERT_TRUE(kit::WaitUntil([&] { return FClient.State() == wsClosed; }));
        EXPECT_EQ(FLog, (std::vector<std::string>{"connected 0", "data", "closed " + std::to_string(c.Error)}));
    }
}

// A peer that never reads: what Send queues stays bounded, and past the bound the connection
// is dropped as broken.
TEST_F(SocketTest, SendToAPeerThatDoesNotReadIsBounded)
{
    // Sending goes on until Send throws. The system's buffers on both ends fill first, and then
    // the client's own queue grows up to its bound.
    QTcpSocket* peer = Open();
    ASSERT_TRUE(peer);
    peer->setReadBufferSize(1); // the server takes nothing in
    const std::string block(64 * 1024, 'x');
    std::string error;
    std::size_t sent = 0;
    // The loop could offer 4096 blocks of 64 KiB, 256 MiB in all, well past the 64 MiB checked
    // below, so an unbounded queue would show. A block whose Send throws is not added to sent.
    for (int i = 0; i < 4096 && error.empty(); ++i) {
        try {
            sent += static_cast<std::size_t>(FClient.Send(block));
        } catch (const ESocketError& e) {
            error = e.what();
        }
        // Gives the client a chance to write, so that the queue grows because of the peer and not
        // because the event loop never ran.
        QCoreApplication::processEvents();
    }
    EXPECT_NE(error.find("the peer does not read"), std::string::npos) << error;
    EXPECT_LT(sent, 64u << 20) << "the queue did not stop growing";
    // Dropping the connection also raises the closed event, with ENOBUFS, so the owner learns of
    // it both from the exception and from the event.
    EXPECT_EQ(FLog, (std::vector<std::string>{"connected 0", "closed " + std::to_string(ENOBUFS)}));
    EXPECT_EQ(FClient.State(), wsClosed);
    EXPECT_THROW(FClient.Send("x"), ESocketError);
}

TEST_F(SocketTest, CloseRaisesTheClosedEventBeforeReturningAndFlushesWhatWasSent)
{
    QTcpSocket* peer = Open();
    ASSERT_TRUE(peer);
    const std::string data = RandomBytes(500000, 4);
    // No event loop turn lies between Send and Close, so Close meets data that may still be
    // queued.
    FClient.Send(data);
    FClient.Close();
    // Checked without a wait: the event must have been raised inside Close itself.
    EXPECT_EQ(FLog, (std::vector<std::string>{"connected 0", "closed 0"}));
    EXPECT_EQ(FClient.State(), wsClosed);
    FClient.Close(); // already closed: no second event
    EXPECT_EQ(FLog.size(), 2u);

    std::string got;
    // Reads on each pass until the peer sees the connection end; the readAll after the loop picks
    // up whatever came in with the close.
    ASSERT_TRUE(kit::WaitUntil([&] {
        got += peer->readAll().toStdString();
        return peer->state() == QAbstractSocket::UnconnectedState;
    }));
    got += peer->readAll().toStdString();
    EXPECT_TRUE(got == data);
    // Nothing of the old connection reaches the handlers later.
    kit::Settle();
    EXPECT_EQ(FLog.size(), 2u);
}

// The server listens on the IPv4 loopback alone, while the name may also resolve to ::1, so the
// client has to end up at the IPv4 address.
TEST_F(SocketTest, LocalhostReachesAServerOn127001)
{
    FClient.SetAddr("localhost");
    EXPECT_TRUE(Open());
}

TEST_F(SocketTest, PropertiesAreTrimmedAndFixedWhileNotClosed)
{
    TWSocket s;
    s.SetAddr("  example.org \t");
    s.SetPort(" 1435 ");
    s.SetProto(" tcp");
    EXPECT_EQ(s.Addr(), "example.org");
    EXPECT_EQ(s.Port(), "1435");
    EXPECT_EQ(s.Proto(), "tcp");
    EXPECT_EQ(s.State(), wsClosed);

    ASSERT_TRUE(Open());
    // Setters throw unless the socket is closed, and the old value stays, as the Addr check at the
    // end confirms.
    EXPECT_THROW(FClient.SetAddr("127.0.0.2"), ESocketError);
    EXPECT_THROW(FClient.SetPort("1"), ESocketError);
    EXPECT_THROW(FClient.SetProto("udp"), ESocketError);
    // The same value, however padded, is no change.
    EXPECT_NO_THROW(FClient.SetAddr(" 127.0.0.1 "));
    // The fixture never sets a protocol, so this shows that "tcp" is what a new socket starts
    // with.
    EXPECT_NO_THROW(FClient.SetProto("tcp"));
    EXPECT_EQ(FClient.Addr(), "127.0.0.1");
    EXPECT_EQ(FClient.State(), wsConnected);
}

// The setters take bad values without complaint; Connect is where they are judged. It throws
// before anything starts, so the state stays wsClosed and no wait is needed.
TEST_F(SocketTest, ConnectRaisesAtOnceForWhatCannotWork)
{
    struct TCase {
        const char* Name;
        const char* Addr;
        const char* Port;
        const char* Proto;
    };
    // 65536 is one above the highest port, and the huge port does not fit in 64 bits, so
    // converting it must not wrap into a valid number. The blank address is trimmed to an empty
    // one.
    const TCase cases[] = {
        {"no address", "", "1435", "tcp"},
        {"blank address", "   ", "1435", "tcp"},
        {"no port", "127.0.0.1", "", "tcp"},
        {"port 0", "127.0.0.1", "0", "tcp"},
        {"port 65536", "127.0.0.1", "65536", "tcp"},
        {"huge port", "127.0.0.1", "99999999999999999999", "tcp"},
        {"negative port", "127.0.0.1", "-5", "tcp"},
        {"unknown service", "127.0.0.1", "no-such-service", "tcp"},
        {"unresolvable name", "bad..host", "1435", "tcp"},
        {"udp", "127.0.0.1", "1435", "udp"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TWSocket s;
        s.SetAddr(c.Addr);
        s.SetPort(c.Port);
        s.SetProto(c.Proto);
        EXPECT_THROW(s.Connect(), ESocketError);
        EXPECT_EQ(s.State(), wsClosed);
    }

    TWSocket modes;
    modes.SetAddr("127.0.0.1");
    modes.SetPort("1435");
    modes.LineMode = true;
    EXPECT_THROW(modes.Connect(), ESocketError);

    // A service name stands for its port.
    TWSocket service;
    service.SetAddr("127.0.0.1");
    service.SetPort("http");
    // Only the start of the attempt matters here; whether anything listens on that port has no
    // effect on the test.
    EXPECT_NO_THROW(service.Connect());
    EXPECT_EQ(service.State(), wsConnecting);

    // A socket in use refuses, and the attempt goes on.
    FClient.Connect();
    EXPECT_THROW(FClient.Connect(), ESocketError);
    EXPECT_EQ(FClient.State(), wsConnecting);
    ASSERT_TRUE(kit::WaitUntil([&] { return FClient.State() == wsConnected; }));
    EXPECT_THROW(FClient.Connect(), ESocketError);
    EXPECT_EQ(FLog, std::vector<std::string>{"connected 0"});
}

// An error escaping the data handler is dropped; the offer goes on while the handler takes
// data, so what is already here never waits for a new arrival.
TEST_F(SocketTest, ErrorEscapingTheDataHandlerIsDroppedAndTheOfferGoesOn)
{
    // BeforeNextArrival is what must have been received before the peer writes again. In the first
    // case the handler takes "abc" and throws, and "def" follows without new traffic. In the
    // second it takes nothing, so all six bytes wait until "ghi" arrives.
    struct TCase {
        const char* Name;
        bool ReadBeforeThrowing;
        std::string BeforeNextArrival;
    };
    const TCase cases[] = {
        {"handler took data: the rest is offered at once", true, "abcdef"},
        {"handler took nothing: the rest waits for the next arrival", false, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FReceived.clear();
        FLog.clear();
        TWSocket client;
        client.SetAddr("127.0.0.1");
        client.SetPort(std::to_string(FServer.serverPort()));
        int calls = 0;
        client.OnDataAvailable = [&](TWSocket& s, std::uint16_t) {
            ++calls;
            if (c.ReadBeforeThrowing || calls > 1)
                ReadSome(s, 3);
            if (calls == 1)
                throw std::runtime_error("from the handler");
        };
        client.Connect();
        QTcpSocket* peer = nullptr;
        ASSERT_TRUE(kit::WaitUntil([&] {
            if (!peer && FServer.hasPendingConnections())
                peer = FServer.nextPendingConnection();
            return peer && client.State() == wsConnected;
        }));
        peer->write("abcdef");
        ASSERT_TRUE(kit::WaitUntil([&] { return calls >= 1; }));
        // Lets any further offers happen, so that an empty FReceived in the second case means none
        // came.
        kit::Settle();
        EXPECT_EQ(FReceived, c.BeforeNextArrival);

        peer->write("ghi");
        ASSERT_TRUE(kit::WaitUntil([&] { return FReceived.size() == 9; }));
        EXPECT_EQ(FReceived, "abcdefghi");
        EXPECT_EQ(client.State(), wsConnected);
    }
}

// A modal box inside the data handler runs the event loop; data arriving meanwhile is offered
// by a nested event.
TEST_F(SocketTest, DataArrivingWhileAHandlerRunsTheEventLoopIsOfferedInside)
{
    QTcpSocket* peer = Open();
    ASSERT_TRUE(peer);
    int depth = 0;
    std::vector<std::string> order;
    FClient.OnDataAvailable = [&](TWSocket& s, std::uint16_t) {
        ++depth;
        char buf[64];
        const int n = s.Receive(buf, sizeof buf);
        const std::string got(buf, static_cast<std::size_t>(std::max(n, 0)));
        // Records the text with the nesting depth at which it was read. An offer made only after
        // the outer handler returned would appear as "second@1".
        order.push_back(got + "@" + std::to_string(depth));
        if (got == "first") {
            // Written from inside the handler, so it can arrive only while the outer call is still
            // running in modal.exec.
            peer->write("second");
            QEventLoop modal;
            // The timer ends the nested loop after 5 seconds if no second event comes, so a
            // failure shows as a wrong order and not as a hang. Normally the poll ends it within
            // milliseconds of the second entry.
            QTimer::singleShot(5000, &modal, &QEventLoop::quit);
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (order.size() >= 2)
                    modal.quit();
            });
            poll.start(5);
            modal.exec();
        }
        --depth;
    };
    peer->write("first");
    ASSERT_TRUE(kit::WaitUntil([&] { return order.size() >= 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first@1", "second@2"}));
}

TEST_F(SocketTest, ErrorEscapingTheConnectedHandlerGoesToOnHandlerError)
{
    std::vector<std::string> errors;
    FClient.OnHandlerError = [&](TWSocket&, const std::exception& e) { errors.push_back(e.what()); };
    // Replaces the logging handler, so the log holds no "connected" entry. The closed event must
    // still follow with its code: the exception does not cut the closing short.
    FClient.OnSessionConnected = [](TWSocket&, std::uint16_t) { throw std::runtime_error("no caption"); };
    FClient.SetPort(ClosedPort());
    FClient.Connect();
    ASSERT_TRUE(kit::WaitUntil([&] { return FClient.State() == wsClosed; }));
    EXPECT_EQ(errors, std::vector<std::string>{"no caption"});
    EXPECT_EQ(FLog, std::vector<std::string>{"closed " + std::to_string(ECONNREFUSED)});
}
