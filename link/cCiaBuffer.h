#pragma once
// TCiaBuffer: cuts a TCP byte stream into length-prefixed packets.
//
// Frame: a 4-byte signed payload length (little-endian; big-endian with SwapLen), then that
// many payload bytes. The owner receives straight into the free space (WritePtr, FreeSpace) and
// calls Commit with the byte count; Commit raises OnReceived once for every whole packet, in
// arrival order, and the handler takes the packet out with ReadPacketStr, ReadPacket or Skip.
//
// A header of length 0 is dropped and delivery goes on with the next frame. A header below 0 or
// above MaxPacketLen marks the stream broken: nothing more is delivered and committed bytes are
// dropped, so the storage stays bounded; the owner asks Broken() and ends the connection.
// Clear() starts a fresh stream.
//
// Main thread only; nothing is locked. Commit may be entered again from inside a handler (a
// modal box running the event loop): the handler must consume its packet before it lets events
// run.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TCiaBuffer {
public:
    using TNotifyEvent = std::function<void(TCiaBuffer& Sender)>;

    // Largest payload a header may announce: 1 MiB.
    static constexpr std::int32_t MaxPacketLen = 1 << 20;

    // Capacity 4096 (InitialSize), SwapLen false, no handler.
    TCiaBuffer();
    TCiaBuffer(const TCiaBuffer&) = delete;
    TCiaBuffer& operator=(const TCiaBuffer&) = delete;

    std::int32_t InitialSize() const { return FInitialSize; }
    // A Value above the capacity enlarges the storage to Value bytes, content kept; a smaller
    // one is only remembered. Raises std::bad_alloc with the storage unchanged.
    void SetInitialSize(std::int32_t Value);
    // Enlarges the capacity by Count bytes (Count >= 0), content kept; WritePtr moves with it.
    void Grow(std::int32_t Count);

    bool SwapLen() const { return FSwapLen; }
    void SetSwapLen(bool Value) { FSwapLen = Value; }

    // Capacity in bytes; the storage block is 4 bytes longer.
    std::int32_t Size() const { return FSize; }
    // Bytes the owner may write at WritePtr before the next Commit.
    std::int32_t FreeSpace() const { return FSize - FWritePos; }
    // Valid until the next Grow, SetInitialSize or Commit.
    void* WritePtr() { return FBuffer.get() + FWritePos; }

    // Takes in Count bytes written at WritePtr (Count <= FreeSpace; 0 or below does nothing)
    // and delivers every whole packet. An error raised by a handler after it consumed its packet
    // drops only that packet: delivery goes on with the next one, and the first such error
    // propagates once every whole packet has been delivered. An error raised before the handler
    // consumed its packet ends the pass at once and propagates; that packet and those behind it
    // stay and are delivered by the next Commit.
    void Commit(std::int32_t Count);

    // For the OnReceived handler, while a whole packet is current (std::logic_error otherwise).
    // ReadPacket copies RcvdLen bytes to Dest; each of the three consumes the packet.
    void ReadPacket(void* Dest);
    void ReadPacketStr(std::string& S);
    void Skip();

    // Length of the packet last handed to OnReceived; kept after the call.
    std::int32_t RcvdLen() const { return FRcvdLen; }
    // A header announced a length below 0 or above MaxPacketLen.
    bool Broken() const { return FBroken; }
    // Once Broken: the length that header announced, and how many bytes of the stream came
    // before it since the last Clear.
    std::int32_t BrokenLength() const { return FBrokenLength; }
    std::int64_t BrokenAt() const { return FBrokenAt; }
    // Drops every unconsumed byte and the broken mark: the next Commit starts a new stream.
    void Clear();

    TNotifyEvent OnReceived;

private:
    void Reallocate(std::int32_t NewSize);
    void ReadHeader();
    void ResetIfConsumed();
    void Compact();
    void RequireWholePacket() const;

    std::int32_t FPacketLen = 0; // 0: no header read yet
    std::int32_t FRcvdLen = 0;
    std::int32_t FReadPos = 0;   // first unconsumed byte; once a header is read, its payload
    std::int32_t FWritePos = 0;  // one past the last received byte
    std::unique_ptr<char[]> FBuffer; // FSize + 4 bytes
    std::int32_t FSize = 0;
    std::int32_t FInitialSize = 0;
    bool FSwapLen = false;
    bool FBroken = false;
    std::int32_t FBrokenLength = 0;
    std::int64_t FBrokenAt = 0;
    std::int64_t FCommitted = 0; // bytes taken in since the last Clear
    // Packets consumed so far: tells whether a failing handler took its packet out.
    std::uint64_t FConsumed = 0;
};
