#pragma once
// TDataLink: the client side of the data server protocol, without any widget. It owns the TCP
// socket CliSocket and the packet buffer CliSocketBuffer, greets the server, requests every
// registry ID and stores the values that arrive into the registry. What the protocol does to
// the window (message boxes, captions, the start button, the refresh pass) goes through
// IDataLinkHost, which the window and the headless front end implement.
//
// The bytes of the messages are link/uWireFormat's.
//
// Main thread only; every handler runs from the socket's events in the Qt event loop. Opening
// and closing the connection on the user's command is the host's (CliSocket's Addr, Port,
// Proto, Connect, Close).

#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "link/cCiaBuffer.h"
#include "link/uWireFormat.h"
#include "net/WSocket.h"

class TDatasets;

// The window's side of the protocol. Every call comes on the main thread from inside a socket
// event; an error a call raises ends the handling of that message (see TDataLink).
class IDataLinkHost {
public:
    virtual ~IDataLinkHost() = default;
    // A modal box with Text (UTF-8). Events, and with them further messages, may run while it
    // is open.
    virtual void LinkShowMessage(const std::string& Text) = 0;
    // Breaks the connection as the connect button does while connected (btnConnectClick): the
    // socket is closed, LinkSessionClosed runs at once, the audio stops.
    virtual void LinkDisconnect() = 0;
    // The connection is up: the connect button reads "Trennen".
    virtual void LinkSessionConnected() = 0;
    // A value message arrived carrying Records, in the order sent, before they are stored. Only a
    // host that keeps what came (the headless front end records it) needs it.
    virtual void LinkValuesReceived(std::span<const TDataRecord> Records) { (void)Records; }
    // A value message arrived: enable the start button if it is disabled.
    virtual void LinkEnableStart() = 0;
    // The refresh pass (RunTimerTimer), after every value message. A pass that fails may raise
    // its error or hand it back, made without being thrown: either way it ends the handling of
    // that message. Handing it back spares unwinding the stack on every message while every
    // value makes the pass fail.
    virtual std::exception_ptr LinkRunTimerTimer() = 0;
    // The connection has closed, for any reason (CliSocketSessionClosed); Error as the
    // socket's OnSessionClosed gives it.
    virtual void LinkSessionClosed(std::uint16_t Error) = 0;
};

class TDataLink {
public:
    // CliSocket: LineMode false, Proto "tcp", its three events wired to the handlers below.
    // CliSocketBuffer: InitialSize 4096, SwapLen false, OnReceived = CliSocketBufferReceived.
    TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    // Neither is owned; both must be set, and outlive the connection, before CliSocket connects.
    void SetHost(IDataLinkHost* Host) { FHost = Host; }
    void SetDatasets(TDatasets* Datasets) { FDatasets = Datasets; }

    TWSocket CliSocket;
    TCiaBuffer CliSocketBuffer;

    // Frames Message with its length and hands it to CliSocket.Send (which raises when not
    // connected).
    void SendPacket(const std::string& Message);
    // Dispatches one received message by its code; a byte beyond its end counts as 0.
    // CMD_HELLO_REPLY 0 sends the request; any other result disconnects (LinkDisconnect) and
    // then shows its message. CMD_NEEDED_DATA_REPLY other than 0 shows a message and keeps the
    // connection. CMD_DATA goes to HandleData. Anything else is ignored.
    void HandlePacket(const std::string& Message);
    // One CMD_NEEDED_DATA item per registry entry, IDs in ascending signed order, each sent as
    // its lowest 8 bits (-1 as FF), then the end message.
    void SendNeededData();
    // Hands every whole 5-byte record of a CMD_DATA message to LinkValuesReceived, stores them
    // bit for bit (SetValueByID), then LinkEnableStart and LinkRunTimerTimer, also for a message
    // without a whole record. An error the pass hands back is kept for CommitReceived to pass on
    // as if the message had raised it.
    void HandleData(const std::string& Message);

    // Error 0: resets the packet buffer for the new stream, LinkSessionConnected, sends
    // CMD_HELLO. Otherwise shows "Verbindung konnte nicht hergestellt werden." (the socket
    // then closes and raises CliSocketSessionClosed).
    void CliSocketSessionConnected(TWSocket& Sender, std::uint16_t Error);
    // Receives at most FreeSpace bytes into the buffer and commits them, which handles every
    // message now complete; then grows the buffer by 2048 when less than 512 bytes are free. An
    // error from handling a message drops that message only: the messages behind it are still
    // handled, in order, and the first error raised (else the first a pass handed back)
    // propagates at the end (the socket drops it and goes on reading). A stream the buffer finds
    // broken is closed as if the server had closed it.
    void CliSocketDataAvailable(TWSocket& Sender, std::uint16_t Error);
    // The receive step after the socket's Receive: Count bytes have been written at the
    // buffer's WritePtr (0 or below: none). Commits them, closes a broken stream, grows the
    // buffer, and passes on the first error, as described above.
    void CommitReceived(int Count);
    // Takes the message out of the buffer and hands it to HandlePacket.
    void CliSocketBufferReceived(TCiaBuffer& Sender);
    void CliSocketSessionClosed(TWSocket& Sender, std::uint16_t Error);

private:
    IDataLinkHost& Host() const;
    TDatasets& Datasets() const;
    void CloseIfBroken();

    IDataLinkHost* FHost = nullptr;
    TDatasets* FDatasets = nullptr;
    std::exception_ptr FPassError; // the first a pass handed back since the last receive step
};
