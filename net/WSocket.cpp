#include "net/WSocket.h"

#include <cerrno>
#include <cstdio>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QTcpSocket>

namespace {

// Qt keeps at most this much unread data per socket; beyond it the kernel's window holds the
// peer back, so a server that sends faster than we handle cannot grow our memory.
constexpr qint64 ReadBufferSize = 256 * 1024;

const char* StateName(TSocketState State)
{
    switch (State) {
    case wsInvalidState: return "invalid";
    case wsOpened: return "opened";
    case wsBound: return "bound";
    case wsConnecting: return "connecting";
    case wsConnected: return "connected";
    case wsAccepting: return "accepting";
    case wsListening: return "listening";
    case wsClosed: return "closed";
    }
    return "unknown";
}

std::uint16_t ErrorCode(QAbstractSocket::SocketError Error)
{
    switch (Error) {
    case QAbstractSocket::ConnectionRefusedError: return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError: return ECONNRESET;
    case QAbstractSocket::HostNotFoundError: return EHOSTUNREACH;
    case QAbstractSocket::SocketAccessError: return EACCES;
    case QAbstractSocket::SocketResourceError: return ENOBUFS;
    case QAbstractSocket::SocketTimeoutError: return ETIMEDOUT;
    case QAbstractSocket::NetworkError: return ENETUNREACH;
    case QAbstractSocket::AddressInUseError: return EADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError: return EADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError: return EOPNOTSUPP;
    default: return EIO;
    }
}

std::string Trimmed(const std::string& S)
{
    const char* blanks = " \t\n\r\v\f";
    const auto first = S.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return S.substr(first, S.find_last_not_of(blanks) - first + 1);
}

QHostAddress ResolveHost(const std::string& Addr)
{
    const QString name = QString::fromLatin1(Addr.data(), static_cast<qsizetype>(Addr.size()));
    QHostAddress literal;
    if (literal.setAddress(name))
        return literal;
    const QHostInfo info = QHostInfo::fromName(name);
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        throw ESocketError("TWSocket::Connect: cannot resolve host \"" + Addr + "\": " +
                           info.errorString().toStdString());
    // Servers commonly listen on 127.0.0.1 alone; "localhost" must reach them.
    for (const QHostAddress& a : info.addresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            return a;
    return info.addresses().first();
}

} // namespace

std::uint16_t ResolvePort(const std::string& Port)
{
    if (Port.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long n = Port.size() <= 5 ? std::stoul(Port) : 0;
        if (n < 1 || n > 65535)
            throw ESocketError("TWSocket::Connect: port " + Port + " is outside 1..65535");
        return static_cast<std::uint16_t>(n);
    }
    const servent* service = getservbyname(Port.c_str(), "tcp");
    if (!service)
        throw ESocketError("TWSocket::Connect: unknown TCP service \"" + Port + "\"");
    return ntohs(static_cast<std::uint16_t>(service->s_port));
}

TWSocket::TWSocket() : FContext(std::make_unique<QObject>()) {}

TWSocket::~TWSocket()
{
    CloseWatch();
    ++FSession;
    if (FSocket) {
        QObject::disconnect(FSocket, nullptr, FContext.get(), nullptr);
        FSocket->abort();
    }
}

void TWSocket::SetProperty(std::string& Field, const std::string& Value, const char* Name)
{
    std::string v = Trimmed(Value);
    if (v == Field)
        return;
    if (FState != wsClosed)
        throw ESocketError(std::string("TWSocket: cannot change ") + Name + " while the socket is " +
                           StateName(FState));
    Field = std::move(v);
}

void TWSocket::SetAddr(const std::string& Value) { SetProperty(FAddr, Value, "Addr"); }
void TWSocket::SetPort(const std::string& Value) { SetProperty(FPort, Value, "Port"); }
void TWSocket::SetProto(const std::string& Value) { SetProperty(FProto, Value, "Proto"); }

void TWSocket::Connect()
{
    if (FState != wsClosed)
        throw ESocketError(std::string("TWSocket::Connect: the socket is ") + StateName(FState) + ", not closed");
    if (LineMode)
        throw ESocketError("TWSocket::Connect: LineMode is not supported");
    if (MultiThreaded)
        throw ESocketError("TWSocket::Connect: MultiThreaded is not supported");
    if (QString::fromLatin1(FProto.c_str()).toLower() != QLatin1String("tcp"))
        throw ESocketError("TWSocket::Connect: protocol \"" + FProto + "\" is not supported, only \"tcp\"");
    if (FAddr.empty())
        throw ESocketError("TWSocket::Connect: no address given");
    if (FPort.empty())
        throw ESocketError("TWSocket::Connect: no port given");
    const quint16 port = ResolvePort(FPort);
    const QHostAddress host = ResolveHost(FAddr);

    auto* socket = new QTcpSocket(FContext.get());
    socket->setReadBufferSize(ReadBufferSize);
    const std::uint64_t session = ++FSession;
    // Queued, so that handlers run from the event loop and not inside QTcpSocket's own signal
    // emission: there a modal box would get no further readyRead, and an error could not be
    // allowed to unwind.
    QObject* ctx = FContext.get();
    QObject::connect(socket, &QTcpSocket::connected, ctx, [this, session] {
        if (session == FSession)
            Opened();
    }, Qt::QueuedConnection);
    QObject::connect(socket, &QTcpSocket::readyRead, ctx, [this, session] {
        if (session == FSession)
            OfferDataFromLoop();
    }, Qt::QueuedConnection);
    QObject::connect(socket, &QTcpSocket::errorOccurred, ctx, [this, session](QAbstractSocket::SocketError e) {
        if (session != FSession)
            return;
        if (FState == wsConnecting)
            Failed(ErrorCode(e));
        else if (e != QAbstractSocket::RemoteHostClosedError && FSocket->state() == QAbstractSocket::UnconnectedState)
            Ended(ErrorCode(e));
    }, Qt::QueuedConnection);
    QObject::connect(socket, &QTcpSocket::disconnected, ctx, [this, session] {
        if (session == FSession)
            Ended(PeerReset() ? ECONNRESET : 0);
    }, Qt::QueuedConnection);

    FSocket = socket;
    FState = wsConnecting;
    socket->connectToHost(host, port);
}

void TWSocket::Opened()
{
    if (FState != wsConnecting)
        return;
    FState = wsConnected;
    // Qt reports a reset by the peer as an ordinary close and then closes its descriptor. A
    // second descriptor on the same connection outlives that, and tells the two apart.
    FWatch = ::fcntl(static_cast<int>(FSocket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    RaiseFromLoop(OnSessionConnected, 0);
}

void TWSocket::Failed(std::uint16_t Error)
{
    const std::uint64_t session = FSession;
    RaiseFromLoop(OnSessionConnected, Error);
    if (session == FSession)
        EndSession(Error);
}

void TWSocket::Ended(std::uint16_t Error)
{
    if (FState != wsConnected)
        return;
    const std::uint64_t session = FSession;
    OfferData();
    if (session == FSession)
        EndSession(Error);
}

void TWSocket::EndSession(std::uint16_t Error)
{
    FState = wsClosed;
    ++FSession;
    ReleaseSocket();
    RaiseFromLoop(OnSessionClosed, Error);
}

bool TWSocket::OfferOnce()
{
    const std::uint64_t session = FSession;
    if (FState != wsConnected || !OnDataAvailable || FSocket->bytesAvailable() <= 0)
        return false;
    const std::uint64_t before = FReceived;
    try {
        OnDataAvailable(*this, 0);
    } catch (...) {
        // The data handler's errors are dropped by design. Whether the offer goes on still
        // depends on progress alone: data already here may be all the peer sends until we read
        // (it may be blocked on a full window), so waiting for a new arrival could wait forever.
    }
    return session == FSession && FReceived != before;
}

void TWSocket::OfferData()
{
    while (OfferOnce()) {
    }
}

void TWSocket::OfferDataFromLoop()
{
    // One handler call per turn of the event loop, raised again from the loop while data
    // remains: a server that sends faster than the handlers run must not keep timers and
    // repaints waiting.
    const std::uint64_t session = FSession;
    if (OfferOnce() && FSocket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(FContext.get(), [this, session] {
            if (session == FSession)
                OfferDataFromLoop();
        }, Qt::QueuedConnection);
}

void TWSocket::RaiseFromLoop(const TSessionEvent& Event, std::uint16_t Error)
{
    if (!Event)
        return;
    try {
        Event(*this, Error);
    } catch (const std::exception& e) {
        if (OnHandlerError)
            OnHandlerError(*this, e);
        else
            std::fprintf(stderr, "TWSocket: error in an event handler: %s\n", e.what());
    }
}

bool TWSocket::PeerReset() const
{
    tcp_info info{};
    socklen_t size = sizeof info;
    // A peer's close leaves our side waiting to close (CLOSE_WAIT); a reset leaves it closed.
    return FWatch >= 0 && ::getsockopt(FWatch, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

void TWSocket::CloseWatch()
{
    if (FWatch >= 0)
        ::close(FWatch);
    FWatch = -1;
}

void TWSocket::ReleaseSocket()
{
    // Before Qt closes its descriptor, or the connection would stay open behind ours.
    CloseWatch();
    QTcpSocket* socket = FSocket;
    FSocket = nullptr;
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, FContext.get(), nullptr);
    // The socket stays a child of FContext until it has flushed what Send queued.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

void TWSocket::Close()
{
    if (FState == wsClosed)
        return;
    FState = wsClosed;
    ++FSession;
    ReleaseSocket();
    if (OnSessionClosed)
        OnSessionClosed(*this, 0);
}

int TWSocket::Receive(void* Buffer, int Size)
{
    if (!FSocket || !FSocket->isReadable())
        return -1;
    if (Size <= 0)
        return 0;
    const qint64 n = FSocket->read(static_cast<char*>(Buffer), Size);
    if (n > 0)
        FReceived += static_cast<std::uint64_t>(n);
    return static_cast<int>(n);
}

int TWSocket::Send(const std::string& Data)
{
    if (FState != wsConnected)
        throw ESocketError(std::string("TWSocket::Send: the socket is ") + StateName(FState) + ", not connected");
    const qint64 queued = FSocket->bytesToWrite();
    if (queued + static_cast<qint64>(Data.size()) > MaxSendQueue) {
        // The peer has stopped reading; queueing on would grow without bound. The connection is
        // as good as broken: drop it, unsent data included, and say so in the closed event.
        FState = wsClosed;
        ++FSession;
        FSocket->abort();
        ReleaseSocket();
        if (OnSessionClosed)
            OnSessionClosed(*this, ENOBUFS);
        throw ESocketError("TWSocket::Send: " + std::to_string(queued) +
                           " bytes wait unsent, the peer does not read; the connection is dropped");
    }
    const qint64 n = FSocket->write(Data.data(), static_cast<qint64>(Data.size()));
    if (n < 0)
        throw ESocketError("TWSocket::Send: " + FSocket->errorString().toStdString());
    return static_cast<int>(n);
}
