// How many playing streams one core mixes in real time: 48 kHz stereo float output in blocks of
// 480 frames (10 ms), every stream a looped mono 16-bit 44.1 kHz file at its own playback rate,
// with the default resampler (KORA_RESAMPLER picks another), and every stream's volume, pan and
// rate changed before every block, so every block ramps every gain. "voices_rt" is the number
// of such streams one core could keep up in real time: streams x block duration / time to mix
// one block, the mixing timed alone in thread CPU time (the settings come from the main thread
// in the program; the benchmark's time column includes them).

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <time.h>
#include <unistd.h>

#include "audio/DXSounds.h"
#include "audio/mixer/uFilteredWave.h"
#include "audio/uWaveData.h"

namespace {

constexpr int Rate = 48000;
constexpr int Block = 480;
constexpr int SourceRate = 44100;
constexpr int DistinctFiles = 16;

// CPU time of this thread: other programs sharing the core do not count against the mixer.
double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// A quarter second of noise per file: large enough together that the sources do not sit in cache.
// Kinds of file: 16-bit; float; float whose every sample is subnormal (which the mixer flushes
// to zero: it should mix as fast as the float files).
enum TKind { Pcm16, Float, Subnormal };

std::string WriteSources(TKind Kind)
{
    const std::string dir = (std::filesystem::temp_directory_path() / ("kora-bench-mixer-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    std::mt19937 random(42);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int f = 0; f < DistinctFiles; ++f) {
        std::vector<float> samples(SourceRate / 4);
        for (float& s : samples)
            s = noise(random) * (Kind == Subnormal ? 1e-38f : 1.0f);
        SF_INFO info{};
        info.samplerate = SourceRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | (Kind == Pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
        SNDFILE* file = sf_open((dir + "/" + std::to_string(f) + ".wav").c_str(), SFM_WRITE, &info);
        sf_write_float(file, samples.data(), sf_count_t(samples.size()));
        sf_close(file);
    }
    return dir;
}

void BM_MixStreams(benchmark::State& State)
{
    const int voices = int(State.range(0));
    const std::string dir = WriteSources(TKind(State.range(1)));
    auto device = TDirectSound::CreateOffline(Rate);
    std::vector<std::unique_ptr<TAudioFileStream>> streams;
    for (int i = 0; i < voices; ++i) {
        auto s = std::make_unique<TAudioFileStream>(device.get());
        s->SetFileName(dir + "/" + std::to_string(i % DistinctFiles) + ".wav");
        s->SetLooped(true);
        s->SetFrequency(22050 + (i * 7919) % 44100);
        s->Play();
        streams.push_back(std::move(s));
    }
    std::vector<float> out(2 * Block);
    device->Render(out.data(), Block);

    std::int64_t block = 0;
    double mixing = 0.0;
    for (auto _ : State) {
        for (int i = 0; i < voices; ++i) {
            const int phase = int((block * 13 + i) % 64);
            streams[i]->SetVolume(-20 * phase - 100);
            streams[i]->SetPan(100 * phase - 3200);
            streams[i]->SetFrequency(22050 + int((i * 7919 + block * 441) % 44100));
        }
        ++block;
        const double start = ThreadSeconds();
        device->Render(out.data(), Block);
        benchmark::DoNotOptimize(out.data());
        mixing += ThreadSeconds() - start;
        device->ProcessEvents();
    }
    State.counters["voices_rt"] = double(voices) * Block / Rate * double(State.iterations()) / mixing;
    streams.clear();
    device.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MixStreams)
    ->Args({64, Pcm16})
    ->Args({256, Pcm16})
    ->Args({1024, Pcm16})
    ->Args({4096, Pcm16})
    ->Args({32, Float})
    ->Args({32, Subnormal})
    ->Unit(benchmark::kMicrosecond);

// What the sinc costs a wave when it loads: making its two copies, per minute of 16-bit mono
// 44.1 kHz, and the memory the wave then holds ("bytes"). Argument 1: noise at full scale, whose
// copies would clip, so that the wave is brought down and they are made again.
void BM_MakeCopies(benchmark::State& State)
{
    audio::TWaveData wave;
    wave.Channels = 1;
    wave.Frames = 60 * SourceRate;
    std::mt19937 random(42);
    const int range = State.range(0) ? 32767 : 16384;
    std::uniform_int_distribution<int> noise(-range, range);
    for (std::int64_t i = 0; i < wave.Frames; ++i)
        wave.S16.push_back(std::int16_t(noise(random)));
    std::size_t bytes = 0;
    for (auto _ : State) {
        State.PauseTiming();
        audio::TWaveData loaded = wave;
        State.ResumeTiming();
        audio::MakeCopies(loaded);
        benchmark::DoNotOptimize(loaded.S16Filtered.data());
        bytes = loaded.Bytes();
    }
    State.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_MakeCopies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
