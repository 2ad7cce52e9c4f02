// One update pass over a large set: 64 sounds, each with volume, pan, frequency and trigger
// expressions of an ADD over two four-point leaves, against a registry of 20 values, on real
// streams of an offline device. This is the work done on every value message while the audio runs.

#include <sndfile.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/DXSounds.h"
#include "sound/uDatasets.h"
#include "sound/uDependency.h"
#include "sound/uSound.h"

namespace {

// The curve climbs from 0 at input 0 to Top at input 8000, so Top sets the leaf's largest output.
std::unique_ptr<TDependency> Leaf(std::int32_t Id, float Top)
{
    auto curve = std::make_unique<TRefPoints>();
    curve->Add(0, 0);
    curve->Add(1000, 0.3f * Top);
    curve->Add(3000, 0.6f * Top);
    curve->Add(8000, Top);
    return std::make_unique<TDependency>(Id, std::move(curve), nullptr, opNone, dirNone);
}

// Each leaf gets half of Top, so the ADD peaks at Top: for 0.4, two leaves of 0.2 each.
std::unique_ptr<TDependency> Sum(std::int32_t a, std::int32_t b, float Top, TTriggerDirection Direction = dirNone)
{
    auto children = std::make_unique<TDependencies>();
    children->Add(Leaf(a, Top / 2));
    children->Add(Leaf(b, Top / 2));
    return std::make_unique<TDependency>(-1, nullptr, std::move(children), opAdd, Direction);
}

void BM_UpdateSounds64(benchmark::State& State)
{
    const std::filesystem::path wave = std::filesystem::temp_directory_path() / "kora_bench_sound.wav";
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(wave.c_str(), SFM_WRITE, &info);
    if (!f) {
        State.SkipWithError("cannot write the wave file");
        return;
    }
    // 2205 samples at 22050 Hz make a tenth of a second.
    std::vector<short> samples(2205, 1000);
    sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing completes the file, which must happen before the sounds below are given its path.
    sf_close(f);

    auto device = TDirectSound::CreateOffline(48000);
    TDatasets datasets;
    // The values run from 311 to 6220, so each stays inside the leaf curves, which end at 8000.
    for (std::int32_t id = 1; id <= 20; ++id)
        datasets.Add(TDataset{static_cast<float>(id) * 311.0f, "VALUE" + std::to_string(id), id, -1});

    TSounds sounds;
    for (std::int32_t i = 0; i < 64; ++i) {
        // Both IDs stay within 1 to 20 and never coincide: i = 0 gives 1 and 4, i = 1 gives 2 and
        // 11.
        const std::int32_t a = 1 + i % 20, b = 1 + (i * 7 + 3) % 20;
        sounds.FList.push_back(std::make_unique<TSound>("Sound " + std::to_string(i), wave.string(), Sum(a, b, 1),
                                                        Sum(b, a, 0.4f), Sum(a, b, 1), Sum(a, b, 4, dirUp), true,
                                                        device.get()));
    }
    // An untimed first pass keeps first-time work out of the loop, whose passes all see the same
    // values.
    UpdateSounds(sounds, datasets);

    for (auto _ : State)
        UpdateSounds(sounds, datasets);
    // Inverting the rate gives time per sound: a pass of 64 µs reads as 1 µs.
    State.counters["per sound"] =
        benchmark::Counter(64, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);

    // The sounds were built on a raw device pointer, so they go before the device.
    sounds.Clear();
    device.reset();
    std::filesystem::remove(wave);
}
BENCHMARK(BM_UpdateSounds64)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
