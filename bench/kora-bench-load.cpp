// kora-bench-load [--runs N]: how long a big sound set takes to load, and the memory it then
// holds. Two sets of 120 looped mono 16-bit 44.1 kHz waves of 15 s each (30 minutes, 160 MB of
// files): in the first every sound's frequency is a curve from 0 to 1, so it never plays faster
// than its file's own rate; in the second the curves reach 2, so the sinc needs its copies. Each
// set loads with the sinc on every core, with cubic, and with the sinc reading its waves one
// after the other as a serial load does, each load in a process of its own (this program run
// again) on a 48 kHz offline device; the runs interleave. Prints the medians side by side.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audio/DXSounds.h"
#include "audio/mixer/uMixer.h"
#include "bench/BenchKit.h"
#include "sound/uDatasets.h"
#include "sound/uSound.h"
#include "sound/uSoundSetLoader.h"

namespace {

const bench::TProgram Program{"kora-bench-load", "usage: kora-bench-load [--runs N]\n"};

constexpr int Waves = 120;
constexpr int WaveRate = 44100;
constexpr int WaveSeconds = 15;
constexpr int OutputRate = 48000;

// A different chord of three tones in each wave, so that no two files are alike.
void WriteWave(const std::string& Path, int Index)
{
    std::vector<short> samples(std::size_t(WaveRate) * WaveSeconds);
    const double base = 110.0 * std::pow(2.0, Index / 24.0);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const double t = double(k) / WaveRate;
        const double v = std::sin(2 * M_PI * base * t) + 0.5 * std::sin(2 * M_PI * base * 1.5 * t) +
                         0.25 * std::sin(2 * M_PI * base * 4.01 * t);
        samples[k] = short(std::lround(v * 8000));
    }
    SF_INFO info{};
    info.samplerate = WaveRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(Path.c_str(), SFM_WRITE, &info);
    if (!file)
        bench::Fail(Program, "cannot write " + Path);
    sf_write_short(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
}

void WriteSet(const std::string& Path, const std::string& Folder, double Reach)
{
    std::ofstream set(Path, std::ios::binary);
    set << "<soundset name=\"Gross\">\n";
    for (int i = 0; i < Waves; ++i)
        set << "<sound name=\"S" << i << "\" looped=\"True\"><file name=\"" << Folder << "/" << i << ".wav\"/>"
            << "<frequency value=\"RPM\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"6000\" y=\"" << Reach
            << "\"/></frequency></sound>\n";
    set << "</soundset>\n";
}

// In the child: loads Set as Mode says and prints the seconds the load took.
int LoadOnce(const std::string& Set, const std::string& Mode)
{
    auto device = TDirectSound::CreateOffline(OutputRate);
    device->SetResampler(Mode == "cubic" ? audio::TResampler::Cubic : audio::TResampler::Sinc);
    TDatasets datasets;
    datasets.Add(TDataset{0.0f, "RPM", 1, -1});
    TSounds sounds;
    TLoadProgress progress;
    progress.Serial = Mode == "serial";
    bool failed = false;
    const auto start = std::chrono::steady_clock::now();
    LoadSoundSet(
        sounds, Set, "", [&](const std::string&, const ESoundSetError& Fault) {
            std::fprintf(stderr, "%s\n", Fault.what());
            failed = true;
        },
        datasets, device.get(), progress);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed || sounds.Count() != Waves)
        return 1;
    std::printf("%.6f\n", seconds);
    return 0;
}

struct TRun {
    double Seconds;
    double PeakMiB;
    double CpuSeconds; // the whole child's, its start included: on a machine shared with other
                       // work, the ratio to Seconds shows how much of the cores it got
};

TRun Run(const std::string& Self, const std::string& Set, const std::string& Mode)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        bench::Fail(Program, "no pipe");
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        execl(Self.c_str(), Self.c_str(), "--load", Set.c_str(), Mode.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);
    char text[64] = {};
    const ssize_t got = read(pipeEnds[0], text, sizeof text - 1);
    close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench::Fail(Program, "the load of " + Set + " (" + Mode + ") failed");
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
    return {std::atof(text), double(usage.ru_maxrss) / 1024.0, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 4 && std::string(argv[1]) == "--load")
        return LoadOnce(argv[2], argv[3]);
    int runs = 5;
    bench::ReadOptions(argc, argv, Program, {{"--runs", [&](const std::string& v) {
                                                   runs = std::atoi(v.c_str());
                                                   if (runs < 1)
                                                       bench::UsageError(Program, "--runs takes a count from 1 up");
                                               }}});
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kora-bench-load-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < Waves; ++i)
        WriteWave((dir / (std::to_string(i) + ".wav")).string(), i);
    const struct {
        const char* Name;
        double Reach;
    } sets[] = {{"curves to 1.0", 1.0}, {"curves to 2.0", 2.0}};
    const char* modes[] = {"sinc", "cubic", "serial"};
    std::vector<TRun> results[2][3];
    for (int round = 0; round < runs; ++round)
        for (int s = 0; s < 2; ++s) {
            const std::string set = (dir / ("set" + std::to_string(s) + ".xml")).string();
            WriteSet(set, dir.string(), sets[s].Reach);
            for (int m = 0; m < 3; ++m) {
                results[s][m].push_back(Run(self, set, modes[m]));
                std::fprintf(stderr, "run %d, %s, %s: %.3f s, %.0f MiB, %.3f s of CPU\n", round + 1, sets[s].Name,
                             modes[m], results[s][m].back().Seconds, results[s][m].back().PeakMiB,
                             results[s][m].back().CpuSeconds);
            }
        }
    std::filesystem::remove_all(dir);

    std::printf("medians of %d interleaved runs, 120 waves of 15 s, 44.1 kHz mono 16-bit, 48 kHz output\n", runs);
    std::printf("%-14s %9s %9s %9s %7s %10s %10s %10s %7s %9s\n", "set", "sinc s", "cubic s", "serial s", "sinc/cub",
                "sinc MiB", "cubic MiB", "serial MiB", "sinc/cub", "serial/sinc");
    for (int s = 0; s < 2; ++s) {
        double seconds[3], mib[3], cpu[3];
        for (int m = 0; m < 3; ++m) {
            std::vector<double> t, p, c;
            for (const TRun& r : results[s][m]) {
                t.push_back(r.Seconds);
                p.push_back(r.PeakMiB);
                c.push_back(r.CpuSeconds);
            }
            seconds[m] = Median(t);
            mib[m] = Median(p);
            cpu[m] = Median(c);
        }
        std::printf("%-14s %9.3f %9.3f %9.3f %7.2fx %10.0f %10.0f %10.0f %7.2fx %8.2fx\n", sets[s].Name, seconds[0],
                    seconds[1], seconds[2], seconds[0] / seconds[1], mib[0], mib[1], mib[2], mib[0] / mib[1],
                    seconds[2] / seconds[0]);
        std::printf("%-14s CPU s: sinc %.3f, cubic %.3f, serial %.3f\n", "", cpu[0], cpu[1], cpu[2]);
    }
    std::printf("targets: curves to 1.0, sinc at most 1.3x cubic's time and 2.2x its memory; curves to 2.0, sinc at "
                "least 1.7x faster than serial\n");
    return 0;
}
