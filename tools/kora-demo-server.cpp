// kora-demo-server: the data server's side of the protocol, for demos, tests and benchmarks.
// It greets every client, takes its list of wanted IDs and then streams CMD_DATA messages,
// either from a small built-in table of slow curves or replayed from a CSV file. Whatever the
// client sends that breaks the protocol is reported on stderr.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "os/uSystem.h"
#include "sound/uDriveFile.h"

namespace {

// The built-in drive: a car going round a course of DriveSeconds that then starts over, with the
// values of the demo set's Definitionen.ini. Speed, engine speed and load come from a small
// simulation of the car and its six gears, run once at start and sampled every DriveStep seconds;
// steering, indicator and warning follow the course directly.
constexpr double DriveSeconds = 120;
constexpr double DriveStep = 0.01;

enum TDriveID : std::uint8_t { idRPM = 1, idLoad = 2, idSpeed = 3, idIndicator = 4, idWarning = 5, idSteering = 6 };
struct TDriveValue {
    std::uint8_t ID;
    const char* Name;
    const char* Range;
};
const TDriveValue DriveValues[] = {
    {idRPM, "RPM", "800 .. 6000, falling at every change up"},
    {idLoad, "Load", "0 .. 1, the throttle"},
    {idSpeed, "Speed", "0 .. 200 km/h"},
    {idIndicator, "Indicator", "0 or 1, blinking at 1.5 Hz before turns"},
    {idWarning, "Warning", "0 or 1, raised now and then for a few seconds"},
    {idSteering, "Steering", "-1 (left) .. 1 (right), slowly"},
};

// The course: from Start on, the driver aims for Speed (km/h) and turns the wheel towards
// Steering. The last leg ends where the first begins, standing, so the loop has no seam.
struct TLeg {
    double Start;
    double Speed;
    double Steering;
};
const TLeg Course[] = {
    {0, 0, 0},       // idling at the lights
    {2, 220, 0},     // pulling away hard, through the first gears
    {9, 70, 0},      // lifting off for a bend, changing down
    {12, 70, 0.8},   // a right turn
    {15, 70, 0},
    {16, 220, 0},    // flat out through the gears, up to the limiter
    {34, 220, -0.1},
    {44, 120, 0},    // lifting off, changing down
    {58, 120, -0.5}, // a lane change to the left
    {62, 120, 0.45},
    {65, 120, 0},
    {70, 45, 0},     // slowing for a bend
    {82, 45, 0.9},   // a right turn
    {88, 45, -0.3},
    {91, 90, 0},     // away again
    {102, 0, 0},     // braking to a stop
    {114, 0, 0},
};

struct TWindow {
    double Start;
    double End;
};
// The indicator blinks, on for the first half of each BlinkSeconds, in these windows; the warning
// stands in those. The first of each comes early, so that a short demo meets every sound.
const TWindow Blinking[] = {{8, 12.5}, {55, 61}, {77, 84}};
constexpr double BlinkSeconds = 1 / 1.5;
const TWindow Warnings[] = {{16.5, 19.5}, {36, 41}, {103, 106.5}};

// The car: km/h of road speed per engine rpm in each gear, how hard each gear can push at full
// throttle (km/h per second), and what holds it back.
constexpr int Gears = 6;
constexpr double RpmPerKmh[Gears + 1] = {0, 120, 75, 52, 40, 33, 28};
constexpr double Push[Gears + 1] = {0, 14, 10.5, 8, 6.5, 5.5, 5};
constexpr double IdleRpm = 800;
constexpr double MaxRpm = 6000;
constexpr double IdleLoad = 0.08;
constexpr double ShiftSeconds = 0.35;
constexpr double MaxBrake = 25; // km/h per second
constexpr double TopSpeed = 200;  // km/h; the limiter cuts in there

double Drag(double Kmh)
{
    return 0.3 * std::min(1.0, Kmh / 5) + 2.2 * (Kmh / 200) * (Kmh / 200);
}

// The window that holds Seconds, or null.
template <std::size_t N>
const TWindow* WindowAt(const TWindow (&Windows)[N], double Seconds)
{
    for (const TWindow& w : Windows)
        if (Seconds >= w.Start && Seconds < w.End)
            return &w;
    return nullptr;
}

const TLeg& LegAt(double Seconds)
{
    std::size_t i = std::size(Course) - 1;
    while (i > 0 && Course[i].Start > Seconds)
        --i;
    return Course[i];
}

class TDrive {
public:
    TDrive()
    {
        double kmh = 0, rpm = IdleRpm, shifting = 0;
        int gear = 1;
        const auto steps = static_cast<std::size_t>(DriveSeconds / DriveStep);
        FSamples.reserve(steps + 1);
        for (std::size_t i = 0; i <= steps; ++i) {
            const double target = LegAt(static_cast<double>(i) * DriveStep).Speed;
            // Aim for the leg's speed gently; what the engine must add to that is the throttle.
            const double wanted = std::clamp(0.8 * (target - kmh), -MaxBrake, 100.0) + Drag(kmh);
            double load = shifting > 0 ? 0 : std::clamp(wanted / Push[gear], 0.0, 1.0);
            const double brake = shifting > 0 || wanted >= 0 ? 0 : std::min(-wanted, MaxBrake);
            kmh = std::clamp(kmh + (load * Push[gear] - Drag(kmh) - brake) * DriveStep, 0.0, TopSpeed);
            if (kmh == TopSpeed)
                load = std::min(load, Drag(kmh) / Push[gear]);

            // Changes up come later the harder the throttle; changes down below 1300 rpm.
            const double geared = kmh * RpmPerKmh[gear];
            if (shifting > 0) {
                shifting -= DriveStep;
            } else if (gear < Gears && geared > 2300 + 3600 * load) {
                ++gear;
                shifting = ShiftSeconds;
            } else if (gear > 1 && geared < 1300) {
                --gear;
                shifting = ShiftSeconds;
            }
            // In first gear a slipping clutch holds the engine above idle when pulling away.
            double engine = std::max(kmh * RpmPerKmh[gear], IdleRpm);
            if (gear == 1)
                engine = std::max(engine, IdleRpm + 1400 * load);
            if (kmh < 1 && target == 0)
                load = std::max(load, IdleLoad);
            // The engine follows the road through the clutch, slower while it is open.
            rpm += (engine - rpm) * std::min(1.0, DriveStep / (shifting > 0 ? 0.12 : 0.05));
            FSamples.push_back({static_cast<float>(std::clamp(rpm, IdleRpm, MaxRpm)), static_cast<float>(load),
                                static_cast<float>(kmh)});
        }
    }

    // The value of ID at Seconds since the stream began; false for an ID the drive lacks.
    bool Value(std::uint8_t ID, double Seconds, float& Result) const
    {
        const double t = std::fmod(Seconds, DriveSeconds);
        switch (ID) {
        case idRPM:
        case idLoad:
        case idSpeed: {
            const double at = t / DriveStep;
            const auto i = std::min(static_cast<std::size_t>(at), FSamples.size() - 2);
            const double f = std::min(at - static_cast<double>(i), 1.0);
            const auto pick = [&](const TSample& s) { return ID == idRPM ? s.RPM : ID == idLoad ? s.Load : s.Speed; };
            Result = static_cast<float>(pick(FSamples[i]) + (pick(FSamples[i + 1]) - pick(FSamples[i])) * f);
            return true;
        }
        case idIndicator: {
            const TWindow* w = WindowAt(Blinking, t);
            Result = w && std::fmod(t - w->Start, BlinkSeconds) < BlinkSeconds / 2 ? 1.0f : 0.0f;
            return true;
        }
        case idWarning:
            Result = WindowAt(Warnings, t) ? 1.0f : 0.0f;
            return true;
        case idSteering:
            Result = static_cast<float>(Steering(t));
            return true;
        }
        return false;
    }

private:
    // The wheel turns to each leg's angle over two seconds, eased in and out, with a slight
    // wander that makes whole cycles within the course.
    static double Steering(double Seconds)
    {
        const TLeg& leg = LegAt(Seconds);
        const TLeg& before = &leg == Course ? Course[std::size(Course) - 1] : (&leg)[-1];
        const double f = std::min(1.0, (Seconds - leg.Start) / 2);
        const double eased = before.Steering + (leg.Steering - before.Steering) * (1 - std::cos(std::numbers::pi * f)) / 2;
        return std::clamp(eased + 0.05 * std::sin(2 * std::numbers::pi * Seconds / 8), -1.0, 1.0);
    }

    struct TSample {
        float RPM;
        float Load;
        float Speed;
    };
    std::vector<TSample> FSamples;
};

const TDriveValue* FindDriveValue(std::uint8_t ID)
{
    for (const TDriveValue& v : DriveValues)
        if (v.ID == ID)
            return &v;
    return nullptr;
}

struct TOptions {
    QHostAddress Listen{QHostAddress::LocalHost};
    quint16 Port = 1435;
    std::uint8_t HelloResult = 0;
    std::uint8_t NeededResult = 0;
    double Rate = 20; // messages per second; 0: as fast as the client takes them
    std::vector<TDriveStep> Replay;
    std::string WriteDrive;
};

constexpr int MaxClientFrame = 1024;
// With --rate 0, keep this much queued per client; more would only fill memory.
constexpr qint64 FastQueue = 256 * 1024;

std::string Hex(const std::string& Bytes)
{
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < Bytes.size() && i < 32; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", static_cast<unsigned char>(Bytes[i]));
        s += b;
    }
    return Bytes.size() > 32 ? s + " ..." : s;
}

std::string Frame(const std::string& Message)
{
    const auto n = static_cast<std::uint32_t>(Message.size());
    std::string f{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    return f + Message;
}

// One client connection, from the greeting to the stream of values.
class TClient {
public:
    TClient(QTcpSocket* Socket, const TOptions& Options, const TDrive& Drive)
        : FSocket(Socket), FOptions(Options), FDrive(Drive)
    {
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

    ~TClient() { FSocket->disconnect(); }

    void Note(const std::string& Text) { std::fprintf(stderr, "kora-demo-server: %s: %s\n", FName.c_str(), Text.c_str()); }

private:
    void Read()
    {
        FIn += FSocket->readAll().toStdString();
        while (FIn.size() >= 4) {
            const auto len = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned char>(FIn[0])) |
                                                       static_cast<std::uint32_t>(static_cast<unsigned char>(FIn[1])) << 8 |
                                                       static_cast<std::uint32_t>(static_cast<unsigned char>(FIn[2])) << 16 |
                                                       static_cast<std::uint32_t>(static_cast<unsigned char>(FIn[3])) << 24);
            if (len < 0 || len > MaxClientFrame) {
                Note("PROTOCOL ERROR: a frame header announces " + std::to_string(len) +
                     " bytes (header bytes " + Hex(FIn.substr(0, 4)) + "); a client's messages are 4 to 23 bytes. "
                     "The frames are out of step; closing the connection.");
                FIn.clear();
                FSocket->disconnectFromHost();
                return;
            }
            if (FIn.size() < 4 + static_cast<std::size_t>(len))
                return;
            const std::string message = FIn.substr(4, static_cast<std::size_t>(len));
            FIn.erase(0, 4 + static_cast<std::size_t>(len));
            Handle(message);
        }
    }

    void Send(const std::string& Message) { FSocket->write(Frame(Message).c_str(), static_cast<qint64>(Message.size() + 4)); }

    void Handle(const std::string& M)
    {
        if (M.size() < 2) {
            Note("PROTOCOL ERROR: a message of " + std::to_string(M.size()) + " bytes (" + Hex(M) +
                 ") has no 2-byte code; ignored");
            return;
        }
        const unsigned code = static_cast<unsigned char>(M[0]) << 8 | static_cast<unsigned char>(M[1]);
        switch (code) {
        case 0x0001: Hello(M); return;
        case 0x0003: NeededData(M); return;
        case 0x0002:
        case 0x0004:
        case 0x000A:
            Note("PROTOCOL ERROR: the client sent a server's message (" + Hex(M) + "); ignored");
            return;
        default:
            Note("PROTOCOL ERROR: unknown message code " + Hex(M.substr(0, 2)) + " (" + Hex(M) + "); ignored");
        }
    }

    void Hello(const std::string& M)
    {
        bool ok = true;
        if (M.size() != 23) {
            Note("PROTOCOL ERROR: CMD_HELLO has " + std::to_string(M.size()) + " bytes (" + Hex(M) +
                 "); expected 23: 00 01 01 02 12 and the 18 bytes of \"Kora-Klangerzeuger\"");
            ok = false;
        }
        if (M.size() >= 4 && (M[2] != 1 || M[3] != 2)) {
            Note("PROTOCOL ERROR: CMD_HELLO bytes 2 and 3 are " + Hex(M.substr(2, 2)) + ", expected 01 02");
            ok = false;
        }
        if (M.size() >= 5) {
            const auto nameLen = static_cast<unsigned char>(M[4]);
            const std::string name = M.substr(5);
            if (nameLen != name.size()) {
                Note("PROTOCOL ERROR: CMD_HELLO announces a name of " + std::to_string(nameLen) + " bytes but " +
                     std::to_string(name.size()) + " follow");
                ok = false;
            } else if (name != "Kora-Klangerzeuger") {
                Note("note: the client calls itself \"" + name + "\", not \"Kora-Klangerzeuger\"");
            }
        }
        if (FGreeted)
            Note("note: a second CMD_HELLO on this connection");
        if (ok)
            Note("CMD_HELLO fine");
        Send(std::string("\x00\x02", 2) + static_cast<char>(FOptions.HelloResult));
        Note("answered CMD_HELLO_REPLY " + std::to_string(FOptions.HelloResult));
        FGreeted = FOptions.HelloResult == 0;
        FRequested.clear();
    }

    void NeededData(const std::string& M)
    {
        if (!FGreeted)
            Note("PROTOCOL ERROR: CMD_NEEDED_DATA (" + Hex(M) + ") before an accepted CMD_HELLO");
        if (M.size() == 5 && M[2] == 0x00 && M[3] == 0x0A) {
            FRequested.push_back(static_cast<std::uint8_t>(M[4]));
            return;
        }
        if (M.size() != 4 || M[2] != 0 || M[3] != 0) {
            Note("PROTOCOL ERROR: CMD_NEEDED_DATA " + Hex(M) +
                 " is neither an item (00 03 00 0A id) nor the end (00 03 00 00); ignored");
            return;
        }
        std::string list;
        for (std::size_t i = 0; i < FRequested.size(); ++i)
            list += (i ? ", " : "") + std::to_string(FRequested[i]);
        Note("asked for IDs [" + list + "]");
        Send(std::string("\x00\x04", 2) + static_cast<char>(FOptions.NeededResult));
        Note("answered CMD_NEEDED_DATA_REPLY " + std::to_string(FOptions.NeededResult));
        Start(std::set<std::uint8_t>(FRequested.begin(), FRequested.end()));
        FRequested.clear();
    }

    void Start(const std::set<std::uint8_t>& Ids)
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
        const double interval = FOptions.Rate == 0 || !FOptions.Replay.empty() ? 5 : 1000 / FOptions.Rate;
        FTimer.start(std::max(1, static_cast<int>(interval)));
        Pump();
    }

    // The next CMD_DATA; empty when it would carry no record.
    std::string NextMessage()
    {
        std::string m("\x00\x0A", 2);
        auto add = [&](std::uint8_t Id, float v) {
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            m += static_cast<char>(Id);
            for (int i = 0; i < 4; ++i)
                m += static_cast<char>(bits >> (8 * i));
        };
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
                FLoopOffset += last > 0 ? last : 1;
            }
        }
        ++FSent;
        return m.size() > 2 ? m : std::string();
    }

    bool Due() const
    {
        const double now = FClock.nsecsElapsed() / 1e9;
        if (!FOptions.Replay.empty())
            return FOptions.Replay[FStep].Seconds + FLoopOffset <= now;
        return static_cast<double>(FSent) < std::floor(now * FOptions.Rate) + 1;
    }

    void Pump()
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

    QTcpSocket* FSocket;
    const TOptions& FOptions;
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

std::string DriveTable()
{
    std::string s;
    char line[120];
    for (const TDriveValue& v : DriveValues) {
        std::snprintf(line, sizeof line, "  %3u %-10s %s\n", v.ID, v.Name, v.Range);
        s += line;
    }
    return s;
}

// A command line that does not say what to do: exit status 64, as for every program of ours.
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::uint8_t ResultOption(const QCommandLineParser& p, const QString& Name)
{
    bool ok = false;
    const int v = p.value(Name).toInt(&ok);
    if (!ok || v < 0 || v > 255)
        throw EUsage("--" + Name.toStdString() + " wants a number 0..255, not \"" +
                                 p.value(Name).toStdString() + "\"");
    return static_cast<std::uint8_t>(v);
}

TOptions ParseOptions(QCoreApplication& App)
{
    QCommandLineParser p;
    p.setApplicationDescription(QString::fromStdString(
        "The data server side of Kora-Klangerzeuger's protocol, for demos and tests.\n"
        "\n"
        "For every client: reads CMD_HELLO and answers CMD_HELLO_REPLY; reads the CMD_NEEDED_DATA\n"
        "items up to their end message and answers CMD_NEEDED_DATA_REPLY; then sends CMD_DATA\n"
        "messages, each with one 5-byte record (id, binary32 little-endian) per requested ID it has\n"
        "a value for. It streams whatever result it answered, so a client's handling of a refused\n"
        "request can be watched. Anything the client sends that breaks the protocol (frame sizes,\n"
        "codes, the 23-byte CMD_HELLO with its name) is reported on stderr as PROTOCOL ERROR.\n"
        "\n"
        "Values come from a built-in drive: a car going round a course of " +
        std::to_string(static_cast<int>(DriveSeconds)) + " seconds, then\nstarting over:\n" + DriveTable() +
        "\n"
        "Or from --replay FILE, a CSV file:\n"
        "  seconds,id,name,value\n"
        "  0,1,RPM,800\n"
        "  0,3,Speed,0x1.4p+5\n"
        "  0.05,1,RPM,812.5\n"
        "one value per line; seconds since the start of the stream, never decreasing; id 0..255;\n"
        "name for the reader only; value a decimal (9 significant digits keep every bit) or a C99\n"
        "hex float. Lines with the same seconds go out as one message at that time. The file\n"
        "starts over when it ends.\n"
        "\n"
        "Exit status: 1 it cannot listen or read the replay file; 64 bad command line."));
    const QCommandLineOption help = p.addHelpOption();
    const QCommandLineOption version = p.addVersionOption();
    p.addOption({"port", "TCP port to listen on (0: any free port; the port is printed).", "N", "1435"});
    p.addOption({"listen", "Address to listen on.", "ADDR", "127.0.0.1"});
    p.addOption({"hello-result", "Result byte of CMD_HELLO_REPLY (0 accepts).", "N", "0"});
    p.addOption({"needed-result", "Result byte of CMD_NEEDED_DATA_REPLY (0 accepts).", "N", "0"});
    p.addOption({"rate", "CMD_DATA messages per second; 0 sends as fast as the client takes them. "
                         "With --replay only 0 has an effect: otherwise the file's seconds set the pace.",
                 "HZ", "20"});
    p.addOption({"replay", "Send the values of this CSV file instead of the built-in curves.", "FILE"});
    p.addOption({"write-drive", "Write one round of the built-in drive to this CSV file, --rate lines of every value "
                                "per second, and end (for kora-klang --replay).",
                 "FILE"});
    if (!p.parse(App.arguments()))
        throw EUsage(p.errorText().toStdString());
    // Qt lists --help-all beside --help; our programs have no options of Qt's to add to it.
    if (p.isSet(help) || p.isSet("help-all"))
        p.showHelp(0);
    if (p.isSet(version))
        p.showVersion();
    if (!p.positionalArguments().isEmpty())
        throw EUsage("unexpected argument \"" + p.positionalArguments().first().toStdString() + "\"");

    TOptions o;
    if (!o.Listen.setAddress(p.value("listen")))
        throw EUsage("--listen wants an IP address, not \"" + p.value("listen").toStdString() + "\"");
    bool ok = false;
    const int port = p.value("port").toInt(&ok);
    if (!ok || port < 0 || port > 65535)
        throw EUsage("--port wants a number 0..65535, not \"" + p.value("port").toStdString() + "\"");
    o.Port = static_cast<quint16>(port);
    o.HelloResult = ResultOption(p, "hello-result");
    o.NeededResult = ResultOption(p, "needed-result");
    o.Rate = p.value("rate").toDouble(&ok);
    if (!ok || !(o.Rate >= 0) || o.Rate > 1e6)
        throw EUsage("--rate wants messages per second, 0 up to 1000000, not \"" +
                                 p.value("rate").toStdString() + "\"");
    if (p.isSet("write-drive") && o.Rate <= 0)
        throw EUsage("--write-drive wants a --rate above 0");
    o.WriteDrive = p.value("write-drive").toStdString();
    if (p.isSet("replay"))
        o.Replay = LoadDriveFile(p.value("replay").toStdString());
    return o;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("kora-demo-server");
    QCoreApplication::setApplicationVersion(KoraVersion());
    TOptions options;
    try {
        options = ParseOptions(app);
    } catch (const EUsage& e) {
        std::fprintf(stderr, "kora-demo-server: %s\nTry kora-demo-server --help.\n", e.what());
        return 64;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kora-demo-server: %s\n", e.what());
        return 1;
    }

    if (!options.WriteDrive.empty()) {
        const TDrive drive;
        std::ofstream out(options.WriteDrive, std::ios::binary | std::ios::trunc);
        out << "seconds,id,name,value\n";
        char line[120];
        const auto steps = static_cast<long>(std::lround(DriveSeconds * options.Rate));
        for (long i = 0; i < steps; ++i) {
            const double t = static_cast<double>(i) / options.Rate;
            float v;
            for (const TDriveValue& d : DriveValues)
                if (drive.Value(d.ID, t, v)) {
                    std::snprintf(line, sizeof line, "%.6f,%u,%s,%.9g\n", t, d.ID, d.Name, static_cast<double>(v));
                    out << line;
                }
        }
        if (!out.flush()) {
            std::fprintf(stderr, "kora-demo-server: cannot write %s: %s\n", options.WriteDrive.c_str(), std::strerror(errno));
            return 1;
        }
        return 0;
    }

    QTcpServer server;
    if (!server.listen(options.Listen, options.Port)) {
        std::fprintf(stderr, "kora-demo-server: cannot listen on %s:%u: %s\n", options.Listen.toString().toUtf8().constData(),
                     options.Port, server.errorString().toUtf8().constData());
        return 1;
    }
    std::fprintf(stderr, "kora-demo-server: listening on %s:%u\n", options.Listen.toString().toUtf8().constData(),
                 server.serverPort());

    const TDrive drive;
    std::map<QTcpSocket*, std::unique_ptr<TClient>> clients;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            clients[s] = std::make_unique<TClient>(s, options, drive);
            QObject::connect(s, &QTcpSocket::disconnected, &server, [&clients, s] {
                clients.at(s)->Note("disconnected");
                clients.erase(s);
                s->deleteLater();
            }, Qt::QueuedConnection);
        }
    });
    return QCoreApplication::exec();
}
