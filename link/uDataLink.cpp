#include "link/uDataLink.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "sound/IntList.h"
#include "sound/uDatasets.h"

namespace {

const char* const MsgConnectFailed = "Verbindung konnte nicht hergestellt werden.";
const char* const MsgTooManyConnections =
    "Es bestehen zu viele Verbindungen. Der Server hat diese nicht mehr akzeptiert";
const char* const MsgAlreadyConnected =
    "Kora ist bereits verbunden. Trennen Sie zunächst Kora und versuchen Sie es dann erneut";
const char* const MsgHelloUnknown =
    "Es ist ein unbekannter Fehler beim Verbinden während des CMD_HELLO-Befehls aufgetreten. Falls Sie "
    "zuvor den Server aktualisiert hatten, aktualisieren Sie bitte nun das Client-Programm.";
const char* const MsgNeededUnknownCommand = "CMD_NEEDED_DATA enthält einen unbekannten Befehsvorrat.";
const char* const MsgNeededServerError = "CMD_NEEDED_DATA verursachte eine unbekannte Server-Fehlermeldung.";

} // namespace

TDataLink::TDataLink()
{
    CliSocket.LineMode = false;
    CliSocket.SetProto("tcp");
    CliSocket.OnSessionConnected = [this](TWSocket& s, std::uint16_t e) { CliSocketSessionConnected(s, e); };
    CliSocket.OnDataAvailable = [this](TWSocket& s, std::uint16_t e) { CliSocketDataAvailable(s, e); };
    CliSocket.OnSessionClosed = [this](TWSocket& s, std::uint16_t e) { CliSocketSessionClosed(s, e); };
    // An error escaping the connected or closed handler is shown as any window handler's error.
    CliSocket.OnHandlerError = [this](TWSocket&, const std::exception& e) {
        if (FHost)
            FHost->LinkShowMessage(e.what());
    };
    CliSocketBuffer.SetInitialSize(4096);
    CliSocketBuffer.SetSwapLen(false);
    CliSocketBuffer.OnReceived = [this](TCiaBuffer& b) { CliSocketBufferReceived(b); };
}

IDataLinkHost& TDataLink::Host() const
{
    if (!FHost)
        throw std::logic_error("TDataLink: no host set");
    return *FHost;
}

TDatasets& TDataLink::Datasets() const
{
    if (!FDatasets)
        throw std::logic_error("TDataLink: no dataset registry set");
    return *FDatasets;
}

void TDataLink::SendPacket(const std::string& Message)
{
    CliSocket.Send(wire::Frame(Message));
}

void TDataLink::HandlePacket(const std::string& Message)
{
    const std::uint8_t result = wire::ResultOf(Message);
    switch (wire::CodeOf(Message)) {
    case wire::CMD_HELLO_REPLY:
        if (result == 0) {
            SendNeededData();
            return;
        }
        // The connection goes first, so the box shows over a window that is already disconnected.
        Host().LinkDisconnect();
        Host().LinkShowMessage(result == 1   ? MsgTooManyConnections
                               : result == 2 ? MsgAlreadyConnected
                                             : MsgHelloUnknown);
        return;
    case wire::CMD_NEEDED_DATA_REPLY:
        if (result == 1)
            Host().LinkShowMessage(MsgNeededUnknownCommand);
        else if (result != 0)
            Host().LinkShowMessage(MsgNeededServerError);
        return;
    case wire::CMD_DATA:
        HandleData(Message);
        return;
    default:
        return;
    }
}

void TDataLink::SendNeededData()
{
    TDatasets& datasets = Datasets();
    TIntegerList ids;
    for (std::int32_t i = 0; i < datasets.Count(); ++i)
        ids.Add(datasets.GetByIndex(i).ID);
    ids.Sort();
    for (std::int32_t i = 0; i < ids.Count(); ++i)
        SendPacket(wire::NeededItem(static_cast<std::uint8_t>(ids.Get(i) & 0xFF)));
    SendPacket(wire::NeededEnd());
}

void TDataLink::HandleData(const std::string& Message)
{
    if (wire::CodeOf(Message) != wire::CMD_DATA)
        return;
    TDatasets& datasets = Datasets();
    std::vector<TDataRecord> records;
    for (std::size_t p = wire::CodeLen; p + wire::RecordLen <= Message.size(); p += wire::RecordLen)
        records.push_back(wire::ReadRecord(Message, p));
    Host().LinkValuesReceived(records);
    for (const TDataRecord& r : records)
        datasets.SetValueByID(r.ID, r.Value);
    Host().LinkEnableStart();
    if (std::exception_ptr error = Host().LinkRunTimerTimer(); error && !FPassError)
        FPassError = std::move(error);
}

void TDataLink::CliSocketSessionConnected(TWSocket&, std::uint16_t Error)
{
    if (Error != 0) {
        Host().LinkShowMessage(MsgConnectFailed);
        return;
    }
    // Whatever a previous connection left half-received belongs to another stream.
    CliSocketBuffer.Clear();
    Host().LinkSessionConnected();
    SendPacket(wire::Hello());
}

void TDataLink::CliSocketDataAvailable(TWSocket&, std::uint16_t Error)
{
    if (Error != 0)
        return;
    CommitReceived(CliSocket.Receive(CliSocketBuffer.WritePtr(), CliSocketBuffer.FreeSpace()));
}

void TDataLink::CommitReceived(int Count)
{
    // A message whose handling failed has still been taken out, and the buffer has handled
    // those behind it; the error is passed on to be dropped only after the receive step is
    // complete, so that the buffer keeps room for the next receive. A raised error goes first;
    // a pass's error handed back is passed on in the same way.
    std::exception_ptr error;
    try {
        CliSocketBuffer.Commit(Count);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error)
        error = FPassError;
    FPassError = nullptr;
    CloseIfBroken();
    if (CliSocketBuffer.FreeSpace() < 512)
        CliSocketBuffer.Grow(2048);
    if (error)
        std::rethrow_exception(error);
}

void TDataLink::CloseIfBroken()
{
    if (CliSocketBuffer.Broken() && CliSocket.State() != wsClosed)
        CliSocket.Close();
}

void TDataLink::CliSocketBufferReceived(TCiaBuffer& Sender)
{
    // Taken out before anything can let events run: a nested data event must find the
    // buffer past this message.
    std::string message;
    Sender.ReadPacketStr(message);
    HandlePacket(message);
}

void TDataLink::CliSocketSessionClosed(TWSocket&, std::uint16_t Error)
{
    Host().LinkSessionClosed(Error);
}
