/*
 * Feeds byte streams straight into a TCiaBuffer, with no socket, and checks which packets come out
 * of its OnReceived handler and how much storage it holds. Bytes are copied to WritePtr and then
 * committed; the commit runs the handler, which has to take each packet out with a read or a skip.
 * Put does this for data that must fit, while Receive imitates the owner, which takes what fits
 * and grows the buffer. Size minus FreeSpace gives the bytes still held. The later tests build
 * streams from seeded random packets and compare the whole delivery with the packets that went in.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/cCiaBuffer.h"
#include "tests/kit/Frames.h"

namespace {

using TBytes = std::string;

// A frame with its length big-endian when Swap, as the buffer reads it with SwapLen set.
TBytes Frame(const TBytes& Payload, bool Swap)
{
    TBytes frame = kit::Frame(Payload);
    // Just the four length bytes are turned round; the payload keeps its order.
    if (Swap)
        std::reverse(frame.begin(), frame.begin() + 4);
    return frame;
}

// A bare length, low byte first whatever the machine's own order is. It takes an unsigned number
// so that negative lengths can be written as their bits: 0xFFFFFFFF gives FF FF FF FF, which the
// buffer reads as -1.
TBytes Header(std::uint32_t n)
{
    return TBytes{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

// Writes Data at WritePtr and commits it, as the socket's receive does.
void Put(TCiaBuffer& b, const TBytes& Data)
{
    // A fatal assertion leaves this helper at once, so the copy below never runs past the free
    // space.
    ASSERT_LE(static_cast<std::int32_t>(Data.size()), b.FreeSpace());
    std::memcpy(b.WritePtr(), Data.data(), Data.size());
    // The handler runs inside Commit, so callers can check what was delivered as soon as Put
    // returns, and an error raised by the handler comes out through Put.
    b.Commit(static_cast<std::int32_t>(Data.size()));
}

// The owner's receive step: take at most FreeSpace bytes of what the socket holds, commit,
// and grow by 2048 when fewer than 512 bytes are left.
void Receive(TCiaBuffer& b, TBytes& Pending, std::size_t Most)
{
    // The smallest of the three limits wins, and it may be 0: with Most at 0 nothing is copied and
    // the commit has nothing to deliver.
    const std::size_t n = std::min({Pending.size(), Most, static_cast<std::size_t>(b.FreeSpace())});
    std::memcpy(b.WritePtr(), Pending.data(), n);
    Pending.erase(0, n);
    b.Commit(static_cast<std::int32_t>(n));
    // Growing is what keeps the callers' loops going. Without it, a packet larger than the storage
    // would fill it, n would stay 0 and Pending would never become empty.
    if (b.FreeSpace() < 512)
        b.Grow(2048);
}

// Takes every delivered packet out as a string.
struct TRecorder {
    std::vector<TBytes> Packets;
    std::vector<std::int32_t> Lengths; // RcvdLen inside each call

    // The handler keeps a pointer to this recorder, so the recorder must neither move nor go away
    // while the buffer can still deliver.
    explicit TRecorder(TCiaBuffer& b)
    {
        b.OnReceived = [this](TCiaBuffer& Sender) {
            Lengths.push_back(Sender.RcvdLen());
            TBytes s;
            Sender.ReadPacketStr(s);
            Packets.push_back(s);
        };
    }
};

} // namespace

TEST(CiaBuffer, StartsWith4096BytesAndKeepsContentWhenEnlarged)
{
    TCiaBuffer b;
    EXPECT_EQ(b.Size(), 4096);
    EXPECT_EQ(b.FreeSpace(), 4096);
    EXPECT_EQ(b.InitialSize(), 4096);
    EXPECT_FALSE(b.SwapLen());
    EXPECT_EQ(b.RcvdLen(), 0);
    EXPECT_FALSE(b.Broken());

    TRecorder r(b);
    // The frame is 10 bytes long. These 7 are the length and "abc", so the buffer is enlarged
    // while it holds an unfinished packet.
    Put(b, kit::Frame("abcdef").substr(0, 7));
    b.SetInitialSize(1000); // not above the capacity: only remembered
    EXPECT_EQ(b.InitialSize(), 1000);
    EXPECT_EQ(b.Size(), 4096);
    // Above the capacity, the new initial size takes effect at once, and the 7 bytes held still
    // count as used.
    b.SetInitialSize(5000);
    EXPECT_EQ(b.Size(), 5000);
    EXPECT_EQ(b.FreeSpace(), 5000 - 7);
    // Grow adds to the present capacity and not to the initial size: 5000 + 2048 = 7048.
    b.Grow(2048);
    EXPECT_EQ(b.Size(), 7048);
    EXPECT_EQ(b.FreeSpace(), 7048 - 7);
    // The last 3 bytes complete the packet, which comes out right only if both enlargements kept
    // the first 7 bytes.
    Put(b, "def");
    EXPECT_EQ(r.Packets, std::vector<TBytes>{"abcdef"});
    EXPECT_THROW(b.Grow(-1), std::invalid_argument);
}

TEST(CiaBuffer, DeliversEachPacketOnceWhenItsLastByteArrives)
{
    // Receives and DeliveredBy run in step: entry i of the second lists what the commit of entry i
    // of the first must deliver, and an empty list means that the packet is still incomplete.
    struct TCase {
        const char* Name;
        bool Swap;
        std::vector<TBytes> Receives;
        std::vector<std::vector<TBytes>> DeliveredBy; // packets delivered by each Commit
        std::int32_t UsedAfter;                       // bytes held at the end (Size - FreeSpace)
    };
    const TBytes abc = kit::Frame("abc");
    const TBytes zeros = kit::Frame(TBytes("\0x\0", 3));
    // The frame of "abc" is 7 bytes long. In the case with 12 bytes left, the 7 bytes of the
    // delivered packet still count as used along with the 5 of the unfinished one; in the others
    // everything has been consumed and nothing is held.
    const TCase cases[] = {
        {"header split 2 + 2", false, {abc.substr(0, 2), abc.substr(2, 2), abc.substr(4)}, {{}, {}, {"abc"}}, 0},
        {"payload over three receives", false, {abc.substr(0, 5), abc.substr(5, 1), abc.substr(6)}, {{}, {}, {"abc"}}, 0},
        {"three packets in one receive", false, {kit::Frame("1") + kit::Frame("22") + kit::Frame("333")}, {{"1", "22", "333"}}, 0},
        {"zero bytes inside a payload", false, {zeros}, {{TBytes("\0x\0", 3)}}, 0},
        {"ends exactly at a boundary", false, {abc + abc}, {{"abc", "abc"}}, 0},
        {"ends inside the second packet", false, {abc + abc.substr(0, 5)}, {{"abc"}}, 12},
        {"ends inside the second header", false, {abc + abc.substr(0, 3), abc.substr(3)}, {{"abc"}, {"abc"}}, 0},
        {"the next receive is appended behind", false, {abc.substr(0, 6), abc.substr(6) + kit::Frame("de")},
         {{}, {"abc", "de"}}, 0},
        {"zero-length frame is skipped", false, {kit::Frame("") + abc + kit::Frame("")}, {{"abc"}}, 0},
        {"zero-length frame split from the next", false, {kit::Frame(""), abc}, {{}, {"abc"}}, 0},
        {"05 00 00 00 announces 5 bytes", false, {TBytes("\x05\0\0\0hello", 9)}, {{"hello"}}, 0},
        {"SwapLen: 00 00 00 05 announces 5", true, {TBytes("\0\0\0\x05hello", 9)}, {{"hello"}}, 0},
        {"SwapLen split header", true, {Frame("xy", true).substr(0, 3), Frame("xy", true).substr(3)}, {{}, {"xy"}}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCiaBuffer b;
        b.SetSwapLen(c.Swap);
        TRecorder r(b);
        for (std::size_t i = 0; i < c.Receives.size(); ++i) {
            // Emptied before each commit, so that the comparison shows when a packet came and not
            // just that it came.
            r.Packets.clear();
            Put(b, c.Receives[i]);
            EXPECT_EQ(r.Packets, c.DeliveredBy[i]) << "after receive " << i;
        }
        EXPECT_EQ(b.Size() - b.FreeSpace(), c.UsedAfter);
    }
}

TEST(CiaBuffer, RcvdLenIsTheCurrentPacketsLengthAndKeepsTheLast)
{
    TCiaBuffer b;
    TRecorder r(b);
    Put(b, kit::Frame("1") + kit::Frame("22") + kit::Frame("333"));
    EXPECT_EQ(r.Lengths, (std::vector<std::int32_t>{1, 2, 3}));
    // After the last packet has been read, its length stays readable.
    EXPECT_EQ(b.RcvdLen(), 3);
}

TEST(CiaBuffer, WithoutHandlerKeepsPacketsUntilAPositiveCommitAfterOneIsAssigned)
{
    TCiaBuffer b;
    // The two frames take 5 and 6 bytes, which makes the 11 bytes held below.
    Put(b, kit::Frame("1") + kit::Frame("22"));
    EXPECT_EQ(b.FreeSpace(), 4096 - 11);

    TRecorder r(b);
    // Assigning a handler delivers nothing by itself, and neither does a commit of 0 or of a
    // negative count; both counts also leave the free space as it was.
    for (std::int32_t count : {0, -1}) {
        b.Commit(count);
        EXPECT_TRUE(r.Packets.empty());
        EXPECT_EQ(b.FreeSpace(), 4096 - 11);
    }
    // A single byte of a third frame is enough to set off delivery of the two packets waiting.
    Put(b, kit::Frame("333").substr(0, 1));
    EXPECT_EQ(r.Packets, (std::vector<TBytes>{"1", "22"}));
    Put(b, kit::Frame("333").substr(1));
    EXPECT_EQ(r.Packets, (std::vector<TBytes>{"1", "22", "333"}));
    EXPECT_EQ(b.FreeSpace(), 4096);
}

TEST(CiaBuffer, CommitBeyondTheFreeSpaceIsRefused)
{
    TCiaBuffer b;
    // One byte more than the free space raises the error, and the refused count changes nothing.
    EXPECT_THROW(b.Commit(4097), std::invalid_argument);
    EXPECT_EQ(b.FreeSpace(), 4096);
}

TEST(CiaBuffer, SkipAndReadPacketConsumeLikeReadPacketStr)
{
    TCiaBuffer b;
    std::vector<TBytes> got;
    int calls = 0;
    b.OnReceived = [&](TCiaBuffer& s) {
        // The first packet is skipped unread. The second must still begin at its own first byte,
        // which shows that Skip moves on by the whole frame.
        if (++calls == 1) {
            s.Skip();
            return;
        }
        // ReadPacket writes into the caller's memory, so the string gets its length from RcvdLen
        // first. The question marks would show bytes that were not written.
        TBytes out(static_cast<std::size_t>(s.RcvdLen()), '?');
        s.ReadPacket(out.data());
        got.push_back(out);
    };
    Put(b, kit::Frame("skipped") + kit::Frame(TBytes("a\0b", 3)));
    EXPECT_EQ(got, std::vector<TBytes>{TBytes("a\0b", 3)});
    EXPECT_EQ(b.FreeSpace(), 4096);

    TBytes s;
    // With no packet waiting, both reading and skipping raise logic_error.
    EXPECT_THROW(b.ReadPacketStr(s), std::logic_error);
    EXPECT_THROW(b.Skip(), std::logic_error);
}

TEST(CiaBuffer, HandlerErrorDropsOnlyItsOwnPacket)
{
    // What matters is whether the handler took the packet before it raised its error: an untaken
    // packet stays at the front, a taken one is gone.
    struct TCase {
        const char* Name;
        bool ConsumeBeforeThrowing;
        std::vector<TBytes> AfterFailingCommit; // packets consumed by the Commit that raised
        std::vector<TBytes> Expected;           // every packet consumed, after one more Commit
    };
    const TCase cases[] = {
        // The packet stays and is delivered again; so are those behind it.
        {"unconsumed packet ends the pass", false, {"1"}, {"1", "22", "333", "4444", "5"}},
        // Only the failing packet is lost; the rest are delivered without waiting for more data.
        {"consumed packet: the rest go on", true, {"1", "22", "333", "4444"}, {"1", "22", "333", "4444", "5"}},
    };
    // In the first case "22" raises unread, so the pass ends after "1", and the commit of "5"
    // delivers "22" again with all behind it. In the second case "22" and "4444" are both read
    // before they raise, so the same commit goes on through all four packets and raises its error
    // afterwards.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCiaBuffer b;
        std::vector<TBytes> got;
        int thrown = 0;
        b.OnReceived = [&](TCiaBuffer& s) {
            // The second packet fails once; so does the fourth when packets are consumed first.
            const bool fail = (s.RcvdLen() == 2 && thrown == 0) ||
                              (c.ConsumeBeforeThrowing && s.RcvdLen() == 4 && thrown == 1);
            // Raised before the read, which leaves the packet in the buffer.
            if (fail && !c.ConsumeBeforeThrowing) {
                ++thrown;
                throw std::runtime_error("handler " + std::to_string(thrown));
            }
            TBytes p;
            s.ReadPacketStr(p);
            got.push_back(p);
            // Raised after the read. The number in the text tells the first error from the second.
            if (fail) {
                ++thrown;
                throw std::runtime_error("handler " + std::to_string(thrown));
            }
        };
        try {
            Put(b, kit::Frame("1") + kit::Frame("22") + kit::Frame("333") + kit::Frame("4444"));
            ADD_FAILURE() << "no error propagated";
        } catch (const std::runtime_error& e) {
            // Two errors occur in the second case, and the one that leaves Commit must be the
            // first.
            EXPECT_STREQ(e.what(), "handler 1"); // the first error of the pass
        }
        EXPECT_EQ(got, c.AfterFailingCommit);
        Put(b, kit::Frame("5"));
        EXPECT_EQ(got, c.Expected);
        EXPECT_EQ(b.FreeSpace(), 4096);
    }
}

// A modal box inside a handler lets the socket's next data event run: a nested Commit.
TEST(CiaBuffer, NestedCommitFromInsideAHandlerDeliversTheRestOnceAndInOrder)
{
    // First is committed from outside, Nested from inside the handler while that commit is still
    // running.
    struct TCase {
        const char* Name;
        TBytes First;
        TBytes Nested; // received while the handler of packet "A" runs
    };
    const TCase cases[] = {
        {"packets behind the current one", kit::Frame("A") + kit::Frame("BB"), kit::Frame("CCC")},
        {"partial packet completed by the nested receive", kit::Frame("A") + kit::Frame("BB").substr(0, 3),
         kit::Frame("BB").substr(3) + kit::Frame("CCC")},
        {"nested receive ends inside a packet", kit::Frame("A") + kit::Frame("BB"), kit::Frame("CCC").substr(0, 5)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCiaBuffer b;
        std::vector<TBytes> got;
        b.OnReceived = [&](TCiaBuffer& s) {
            TBytes p;
            // The packet is read before the nested Put, so the nested pass begins at the packet
            // behind it.
            s.ReadPacketStr(p);
            got.push_back(p);
            if (p == "A")
                Put(s, c.Nested);
        };
        Put(b, c.First);
        // Needed by the third case alone: its nested receive brought 5 of the 7 bytes of the last
        // frame, the length and one "C", and the remaining two follow here.
        if (got.size() < 3)
            Put(b, kit::Frame("CCC").substr(5));
        EXPECT_EQ(got, (std::vector<TBytes>{"A", "BB", "CCC"}));
        EXPECT_EQ(b.FreeSpace(), b.Size());
    }
}

namespace {

struct TStream {
    TBytes Wire;
    std::vector<TBytes> Packets; // what must come out: every frame except the empty ones
};

// Lengths start at 0, so empty frames can occur. They go into Wire but not into Packets, because
// the buffer skips them.
TStream RandomStream(std::mt19937& Rng, int Count, int MaxLen)
{
    std::uniform_int_distribution<int> len(0, MaxLen);
    std::uniform_int_distribution<int> byte(0, 255);
    TStream s;
    for (int i = 0; i < Count; ++i) {
        TBytes p(static_cast<std::size_t>(len(Rng)), '\0');
        for (char& ch : p)
            ch = static_cast<char>(byte(Rng));
        s.Wire += kit::Frame(p);
        if (!p.empty())
            s.Packets.push_back(p);
    }
    return s;
}

} // namespace

TEST(CiaBuffer, StreamCutAtEveryPointIsDeliveredExactlyOnceInOrder)
{
    std::mt19937 rng(20240611);
    const TStream s = RandomStream(rng, 60, 90);
    // Both ends are included: a cut at 0 makes the first receive empty, and a cut at the full size
    // asks for everything at once, though Receive still takes no more than fits.
    for (std::size_t cut = 0; cut <= s.Wire.size(); ++cut) {
        TCiaBuffer b;
        TRecorder r(b);
        TBytes pending = s.Wire;
        Receive(b, pending, cut);
        while (!pending.empty())
            Receive(b, pending, pending.size());
        ASSERT_EQ(r.Packets, s.Packets) << "cut at " << cut;
        // Once the stream is used up, no byte may still count as held, whatever size the buffer
        // has reached.
        ASSERT_EQ(b.FreeSpace(), b.Size()) << "cut at " << cut;
    }
}

// The socket hands over whatever it holds, at most FreeSpace; a long stream in random pieces
// keeps ending inside packets, and the storage must still stay near its first size.
TEST(CiaBuffer, LongStreamInRandomPiecesKeepsTheStorageBounded)
{
    std::mt19937 rng(7);
    const TStream s = RandomStream(rng, 20000, 300);
    // Pieces may be larger than the free space; Receive then takes what fits and leaves the rest
    // for the next round.
    std::uniform_int_distribution<std::size_t> piece(1, 6000);
    TCiaBuffer b;
    TRecorder r(b);
    TBytes pending = s.Wire;
    while (!pending.empty())
        Receive(b, pending, piece(rng));
    EXPECT_EQ(r.Packets, s.Packets);
    // The limit allows one growth step, 6144 bytes, for a stream of 20000 packets.
    EXPECT_LE(b.Size(), 4096 + 2048);
}

TEST(CiaBuffer, ImpossibleLengthMarksTheStreamBroken)
{
    // Length and At describe the bad header: the number it announced, read in the byte order of
    // the case, and its distance from the start of Receive.
    struct TCase {
        const char* Name;
        bool Swap;
        TBytes Receive;
        std::vector<TBytes> Delivered;
        std::int32_t Length; // what the bad header announced
        std::int64_t At;     // stream bytes before it
    };
    const TCase cases[] = {
        {"negative length", false, Header(0xFFFFFFFFu) + "junk", {}, -1, 0},
        {"1 MiB + 1", false, Header((1u << 20) + 1) + "junk", {}, (1 << 20) + 1, 0},
        {"most negative", false, Header(0x80000000u), {}, INT32_MIN, 0},
        {"big-endian 5 read as little-endian", false, TBytes("\0\0\0\x05hello", 9), {}, 0x05000000, 0},
        {"after a good packet in the same receive", false, kit::Frame("ok") + Header(0xFFFFFFFEu) + kit::Frame("lost"), {"ok"}, -2, 6},
        {"SwapLen negative", true, TBytes("\xFF\xFF\xFF\xFF", 4), {}, -1, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCiaBuffer b;
        b.SetSwapLen(c.Swap);
        TRecorder r(b);
        // A good packet goes first, so that BrokenAt must count from the start of the stream and
        // not from the receive. Its frame is 9 bytes long; with the 6 bytes of "ok" before the bad
        // header, the position is 15.
        Put(b, Frame("first", c.Swap));
        Put(b, c.Receive);
        EXPECT_TRUE(b.Broken());
        EXPECT_EQ(b.BrokenLength(), c.Length);
        EXPECT_EQ(b.BrokenAt(), 9 + c.At);
        // Removes "first", which every case delivers, to leave what came from the tested receive.
        r.Packets.erase(r.Packets.begin());
        EXPECT_EQ(r.Packets, c.Delivered);
        // Nothing more is delivered, and what keeps coming takes no room.
        for (int i = 0; i < 10; ++i)
            Put(b, Frame("more", c.Swap) + TBytes(4000, 'x'));
        EXPECT_EQ(r.Packets, c.Delivered);
        // The loop commits ten times 4008 bytes, far more than the buffer's size, and still all
        // 4096 bytes are free.
        EXPECT_EQ(b.FreeSpace(), 4096);

        // Clear lifts the broken state and leaves the handler in place, so the next frame is
        // delivered as on a new stream.
        b.Clear();
        EXPECT_FALSE(b.Broken());
        Put(b, Frame("again", c.Swap));
        EXPECT_EQ(r.Packets.back(), "again");
    }
}

TEST(CiaBuffer, LargestAllowedPacketIsDelivered)
{
    TCiaBuffer b;
    TRecorder r(b);
    // The limit itself is still allowed. The small packet behind it shows that reading goes on at
    // the right byte after the large one.
    TBytes pending = kit::Frame(TBytes(TCiaBuffer::MaxPacketLen, 'm')) + kit::Frame("next");
    // The first receive can take just 4096 bytes, so the buffer has to grow again and again before
    // the packet is complete.
    while (!pending.empty())
        Receive(b, pending, 65536);
    EXPECT_FALSE(b.Broken());
    ASSERT_EQ(r.Packets.size(), 2u);
    EXPECT_EQ(r.Packets[0].size(), static_cast<std::size_t>(TCiaBuffer::MaxPacketLen));
    EXPECT_EQ(r.Packets[1], "next");
}
