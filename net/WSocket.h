#pragma once
// TWSocket: the program's TCP client socket, over Qt Network's QTcpSocket.
//
// Main thread only, with a running Qt event loop: every event is raised from that loop, one
// after the other, never from inside a call the program makes (except OnSessionClosed inside
// Close). A handler may open a modal box; the socket's events go on while it is open, so a
// second OnDataAvailable can run inside the first.
//
// Order of events for one connection: OnSessionConnected (Error 0), any number of
// OnDataAvailable, then exactly one OnSessionClosed. A failed attempt gives OnSessionConnected
// with its error code, then OnSessionClosed with the same code. Error codes are Linux errno
// values (ECONNREFUSED, ETIMEDOUT, ECONNRESET...), 0 for none. OnSessionClosed gives 0 when the
// peer closed the connection or Close was called, ECONNRESET when the peer reset it, ENOBUFS
// when the peer stopped reading (see Send).

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class QObject;
class QTcpSocket;

enum TSocketState {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed,
};

// Raised by Connect, Send and the property setters; the text says what and where.
class ESocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The TCP port a Port text names: a number 1..65535 or a service name ("http"). Raises
// ESocketError for anything else.
std::uint16_t ResolvePort(const std::string& Port);

class TWSocket {
public:
    using TSessionEvent = std::function<void(TWSocket& Sender, std::uint16_t Error)>;
    using TErrorEvent = std::function<void(TWSocket& Sender, const std::exception& Error)>;

    TWSocket();
    // Drops the connection at once, without raising any event.
    ~TWSocket();
    TWSocket(const TWSocket&) = delete;
    TWSocket& operator=(const TWSocket&) = delete;

    // Kept with leading and trailing blanks removed, for the next Connect. Setting a different
    // value while the socket is not closed raises ESocketError.
    const std::string& Addr() const { return FAddr; }
    void SetAddr(const std::string& Value);
    // A number 1..65535 or a service name ("http").
    const std::string& Port() const { return FPort; }
    void SetPort(const std::string& Value);
    // Only "tcp" is supported; Connect raises for anything else.
    const std::string& Proto() const { return FProto; }
    void SetProto(const std::string& Value);

    // Only false is supported (bytes as they come; events on the main thread); Connect raises
    // when either is set.
    bool LineMode = false;
    bool MultiThreaded = false;

    // Starts the attempt and returns; the outcome comes as OnSessionConnected. Raises
    // ESocketError at once for an empty address or port, a port or name that cannot be resolved,
    // an unsupported setting, or a socket that is not closed. A host name is resolved here,
    // synchronously: this call blocks while the resolver works. IPv4 addresses are preferred.
    void Connect();
    // Closes. If the socket was not closed, OnSessionClosed (Error 0) runs before Close returns;
    // an error it raises propagates to the caller. Data queued by Send is still delivered.
    void Close();
    // Moves at most Size waiting bytes to Buffer and returns their number; 0 when none wait,
    // -1 when there is no connection. Never raises.
    int Receive(void* Buffer, int Size);
    // Queues Data behind earlier data; the event loop writes it out in order. Returns the
    // number of bytes taken (all of them). Raises ESocketError when not connected. When Data
    // would bring what waits unsent above MaxSendQueue, the peer is taken to have stopped
    // reading: the connection is dropped with its unsent data, OnSessionClosed (ENOBUFS) runs,
    // and then ESocketError is raised.
    int Send(const std::string& Data);
    static constexpr std::int64_t MaxSendQueue = 4 << 20;
    TSocketState State() const { return FState; }

    TSessionEvent OnSessionConnected;
    // Raised again, from the event loop (so timers and repaints run in between), after the
    // handler returns for as long as unread data remains and the handler took some. An error
    // escaping the handler is dropped; it does not end the offer, which goes on by the same
    // rule (a handler that raised without taking anything waits for the next arrival). Data
    // still unread when the peer closes is offered before OnSessionClosed.
    TSessionEvent OnDataAvailable;
    TSessionEvent OnSessionClosed;
    // Receives an error that escaped OnSessionConnected or OnSessionClosed when the event loop
    // raised them (they must not unwind through Qt). Unassigned: the text goes to stderr.
    TErrorEvent OnHandlerError;

private:
    void SetProperty(std::string& Field, const std::string& Value, const char* Name);
    void Opened();
    void Failed(std::uint16_t Error);
    void Ended(std::uint16_t Error);
    bool OfferOnce();
    // Offers unread data until the handler takes none (before the closed event).
    void OfferData();
    void OfferDataFromLoop();
    void EndSession(std::uint16_t Error);
    void ReleaseSocket();
    bool PeerReset() const;
    void CloseWatch();
    void RaiseFromLoop(const TSessionEvent& Event, std::uint16_t Error);

    std::string FAddr;
    std::string FPort;
    std::string FProto = "tcp";
    TSocketState FState = wsClosed;
    // Receiver of the queued socket signals and parent of every QTcpSocket, including one still
    // flushing after Close; deleting it drops both.
    std::unique_ptr<QObject> FContext;
    QTcpSocket* FSocket = nullptr;
    // Bumped for every connection and every close, so a queued signal of an older connection
    // is recognised and ignored.
    std::uint64_t FSession = 0;
    // Bytes handed out by Receive; tells whether a data handler made progress.
    std::uint64_t FReceived = 0;
    // A duplicate of the connection's descriptor while connected, -1 otherwise.
    int FWatch = -1;
};
