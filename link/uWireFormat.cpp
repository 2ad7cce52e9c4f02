/*
 * Builds and reads the data server protocol's messages as plain byte strings. Each message builder
 * starts with CodeBytes and appends its payload; Frame then puts the length in front of the
 * finished message. Codes travel high byte first, but frame lengths and record values low byte
 * first, so CodeBytes and Le32 are not interchangeable. No state is kept between calls.
 */
#include "link/uWireFormat.h"

#include <bit>

namespace wire {

namespace {

// The two fixed bytes of CMD_HELLO after its code, and those of a CMD_NEEDED_DATA item (the code
// of CMD_DATA) and of its end.
constexpr char HelloFixed[] = {0x01, 0x02};
constexpr std::uint16_t NeededItemTag = CMD_DATA;
constexpr std::uint16_t NeededEndTag = 0x0000;

// The bytes must be unsigned before they are shifted, or one of 0x80 and above would sign-extend
// over its neighbours. The header bytes 17 00 00 00 (hex) give 23, the length of the CMD_HELLO
// message.
std::uint32_t Le32(const unsigned char* Bytes)
{
    return static_cast<std::uint32_t>(Bytes[0]) | static_cast<std::uint32_t>(Bytes[1]) << 8 |
           static_cast<std::uint32_t>(Bytes[2]) << 16 | static_cast<std::uint32_t>(Bytes[3]) << 24;
}

unsigned char At(const std::string& Message, std::size_t i)
{
    return i < Message.size() ? static_cast<unsigned char>(Message[i]) : 0;
}

} // namespace

std::string Frame(const std::string& Message)
{
    const auto n = static_cast<std::uint32_t>(Message.size());
    std::string frame{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 24)};
    return frame + Message;
}

std::int32_t FrameLength(const char* Header)
{
    return static_cast<std::int32_t>(Le32(reinterpret_cast<const unsigned char*>(Header)));
}

std::uint16_t CodeOf(const std::string& Message)
{
    // The bytes 00 0A give 0 << 8 | 10, which is CMD_DATA. An empty message gives 0, which is none
    // of the codes.
    return static_cast<std::uint16_t>(At(Message, 0) << 8 | At(Message, 1));
}

std::string CodeBytes(std::uint16_t Code)
{
    return {static_cast<char>(Code >> 8), static_cast<char>(Code)};
}

std::string Hello(const std::string& Name)
{
    return CodeBytes(CMD_HELLO) + std::string(HelloFixed, sizeof HelloFixed) + static_cast<char>(Name.size()) + Name;
}

std::string Reply(std::uint16_t Code, std::uint8_t Result)
{
    return CodeBytes(Code) + static_cast<char>(Result);
}

std::uint8_t ResultOf(const std::string& Reply)
{
    return At(Reply, CodeLen);
}

std::string NeededItem(std::uint8_t Id)
{
    return CodeBytes(CMD_NEEDED_DATA) + CodeBytes(NeededItemTag) + static_cast<char>(Id);
}

std::string NeededEnd()
{
    return CodeBytes(CMD_NEEDED_DATA) + CodeBytes(NeededEndTag);
}

bool IsNeededItem(const std::string& Message)
{
    const std::string item = NeededItem(0);
    // The last byte is left out of the comparison because it is the ID, so the item built for ID 0
    // stands for every ID. The end message has 4 bytes instead of 5 and already fails on size.
    return Message.size() == item.size() && Message.compare(0, item.size() - 1, item, 0, item.size() - 1) == 0;
}

std::string Record(std::uint8_t Id, float Value)
{
    // The value 1.0 has the bits 0x3F800000 and so follows the ID as 00 00 80 3F.
    const auto bits = std::bit_cast<std::uint32_t>(Value);
    return {static_cast<char>(Id), static_cast<char>(bits), static_cast<char>(bits >> 8), static_cast<char>(bits >> 16),
            static_cast<char>(bits >> 24)};
}

TDataRecord ReadRecord(const std::string& Message, std::size_t At)
{
    const auto* p = reinterpret_cast<const unsigned char*>(Message.data() + At);
    return {p[0], std::bit_cast<float>(Le32(p + 1))};
}

std::string Data(const std::string& Records)
{
    return CodeBytes(CMD_DATA) + Records;
}

} // namespace wire
