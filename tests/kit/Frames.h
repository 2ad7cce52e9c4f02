#pragma once
// The data server protocol's bytes as a server sends them: length-prefixed frames and CMD_DATA
// messages of (ID, float) records, everything little-endian.

#include <bit>
#include <cstdint>
#include <string>

namespace kit {

using TBytes = std::string;

// Payload behind its 4-byte little-endian length.
inline TBytes Frame(const TBytes& Payload)
{
    const auto n = static_cast<std::uint32_t>(Payload.size());
    return TBytes{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                 static_cast<char>(n >> 24)} +
           Payload;
}

// One record with the float's bits as given: NaN payloads and negative zero included.
inline TBytes RecordBits(std::uint8_t Id, std::uint32_t Bits)
{
    return TBytes{static_cast<char>(Id), static_cast<char>(Bits), static_cast<char>(Bits >> 8),
                 static_cast<char>(Bits >> 16), static_cast<char>(Bits >> 24)};
}

inline TBytes Record(std::uint8_t Id, float Value)
{
    return RecordBits(Id, std::bit_cast<std::uint32_t>(Value));
}

// A CMD_DATA message's payload: its code, then the records.
inline TBytes Data(const TBytes& Records)
{
    return TBytes("\x00\x0A", 2) + Records;
}

inline TBytes DataFrame(const TBytes& Records)
{
    return Frame(Data(Records));
}

} // namespace kit
