#include "tools/kora-demo-server/uDemoDrive.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <numbers>

#include "sound/uDriveFile.h"

namespace {

constexpr double DriveStep = 0.01;

enum TDriveID : std::uint8_t { idRPM = 1, idLoad = 2, idSpeed = 3, idIndicator = 4, idWarning = 5, idSteering = 6 };
const TDriveValue Values[] = {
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

// The wheel turns to each leg's angle over two seconds, eased in and out, with a slight
// wander that makes whole cycles within the course.
double Steering(double Seconds)
{
    const TLeg& leg = LegAt(Seconds);
    const TLeg& before = &leg == Course ? Course[std::size(Course) - 1] : (&leg)[-1];
    const double f = std::min(1.0, (Seconds - leg.Start) / 2);
    const double eased = before.Steering + (leg.Steering - before.Steering) * (1 - std::cos(std::numbers::pi * f)) / 2;
    return std::clamp(eased + 0.05 * std::sin(2 * std::numbers::pi * Seconds / 8), -1.0, 1.0);
}

} // namespace

std::span<const TDriveValue> DriveValues()
{
    return Values;
}

const TDriveValue* FindDriveValue(std::uint8_t ID)
{
    for (const TDriveValue& v : Values)
        if (v.ID == ID)
            return &v;
    return nullptr;
}

std::string DriveTable()
{
    std::string s;
    char line[120];
    for (const TDriveValue& v : Values) {
        std::snprintf(line, sizeof line, "  %3u %-10s %s\n", v.ID, v.Name, v.Range);
        s += line;
    }
    return s;
}

TDrive::TDrive()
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

bool TDrive::Value(std::uint8_t ID, double Seconds, float& Result) const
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

void WriteDrive(const std::string& Path, double Rate)
{
    const TDrive drive;
    TDriveFileWriter out(Path);
    const auto steps = static_cast<long>(std::lround(DriveSeconds * Rate));
    for (long i = 0; i < steps; ++i) {
        const double t = static_cast<double>(i) / Rate;
        float v;
        for (const TDriveValue& d : Values)
            if (drive.Value(d.ID, t, v))
                out.Add(t, d.ID, d.Name, v);
    }
    out.Finish();
}
