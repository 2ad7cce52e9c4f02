// kora-bench-mixer: how many playing streams one core mixes, rendering offline as fast as it can.
//
// The scene: N looped mono 16-bit 44.1 kHz streams over 16 different two-second files (a tone
// plus noise), each with its own volume and pan, and every 10 ms of audio every stream gets a new
// Frequency (swept between half and twice the file's rate), Volume and Pan through the stream
// operations the update pass uses; then the device renders the next 10 ms (480 frames at
// 48000 Hz stereo float). With --filters every stream is low-passed as well, its cutoff swept
// between 200 Hz and 8 kHz with the rest. With --layout the device mixes for that speaker layout,
// and on any but stereo every stream is sent to two groups, front and one of rear, side, center
// and lfe in turn, the second's level swept with the rest. Everything runs on this one thread, so
// the main thread's side (the settings and their hand-over to the mixer, ProcessEvents) is timed
// along with the mixing.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchKit.h"
#include "audio/DXSounds.h"
#include "audio/mixer/uMixer.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

constexpr int Rate = 48000;
constexpr int Block = 480;
constexpr int SourceRate = 44100;
constexpr int Files = 16;
constexpr double FileSeconds = 2.0;
constexpr int SweepBlocks = 300; // one sweep from half to twice the rate and back: 3 s

const char* const Usage = R"(Usage: kora-bench-mixer [--voices N] [--seconds S] [--resampler NAME] [--filters]
                        [--layout NAME]

Renders S seconds (default 10) of N (default 1024) looped streams offline on one thread and
prints, as its last line,
  voices=N seconds=S rtf=R voices_per_core=V
R: seconds of audio per CPU second of this thread, settings and mixing together; V = N x R.
The lines before give the settings alone (a second run without mixing) and the rest.
--resampler: sinc, cubic or linear; default sinc, or what the environment variable
KORA_RESAMPLER names. KORA_MIXER_KERNEL=plain|avx2|avx512 picks the mixer's code path.
--filters: every stream low-passed (q 0.7071), its cutoff changing every 10 ms.
--layout: stereo (the default), quad, 5.1, 7.1 or a channel count 1 to 8; on any but stereo
every stream is sent to front and to one other group, that send's level changing every 10 ms.
)";
const bench::TProgram Program{"kora-bench-mixer", Usage};

// Tone plus noise, a different pitch per file, written as the streams will read it.
void WriteSources(const std::filesystem::path& Dir)
{
    std::mt19937 random(42);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    const int frames = int(FileSeconds * SourceRate);
    for (int f = 0; f < Files; ++f) {
        std::vector<float> samples(std::size_t(frames), 0.0f);
        const double hz = 110.0 * std::pow(2.0, f / 4.0);
        for (int i = 0; i < frames; ++i)
            samples[std::size_t(i)] = float(0.4 * std::sin(2.0 * kit::Pi * hz * i / SourceRate)) + noise(random);
        kit::WriteWave((Dir / (std::to_string(f) + ".wav")).string(), SourceRate, 1, samples);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    int voices = 1024;
    double seconds = 10.0;
    audio::TResampler resampler = audio::DefaultResampler();
    bool filters = false;
    audio::TSpeakerLayout layout;
    bench::ReadOptions(argc, argv, Program,
                       {{"--voices",
                         [&](const std::string& Value) {
                             voices = std::atoi(Value.c_str());
                             if (voices < 1 || voices > 60000)
                                 bench::UsageError(Program, "--voices takes 1..60000");
                         }},
                        {"--seconds",
                         [&](const std::string& Value) {
                             seconds = std::atof(Value.c_str());
                             if (!(seconds > 0.0))
                                 bench::UsageError(Program, "--seconds takes a positive number");
                         }},
                        {"--resampler",
                         [&](const std::string& Value) {
                             if (!audio::ResamplerOfName(Value, resampler))
                                 bench::UsageError(Program, "no resampler \"" + Value + "\"");
                         }},
                        {"--filters", [&](const std::string&) { filters = true; }, true},
                        {"--layout", [&](const std::string& Value) {
                             if (!audio::TSpeakerLayout::OfName(Value, layout))
                                 bench::UsageError(Program, "no layout \"" + Value + "\"");
                         }}});
    const bool sends = !layout.IsStereo();
    constexpr audio::TSendGroup OtherGroups[] = {audio::TSendGroup::Rear, audio::TSendGroup::Side,
                                                 audio::TSendGroup::Center, audio::TSendGroup::Lfe};

    double total = 0.0, settings = 0.0, peak = 0.0;
    const int blocks = int(std::lround(seconds * Rate / Block));
    try {
        const kit::TTempDir temp;
        const std::filesystem::path& dir = temp.Path();
        WriteSources(dir);
        auto device = TDirectSound::CreateOffline(Rate, layout);
        device->SetResampler(resampler);
        std::vector<std::unique_ptr<TAudioFileStream>> streams;
        for (int i = 0; i < voices; ++i) {
            auto s = std::make_unique<TAudioFileStream>(device.get());
            s->SetFileName((dir / (std::to_string(i % Files) + ".wav")).string());
            s->SetLooped(true);
            s->SetVolume(-(i * 37 % 3000));
            s->SetPan(i * 113 % 4001 - 2000);
            s->Play();
            streams.push_back(std::move(s));
        }
        // The sweep as a table, so that computing it costs next to nothing of the time measured:
        // a triangle from 0 to 1 and back, every stream at its own point of it.
        struct TSetting {
            std::int32_t Frequency, Volume, Pan;
            float Cutoff, Send;
        };
        std::vector<TSetting> sweep;
        for (int b = 0; b < SweepBlocks; ++b) {
            const double x = double(b) / SweepBlocks;
            const double up = x < 0.5 ? 2.0 * x : 2.0 - 2.0 * x;
            sweep.push_back({std::int32_t(std::lround(SourceRate * 0.5 * std::pow(4.0, up))),
                             -std::int32_t(3000.0 * up), std::int32_t(4000.0 * up) - 2000,
                             float(200.0 * std::pow(40.0, up)), float(up)});
        }
        std::vector<int> phase(static_cast<std::size_t>(voices));
        for (int i = 0; i < voices; ++i)
            phase[std::size_t(i)] = i * 7919 % SweepBlocks;
        std::vector<float> out(std::size_t(layout.Channels()) * Block);

        // The thread's CPU clock is a system call costing microseconds here: read it around the
        // whole run, not around every block. The settings alone are timed in a second run.
        auto run = [&](int Count, bool Render) {
            const double start = bench::ThreadSeconds();
            for (int b = 0; b < Count; ++b) {
                for (int i = 0; i < voices; ++i) {
                    const TSetting& setting = sweep[std::size_t((b + phase[std::size_t(i)]) % SweepBlocks)];
                    TAudioFileStream& s = *streams[std::size_t(i)];
                    s.SetFrequency(setting.Frequency);
                    s.SetVolume(setting.Volume);
                    s.SetPan(setting.Pan);
                    if (filters)
                        s.SetLowPass(0.70710678f, setting.Cutoff);
                    if (sends) {
                        audio::TSendLevels levels{};
                        levels[std::size_t(audio::TSendGroup::Front)] = 1.0f;
                        levels[std::size_t(OtherGroups[std::size_t(i) % std::size(OtherGroups)])] = setting.Send;
                        s.SetSends(levels);
                    }
                }
                if (Render)
                    device->Render(out.data(), Block);
                device->ProcessEvents();
            }
            return bench::ThreadSeconds() - start;
        };
        total = run(blocks, true);
        for (float v : out)
            peak = std::max(peak, double(std::fabs(v)));
        const int settingBlocks = std::max(1, blocks / 4);
        settings = run(settingBlocks, false) * blocks / settingBlocks;
    } catch (const std::exception& e) {
        bench::Fail(Program, e.what());
    }

    const double audioSeconds = double(blocks) * Block / Rate;
    std::printf("kernel=%s resampler=%s filters=%s layout=%s sends=%s rate=%d block=%d peak=%.3f\n",
                audio::NameOf(audio::DefaultKernel()), audio::NameOf(resampler), filters ? "low-pass" : "none",
                layout.Name().c_str(), sends ? "two groups" : "none", Rate, Block, peak);
    const double mixing = total - settings;
    std::printf("settings and events: cpu=%.3fs (timed alone)\n", settings);
    std::printf("mixing alone: cpu=%.3fs rtf=%.2f voices_per_core=%.0f\n", mixing, audioSeconds / mixing,
                voices * audioSeconds / mixing);
    std::printf("voices=%d seconds=%g rtf=%.2f voices_per_core=%.0f\n", voices, seconds, audioSeconds / total,
                voices * audioSeconds / total);
    return 0;
}
