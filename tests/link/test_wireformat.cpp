// The wire format against the kit's independent writer and the protocol's own examples.

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "link/uWireFormat.h"
#include "tests/kit/Frames.h"

namespace {

using kit::TBytes;

// A frame is a little-endian length that does not count itself, then a big-endian command code,
// then the payload. In the hello frame 0x17 is 23: 2 code bytes, the 3 bytes 01 02 12, and the 18
// characters that 0x12 announces.
TEST(WireFormat, MessagesAreTheBytesTheProtocolNames)
{
    // The byte strings carry explicit lengths because they hold zero bytes, where a plain C string
    // would end.
    const struct {
        const char* Name;
        TBytes Frame;
        TBytes Expected;
    } cases[] = {
        {"hello", wire::Frame(wire::Hello()), TBytes("\x17\x00\x00\x00\x00\x01\x01\x02\x12", 9) + "Kora-Klangerzeuger"},
        {"needed item 5", wire::Frame(wire::NeededItem(5)), TBytes("\x05\x00\x00\x00\x00\x03\x00\x0A\x05", 9)},
        {"needed end", wire::Frame(wire::NeededEnd()), TBytes("\x04\x00\x00\x00\x00\x03\x00\x00", 8)},
        {"data, ID 7 at 1.0", wire::Frame(wire::Data(wire::Record(7, 1.0f))),
         TBytes("\x07\x00\x00\x00\x00\x0A\x07\x00\x00\x80\x3F", 11)},
        {"hello refused", wire::Frame(wire::Reply(wire::CMD_HELLO_REPLY, 2)), kit::Frame(TBytes("\x00\x02\x02", 3))},
        {"request accepted", wire::Frame(wire::Reply(wire::CMD_NEEDED_DATA_REPLY, 0)),
         kit::Frame(TBytes("\x00\x04\x00", 3))},
        {"a foreign client", wire::Frame(wire::Hello("x")), kit::Frame(TBytes("\x00\x01\x01\x02\x01x", 6))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Frame, c.Expected) << c.Name;
}

TEST(WireFormat, RecordsKeepEveryBitBothWays)
{
    // Among these are negative zero, NaNs with payloads, infinity, the smallest subnormal and the
    // largest finite float. The checks compare bits because, as floats, a NaN differs from itself
    // and -0.0 equals 0.0.
    const std::uint32_t bits[] = {0x3F800000, 0x80000000, 0x7FC00001, 0xFFBADBAD, 0x7F800000, 0x00000001, 0x7F7FFFFF};
    TBytes records;
    for (std::uint32_t b : bits) {
        // The ID is the pattern's low byte, so 0xFFBADBAD travels under ID 0xAD.
        const auto id = static_cast<std::uint8_t>(b);
        EXPECT_EQ(wire::Record(id, std::bit_cast<float>(b)), kit::RecordBits(id, b)) << std::hex << b;
        records += kit::RecordBits(id, b);
    }
    const TBytes message = kit::Data(records + "\x01\x02"); // a remainder too short for a record
    ASSERT_EQ(wire::CodeOf(message), wire::CMD_DATA);
    for (std::size_t i = 0; i < std::size(bits); ++i) {
        // Records follow the 2-byte code and take 5 bytes each, so the offsets run 2, 7, 12 and so
        // on, and the loop stops before the two trailing bytes.
        const TDataRecord r = wire::ReadRecord(message, wire::CodeLen + i * wire::RecordLen);
        EXPECT_EQ(r.ID, static_cast<std::uint8_t>(bits[i]));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(r.Value), bits[i]);
    }
}

TEST(WireFormat, HeadersCodesAndResultsAsTheyAreReadBack)
{
    // 300 is stored as 2C 01 00 00; a reader that took just the first byte would return 44.
    EXPECT_EQ(wire::FrameLength(kit::Frame(TBytes(300, 'x')).data()), 300);
    // The length is signed, so a caller can get a negative number from the wire.
    EXPECT_EQ(wire::FrameLength("\xFF\xFF\xFF\xFF"), -1);
    EXPECT_EQ(wire::FrameLength(TBytes("\x00\x00\x00\x80", 4).data()), std::numeric_limits<std::int32_t>::min());

    // A missing byte counts as 0: a one-byte message has its high byte only.
    EXPECT_EQ(wire::CodeOf(""), 0);
    EXPECT_EQ(wire::CodeOf("\x01"), 0x0100);
    EXPECT_EQ(wire::CodeOf(TBytes("\x00\x0A", 2)), wire::CMD_DATA);
    EXPECT_EQ(wire::CodeOf(TBytes("\x01\x0A", 2)), 0x010A);
    // With no third byte the result reads as 0, the same value an accepting reply carries.
    EXPECT_EQ(wire::ResultOf(TBytes("\x00\x02", 2)), 0);
    EXPECT_EQ(wire::ResultOf(TBytes("\x00\x02\xFE\x01", 4)), 0xFE);

    // An item must have code 3, the bytes 00 0A and one ID byte, five bytes in total. The false
    // cases change the marker to 0B, add a byte, or leave the ID out.
    const struct {
        TBytes Message;
        bool Item;
    } needed[] = {
        {wire::NeededItem(0xFF), true},
        {wire::NeededEnd(), false},
        {TBytes("\x00\x03\x00\x0B\x05", 5), false},
        {TBytes("\x00\x03\x00\x0A\x05\x06", 6), false},
        {TBytes("\x00\x03\x00\x0A", 4), false},
    };
    for (const auto& n : needed)
        EXPECT_EQ(wire::IsNeededItem(n.Message), n.Item) << testing::PrintToString(n.Message);
}

} // namespace
