// libFuzzer target for the receive path: any byte stream, cut into receives at points the input
// chooses, goes through the packet buffer and the protocol's message handling into a registry
// and a sound set loaded on an offline device, whose mix is rendered as the values come. No
// socket: the link never connects, so whatever it tries to send fails as on a dead connection.
//
// Input: byte 0 seeds the cut points, the rest is the stream. Checked: no crash or sanitizer
// report, the buffer and the registry stay bounded, and every message that a reference reading
// of the stream finds well-formed is handled exactly once, in order, with its values stored.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "link/cCiaBuffer.h"
#include "link/uDataLink.h"
#include "audio/DXSounds.h"
#include "sound/uDatasets.h"
#include "sound/uSound.h"
#include "sound/uSoundSetLoader.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        std::abort();
}

// Value IDs of the set; 9 is requested by no sound, 0xFF stands for a name without an ID.
const std::int32_t Ids[] = {1, 2, 3, 9, -1};

// A set whose expressions divide, take a modulo and round, so that hostile values make the
// update pass fail in every way it can.
const char* const SetXml = R"(<soundset name="fuzz">
  <sound name="tone" looped="True"><file name="tone.wav"/>
    <volume value="A"><refpoint x="0" y="0"/><refpoint x="100" y="1"/></volume>
    <pan operator="divide"><dependency value="B"><refpoint x="-1" y="-1"/><refpoint x="1" y="1"/></dependency>
      <dependency value="C"><refpoint x="0" y="0"/><refpoint x="10" y="10"/></dependency></pan>
    <frequency operator="modulo"><dependency value="A"><refpoint x="0" y="100"/><refpoint x="1e6" y="1e9"/></dependency>
      <dependency value="C"><refpoint x="0" y="0"/><refpoint x="1" y="50000"/></dependency></frequency>
  </sound>
  <sound name="click" looped="False"><file name="sub\click.wav"/>
    <trigger value="B" direction="BOTH"><refpoint x="0" y="0"/><refpoint x="1" y="1"/></trigger>
  </sound>
</soundset>
)";

// A square wave of 40-sample periods at half scale.
std::vector<float> Square(int Frames)
{
    std::vector<float> samples(static_cast<std::size_t>(Frames));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i / 20) % 2 ? 0.5f : -0.5f;
    return samples;
}

// Says nothing and shows nothing; counts what the protocol asks of the window.
struct THost : IDataLinkHost {
    TSounds* Sounds = nullptr;
    TDatasets* Datasets = nullptr;
    long DataMessages = 0;

    void LinkShowMessage(const std::string&) override {}
    void LinkDisconnect() override {}
    void LinkSessionConnected() override {}
    void LinkEnableStart() override { ++DataMessages; }
    std::exception_ptr LinkRunTimerTimer() override
    {
        return RunValuePass(*Sounds, *Datasets);
    }
    void LinkSessionClosed(std::uint16_t) override {}
};

// Built once: loading the set is slow next to one input.
struct TWorld {
    std::unique_ptr<TDirectSound> Device = TDirectSound::CreateOffline(8000);
    TDatasets Datasets;
    TSounds Sounds;

    TWorld()
    {
        const kit::TTempDir temp;
        const std::filesystem::path& dir = temp.Path();
        std::filesystem::create_directory(dir / "sub");
        kit::WriteWave((dir / "tone.wav").string(), 8000, 1, Square(800));
        kit::WriteWave((dir / "sub" / "click.wav").string(), 22050, 1, Square(300));
        std::ofstream(dir / "set.xml") << SetXml;
        const char* names[] = {"A", "B", "C", "D", "E"};
        for (std::size_t i = 0; i < std::size(Ids); ++i)
            Datasets.Add(TDataset{0.0f, names[i], Ids[i], -1});
        bool ok = true;
        LoadSoundSet(Sounds, (dir / "set.xml").string(), dir.string() + "/",
                     [&](const std::string&, const ESoundSetError&) { ok = false; }, Datasets, Device.get());
        Require(ok && Sounds.Count() == 2);
        for (std::int32_t i = 0; i < Sounds.Count(); ++i)
            Sounds.Get(i).FStream->Play();
    }
};

// The messages a correct reader finds in Stream: whole frames in order, zero-length frames
// skipped, nothing from the first impossible length on.
std::vector<std::string> Reference(const std::uint8_t* Stream, std::size_t Size)
{
    std::vector<std::string> messages;
    std::size_t at = 0;
    while (Size - at >= 4) {
        std::uint32_t bits;
        std::memcpy(&bits, Stream + at, 4);
        const auto len = static_cast<std::int32_t>(bits);
        if (len < 0 || len > TCiaBuffer::MaxPacketLen || Size - at - 4 < static_cast<std::size_t>(len))
            break;
        if (len > 0)
            messages.emplace_back(reinterpret_cast<const char*>(Stream + at + 4), static_cast<std::size_t>(len));
        at += 4 + static_cast<std::size_t>(len);
    }
    return messages;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TWorld world;
    if (size < 1)
        return 0;
    std::uint32_t cuts = data[0] * 2654435761u + 1;
    const std::uint8_t* stream = data + 1;
    const std::size_t streamSize = size - 1;

    THost host;
    host.Sounds = &world.Sounds;
    host.Datasets = &world.Datasets;
    TDataLink link;
    link.SetHost(&host);
    link.SetDatasets(&world.Datasets);
    std::vector<std::string> handled;
    // As kora-klang does: every message is seen on its way to the protocol.
    link.CliSocketBuffer.OnReceived = [&](TCiaBuffer& buffer) {
        std::string message;
        buffer.ReadPacketStr(message);
        handled.push_back(message);
        link.HandlePacket(message);
    };

    float render[2 * 64];
    for (std::size_t at = 0; at < streamSize;) {
        cuts = cuts * 1103515245u + 12345u;
        const std::size_t most = (cuts >> 16) % 3 == 0 ? 1 : 1 + (cuts >> 16) % 4096;
        const std::size_t n = std::min({most, streamSize - at, static_cast<std::size_t>(link.CliSocketBuffer.FreeSpace())});
        std::memcpy(link.CliSocketBuffer.WritePtr(), stream + at, n);
        at += n;
        try {
            link.CommitReceived(static_cast<int>(n));
        } catch (const std::exception&) {
            // Dropped, as the socket drops what escapes its data event.
        }
        Require(link.CliSocketBuffer.Size() <= 2 * TCiaBuffer::MaxPacketLen);
        world.Device->Render(render, 64);
        world.Device->ProcessEvents();
    }

    const std::vector<std::string> expected = Reference(stream, streamSize);
    Require(handled == expected);
    Require(world.Datasets.Count() == static_cast<std::int32_t>(std::size(Ids)));

    // Every CMD_DATA message reached the window once; the last record for each ID is stored.
    long dataMessages = 0;
    std::uint32_t last[256];
    bool seen[256] = {};
    for (const std::string& m : expected) {
        if (m.size() < 2 || m[0] != 0 || m[1] != 0x0A)
            continue;
        ++dataMessages;
        for (std::size_t r = 2; r + 5 <= m.size(); r += 5) {
            const auto id = static_cast<std::uint8_t>(m[r]);
            std::memcpy(&last[id], m.data() + r + 1, 4);
            seen[id] = true;
        }
    }
    Require(host.DataMessages == dataMessages);
    for (std::int32_t i = 0; i < world.Datasets.Count(); ++i) {
        const TDataset d = world.Datasets.GetByIndex(i);
        if (d.ID >= 0 && seen[d.ID])
            Require(std::bit_cast<std::uint32_t>(d.Value) == last[d.ID]);
    }
    return 0;
}
