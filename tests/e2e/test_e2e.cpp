// The demo run end to end: kora-demo-server and kora-klang as the real programs, over loopback, on
// the demo set and Definitionen.ini that the build puts beside them. The server replays drives
// written here, so every value is known; what kora-klang traces and records is checked against
// the demo set's curves and by measuring the recorded sound.

#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QImage>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include "tests/kit/DemoServer.h"
#include "tests/kit/EventLoop.h"
#include "tests/kit/Waves.h"

namespace {

const QString DemoSet = KORA_BIN_DIR "/demo.xml";

struct TRun {
    int Exit = -1;
    std::string Out;
    std::string Err;
};

// Runs kora-klang to its end (at most TimeoutMs) with the demo's definitions and wave files.
TRun Klang(const QStringList& Args, int TimeoutMs = 30000,
           const QProcessEnvironment& Env = QProcessEnvironment::systemEnvironment())
{
    kit::App();
    QProcess p;
    p.setProcessEnvironment(Env);
    p.setProgram(KORA_KLANG);
    p.setArguments(Args);
    p.start();
    TRun r;
    if (!p.waitForFinished(TimeoutMs)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "kora-klang did not end within " << TimeoutMs << " ms";
    } else {
        r.Exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    r.Out = p.readAllStandardOutput().toStdString();
    r.Err = p.readAllStandardError().toStdString();
    return r;
}

void WriteText(const QString& Path, const std::string& Text)
{
    std::ofstream(Path.toStdString(), std::ios::binary) << Text;
}

std::string ReadText(const QString& Path)
{
    std::ifstream in(Path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Split(const std::string& Text, char Separator)
{
    std::vector<std::string> fields;
    std::stringstream s(Text);
    for (std::string f; std::getline(s, f, Separator);)
        fields.push_back(f);
    return fields;
}

std::string Join(const std::vector<std::string>& Fields)
{
    std::string s;
    for (const std::string& f : Fields)
        s += (s.empty() ? "" : " ") + f;
    return s;
}

// ---- The drive and what the demo set makes of it ----

// One message of a drive: the values of the demo's IDs 1..6 (index 0 unused).
enum { RPM = 1, Load, Speed, Indicator, Warning, Steering };
const char* const ValueNames[] = {"", "RPM", "Load", "Speed", "Indicator", "Warning", "Steering"};
using TStep = std::array<float, 7>;
constexpr double StepSeconds = 0.1;

// A replay file: one message every Seconds, all six values in each.
std::string ReplayFile(const std::vector<TStep>& Steps, double Seconds = StepSeconds)
{
    std::string csv = "seconds,id,name,value\n";
    char line[96];
    for (std::size_t i = 0; i < Steps.size(); ++i)
        for (int id = RPM; id <= Steering; ++id) {
            std::snprintf(line, sizeof line, "%g,%d,%s,%.9g\n", static_cast<double>(i) * Seconds, id, ValueNames[id],
                          static_cast<double>(Steps[i][static_cast<std::size_t>(id)]));
            csv += line;
        }
    return csv;
}

struct TPoint {
    float X, Y;
};
struct TExpression {
    int ID = 0; // 0: the sound has none
    std::vector<TPoint> Curve;
};
struct TDemoSound {
    std::string Name;
    TExpression Volume, Pan, Frequency;
};
// demo.xml, as this test expects it; every wave file is 44100 Hz.
const TDemoSound DemoSounds[] = {
    {"Motor", {Load, {{0, 0.55f}, {1, 1}}}, {}, {RPM, {{0, 0}, {6000, 1}}}},
    {"Wind", {Speed, {{0, 0}, {200, 0.95f}}}, {}, {Speed, {{0, 0.5f}, {200, 1}}}},
    {"Reifen", {Speed, {{0, 0}, {150, 0.85f}}}, {Steering, {{-1, -1.2f}, {1, 1.2f}}}, {}},
    {"Blinker", {}, {}, {}},
    {"Warnung", {}, {}, {}},
};
constexpr std::int32_t WaveRate = 44100;

// The curve lookup: clamped at both ends, linear between, the differences rounded to float and
// the rest in extended precision.
float Interpolate(const std::vector<TPoint>& P, float x)
{
    if (P.front().X > x)
        return P.front().Y;
    if (P.back().X < x)
        return P.back().Y;
    std::size_t i = 0;
    while (i + 2 < P.size() && P[i + 1].X < x)
        ++i;
    const float dx = P[i + 1].X - P[i].X, dy = P[i + 1].Y - P[i].Y, t = x - P[i].X;
    return static_cast<float>(P[i].Y + static_cast<long double>(dy) * t / dx);
}

std::int32_t Round(long double v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::llrint(v)));
}

struct TSettings {
    std::int32_t Volume, Pan, Frequency;
};

TSettings Expected(const TDemoSound& s, const TStep& v)
{
    auto eval = [&](const TExpression& e) { return Interpolate(e.Curve, v[static_cast<std::size_t>(e.ID)]); };
    TSettings r{0, 0, WaveRate};
    if (s.Volume.ID)
        r.Volume = Round(static_cast<long double>(eval(s.Volume)) * 3000.0L) - 3000;
    if (s.Pan.ID)
        r.Pan = Round(eval(s.Pan)) * 3000;
    if (s.Frequency.ID)
        r.Frequency = Round((static_cast<long double>(eval(s.Frequency)) * 0.975L + 0.025L) * WaveRate);
    return r;
}

// ---- Measuring the recording ----

struct TWave {
    int Rate = 0;
    std::vector<float> Left, Right;
};

TWave ReadWave(const QString& Path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(Path.toStdString().c_str(), SFM_READ, &info);
    TWave w;
    if (!f) {
        ADD_FAILURE() << Path.toStdString() << ": " << sf_strerror(nullptr);
        return w;
    }
    EXPECT_EQ(info.channels, 2);
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    w.Rate = info.samplerate;
    for (std::size_t i = 0; i + 1 < frames.size(); i += static_cast<std::size_t>(info.channels)) {
        w.Left.push_back(frames[i]);
        w.Right.push_back(frames[i + 1]);
    }
    return w;
}

// How far the worst click stands out: a click is a sudden change of the step from one sample to
// the next (a jump or a kink in the wave), so this is the largest second difference of at least
// MinBend, over the RMS of the second differences in the 10 ms around it (the point itself left
// out). A tone or noise at any level, a fade or a gain ramp stays well below 10; a jump of a
// fifth of the signal's level, or a piece cut out of a wave, goes far above it.
constexpr double MinBend = 0.005;
double WorstClick(const std::vector<float>& x, int Rate, std::size_t& At)
{
    const std::size_t n = x.size() < 3 ? 0 : x.size() - 2;
    auto bend = [&](std::size_t i) { return static_cast<double>(x[i + 2]) - 2.0 * x[i + 1] + x[i]; };
    std::vector<double> sum(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        sum[i + 1] = sum[i] + bend(i) * bend(i);
    const std::size_t half = static_cast<std::size_t>(Rate / 200);
    double worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::fabs(bend(i));
        if (d < MinBend)
            continue;
        const std::size_t a = i > half ? i - half : 0, b = std::min(n, i + half);
        const std::size_t c = i > 2 ? i - 2 : 0, e = std::min(n, i + 3);
        const double around = (sum[b] - sum[a] - (sum[e] - sum[c])) / static_cast<double>(b - a - (e - c));
        const double typical = std::sqrt(around);
        if (d > worst * typical) {
            worst = typical > 0 ? d / typical : std::numeric_limits<double>::infinity();
            At = i + 1;
        }
    }
    return worst;
}

// The frequency (Hz, in steps of 0.25) between Low and High where the Hann-windowed spectrum of
// x[From, From + Count) peaks.
double PeakFrequency(const std::vector<float>& x, std::size_t From, std::size_t Count, int Rate, double Low, double High)
{
    std::vector<double> w(Count);
    for (std::size_t i = 0; i < Count; ++i)
        w[i] = x[From + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(Count)));
    double best = 0, bestF = 0;
    for (double f = Low; f <= High; f += 0.25) {
        // Goertzel: the magnitude of one frequency.
        const double c = 2 * std::cos(2 * std::numbers::pi * f / Rate);
        double s1 = 0, s2 = 0;
        for (double v : w) {
            const double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > best) {
            best = power;
            bestF = f;
        }
    }
    return bestF;
}

// ---- The tests ----

// A drive in three parts of two seconds: the engine alone at 1500 rpm, then at 4500 rpm (speed
// 0 keeps wind and tyres at -30 dB), then moving, steering from full left to right, indicating
// and warning. The steering of the first parts runs through values that move nothing audible but
// must arrive bit for bit.
std::vector<TStep> Drive()
{
    const float quiet[] = {-0.0f, std::numeric_limits<float>::denorm_min(), 0.1f, -std::numeric_limits<float>::infinity(),
                           1e-10f};
    std::vector<TStep> steps;
    for (int i = 0; i < 20; ++i)
        steps.push_back({0, 1500, 0.5f, 0, 0, 0, quiet[i % 5]});
    for (int i = 0; i < 20; ++i)
        steps.push_back({0, 4500, 1, 0, 0, 0, quiet[i % 5]});
    for (int i = 0; i < 20; ++i) {
        const float f = static_cast<float>(i);
        steps.push_back({0, 2000 + 173.5f * f, 0.3f + 0.037f * f, 60 + 7.3f * f, static_cast<float>(i / 2 % 2),
                         i >= 5 && i < 14 ? 1.0f : 0.0f, -1 + 0.11f * f});
    }
    return steps;
}

TEST(DemoRun, TheTraceAndTheRecordingFollowTheDrive)
{
    QTemporaryDir dir;
    const std::vector<TStep> drive = Drive();
    WriteText(dir.filePath("drive.csv"), ReplayFile(drive));
    kit::TDemoServer server(KORA_DEMO_SERVER, {"--replay", dir.filePath("drive.csv")});
    const TRun run = Klang({"--set", DemoSet, "--port", QString::number(server.Port), "--audio", "null", "--trace", "--record",
                            dir.filePath("mix.wav"), "--seconds", "7"});
    ASSERT_EQ(run.Exit, 0) << run.Err;

    // Every message runs one update pass, so pass k shows the drive's message k (the file starts
    // over after its last message; those passes are not looked at).
    std::map<std::pair<int, std::string>, std::vector<std::string>> trace;
    for (const std::string& line : Split(run.Out, '\n')) {
        const auto f = Split(line, '\t');
        ASSERT_GE(f.size(), 6u) << line;
        trace[{std::stoi(f[0]), f[1]}] = f;
    }
    std::string wrong;
    int mismatches = 0;
    for (std::size_t k = 0; k < drive.size(); ++k) {
        const int pass = static_cast<int>(k) + 1;
        const TStep& v = drive[k];
        for (const TDemoSound& s : DemoSounds) {
            const auto row = trace.find({pass, s.Name});
            ASSERT_NE(row, trace.end()) << "pass " << pass << ", " << s.Name << " missing";
            const auto& f = row->second;
            const TSettings e = Expected(s, v);
            int playing = 1;
            // UP: started on the rise, stopped whenever the flag is down.
            for (const auto& [name, flag] : {std::pair{"Blinker", Indicator}, std::pair{"Warnung", Warning}})
                if (s.Name == name)
                    playing = v[flag] == 0 ? 0 : k == 0 || drive[k - 1][flag] == 0 ? 1 : -1;
            std::vector<std::string> expected{std::to_string(e.Volume), std::to_string(e.Pan), std::to_string(e.Frequency)};
            std::vector<std::string> got{f[2], f[3], f[4]};
            if (playing >= 0) {
                expected.push_back(std::to_string(playing));
                got.push_back(f[5]);
            }
            if (got != expected && ++mismatches <= 10)
                wrong += "pass " + std::to_string(pass) + " " + s.Name + ": volume pan frequency playing " + Join(got) +
                         ", expected " + Join(expected) + "\n";
        }
    }
    EXPECT_EQ(mismatches, 0) << wrong;
    // The sends close the lines of the sounds that have them: wind and tyres to the rear pair
    // and a little to the front.
    for (const char* name : {"Wind", "Reifen"}) {
        const auto& f = trace[{1, name}];
        ASSERT_GE(f.size(), 8u) << name;
        EXPECT_EQ(std::vector<std::string>(f.end() - 2, f.end()), (std::vector<std::string>{"rear:1.000", "front:0.290"}))
            << name;
    }

    const TWave wave = ReadWave(dir.filePath("mix.wav"));
    ASSERT_GT(wave.Rate, 0);
    ASSERT_GT(wave.Left.size(), static_cast<std::size_t>(wave.Rate) * 6) << "the recording is shorter than the drive";
    for (const auto* channel : {&wave.Left, &wave.Right}) {
        SCOPED_TRACE(channel == &wave.Left ? "left" : "right");
        double squares = 0, peak = 0;
        for (float s : *channel) {
            squares += static_cast<double>(s) * s;
            peak = std::max(peak, static_cast<double>(std::fabs(s)));
        }
        const double rmsDb = 10 * std::log10(squares / static_cast<double>(channel->size()));
        EXPECT_GT(rmsDb, -45.0) << "all but silent";
        EXPECT_LE(peak, 1.0) << "above full scale";
        std::size_t at = 0;
        EXPECT_LT(WorstClick(*channel, wave.Rate, at), 12.0) << "a click at " << static_cast<double>(at) / wave.Rate << " s";
    }

    // The engine's firing tone, 200 Hz in its file at 6000 rpm, at the rate each RPM gives it:
    // 1500 rpm plays the file at 11852 Hz, 4500 rpm at 33351 Hz. Measured over one second from
    // 0.8 s into each part, counted from where the sound begins.
    std::vector<float> mono(wave.Left.size());
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = (wave.Left[i] + wave.Right[i]) / 2;
    const auto begins = std::find_if(mono.begin(), mono.end(), [](float s) { return std::fabs(s) > 1e-3f; }) - mono.begin();
    const auto second = static_cast<std::size_t>(wave.Rate);
    const std::size_t start = static_cast<std::size_t>(begins) + second * 8 / 10;
    const double low = PeakFrequency(mono, start, second, wave.Rate, 20, 400);
    const double high = PeakFrequency(mono, start + 2 * second, second, wave.Rate, 20, 400);
    EXPECT_NEAR(low, 200.0 * 11852 / WaveRate, 1.0);
    EXPECT_NEAR(high, 200.0 * 33351 / WaveRate, 2.0);
}

TEST(DemoRun, RecordedValuesReplayBitForBit)
{
    QTemporaryDir dir;
    std::vector<TStep> drive = Drive();
    drive.resize(15);
    WriteText(dir.filePath("drive.csv"), ReplayFile(drive));
    {
        kit::TDemoServer server(KORA_DEMO_SERVER, {"--replay", dir.filePath("drive.csv")});
        const TRun run = Klang({"--set", DemoSet, "--port", QString::number(server.Port), "--audio", "null", "--record-values",
                                dir.filePath("first.csv"), "--seconds", "2.5"});
        ASSERT_EQ(run.Exit, 0) << run.Err;
    }
    {
        kit::TDemoServer server(KORA_DEMO_SERVER, {"--replay", dir.filePath("first.csv")});
        const TRun run = Klang({"--set", DemoSet, "--port", QString::number(server.Port), "--audio", "null", "--record-values",
                                dir.filePath("second.csv"), "--seconds", "3.5"});
        ASSERT_EQ(run.Exit, 0) << run.Err;
    }

    // id and the value's bits of every record, in order (the name is there for the reader).
    auto records = [&](const char* Name) {
        std::vector<std::string> r;
        const auto lines = Split(ReadText(dir.filePath(Name)), '\n');
        EXPECT_FALSE(lines.empty());
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto f = Split(lines[i], ',');
            EXPECT_EQ(f.size(), 4u) << lines[i];
            if (f.size() == 4)
                r.push_back(f[1] + "," + std::to_string(std::bit_cast<std::uint32_t>(std::strtof(f[3].c_str(), nullptr))));
        }
        return r;
    };
    const auto sent = records("drive.csv");
    const auto first = records("first.csv");
    // Each value under its name as Definitionen.ini spells it.
    for (const std::string& line : Split(ReadText(dir.filePath("first.csv")), '\n')) {
        const auto f = Split(line, ',');
        if (f.size() == 4 && f[0] != "seconds") {
            EXPECT_EQ(f[2], ValueNames[std::stoi(f[1])]) << line;
        }
    }
    const auto second = records("second.csv");
    ASSERT_GE(first.size(), sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), first.begin())) << "kora-klang recorded other values than it was sent";
    ASSERT_GE(second.size(), first.size()) << "the replay was cut short";
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin())) << "the replay sent other values than recorded";
}

TEST(DemoRun, CheckNamesTheFaultOfASetAndExits1)
{
    QTemporaryDir dir;
    const struct {
        std::string Body;
        std::string Fault;
    } cases[] = {
        {"<sound name=\"Motor\" looped=\"True\"><file name=\"demo\\engine.wav\"/>"
         "<volume value=\"Load\"><refpoint x=\"0\" y=\"abc\"/></volume></sound>",
         "attribute \"y\" is not a number: \"abc\""},
        {"<sound name=\"Motor\"><volume value=\"Load\"><refpoint x=\"0\" y=\"1\"/></volume></sound>",
         "<sound name=\"Motor\">: no <file> element"},
        // The sound by its name, the path as it was opened.
        {"<sound name=\"Motor\"><file name=\"demo\\nowhere.wav\"/></sound>",
         "<sound name=\"Motor\">: Cannot play wave file \"" KORA_BIN_DIR "/demo/nowhere.wav\""},
        {"<sound name=\"Motor\"><file name=\"demo\\engine.wav\"/><volume operator=\"add\">" +
             [] {
                 std::string deep;
                 for (int i = 0; i < 300; ++i)
                     deep += "<ADD>";
                 return deep;
             }() +
             "</volume></sound>",
         "faulty.xml:1: <soundset name=\"faulty\"> <sound name=\"Motor\"> <volume>: expressions nested deeper than 256 "
         "levels\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fault);
        WriteText(dir.filePath("faulty.xml"), std::string("<soundset name=\"faulty\">") + c.Body + "</soundset>");
        const TRun run = Klang({"--set", dir.filePath("faulty.xml"), "--check"});
        EXPECT_EQ(run.Exit, 1) << run.Err;
        EXPECT_NE(run.Err.find("Fehler beim Einlesen der Datei!"), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find(c.Fault), std::string::npos) << run.Err;
    }

    // The demo set itself passes; its wave paths are shown as they are opened.
    const TRun run = Klang({"--set", DemoSet, "--check"});
    EXPECT_EQ(run.Exit, 0) << run.Err;
    for (const TDemoSound& s : DemoSounds)
        EXPECT_NE(run.Out.find("sound \"" + s.Name + "\""), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("demo/engine.wav"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Out.find('\\'), std::string::npos) << run.Out;
}

TEST(Workbench, CheckListsValuesByNameAndNumbersAsWritten)
{
    // The registry holds names upper-cased; the listing spells them as Definitionen.ini does,
    // whatever case the set writes them in.
    QTemporaryDir dir;
    WriteText(dir.filePath("set.xml"),
              "<soundset name=\"x\"><sound name=\"Motor\"><file name=\"demo\\engine.wav\"/>"
              "<volume value=\"LOAD\"><refpoint x=\"0\" y=\"0.55\"/><refpoint x=\"1\" y=\"1\"/></volume>"
              "<frequency operator=\"multiply\"><dependency value=\"rpm\"><refpoint x=\"0\" y=\"0.1\"/>"
              "<refpoint x=\"6000\" y=\"1.0\"/></dependency><dependency value=\"Speed\"><refpoint x=\"0\" "
              "y=\"1\"/></dependency></frequency>"
              "<lowpass value=\"speed\" q=\"2.5\"><refpoint x=\"0\" y=\"1200\"/><refpoint x=\"200\" y=\"24000\"/>"
              "</lowpass><highpass value=\"Load\"><refpoint x=\"0\" y=\"30.3\"/></highpass>"
              "<trigger value=\"Indicator\" direction=\"up\"><refpoint x=\"-1e-3\" y=\"0\"/></trigger>"
              "</sound></soundset>");
    const TRun run = Klang({dir.filePath("set.xml"), "--check"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const char* const lines[] = {
        "  volume\n    curve value Load (ID 2) (0, 0.55) (1, 1)\n",
        "  frequency\n    MULTIPLY\n      curve value RPM (ID 1) (0, 0.1) (6000, 1)\n"
        "      curve value Speed (ID 3) (0, 1)\n",
        "  trigger\n    curve value Indicator (ID 4) direction UP (-0.001, 0)\n",
        "  lowpass q 2.5\n    curve value Speed (ID 3) (0, 1200) (200, 24000)\n",
        "  highpass q 0.70710677\n    curve value Load (ID 2) (0, 30.3)\n",
    };
    for (const char* line : lines)
        EXPECT_NE(run.Out.find(line), std::string::npos) << line << "\nin\n" << run.Out;
}

TEST(DemoRun, ExitStatusTellsWhyThereWasNoStream)
{
    // A port that nothing listens on any more.
    kit::App();
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QString closed = QString::number(probe.serverPort());
    probe.close();
    const TRun none = Klang({"--set", DemoSet, "--port", closed, "--server", "127.0.0.1", "--audio", "null", "--seconds", "20"});
    EXPECT_EQ(none.Exit, 2) << none.Err;
    EXPECT_NE(none.Err.find("Verbindung konnte nicht hergestellt werden."), std::string::npos) << none.Err;
    EXPECT_NE(none.Err.find("kora-klang: cannot connect to 127.0.0.1:" + closed.toStdString() + ": connection refused"),
              std::string::npos)
        << none.Err;

    kit::TDemoServer refusing(KORA_DEMO_SERVER, {"--hello-result", "1"});
    const TRun refused = Klang({"--set", DemoSet, "--port", QString::number(refusing.Port), "--audio", "null", "--seconds", "20"});
    EXPECT_EQ(refused.Exit, 3) << refused.Err;
    EXPECT_NE(refused.Err.find("Es bestehen zu viele Verbindungen."), std::string::npos) << refused.Err;
}

TEST(CommandLine, ChoosesTheAudioDevice)
{
    // The tests run on SDL's dummy driver, whose one device has SDL's name for it.
    const TRun list = Klang({"--list-devices"});
    EXPECT_EQ(list.Exit, 0) << list.Err;
    EXPECT_EQ(list.Out, "System audio output device\n");

    // --check says first what the output opened with; the options win over the environment.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORA_AUDIO_BLOCK", "64");
    env.insert("KORA_AUDIO_RATE", "22050");
    const struct {
        QStringList Args;
        std::string FirstLine;
    } checks[] = {
        {{DemoSet, "--check"}, "audio: dummy \"default\", 22050 Hz, stereo, blocks of 64 frames"},
        {{DemoSet, "--check", "--block", "512", "--rate", "44100"}, "audio: dummy \"default\", 44100 Hz, stereo, blocks of 512 frames"},
        {{DemoSet, "--check", "--layout", "5.1"}, "audio: dummy \"default\", 22050 Hz, 5.1, blocks of 64 frames"},
    };
    for (const auto& c : checks) {
        const TRun run = Klang(c.Args, 30000, env);
        EXPECT_EQ(run.Exit, 0) << run.Err;
        EXPECT_EQ(run.Out.substr(0, run.Out.find('\n')), c.FirstLine);
    }
    // Without an output, --check still checks, and says why there is none.
    env.insert("SDL_AUDIODRIVER", "no-such-driver");
    const TRun none = Klang({DemoSet, "--check"}, 30000, env);
    EXPECT_EQ(none.Exit, 0) << none.Err;
    EXPECT_EQ(none.Out.rfind("audio: no output device: No audio output (driver no-such-driver", 0), 0u) << none.Out;

    const TRun nowhere = Klang({DemoSet, "--device", "Nowhere", "--seconds", "1"});
    EXPECT_EQ(nowhere.Exit, 4) << nowhere.Err;
    EXPECT_NE(nowhere.Err.find("device \"Nowhere\""), std::string::npos) << nowhere.Err;
    const TRun block = Klang({DemoSet, "--block", "many"});
    EXPECT_EQ(block.Exit, 64) << block.Err;
    const TRun layout = Klang({DemoSet, "--layout", "6.1"});
    EXPECT_EQ(layout.Exit, 64) << layout.Err;
    EXPECT_NE(layout.Err.find("--layout takes stereo, quad, 5.1, 7.1 or a channel count 1 to 8"), std::string::npos)
        << layout.Err;
}

TEST(CommandLine, FollowsOneConventionInEveryProgram)
{
    QTemporaryDir dir;
    const std::string version = KORA_VERSION;
    const struct {
        QStringList Args;
        int Exit;
        std::string Expected; // in stderr, or in stdout for a zero exit
    } cases[] = {
        // What the program is
        {{"--version"}, 0, "kora-klang " + version + "\n"},
        {{"--help"}, 0, "Exit status:"},
        {{"--help-all"}, 0, "Exit status:"},
        // The set: by option, by --opt=value, or as the argument
        {{"--set=" + DemoSet, "--check"}, 0, "sound \"Motor\""},
        {{DemoSet, "--check"}, 0, "sound \"Motor\""},
        // Usage errors: 64, before any device is opened
        {{}, 64, "kora-klang: no sound set"},
        {{DemoSet, DemoSet}, 64, "kora-klang: one sound set only"},
        {{"--set", DemoSet, DemoSet}, 64, "kora-klang: one sound set only"},
        {{"--bogus"}, 64, "kora-klang: Unknown option 'bogus'"},
        {{DemoSet, "--port"}, 64, "kora-klang: Missing value after '--port'"},
        {{DemoSet, "--port", "abc"}, 64, "kora-klang: invalid port: abc"},
        {{DemoSet, "--port", "70000"}, 64, "kora-klang: invalid port: 70000"},
        {{DemoSet, "--seconds", "0"}, 64, "kora-klang: --seconds takes a positive number"},
        {{DemoSet, "--block", "5"}, 64, "kora-klang: --block takes a whole number from 16 to 8192, not \"5\""},
        {{DemoSet, "--rate", "1000000"}, 64, "kora-klang: --rate takes a whole number from 8000 to 384000"},
        {{DemoSet, "--audio", "loud"}, 64, "kora-klang: --audio takes"},
        // Files that cannot be written: their own status
        {{DemoSet, "--audio", "null", "--record", dir.filePath("no/such/mix.wav")}, 73,
         "kora-klang: cannot write the recording"},
        {{DemoSet, "--audio", "null", "--record-values", dir.filePath("no/such/values.csv")}, 73,
         "kora-klang: cannot write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        const TRun run = Klang(c.Args);
        EXPECT_EQ(run.Exit, c.Exit) << run.Err;
        const std::string& said = c.Exit == 0 ? run.Out : run.Err;
        EXPECT_NE(said.find(c.Expected), std::string::npos) << said;
    }

    // The other two programs tell the same version.
    for (const char* program : {KORA_DEMO_SERVER, KORA_KLANGERZEUGER}) {
        SCOPED_TRACE(program);
        QProcess p;
        p.start(program, {"--version"});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(p.readAllStandardOutput().toStdString(), QFileInfo(program).fileName().toStdString() + " " + version + "\n");
    }

    // The demo server's help, whichever way it is asked for, and no serving.
    for (const char* help : {"--help", "--help-all"}) {
        SCOPED_TRACE(help);
        QProcess p;
        p.start(KORA_DEMO_SERVER, {help});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_NE(p.readAllStandardOutput().toStdString().find("Exit status:"), std::string::npos);
    }

    // The window answers its command line without a display, and refuses what it does not know.
    const struct {
        QStringList Args;
        int Exit;
        std::string Expected; // in stderr, or in stdout for a zero exit
    } window[] = {
        {{"--help"}, 0, "Usage: kora-klangerzeuger"},
        {{"--version"}, 0, "kora-klangerzeuger " + version + "\n"},
        {{"--bogus"}, 64, "kora-klangerzeuger: unknown option '--bogus'"},
        {{"demo.xml"}, 64, "kora-klangerzeuger: no arguments are taken, not 'demo.xml'"},
        {{"-platform", "nowhere", "--help"}, 0, "Usage: kora-klangerzeuger"},
    };
    QProcessEnvironment headless = QProcessEnvironment::systemEnvironment();
    headless.remove("DISPLAY");
    headless.remove("WAYLAND_DISPLAY");
    headless.insert("QT_QPA_PLATFORM", "xcb");
    for (const auto& c : window) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        QProcess p;
        p.setProcessEnvironment(headless);
        p.start(KORA_KLANGERZEUGER, c.Args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), c.Exit);
        const std::string said = (c.Exit == 0 ? p.readAllStandardOutput() : p.readAllStandardError()).toStdString();
        EXPECT_NE(said.find(c.Expected), std::string::npos) << said;
    }
}

// ---- The sound designer's workbench ----

// The trace's lines as pass -> name -> fields.
std::map<int, std::map<std::string, std::vector<std::string>>> TraceOf(const std::string& Out)
{
    std::map<int, std::map<std::string, std::vector<std::string>>> passes;
    for (const std::string& line : Split(Out, '\n')) {
        const auto f = Split(line, '\t');
        EXPECT_GE(f.size(), 6u) << line;
        if (f.size() >= 6)
            passes[std::stoi(f[0])][f[1]] = f;
    }
    return passes;
}

TEST(Workbench, WaveNamesAreRelativeToTheBaseSettingAndTheOptionWins)
{
    QTemporaryDir home, other;
    kit::WriteWave(home.filePath("own.wav").toStdString(), 22050, 1, kit::Constant(0.1f, 2205));
    kit::WriteWave(other.filePath("own.wav").toStdString(), 22050, 1, kit::Constant(0.1f, 2205));
    const QString set = home.filePath("own.xml");
    WriteText(set, "<set name=\"own\"><sound name=\"Eigen\"><file name=\"own.wav\"/></sound></set>");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORA_BASE", home.path());

    const TRun byEnvironment = Klang({set, "--check"}, 30000, env);
    EXPECT_EQ(byEnvironment.Exit, 0) << byEnvironment.Err;
    EXPECT_NE(byEnvironment.Out.find("file " + home.filePath("own.wav").toStdString()), std::string::npos)
        << byEnvironment.Out;
    const TRun byOption = Klang({set, "--check", "--base", other.path()}, 30000, env);
    EXPECT_EQ(byOption.Exit, 0) << byOption.Err;
    EXPECT_NE(byOption.Out.find("file " + other.filePath("own.wav").toStdString()), std::string::npos) << byOption.Out;
    // Without either, the program's folder, which has no such wave.
    EXPECT_EQ(Klang({set, "--check"}).Exit, 1);
}

TEST(Workbench, CheckWarnsOnStderrAndStrictFailsOnAWarning)
{
    QTemporaryDir dir;
    WriteText(dir.filePath("lod.xml"), "<soundset name=\"x\"><sound name=\"Motor\"><file name=\"demo\\engine.wav\"/>"
                                       "<volume value=\"Lod\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/>"
                                       "</volume></sound></soundset>");
    const std::string warning = "kora-klang: " + dir.filePath("lod.xml").toStdString() +
                                ":1:70: <soundset name=\"x\"> <sound name=\"Motor\"> <volume>: warning: value "
                                "\"Lod\" is not in the definitions file: it gets ID -1 and never a value (close: Load)";
    const TRun lenient = Klang({"--set", dir.filePath("lod.xml"), "--check"});
    EXPECT_EQ(lenient.Exit, 0) << lenient.Err;
    EXPECT_NE(lenient.Err.find(warning), std::string::npos) << lenient.Err;
    const TRun strict = Klang({"--set", dir.filePath("lod.xml"), "--check", "--strict"});
    EXPECT_EQ(strict.Exit, 1) << strict.Err;
    EXPECT_NE(strict.Err.find(warning), std::string::npos) << strict.Err;

    // The demo's sends to the sub and the rear pair fold on stereo: notes, which --strict passes.
    const TRun demo = Klang({"--set", DemoSet, "--check", "--strict"});
    EXPECT_EQ(demo.Exit, 0) << demo.Err;
    const auto notes = Split(demo.Err, '\n');
    ASSERT_EQ(notes.size(), 2u) << demo.Err;
    EXPECT_NE(notes[0].find("<sound name=\"Motor\"> <send>: note: lfe on the stereo layout: dropped"), std::string::npos);
    EXPECT_NE(notes[1].find("<sound name=\"Wind\"> <send>: note: rear on the stereo layout: folded into front at -3 dB"),
              std::string::npos);
    const TRun wide = Klang({"--set", DemoSet, "--check", "--strict", "--layout", "7.1"});
    EXPECT_EQ(wide.Exit, 0) << wide.Err;
    EXPECT_EQ(wide.Err, "");
}

// Live, the values come over TCP at the file's pace; offline, they are rendered at once. Both
// must pass through the same update passes with the same results. The steps are 80 ms apart, so
// that no pass falls within a few milliseconds of a chime's or a click's end, where a live run's
// timing could tip the playing flag either way.
TEST(Workbench, OfflineReplayTracesWhatALiveRunTraces)
{
    QTemporaryDir dir;
    const std::vector<TStep> drive = Drive();
    WriteText(dir.filePath("drive.csv"), ReplayFile(drive, 0.08));
    kit::TDemoServer server(KORA_DEMO_SERVER, {"--replay", dir.filePath("drive.csv")});
    const TRun live = Klang({"--set", DemoSet, "--port", QString::number(server.Port), "--audio", "null", "--trace", "--seconds", "6"});
    ASSERT_EQ(live.Exit, 0) << live.Err;
    const TRun offline = Klang({"--set", DemoSet, "--replay", dir.filePath("drive.csv"), "--trace", "--record",
                                dir.filePath("offline.wav")});
    ASSERT_EQ(offline.Exit, 0) << offline.Err;

    auto livePasses = TraceOf(live.Out);
    const auto offlinePasses = TraceOf(offline.Out);
    ASSERT_EQ(offlinePasses.size(), drive.size());
    ASSERT_GE(livePasses.size(), drive.size()) << "the live run was cut short";
    livePasses.erase(livePasses.upper_bound(static_cast<int>(drive.size())), livePasses.end());
    EXPECT_EQ(livePasses, offlinePasses);

    // The recording ends at the last step's time.
    const TWave wave = ReadWave(dir.filePath("offline.wav"));
    EXPECT_EQ(wave.Left.size(), static_cast<std::size_t>(std::lround(0.08 * static_cast<double>(drive.size() - 1) * wave.Rate)));
}

// A recording that runs into a full disk (a file-size limit, the signal it raises ignored): the
// run says so while it goes on, renders every pass to the end, says what the recording lost and
// ends with status 73; the file holds the mix up to where the disk was full.
TEST(Workbench, AFailedRecordingIsSaidAndTheRunGoesOn)
{
    QTemporaryDir dir;
    const std::vector<TStep> drive = Drive();
    WriteText(dir.filePath("drive.csv"), ReplayFile(drive, 0.08));
    constexpr rlim_t Limit = 1 << 20; // some 2.7 seconds of the mix
    kit::App();
    QProcess p;
    p.setProgram(KORA_KLANG);
    p.setArguments({"--set", DemoSet, "--replay", dir.filePath("drive.csv"), "--trace", "--seconds", "20", "--record",
                    dir.filePath("mix.wav")});
    p.setChildProcessModifier([] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{Limit, Limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    p.start();
    ASSERT_TRUE(p.waitForFinished(60000));
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitCode(), 73) << err;
    EXPECT_NE(err.find("kora-klang: cannot write the recording: Cannot record to"), std::string::npos) << err;
    EXPECT_NE(err.find("kora-klang: the recording lost "), std::string::npos) << err;
    EXPECT_EQ(TraceOf(p.readAllStandardOutput().toStdString()).size(), drive.size()) << "the run did not go on";
    const TWave wave = ReadWave(dir.filePath("mix.wav"));
    EXPECT_GT(wave.Left.size(), std::size_t(2 * wave.Rate));
    EXPECT_LT(wave.Left.size(), std::size_t(3 * wave.Rate));
}

TEST(Workbench, WatchTakesOverAnEditedSetWithoutAClickAndKeepsItThroughABrokenOne)
{
    QTemporaryDir dir;
    const QString set = dir.filePath("set.xml");
    const std::string demo = ReadText(DemoSet);
    WriteText(set, demo);
    std::vector<TStep> drive(40, TStep{0, 3000, 0.8f, 100, 0, 0, 0.1f});
    WriteText(dir.filePath("drive.csv"), ReplayFile(drive, 0.05));
    kit::TDemoServer server(KORA_DEMO_SERVER, {"--replay", dir.filePath("drive.csv")});

    QProcess klang;
    klang.start(KORA_KLANG, {"--set", set, "--base", KORA_BIN_DIR "/", "--port", QString::number(server.Port), "--audio", "null", "--watch",
                             "--trace", "--record", dir.filePath("mix.wav"), "--seconds", "6"});
    std::string out, err;
    auto until = [&](const std::string& Text, bool InErr) {
        return kit::WaitUntil([&] {
            out += klang.readAllStandardOutput().toStdString();
            err += klang.readAllStandardError().toStdString();
            return (InErr ? err : out).find(Text) != std::string::npos || klang.state() == QProcess::NotRunning;
        });
    };
    ASSERT_TRUE(until("\tMotor\t", false));

    // Another engine sound, quieter: renamed, so that the trace shows which set plays.
    std::string edited = demo;
    edited.replace(edited.find("name=\"Motor\""), 12, "name=\"Motorrad\"");
    edited.replace(edited.find("y=\"0.55\""), 8, "y=\"0.3\"");
    WriteText(set, edited);
    ASSERT_TRUE(until("\tMotorrad\t", false)) << err;

    WriteText(set, "<soundset name=\"kaputt\"><sound name=\"M\"><file name=\"demo\\nowhere.wav\"/></sound></soundset>");
    ASSERT_TRUE(until("plays on", true)) << err;
    ASSERT_TRUE(klang.waitForFinished(10000));
    out += klang.readAllStandardOutput().toStdString();
    err += klang.readAllStandardError().toStdString();
    EXPECT_EQ(klang.exitCode(), 0) << err;
    EXPECT_NE(err.find("Fehler beim Einlesen der Datei!"), std::string::npos) << err;
    EXPECT_NE(err.find("nowhere.wav"), std::string::npos) << err;

    // Motor until the edit, Motorrad from then on to the end, through the broken edit.
    std::string engines;
    for (const auto& [pass, sounds] : TraceOf(out)) {
        const std::string engine = sounds.count("Motor") ? "Motor" : sounds.count("Motorrad") ? "Motorrad" : "?";
        if (engines.empty() || engines.substr(engines.rfind(' ') + 1) != engine)
            engines += " " + engine;
    }
    EXPECT_EQ(engines, " Motor Motorrad");

    const TWave wave = ReadWave(dir.filePath("mix.wav"));
    for (const auto* channel : {&wave.Left, &wave.Right}) {
        std::size_t at = 0;
        EXPECT_LT(WorstClick(*channel, wave.Rate, at), 12.0) << "a click at " << static_cast<double>(at) / wave.Rate << " s";
    }
}

// Sets an author's tool can meet on a bad day: operators nested 100,000 deep, and one curve of
// 50,000 points. --check says what and where; --watch says it and plays on, or takes the set.
TEST(Workbench, HostileSetsAreCheckedAndWatchedWithoutHarm)
{
    QTemporaryDir dir;
    const std::string deep = [] {
        std::string open, close;
        for (int i = 0; i < 100000; ++i) {
            open += "<add>";
            close += "</add>";
        }
        return "<soundset name=\"tief\">\n<sound name=\"M\" looped=\"True\"><file name=\"demo\\engine.wav\"/>"
               "<volume operator=\"add\">" +
               open + close + "</volume></sound></soundset>";
    }();
    const std::string huge = [] {
        std::string points;
        for (int i = 0; i < 50000; ++i)
            points += "<refpoint x=\"" + std::to_string(i) + "\" y=\"0.5\"/>";
        return "<soundset name=\"riesig\"><sound name=\"Riesig\" looped=\"True\"><file name=\"demo\\engine.wav\"/>"
               "<volume value=\"RPM\">" +
               points + "</volume></sound></soundset>";
    }();
    WriteText(dir.filePath("deep.xml"), deep);
    WriteText(dir.filePath("huge.xml"), huge);

    const TRun deepCheck = Klang({dir.filePath("deep.xml"), "--check", "--base", KORA_BIN_DIR "/"});
    EXPECT_EQ(deepCheck.Exit, 1) << deepCheck.Err.substr(0, 2000);
    EXPECT_NE(deepCheck.Err.find("deep.xml:2:"), std::string::npos) << deepCheck.Err.substr(0, 2000);
    EXPECT_NE(deepCheck.Err.find("expressions nested deeper than 256 levels"), std::string::npos) << deepCheck.Err.substr(0, 2000);
    const TRun hugeCheck = Klang({dir.filePath("huge.xml"), "--check", "--base", KORA_BIN_DIR "/"}, 60000);
    EXPECT_EQ(hugeCheck.Exit, 0) << hugeCheck.Err.substr(0, 2000);
    EXPECT_NE(hugeCheck.Out.find("sound \"Riesig\""), std::string::npos) << hugeCheck.Out.substr(0, 2000);

    // A live run saved over with each in turn.
    const QString set = dir.filePath("set.xml");
    WriteText(set, ReadText(DemoSet));
    std::vector<TStep> drive(400, TStep{0, 3000, 0.8f, 100, 0, 0, 0.1f});
    WriteText(dir.filePath("drive.csv"), ReplayFile(drive, 0.05));
    kit::TDemoServer server(KORA_DEMO_SERVER, {"--replay", dir.filePath("drive.csv")});
    QProcess klang;
    klang.start(KORA_KLANG, {"--set", set, "--base", KORA_BIN_DIR "/", "--port", QString::number(server.Port), "--audio", "null",
                             "--watch", "--trace"});
    std::string out, err;
    auto until = [&](const std::string& Text, bool InErr) {
        return kit::WaitUntil(
            [&] {
                out += klang.readAllStandardOutput().toStdString();
                err += klang.readAllStandardError().toStdString();
                return (InErr ? err : out).find(Text) != std::string::npos || klang.state() == QProcess::NotRunning;
            },
            60000);
    };
    ASSERT_TRUE(until("\tMotor\t", false));
    WriteText(set, deep);
    ASSERT_TRUE(until("plays on", true)) << err.substr(0, 2000);
    EXPECT_NE(err.find("expressions nested deeper than 256 levels"), std::string::npos) << err.substr(0, 2000);
    WriteText(set, huge);
    ASSERT_TRUE(until("\tRiesig\t", false)) << err.substr(0, 2000);
    ASSERT_EQ(klang.state(), QProcess::Running) << err.substr(0, 2000);
    klang.terminate();
    ASSERT_TRUE(klang.waitForFinished(10000));
    err += klang.readAllStandardError().toStdString();
    EXPECT_EQ(klang.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(klang.exitCode(), 0) << err.substr(0, 2000);
}

TEST(Workbench, PlotsAreWrittenAndReadable)
{
#if defined(__SANITIZE_THREAD__)
    // Qt paints the pictures with its own thread pool, whose synchronisation ThreadSanitizer
    // cannot see into (Qt is not built with it); none of our threads is involved.
    GTEST_SKIP() << "Qt's painting threads are opaque to ThreadSanitizer";
#endif
    QTemporaryDir dir;
    std::vector<TStep> drive = Drive();
    WriteText(dir.filePath("drive.csv"), ReplayFile(drive));
    for (const char* picture : {"run.svg", "run.png"}) {
        const TRun run = Klang({"--set", DemoSet, "--replay", dir.filePath("drive.csv"), "--plot", dir.filePath(picture)});
        ASSERT_EQ(run.Exit, 0) << run.Err;
    }
    // Started without a login session's XDG_RUNTIME_DIR, as by a service: nothing of Qt's on stderr.
    QProcessEnvironment sessionless = QProcessEnvironment::systemEnvironment();
    sessionless.remove("XDG_RUNTIME_DIR");
    const TRun check = Klang({"--set", DemoSet, "--check", "--plot", dir.filePath("set.svg")}, 30000, sessionless);
    ASSERT_EQ(check.Exit, 0) << check.Err;
    EXPECT_EQ(check.Err.find("QStandardPaths"), std::string::npos) << check.Err;

    // Each SVG parses as XML and names every sound; the PNG is the SVG's size.
    QSize svgSize;
    for (const char* picture : {"run.svg", "set.svg"}) {
        SCOPED_TRACE(picture);
        const std::string text = ReadText(dir.filePath(picture));
        QXmlStreamReader xml(QByteArray::fromStdString(text));
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == u"svg" && svgSize.isEmpty())
                svgSize = QSize(xml.attributes().value("width").toString().remove("mm").toInt(),
                                xml.attributes().value("height").toString().remove("mm").toInt());
        }
        EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
        for (const TDemoSound& s : DemoSounds)
            EXPECT_NE(text.find("Sound &quot;" + s.Name + "&quot;"), std::string::npos) << s.Name;
        // The values as Definitionen.ini spells them, not as the registry holds them.
        EXPECT_NE(text.find(">Load"), std::string::npos);
        EXPECT_EQ(text.find(">LOAD"), std::string::npos);
    }
    // The set's picture draws the cutoffs' expressions beside the others.
    for (const char* panel : {">lowpass<", ">highpass<"})
        EXPECT_NE(ReadText(dir.filePath("set.svg")).find(panel), std::string::npos) << panel;
    const QImage png(dir.filePath("run.png"));
    ASSERT_FALSE(png.isNull());
    EXPECT_EQ(png.width(), 1200);
    EXPECT_GT(png.height(), 600); // six values and five sounds in rows
    const TRun again = Klang({"--set", DemoSet, "--replay", dir.filePath("drive.csv"), "--plot", dir.filePath("run2.svg")});
    EXPECT_EQ(ReadText(dir.filePath("run2.svg")).size(), ReadText(dir.filePath("run.svg")).size());

    const TRun wrong = Klang({"--set", DemoSet, "--check", "--plot", dir.filePath("set.gif")});
    EXPECT_EQ(wrong.Exit, 64) << wrong.Err;
}

// scripts/demo records only the first 20 seconds: they must hold the indicator, a turn, a gear
// change and a warning, and the chime must sound when the warning is raised, not at the start.
TEST(Workbench, TheDemoDriveMeetsEverySoundInItsFirst20Seconds)
{
    QTemporaryDir dir;
    QProcess server;
    server.start(KORA_DEMO_SERVER, {"--write-drive", dir.filePath("drive.csv")});
    ASSERT_TRUE(server.waitForFinished(10000));
    ASSERT_EQ(server.exitCode(), 0) << server.readAllStandardError().toStdString();
    const TRun run = Klang({"--set", DemoSet, "--replay", dir.filePath("drive.csv"), "--trace", "--seconds", "20"});
    ASSERT_EQ(run.Exit, 0) << run.Err;

    // 20 messages a second: pass k at (k - 1) / 20 s.
    const auto passes = TraceOf(run.Out);
    ASSERT_EQ(passes.size(), 401u);
    auto field = [&](int Pass, const char* Sound, int Field) { return std::stoi(passes.at(Pass).at(Sound)[Field]); };
    double blinks = -1, turn = -1, gearChange = -1, chime = -1;
    for (const auto& [pass, sounds] : passes) {
        const double t = (pass - 1) / 20.0;
        if (blinks < 0 && field(pass, "Blinker", 5))
            blinks = t;
        if (turn < 0 && field(pass, "Reifen", 3) != 0)
            turn = t;
        if (gearChange < 0 && pass > 2 && field(pass, "Motor", 4) < 0.9 * field(pass - 2, "Motor", 4))
            gearChange = t;
        if (chime < 0 && field(pass, "Warnung", 5))
            chime = t;
    }
    EXPECT_GT(blinks, 0) << "no indicator";
    EXPECT_GT(turn, 0) << "no turn";
    EXPECT_GT(gearChange, 0) << "no gear change";
    EXPECT_GE(chime, 16.5) << "the chime sounds before the warning is raised";
}

// Noise loops in the demo's wave files: across the loop point the noise goes on at its level,
// without a click and without a moment of missing treble.
TEST(Workbench, TheDemoNoiseLoopsHaveNoSeam)
{
    for (const char* name : {"tyres.wav", "wind.wav"}) {
        SCOPED_TRACE(name);
        SF_INFO info{};
        SNDFILE* f = sf_open((KORA_BIN_DIR "/demo/" + std::string(name)).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(info.channels, 1);
        std::vector<float> once(static_cast<std::size_t>(info.frames));
        sf_readf_float(f, once.data(), info.frames);
        sf_close(f);
        // The file twice, as the loop plays it; its treble as the step from sample to sample.
        std::vector<float> looped(once);
        looped.insert(looped.end(), once.begin(), once.end());
        std::vector<float> treble(looped.size() - 1);
        for (std::size_t i = 0; i + 1 < looped.size(); ++i)
            treble[i] = looped[i + 1] - looped[i];
        const auto window = static_cast<std::size_t>(info.samplerate / 100);
        std::vector<double> levels;
        double seam = 1e9;
        for (std::size_t at = 0; at + window <= treble.size(); at += window / 2) {
            double squares = 0;
            for (std::size_t i = at; i < at + window; ++i)
                squares += static_cast<double>(treble[i]) * treble[i];
            const double level = std::sqrt(squares / static_cast<double>(window));
            levels.push_back(level);
            if (at + window > once.size() - window * 8 && at < once.size() + window * 8)
                seam = std::min(seam, level);
        }
        std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
        EXPECT_GT(seam, 0.6 * levels[levels.size() / 2]) << "the treble dips at the loop point";
        std::size_t at = 0;
        EXPECT_LT(WorstClick(looped, info.samplerate, at), 12.0) << "a click at " << at;
    }
}

} // namespace
