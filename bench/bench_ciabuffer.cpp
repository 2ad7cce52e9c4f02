// Throughput of the packet buffer for the stream the program lives on: 11-byte frames (one
// CMD_DATA record each), received into WritePtr in the pieces the free space allows, committed
// and taken out with ReadPacketStr; against a plain memcpy of the same bytes in the same pieces.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "link/cCiaBuffer.h"

namespace {

// 64 KiB of frames "07 00 00 00 | 00 0A 07 00 00 80 3F": value 1.0 for ID 7.
std::string Frames()
{
    const std::string frame("\x07\0\0\0\0\x0A\x07\0\0\x80\x3F", 11);
    std::string s;
    while (s.size() + frame.size() <= 65536)
        s += frame;
    return s;
}

void BM_CiaBuffer11ByteFrames(benchmark::State& State)
{
    const std::string wire = Frames();
    TCiaBuffer b;
    std::string packet;
    std::size_t packets = 0;
    b.OnReceived = [&](TCiaBuffer& s) {
        s.ReadPacketStr(packet);
        ++packets;
    };
    for (auto _ : State) {
        for (std::size_t at = 0; at < wire.size();) {
            const std::size_t n = std::min(wire.size() - at, static_cast<std::size_t>(b.FreeSpace()));
            std::memcpy(b.WritePtr(), wire.data() + at, n);
            b.Commit(static_cast<std::int32_t>(n));
            if (b.FreeSpace() < 512)
                b.Grow(2048);
            at += n;
        }
        benchmark::DoNotOptimize(packet.data());
    }
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * wire.size()));
    State.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    State.counters["storage"] = b.Size();
}
BENCHMARK(BM_CiaBuffer11ByteFrames);

void BM_Memcpy11ByteFrames(benchmark::State& State)
{
    const std::string wire = Frames();
    std::vector<char> buffer(4096);
    for (auto _ : State) {
        for (std::size_t at = 0; at < wire.size();) {
            const std::size_t n = std::min(wire.size() - at, buffer.size());
            std::memcpy(buffer.data(), wire.data() + at, n);
            benchmark::ClobberMemory();
            at += n;
        }
    }
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * wire.size()));
}
BENCHMARK(BM_Memcpy11ByteFrames);

} // namespace

BENCHMARK_MAIN();
