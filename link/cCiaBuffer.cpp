#include "link/cCiaBuffer.h"

#include <cstring>
#include <exception>
#include <stdexcept>

namespace {
constexpr std::int32_t HeaderLen = 4;
} // namespace

TCiaBuffer::TCiaBuffer()
{
    SetInitialSize(4096);
}

void TCiaBuffer::Reallocate(std::int32_t NewSize)
{
    // Allocate before touching anything, so a failure leaves the old storage and FSize intact.
    std::unique_ptr<char[]> block(new char[static_cast<std::size_t>(NewSize) + HeaderLen]);
    if (FBuffer)
        std::memcpy(block.get(), FBuffer.get(), static_cast<std::size_t>(FSize) + HeaderLen);
    FBuffer = std::move(block);
    FSize = NewSize;
}

void TCiaBuffer::SetInitialSize(std::int32_t Value)
{
    if (Value == FInitialSize)
        return;
    FInitialSize = Value;
    if (Value > FSize)
        Reallocate(Value);
}

void TCiaBuffer::Grow(std::int32_t Count)
{
    if (Count < 0)
        throw std::invalid_argument("TCiaBuffer::Grow: negative count " + std::to_string(Count));
    if (Count > INT32_MAX - HeaderLen - FSize)
        throw std::length_error("TCiaBuffer::Grow: capacity " + std::to_string(FSize) + " + " +
                                std::to_string(Count) + " is too large");
    Reallocate(FSize + Count);
}

void TCiaBuffer::ReadHeader()
{
    // A zero-length frame carries nothing to deliver; drop its header and look at the next one,
    // so the frames behind it are not held back until the next receive.
    while (FPacketLen == 0 && FWritePos - FReadPos >= HeaderLen) {
        unsigned char b[HeaderLen];
        std::memcpy(b, FBuffer.get() + FReadPos, HeaderLen);
        if (FSwapLen) {
            std::swap(b[0], b[3]);
            std::swap(b[1], b[2]);
        }
        const auto len = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) |
                                                   static_cast<std::uint32_t>(b[1]) << 8 |
                                                   static_cast<std::uint32_t>(b[2]) << 16 |
                                                   static_cast<std::uint32_t>(b[3]) << 24);
        if (len < 0 || len > MaxPacketLen) {
            // The frame boundaries are lost: whatever follows would be read as garbage, and
            // waiting for such a payload would hold up to 2 GiB.
            FBroken = true;
            FBrokenLength = len;
            FBrokenAt = FCommitted - (FWritePos - FReadPos);
            FReadPos = 0;
            FWritePos = 0;
            return;
        }
        FReadPos += HeaderLen;
        FPacketLen = len;
        if (len == 0)
            ResetIfConsumed();
    }
}

void TCiaBuffer::ResetIfConsumed()
{
    if (FReadPos == FWritePos) {
        FReadPos = 0;
        FWritePos = 0;
    }
}

void TCiaBuffer::Commit(std::int32_t Count)
{
    if (Count <= 0)
        return;
    if (Count > FreeSpace())
        throw std::invalid_argument("TCiaBuffer::Commit: " + std::to_string(Count) + " bytes committed, only " +
                                    std::to_string(FreeSpace()) + " free");
    if (FBroken)
        return;
    FWritePos += Count;
    FCommitted += Count;
    if (FPacketLen == 0)
        ReadHeader();
    // Every test reads the fields afresh: a handler may run a nested Commit (modal box) that
    // delivers the packets behind its own.
    std::exception_ptr firstError;
    while (FPacketLen > 0 && FWritePos - FReadPos >= FPacketLen && OnReceived) {
        FRcvdLen = FPacketLen;
        const std::uint64_t consumed = FConsumed;
        try {
            OnReceived(*this);
        } catch (...) {
            // A handler that took its packet out and then failed loses only that packet: the
            // packets behind it are here already, and no further Commit may ever come for them
            // (the peer may be waiting for us to read). One that failed before taking it out
            // would fail again at once; its packet waits for the next Commit.
            if (consumed == FConsumed) {
                Compact();
                throw;
            }
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    Compact();
    if (firstError)
        std::rethrow_exception(firstError);
}

void TCiaBuffer::Compact()
{
    // When a receive ends inside a packet, the positions do not return to 0, and a stream that
    // keeps ending inside packets would walk through ever more storage. Move the remainder to the
    // front once the space already consumed ahead of it is larger than the space left behind it.
    if (FReadPos > 0 && FreeSpace() < FReadPos) {
        std::memmove(FBuffer.get(), FBuffer.get() + FReadPos, static_cast<std::size_t>(FWritePos - FReadPos));
        FWritePos -= FReadPos;
        FReadPos = 0;
    }
}

void TCiaBuffer::RequireWholePacket() const
{
    if (FPacketLen <= 0 || FWritePos - FReadPos < FPacketLen)
        throw std::logic_error("TCiaBuffer: no whole packet is current");
}

void TCiaBuffer::ReadPacket(void* Dest)
{
    RequireWholePacket();
    std::memcpy(Dest, FBuffer.get() + FReadPos, static_cast<std::size_t>(FPacketLen));
    Skip();
}

void TCiaBuffer::ReadPacketStr(std::string& S)
{
    RequireWholePacket();
    S.assign(FBuffer.get() + FReadPos, static_cast<std::size_t>(FPacketLen));
    Skip();
}

void TCiaBuffer::Skip()
{
    RequireWholePacket();
    ++FConsumed;
    FReadPos += FPacketLen;
    FPacketLen = 0;
    ResetIfConsumed();
    ReadHeader();
}

void TCiaBuffer::Clear()
{
    FPacketLen = 0;
    FReadPos = 0;
    FWritePos = 0;
    FBroken = false;
    FBrokenLength = 0;
    FBrokenAt = 0;
    FCommitted = 0;
}
