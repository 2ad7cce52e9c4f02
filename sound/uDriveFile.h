#pragma once
// Drive files: the values of a run in time, as kora-klang --record-values writes them and
// kora-demo-server --replay and kora-klang --replay play them. CSV:
//   seconds,id,name,value
//   0,1,RPM,800
//   0.05,1,RPM,812.5
// one value per line; seconds since the start of the stream, never decreasing; id 0..255; name
// for the reader only (it may hold commas); value a decimal (9 significant digits keep every
// bit), a C99 hex float, "inf" or "nan". Lines with the same seconds are one message.

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// One point in time of a drive: every line with the same seconds, in file order.
struct TDriveStep {
    double Seconds;
    std::vector<std::pair<std::uint8_t, float>> Values;
};

// Reads a drive file. Raises std::runtime_error naming the file, the line and what is wrong; a
// file without a value after its header is an error too.
std::vector<TDriveStep> LoadDriveFile(const std::string& Path);

// Writes a drive file as LoadDriveFile reads it: the header at once, then a line a value, its
// seconds to the microsecond and the float with the 9 significant digits that bring it back bit
// for bit.
class TDriveFileWriter {
public:
    // Raises std::runtime_error "cannot write PATH: why" when the file cannot be created.
    explicit TDriveFileWriter(const std::string& Path);
    void Add(double Seconds, std::uint8_t ID, const std::string& Name, float Value);
    // Flushes what was added; raises std::runtime_error as above when it could not be written.
    void Finish();

private:
    std::string FPath;
    std::ofstream FOut;
};
