#pragma once
// The demo server's side of the protocol for one client: it greets the client, takes its list of
// wanted IDs and then streams CMD_DATA messages, from the built-in drive or a replayed drive
// file. Whatever the client sends that breaks the protocol is reported on stderr.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include "sound/uDriveFile.h"
#include "tools/kora-demo-server/uDemoDrive.h"

struct TDemoOptions {
    QHostAddress Listen{QHostAddress::LocalHost};
    quint16 Port = 1435;
    std::uint8_t HelloResult = 0;
    std::uint8_t NeededResult = 0;
    double Rate = 20; // messages per second; 0: as fast as the client takes them
    std::vector<TDriveStep> Replay;
    std::string WriteDrive;
};

// One client connection, from the greeting to the stream of values.
class TDemoClient {
public:
    TDemoClient(QTcpSocket* Socket, const TDemoOptions& Options, const TDrive& Drive);
    ~TDemoClient();

    // A line on stderr about this client.
    void Note(const std::string& Text);

private:
    void Read();
    void Send(const std::string& Message);
    void Handle(const std::string& M);
    void Hello(const std::string& M);
    void NeededData(const std::string& M);
    void Start(const std::set<std::uint8_t>& Ids);
    // The next CMD_DATA; empty when it would carry no record.
    std::string NextMessage();
    bool Due() const;
    void Pump();

    QTcpSocket* FSocket;
    const TDemoOptions& FOptions;
    const TDrive& FDrive;
    std::string FName;
    std::string FIn;
    bool FGreeted = false;
    bool FStreaming = false;
    std::vector<std::uint8_t> FRequested;
    std::set<std::uint8_t> FIds;
    QTimer FTimer;
    QElapsedTimer FClock;
    std::uint64_t FSent = 0;
    std::size_t FStep = 0;
    double FLoopOffset = 0;
};
