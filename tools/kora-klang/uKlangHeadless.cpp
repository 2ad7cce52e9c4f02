#include "tools/kora-klang/uKlangHeadless.h"

#include <cerrno>
#include <cctype>
#include <cstring>

#include <QCoreApplication>

#include "audio/DXSounds.h"
#include "os/uStopSignal.h"
#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "sound/uSound.h"
#include "tools/kora-klang/uKlangCheck.h"

namespace klang {

namespace {

// An errno value as the tail of a sentence: "connection refused".
std::string ErrorText(int Error)
{
    if (Error == 0)
        return "the attempt failed";
    std::string text = std::strerror(Error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

} // namespace

THeadless::THeadless(const TOptions& o, TDXSound& Sound, TSounds& Sounds, TDatasets& Datasets, TDataLink& Link)
    : FOptions(o), FSound(Sound), FSounds(Sounds), FDatasets(Datasets), FLink(Link)
{
    History.Spellings = DefinedSpellings(o.Definitions);
    if (!o.RecordValues.empty()) {
        FValues.emplace(o.RecordValues);
        for (std::int32_t i = 0; i < Datasets.Count(); ++i) {
            const TDataset d = Datasets.GetByIndex(i);
            const auto spelling = History.Spellings.find(d.Name);
            // The first entry of an ID is the one that takes its values.
            FNames.emplace(d.ID, spelling == History.Spellings.end() ? d.Name : spelling->second);
        }
    }
    if (o.Watch) {
        FWatcher = std::make_unique<TSetWatcher>([this] { Reload(); });
        Watch(nullptr);
    }
}

void THeadless::LinkShowMessage(const std::string& Text)
{
    Say(Text);
}

void THeadless::LinkDisconnect()
{
    // Only a refused greeting breaks the connection from the protocol's side.
    ExitStatus = ExitRefused;
    FLink.CliSocket.Close();
}

void THeadless::LinkSessionConnected()
{
    FConnected = true;
    FStart = std::chrono::steady_clock::now();
}

void THeadless::LinkValuesReceived(std::span<const TDataRecord> Records)
{
    if (!FValues)
        return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
    for (const TDataRecord& r : Records) {
        const auto name = FNames.find(r.ID);
        FValues->Add(seconds, static_cast<std::uint8_t>(r.ID), name == FNames.end() ? "" : name->second, r.Value);
    }
}

void THeadless::LinkEnableStart()
{
    ++Messages;
    StartOnValues(FSound.Primary(), FSounds, FDatasets); // as the window's Start
}

std::exception_ptr THeadless::LinkRunTimerTimer()
{
    if (!FSound.Primary().Playing())
        return nullptr;
    if (FReloaded)
        TakeOver();
    if (std::exception_ptr error = RunValuePass(FSounds, FDatasets))
        return error;
    ++Passes;
    if (FOptions.Trace)
        Trace(Passes, FSounds);
    if (!FOptions.Plot.empty())
        History.Add(std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count(), FSounds,
                    FDatasets);
    return nullptr;
}

void THeadless::LinkSessionClosed(std::uint16_t Error)
{
    FSound.Primary().Stop();
    if (!FConnected && ExitStatus == ExitOk) {
        Say("cannot connect to " + FOptions.Server + ":" + FOptions.Port + ": " + ErrorText(Error));
        ExitStatus = ExitConnection;
    } else if (ExitStatus == ExitOk) {
        SayWhyClosed(Error);
    }
    QCoreApplication::exit(ExitStatus);
}

void THeadless::SayWhyClosed(std::uint16_t Error)
{
    const TCiaBuffer& buffer = FLink.CliSocketBuffer;
    if (buffer.Broken()) {
        Say("the server broke the protocol: frame length " + std::to_string(buffer.BrokenLength()) + " after " +
            std::to_string(buffer.BrokenAt()) + " bytes");
        ExitStatus = ExitProtocol;
    } else if (Error == ENOBUFS) {
        Say("the server broke the protocol: it stopped reading, and more than " +
            std::to_string(TWSocket::MaxSendQueue >> 20) + " MiB waited to be sent");
        ExitStatus = ExitProtocol;
    } else if (Error == ECONNRESET) {
        Say("the connection was reset");
    } else if (Error != 0) {
        Say("the connection broke: " + ErrorText(Error));
    } else {
        Say("the server closed the connection");
    }
}

void THeadless::Reload()
{
    auto sounds = std::make_unique<TSounds>();
    bool ok = false;
    try {
        ok = LoadSet(FOptions, *sounds, FDatasets, FSound.DSound());
    } catch (const EStopped&) {
        return; // the run ends at the next look
    }
    PrintWarnings(FOptions, *sounds);
    Watch(sounds.get());
    if (!ok) {
        Say(FOptions.Set + " did not load; the set loaded before plays on");
        return;
    }
    Say("read " + FOptions.Set + " again: " + std::to_string(sounds->Count()) +
        " sounds, taking over at the next value message");
    FReloaded = std::move(sounds);
}

void THeadless::TakeOver()
{
    StopSounds(FSounds);
    std::swap(FSounds.FList, FReloaded->FList);
    std::swap(FSounds.FName, FReloaded->FName);
    FReloaded.reset();
    StartSounds(FSounds);
}

void THeadless::Watch(const TSounds* Tried)
{
    std::vector<std::string> files{FOptions.Set};
    for (const TSounds* set : {static_cast<const TSounds*>(&FSounds), Tried})
        for (int i = 0; set && i < set->Count(); ++i)
            files.push_back(set->Get(i).FFileName);
    FWatcher->Watch(files);
}

} // namespace klang
