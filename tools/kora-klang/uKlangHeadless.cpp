/*
 * Runs a live session without a window by answering the data link's callbacks. A connection starts
 * the clock, received values go to the CSV when one is asked for, the enabled start begins
 * playback, and each timer pass runs the values through the sounds and then feeds trace and plot.
 * The close stops the primary buffer, settles ExitStatus and ends Qt's event loop with it. These
 * steps share ExitStatus: one set before the close is kept and not explained a second time.
 */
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
    // strerror(0) would give a text such as "Success", which makes no sense behind "cannot
    // connect".
    if (Error == 0)
        return "the attempt failed";
    std::string text = std::strerror(Error);
    // tolower is undefined for negative values other than EOF, so a byte above 127 goes through
    // unsigned char first.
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
        // FValues stays empty without --record-values, and LinkValuesReceived tests that. The
        // names are collected once, here, so Datasets must already be filled.
        FValues.emplace(o.RecordValues);
        for (std::int32_t i = 0; i < Datasets.Count(); ++i) {
            const TDataset d = Datasets.GetByIndex(i);
            const auto spelling = History.Spellings.find(d.Name);
            // The first entry of an ID is the one that takes its values.
            FNames.emplace(d.ID, spelling == History.Spellings.end() ? d.Name : spelling->second);
        }
    }
    if (o.Watch)
        // Read again on the device the old set plays on.
        FReload = std::make_unique<TSetReload>(
            o.Set, Sounds,
            [this](TSounds& Reread) {
                bool ok = false;
                try {
                    ok = LoadSet(FOptions, Reread, FDatasets, FSound.DSound());
                } catch (const EStopped&) {
                    return TSetReload::TLoaded::Abandoned; // the run ends at the next look
                }
                // The count is dropped: warnings alone do not turn a loaded set into a failed one.
                PrintWarnings(FOptions, Reread);
                return ok ? TSetReload::TLoaded::Loaded : TSetReload::TLoaded::Failed;
            },
            Say);
}

void THeadless::LinkShowMessage(const std::string& Text)
{
    Say(Text);
}

void THeadless::LinkDisconnect()
{
    // Only a refused greeting breaks the connection from the protocol's side.
    ExitStatus = ExitRefused;
    // The status is set before the close, so LinkSessionClosed finds it and adds no message of its
    // own.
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
    // One time is taken for the whole call, so its records share the same seconds.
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
    // The new set takes over before the pass, so the pass already runs on it.
    if (FReload)
        FReload->TakeOver();
    if (std::exception_ptr error = RunValuePass(FSounds, FDatasets))
        return error;
    // A failed pass returns before this and is neither counted nor traced.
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
    // The broken frame is tested first, so the error code of the close cannot hide it. A reset or
    // another error further down leaves ExitStatus at ExitOk.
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

} // namespace klang
