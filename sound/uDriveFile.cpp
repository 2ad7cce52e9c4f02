/*
 * Turns drive files into time steps and back, as comma-separated text. LoadDriveFile checks the
 * header, cuts each line at its first, second and last comma, and gathers neighbouring lines of
 * equal time into one step; the first bad line ends the load with an error that gives path and
 * line number. TDriveFileWriter produces the same layout, with enough digits for ParseFloat to
 * restore the float. Add does not look at the stream's state, so a failed write shows when Finish
 * is called.
 */
#include "sound/uDriveFile.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

const char* const Header = "seconds,id,name,value";

// Reads a float so that it comes back bit for bit: decimal (9 significant digits are enough),
// C99 hex ("0x1.8p+1"), "inf", "nan". Independent of the locale.
bool ParseFloat(const std::string& Text, float& Value)
{
    const char* p = Text.data();
    const char* end = p + Text.size();
    bool negative = false;
    // The sign is taken here because from_chars accepts no leading plus, and a minus would hide
    // the "0x" that the next test looks for.
    if (p != end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    std::chars_format format = std::chars_format::general;
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        format = std::chars_format::hex;
    }
    // from_chars takes a minus itself, so without this test "--5" and "0x-1" would pass as
    // numbers.
    if (p != end && (*p == '-' || *p == '+'))
        return false;
    const auto r = std::from_chars(p, end, Value, format);
    // The whole text must be used up. A bare "0x" is too short for the hex branch, so it is read
    // as the decimal 0, stops at the x and is refused here.
    if (r.ec != std::errc() || r.ptr != end)
        return false;
    if (negative)
        Value = -Value;
    return true;
}

std::string Trim(const std::string& S)
{
    const auto first = S.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return S.substr(first, S.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

std::vector<TDriveStep> LoadDriveFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    if (!in)
        throw std::runtime_error(Path + ": cannot open: " + std::strerror(errno));
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& What) { return std::runtime_error(Path + ":" + std::to_string(number) + ": " + What); };

    ++number;
    if (!std::getline(in, line) || Trim(line) != Header)
        throw fail(std::string("the first line must be the header \"") + Header + "\"");
    std::vector<TDriveStep> steps;
    while (std::getline(in, line)) {
        ++number;
        if (Trim(line).empty())
            continue;
        // The name is the one field that may hold a comma: seconds and id come first, value last.
        const auto c1 = line.find(',');
        const auto c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
        const auto c3 = line.rfind(',');
        // "0.5,7,Oil, hot,3" gives seconds 0.5, id 7 and value 3; the name between c2 and c3 is
        // not kept. With just two commas the last one is also the second, so c3 equals c2.
        if (c2 == std::string::npos || c3 == c2)
            throw fail("expected four fields: seconds,id,name,value");
        const std::string seconds = Trim(line.substr(0, c1));
        const std::string id = Trim(line.substr(c1 + 1, c2 - c1 - 1));
        const std::string value = Trim(line.substr(c3 + 1));

        double t = 0;
        const auto rt = std::from_chars(seconds.data(), seconds.data() + seconds.size(), t);
        // from_chars also reads "nan" and "inf": the negated comparison refuses the first,
        // isfinite the second.
        if (rt.ec != std::errc() || rt.ptr != seconds.data() + seconds.size() || !(t >= 0) || !std::isfinite(t))
            throw fail("seconds \"" + seconds + "\" is not a number of 0 or more");
        if (!steps.empty() && t < steps.back().Seconds)
            throw fail("seconds go backwards (" + seconds + ")");
        int n = -1;
        const auto ri = std::from_chars(id.data(), id.data() + id.size(), n);
        if (ri.ec != std::errc() || ri.ptr != id.data() + id.size() || n < 0 || n > 255)
            throw fail("id \"" + id + "\" is not a number 0..255");
        float v = 0;
        if (!ParseFloat(value, v))
            throw fail("value \"" + value + "\" is not a number");
        // Comparing with the last step is enough because time cannot go backwards: lines at 0, 0
        // and 0.05 give two steps, the first with two values.
        if (steps.empty() || steps.back().Seconds != t)
            steps.push_back({t, {}});
        steps.back().Values.emplace_back(static_cast<std::uint8_t>(n), v);
    }
    if (steps.empty())
        throw std::runtime_error(Path + ": no values after the header");
    return steps;
}


TDriveFileWriter::TDriveFileWriter(const std::string& Path) : FPath(Path), FOut(Path, std::ios::binary | std::ios::trunc)
{
    if (!FOut)
        throw std::runtime_error("cannot write " + Path + ": " + std::strerror(errno));
    FOut << Header << '\n';
}

void TDriveFileWriter::Add(double Seconds, std::uint8_t ID, const std::string& Name, float Value)
{
    char seconds[48], value[32];
    // Times that round to the same microsecond, such as 0.1000001 and 0.1000002, are both written
    // as 0.100000 and load as one step.
    std::snprintf(seconds, sizeof seconds, "%.6f,%u,", Seconds, ID);
    std::snprintf(value, sizeof value, ",%.9g\n", static_cast<double>(Value));
    FOut << seconds << Name << value;
}

void TDriveFileWriter::Finish()
{
    if (!FOut.flush())
        throw std::runtime_error("cannot write " + FPath + ": " + std::strerror(errno));
}
