#pragma once
// The demo server's built-in drive: a car going round a course of DriveSeconds that then starts over, with the
// values of the demo set's Definitionen.ini. Speed, engine speed and load come from a small
// simulation of the car and its six gears, run once at start and sampled every DriveStep seconds;
// steering, indicator and warning follow the course directly.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr double DriveSeconds = 120;

struct TDriveValue {
    std::uint8_t ID;
    const char* Name;
    const char* Range;
};

// The values the drive gives, with what each does.
std::span<const TDriveValue> DriveValues();
// The value of ID, or null.
const TDriveValue* FindDriveValue(std::uint8_t ID);
// One line a value, ID, name and what it does, for the help text.
std::string DriveTable();

class TDrive {
public:
    // Runs the simulation of the whole course.
    TDrive();

    // The value of ID at Seconds since the stream began; false for an ID the drive lacks.
    bool Value(std::uint8_t ID, double Seconds, float& Result) const;

private:
    struct TSample {
        float RPM;
        float Load;
        float Speed;
    };
    std::vector<TSample> FSamples;
};

// Writes one round of the drive to Path, Rate lines of every value per second, for
// kora-klang --replay. Raises std::runtime_error when the file cannot be written.
void WriteDrive(const std::string& Path, double Rate);
