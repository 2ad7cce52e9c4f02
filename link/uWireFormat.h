#pragma once
// The data server protocol's bytes, for both ends of the connection. A frame is a message behind
// its length, 4 bytes little-endian. A message starts with its code, 2 bytes, high byte first:
//   CMD_HELLO              client -> server  00 01 01 02 12 "Kora-Klangerzeuger"   (23 bytes)
//   CMD_HELLO_REPLY        server -> client  00 02 result
//   CMD_NEEDED_DATA item   client -> server  00 03 00 0A id                        (5 bytes)
//   CMD_NEEDED_DATA end    client -> server  00 03 00 00                           (4 bytes)
//   CMD_NEEDED_DATA_REPLY  server -> client  00 04 result
//   CMD_DATA               server -> client  00 0A, then 5-byte records: id, binary32 LE

#include <cstddef>
#include <cstdint>
#include <string>

// One record of a CMD_DATA message: the ID as the server sent it (0..255) and its value.
struct TDataRecord {
    std::int32_t ID;
    float Value;
};

namespace wire {

constexpr std::uint16_t CMD_HELLO = 0x0001;
constexpr std::uint16_t CMD_HELLO_REPLY = 0x0002;
constexpr std::uint16_t CMD_NEEDED_DATA = 0x0003;
constexpr std::uint16_t CMD_NEEDED_DATA_REPLY = 0x0004;
constexpr std::uint16_t CMD_DATA = 0x000A;

// The client name in CMD_HELLO: the program title.
constexpr const char* ClientName = "Kora-Klangerzeuger";

constexpr std::size_t FrameHeaderLen = 4;
constexpr std::size_t CodeLen = 2;
constexpr std::size_t RecordLen = 5;

// Message behind its length.
std::string Frame(const std::string& Message);
// The length a frame header announces, read as the signed number it is on the wire. Header
// holds at least FrameHeaderLen bytes.
std::int32_t FrameLength(const char* Header);

// The code of Message; a byte beyond its end counts as 0.
std::uint16_t CodeOf(const std::string& Message);
// Code as the first two bytes of a message.
std::string CodeBytes(std::uint16_t Code);

// CMD_HELLO with the client name Name: the code, two fixed bytes, the name's length, the name.
std::string Hello(const std::string& Name = ClientName);
// Where the name's length stands in CMD_HELLO; the name follows it.
constexpr std::size_t HelloNameLengthAt = 4;
// A reply (CMD_HELLO_REPLY, CMD_NEEDED_DATA_REPLY) with its result byte.
std::string Reply(std::uint16_t Code, std::uint8_t Result);
// The result byte of a reply; 0 when the reply ends before it.
std::uint8_t ResultOf(const std::string& Reply);
// A CMD_NEEDED_DATA item asking for Id, and the end of the list.
std::string NeededItem(std::uint8_t Id);
std::string NeededEnd();
// Whether a CMD_NEEDED_DATA message is an item; its ID is its last byte.
bool IsNeededItem(const std::string& Message);

// One record with the float's bits as they are: NaN payloads and negative zero included.
std::string Record(std::uint8_t Id, float Value);
// The record starting at byte At of Message, which holds RecordLen bytes from there.
TDataRecord ReadRecord(const std::string& Message, std::size_t At);
// A CMD_DATA message carrying Records, RecordLen bytes each.
std::string Data(const std::string& Records);

} // namespace wire
