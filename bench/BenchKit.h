#pragma once
// What the kora-bench-* programs share: their command line ("--name value" pairs, --help, exit
// status 64 for a command line they cannot follow), their end on a failure, and the clocks and
// counters they measure with. Wave files and temporary folders come from the tests' kit.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// A benchmark's name and usage text, for its messages.
struct TProgram {
    const char* Name;
    const char* Usage;
};

// Says what is wrong with the command line, then the usage, and ends the program with status 64.
[[noreturn]] inline void UsageError(const TProgram& Program, const std::string& Text)
{
    std::fprintf(stderr, "%s: %s\n%s", Program.Name, Text.c_str(), Program.Usage);
    std::exit(64);
}

// Ends the program with status 1 and says why.
[[noreturn]] inline void Fail(const TProgram& Program, const std::string& Text)
{
    std::fprintf(stderr, "%s: %s\n", Program.Name, Text.c_str());
    std::exit(1);
}

// An option that takes a value; Take checks it (UsageError when it does not fit) and keeps it. A
// flag takes none: Take gets an empty value.
struct TOption {
    std::string Name;
    std::function<void(const std::string& Value)> Take;
    bool Flag = false;
};

// Reads "--name value" pairs and flags into Options; --help or -h prints the usage and ends the program.
inline void ReadOptions(int Argc, char* Argv[], const TProgram& Program, const std::vector<TOption>& Options)
{
    for (int i = 1; i < Argc; ++i) {
        const std::string arg = Argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Program.Usage, stdout);
            std::exit(0);
        }
        const auto option =
            std::find_if(Options.begin(), Options.end(), [&](const TOption& o) { return o.Name == arg; });
        if (option == Options.end())
            UsageError(Program, "unknown option " + arg);
        if (option->Flag) {
            option->Take("");
            continue;
        }
        if (i + 1 >= Argc)
            UsageError(Program, arg + " needs a value");
        option->Take(Argv[++i]);
    }
}

// CPU time of the calling thread, in seconds. A system call of some microseconds: read it around
// a whole run, not around every step.
inline double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// CPU time of the whole process, user and system, in seconds.
inline double ProcessSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The monotonic clock, the one the audio device stamps its callbacks with, in nanoseconds.
inline std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process's resident memory, in MiB.
inline double ResidentMiB()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The smallest of Sorted (ascending, not empty) that at least the fraction P of it does not exceed.
inline double Percentile(const std::vector<double>& Sorted, double P)
{
    const std::size_t at = std::min(Sorted.size() - 1, std::size_t(std::ceil(P * double(Sorted.size()))) - 1);
    return Sorted[at];
}

} // namespace bench
