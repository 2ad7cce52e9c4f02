#pragma once
// kora-klang's live run: the window's part of the protocol, for a user who loads the set,
// connects, and clicks Start as soon as it is enabled.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "link/uDataLink.h"
#include "sound/uDriveFile.h"
#include "tools/kora-klang/uKlangOptions.h"
#include "tools/uRunPlot.h"
#include "tools/uSetReload.h"

class TDatasets;
class TDXSound;
class TSounds;

namespace klang {

// The window's part of the protocol: what a user does at the window, and what --record-values,
// --trace, --plot and --watch add.
class THeadless : public IDataLinkHost {
public:
    THeadless(const TOptions& o, TDXSound& Sound, TSounds& Sounds, TDatasets& Datasets, TDataLink& Link);

    int ExitStatus = ExitOk;
    std::uint64_t Passes = 0;
    std::uint64_t Messages = 0;
    TRunHistory History; // kept for --plot

    void LinkShowMessage(const std::string& Text) override;

    void LinkDisconnect() override;

    void LinkSessionConnected() override;

    // The values are recorded as they came, before the pass they drive.
    void LinkValuesReceived(std::span<const TDataRecord> Records) override;

    void LinkEnableStart() override;

    std::exception_ptr LinkRunTimerTimer() override;

    void LinkSessionClosed(std::uint16_t Error) override;

private:
    void SayWhyClosed(std::uint16_t Error);

    const TOptions& FOptions;
    TDXSound& FSound;
    TSounds& FSounds;
    TDatasets& FDatasets;
    TDataLink& FLink;
    std::optional<TDriveFileWriter> FValues; // --record-values
    std::map<int, std::string> FNames;
    bool FConnected = false;
    std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
    std::unique_ptr<TSetReload> FReload; // --watch
};

} // namespace klang
