// Drive files as the writer writes them and the reader reads them back.

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sound/uDriveFile.h"
#include "tests/kit/TempDir.h"

namespace {

// Binary mode keeps the line ends as they are on disk. A file that cannot be opened reads as an
// empty string.
std::string Read(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DriveFile, WhatIsWrittenReadsBackBitForBit)
{
    const kit::TTempDir dir;
    const std::string path = dir.File("drive.csv");
    // Neighbouring lines with the same seconds must come back as one step, and the order within it
    // is kept.
    const struct {
        double Seconds;
        std::uint8_t ID;
        const char* Name;
        float Value;
    } lines[] = {
        {0, 1, "RPM", 800.0f},
        {0, 255, "a name, with commas", 0.1f},
        {0.05, 0, "", -0.0f},
        {0.05, 3, "Speed", std::numeric_limits<float>::denorm_min()},
        {0.05, 3, "Speed", std::numeric_limits<float>::max()},
        {1.5, 4, "Load", -std::numeric_limits<float>::infinity()},
        {2, 4, "Load", 1.0f / 3.0f},
    };
    {
        // The inner scope destroys the writer before the file is read.
        TDriveFileWriter writer(path);
        for (const auto& l : lines)
            writer.Add(l.Seconds, l.ID, l.Name, l.Value);
        writer.Finish();
    }
    // 36 characters are the 22 of the header with its line end and the 14 of "0.000000,1,RPM".
    EXPECT_EQ(Read(path).substr(0, 36), "seconds,id,name,value\n0.000000,1,RPM");

    const std::vector<TDriveStep> steps = LoadDriveFile(path);
    // Seven lines fold into four moments holding 2, 3, 1 and 1 values.
    const std::vector<double> moments{0, 0.05, 1.5, 2};
    ASSERT_EQ(steps.size(), moments.size());
    std::size_t next = 0;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        EXPECT_EQ(steps[s].Seconds, moments[s]);
        for (const auto& [id, value] : steps[s].Values) {
            // Stops before an extra value would index past the table.
            ASSERT_LT(next, std::size(lines));
            EXPECT_EQ(steps[s].Seconds, lines[next].Seconds);
            EXPECT_EQ(id, lines[next].ID);
            // Bits are compared because -0.0f == 0.0f would let a lost sign pass.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(value), std::bit_cast<std::uint32_t>(lines[next].Value)) << next;
            ++next;
        }
    }
    // Without this, values missing at the end would go unnoticed.
    EXPECT_EQ(next, std::size(lines));
}

TEST(DriveFile, ANaNStaysANaN)
{
    const kit::TTempDir dir;
    const std::string path = dir.File("nan.csv");
    TDriveFileWriter writer(path);
    writer.Add(0, 1, "RPM", std::numeric_limits<float>::quiet_NaN());
    writer.Finish();
    // NaN equals nothing, itself included, so isnan is asked; the bits of the NaN are left open.
    EXPECT_TRUE(std::isnan(LoadDriveFile(path).at(0).Values.at(0).second));
}

TEST(DriveFile, AFileThatCannotBeCreatedIsToldByName)
{
    const kit::TTempDir dir;
    // The folder "missing" is not created, so opening the file must fail in the constructor.
    const std::string path = dir.File("missing/drive.csv");
    try {
        TDriveFileWriter writer(path);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write " + path + ": No such file or directory");
    }
}

} // namespace
