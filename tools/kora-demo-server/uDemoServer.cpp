/*
 * Bytes from the socket are gathered until whole length-prefixed frames can be cut off, and each
 * message is dispatched by its code. A hello gets a reply; wanted IDs pile up one message at a
 * time until the end message answers them and starts the stream. From then on a timer, and with
 * Rate 0 the socket's bytesWritten too, drives Pump, which asks Due whether a message is owed and
 * NextMessage what it holds. Those share the clock, the sent count and the replay position, which
 * Start resets together. Protocol faults are noted on stderr, and a frame length out of range also
 * closes the connection.
 */
#include "tools/kora-demo-server/uDemoServer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QString>

#include "link/uWireFormat.h"

namespace {

// The longest payload taken from a client. A length beyond it, or below zero, means the framing is
// lost, so FIn does not wait for bytes that a garbled header promised.
constexpr int MaxClientFrame = 1024;
// With --rate 0, keep this much queued per client; more would only fill memory.
constexpr qint64 FastQueue = 256 * 1024;

std::string Hex(const std::string& Bytes)
{
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < Bytes.size() && i < 32; ++i) {
        // Without the cast a byte from 0x80 up would be sign-extended where char is signed and
        // print as FFFFFF80. The four chars of b hold the space, two digits and the terminator.
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", static_cast<unsigned char>(Bytes[i]));
        s += b;
    }
    return Bytes.size() > 32 ? s + " ..." : s;
}

} // namespace

// Options and Drive are kept as references and Socket as a bare pointer, so all three must outlive
// the client; the destructor still uses the socket.
TDemoClient::TDemoClient(QTcpSocket* Socket, const TDemoOptions& Options, const TDrive& Drive)
    : FSocket(Socket), FOptions(Options), FDrive(Drive)
{
    // Taken once while the peer is connected, since Qt forgets the address when the connection
    // ends and later notes still need it.
    FName = FSocket->peerAddress().toString().toStdString() + ":" + std::to_string(FSocket->peerPort());
    Note("connected");
    QObject::connect(FSocket, &QTcpSocket::readyRead, FSocket, [this] { Read(); });
    QObject::connect(FSocket, &QTcpSocket::bytesWritten, FSocket, [this] {
        if (FStreaming && FOptions.Rate == 0)
            Pump();
    });
    FTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTimer, &QTimer::timeout, FSocket, [this] { Pump(); });
}

TDemoClient::~TDemoClient()
{
    // This is QObject::disconnect: it cuts the socket's signals and does not close the connection.
    // The lambdas hold this, and would otherwise run on a destroyed client.
    FSocket->disconnect();
}

void TDemoClient::Note(const std::string& Text)
{
    std::fprintf(stderr, "kora-demo-server: %s: %s\n", FName.c_str(), Text.c_str());
}

// TCP keeps no message borders, so one read may bring half a frame or several. The loop takes off
// what is complete and leaves the rest in FIn for the next readyRead.
void TDemoClient::Read()
{
    FIn += FSocket->readAll().toStdString();
    constexpr std::size_t header = wire::FrameHeaderLen;
    while (FIn.size() >= header) {
        const std::int32_t len = wire::FrameLength(FIn.data());
        // The sign is tested before len is cast to size_t below, where a negative length would
        // turn into a huge one.
        if (len < 0 || len > MaxClientFrame) {
            Note("PROTOCOL ERROR: a frame header announces " + std::to_string(len) + " bytes (header bytes " +
                 Hex(FIn.substr(0, header)) + "); a client's messages are " + std::to_string(wire::NeededEnd().size()) +
                 " to " + std::to_string(wire::Hello().size()) +
                 " bytes. The frames are out of step; closing the connection.");
            FIn.clear();
            FSocket->disconnectFromHost();
            return;
        }
        if (FIn.size() < header + static_cast<std::size_t>(len))
            return;
        const std::string message = FIn.substr(header, static_cast<std::size_t>(len));
        FIn.erase(0, header + static_cast<std::size_t>(len));
        Handle(message);
    }
}

void TDemoClient::Send(const std::string& Message)
{
    const std::string frame = wire::Frame(Message);
    FSocket->write(frame.data(), static_cast<qint64>(frame.size()));
}

void TDemoClient::Handle(const std::string& M)
{
    if (M.size() < wire::CodeLen) {
        Note("PROTOCOL ERROR: a message of " + std::to_string(M.size()) + " bytes (" + Hex(M) + ") has no " +
             std::to_string(wire::CodeLen) + "-byte code; ignored");
        return;
    }
    switch (wire::CodeOf(M)) {
    case wire::CMD_HELLO: Hello(M); return;
    case wire::CMD_NEEDED_DATA: NeededData(M); return;
    case wire::CMD_HELLO_REPLY:
    case wire::CMD_NEEDED_DATA_REPLY:
    case wire::CMD_DATA:
        Note("PROTOCOL ERROR: the client sent a server's message (" + Hex(M) + "); ignored");
        return;
    default:
        Note("PROTOCOL ERROR: unknown message code " + Hex(M.substr(0, wire::CodeLen)) + " (" + Hex(M) + "); ignored");
    }
}

// The checks only report. Whatever they find, the reply carries the configured HelloResult, and
// that alone decides whether the client counts as greeted.
void TDemoClient::Hello(const std::string& M)
{
    const std::string hello = wire::Hello();
    const std::string client = wire::ClientName;
    constexpr std::size_t nameAt = wire::HelloNameLengthAt + 1;
    bool ok = true;
    if (M.size() != hello.size()) {
        Note("PROTOCOL ERROR: CMD_HELLO has " + std::to_string(M.size()) + " bytes (" + Hex(M) + "); expected " +
             std::to_string(hello.size()) + ": " + Hex(hello.substr(0, nameAt)) + " and the " +
             std::to_string(client.size()) + " bytes of \"" + client + "\"");
        ok = false;
    }
    // The two bytes between the code and the name's length.
    constexpr std::size_t fixedAt = wire::CodeLen, fixedLen = wire::HelloNameLengthAt - wire::CodeLen;
    if (M.size() >= wire::HelloNameLengthAt && M.compare(fixedAt, fixedLen, hello, fixedAt, fixedLen) != 0) {
        Note("PROTOCOL ERROR: CMD_HELLO bytes 2 and 3 are " + Hex(M.substr(fixedAt, fixedLen)) + ", expected " +
             Hex(hello.substr(fixedAt, fixedLen)));
        ok = false;
    }
    // With exactly nameAt bytes the substr below gives an empty name, which is right for an
    // announced length of 0; with fewer it would throw.
    if (M.size() >= nameAt) {
        const auto nameLen = static_cast<unsigned char>(M[wire::HelloNameLengthAt]);
        const std::string name = M.substr(nameAt);
        if (nameLen != name.size()) {
            Note("PROTOCOL ERROR: CMD_HELLO announces a name of " + std::to_string(nameLen) + " bytes but " +
                 std::to_string(name.size()) + " follow");
            ok = false;
        } else if (name != client) {
            Note("note: the client calls itself \"" + name + "\", not \"" + client + "\"");
        }
    }
    if (FGreeted)
        Note("note: a second CMD_HELLO on this connection");
    if (ok)
        Note("CMD_HELLO fine");
    Send(wire::Reply(wire::CMD_HELLO_REPLY, FOptions.HelloResult));
    Note("answered CMD_HELLO_REPLY " + std::to_string(FOptions.HelloResult));
    // Set after the test for a second hello, which needs the old value. IDs collected before this
    // hello are dropped, while a stream already running goes on.
    FGreeted = FOptions.HelloResult == 0;
    FRequested.clear();
}

// A request before the greeting is noted but still served. Items only collect their last byte, the
// ID; the end message brings the reply and the stream.
void TDemoClient::NeededData(const std::string& M)
{
    if (!FGreeted)
        Note("PROTOCOL ERROR: CMD_NEEDED_DATA (" + Hex(M) + ") before an accepted CMD_HELLO");
    if (wire::IsNeededItem(M)) {
        FRequested.push_back(static_cast<std::uint8_t>(M.back()));
        return;
    }
    if (M != wire::NeededEnd()) {
        const std::string item = wire::NeededItem(0);
        Note("PROTOCOL ERROR: CMD_NEEDED_DATA " + Hex(M) + " is neither an item (" +
             Hex(item.substr(0, item.size() - 1)) + " id) nor the end (" + Hex(wire::NeededEnd()) + "); ignored");
        return;
    }
    std::string list;
    for (std::size_t i = 0; i < FRequested.size(); ++i)
        list += (i ? ", " : "") + std::to_string(FRequested[i]);
    Note("asked for IDs [" + list + "]");
    Send(wire::Reply(wire::CMD_NEEDED_DATA_REPLY, FOptions.NeededResult));
    Note("answered CMD_NEEDED_DATA_REPLY " + std::to_string(FOptions.NeededResult));
    // The reply has to be queued first, as Start pumps data at once. The set drops duplicates and
    // sorts: 3, 1, 3 becomes 1, 3, so a message holds an ID once.
    Start(std::set<std::uint8_t>(FRequested.begin(), FRequested.end()));
    FRequested.clear();
}

void TDemoClient::Start(const std::set<std::uint8_t>& Ids)
{
    FIds = Ids;
    std::string sent;
    if (FOptions.Replay.empty()) {
        for (std::uint8_t id : Ids) {
            if (const TDriveValue* v = FindDriveValue(id))
                sent += std::string(sent.empty() ? "" : ", ") + std::to_string(id) + " " + v->Name;
            else
                Note("note: no curve for ID " + std::to_string(id) + "; it is not sent");
        }
    } else {
        sent = "the replay file's values for those IDs";
    }
    Note("sending " + (sent.empty() ? std::string("nothing") : sent) +
         (FOptions.Rate == 0 ? std::string(" as fast as the client takes it")
                             : FOptions.Replay.empty() ? " at " + QString::number(FOptions.Rate).toStdString() + " messages/s"
                                                       : std::string(" at the file's pace")));
    FStreaming = true;
    FSent = 0;
    FStep = 0;
    FLoopOffset = 0;
    FClock.start();
    // A rate of 20 gives 50 ms. A rate of 3000 gives 0, raised to 1 ms below, and Pump then sends
    // about three messages a tick. Replay and Rate 0 look every 5 ms.
    const double interval = FOptions.Rate == 0 || !FOptions.Replay.empty() ? 5 : 1000 / FOptions.Rate;
    FTimer.start(std::max(1, static_cast<int>(interval)));
    Pump();
}

std::string TDemoClient::NextMessage()
{
    std::string records;
    auto add = [&](std::uint8_t Id, float v) { records += wire::Record(Id, v); };
    if (FOptions.Replay.empty()) {
        const double t = FClock.nsecsElapsed() / 1e9;
        float v;
        for (std::uint8_t id : FIds)
            if (FDrive.Value(id, t, v))
                add(id, v);
    } else {
        for (const auto& [id, v] : FOptions.Replay[FStep].Values)
            if (FIds.count(id))
                add(id, v);
        if (++FStep == FOptions.Replay.size()) {
            FStep = 0;
            const double last = FOptions.Replay.back().Seconds;
            // If the file ends at 12.5 s, its step at 0.5 s is next due at 13 s. A file whose last
            // time is 0 moves on by 1 s, or its steps would stay due for ever.
            FLoopOffset += last > 0 ? last : 1;
        }
    }
    // Counted even when no record results, so that Due moves on to the next slot.
    ++FSent;
    return records.empty() ? std::string() : wire::Data(records);
}

bool TDemoClient::Due() const
{
    const double now = FClock.nsecsElapsed() / 1e9;
    if (!FOptions.Replay.empty())
        return FOptions.Replay[FStep].Seconds + FLoopOffset <= now;
    // At rate 20 and 0.12 s this is floor(2.4) + 1 = 3: the messages for 0, 0.05 and 0.10 s are
    // owed. Counting from the start keeps late ticks from adding up.
    return static_cast<double>(FSent) < std::floor(now * FOptions.Rate) + 1;
}

void TDemoClient::Pump()
{
    if (!FStreaming || FSocket->state() != QAbstractSocket::ConnectedState)
        return;
    // A bounded burst per call: a stalled client or a long pause must not build a backlog.
    for (int burst = 0; burst < 10000; ++burst) {
        if (FOptions.Rate == 0 ? FSocket->bytesToWrite() >= FastQueue : !Due())
            return;
        const std::string m = NextMessage();
        if (!m.empty())
            Send(m);
    }
}
