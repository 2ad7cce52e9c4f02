// Turns a drive file into a seed for the receive path's fuzzer: what a server sends for it, the
// greeting's and the request's replies accepted and then one CMD_DATA message per moment, behind
// a first byte of 0 for the fuzzer's cut points. Usage: fuzz_seed DRIVE.csv > SEED.bin

#include <cstdio>
#include <exception>
#include <string>

#include "link/uWireFormat.h"
#include "sound/uDriveFile.h"

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: fuzz_seed DRIVE.csv > SEED.bin\n", stderr);
        return 64;
    }
    try {
        std::string out(1, '\0');
        out += wire::Frame(wire::Reply(wire::CMD_HELLO_REPLY, 0));
        out += wire::Frame(wire::Reply(wire::CMD_NEEDED_DATA_REPLY, 0));
        for (const TDriveStep& step : LoadDriveFile(argv[1])) {
            std::string records;
            for (const auto& [id, value] : step.Values)
                records += wire::Record(id, value);
            out += wire::Frame(wire::Data(records));
        }
        return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_seed: %s\n", e.what());
        return 1;
    }
}
