#pragma once
// What kora-klang is asked to do: its command line, and the exit status and messages every part of
// the program shares.

#include <string>

#include <QStringList>

namespace klang {

enum TExitCode {
    ExitOk = 0,
    ExitSet = 1,
    ExitConnection = 2,
    ExitRefused = 3,
    ExitAudio = 4,
    ExitProtocol = 5,
    ExitUsage = 64,
    ExitNoInput = 66,
    ExitCannotWrite = 73,
};

struct TOptions {
    std::string Set;
    std::string Server = "localhost";
    std::string Port = "1435";
    std::string Definitions;
    std::string Base;
    std::string Audio = "default";
    std::string Device;
    int Block = 0;
    int Rate = 0;
    std::string Layout; // empty: KORA_AUDIO_LAYOUT, else stereo
    bool ListDevices = false;
    std::string Record;
    std::string RecordValues;
    double Seconds = 0;
    bool Trace = false;
    bool Check = false;
    bool Strict = false;
    std::string Replay;
    bool Watch = false;
    std::string Plot;
};

// Every message of ours starts with the program's name, so it stands out among others' output.
void Say(const std::string& Text)
;

// The command line. One that does not say what to do is told on stderr and ends the program with
// ExitUsage; --help and --version end it too.
TOptions ParseArguments(const QStringList& Arguments);

} // namespace klang
