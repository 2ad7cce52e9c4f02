#pragma once
// What kora-klang prints and draws of a set and of a run: the set loaded with its faults told, the
// checker's warnings, --check's listing of the sounds and their expression trees, --trace's lines,
// the pictures of --plot; and the output device as the command line chose it.

#include <cstdint>
#include <functional>
#include <string>

#include "tools/kora-klang/uKlangOptions.h"

class TDatasets;
class TDirectSound;
class TDXSound;
class TSounds;

namespace klang {

// Loads the set o names onto Device; a fault is told, and false. EStopped passes.
bool LoadSet(const TOptions& o, TSounds& Sounds, TDatasets& Datasets, TDirectSound* Device);

// The checker's lines for the set just loaded into Sounds, on stderr; the number of warnings
// (notes not counted).
int PrintWarnings(const TOptions& o, const TSounds& Sounds);

// One line per sound after update pass Pass: pass, name, volume, pan, frequency, playing; and
// for a sound with filters its low-pass and high-pass cutoffs ("-" for one it has not).
void Trace(std::uint64_t Pass, const TSounds& Sounds);

// Draws a picture; a failure is told and gives the status for a file that cannot be written.
int Plot(const std::function<void()>& Draw);

// Says at once when Device's recording fails part way, and notes it in Failed (which must
// outlive the recording).
void WatchRecording(TDirectSound& Device, bool& Failed);

// After the recording is finished: what it lost, and how often streamed waves ran dry. Whether
// a write failed (Failed, or an error the recording ended with).
bool SayLosses(const TDirectSound& Device, bool& Failed);
// Says on stderr when the output is lost, back, or on the default in place of the named device.
void WatchOutput(TDirectSound& Device);
// "late blocks: 3 asked, 1 mixed", or empty when there were none.
std::string LateBlocksText(const TDirectSound& Device);

// The SDL driver and what the command line chose of the device; the environment fills in the rest.
void ChooseDevice(TDXSound& Sound, const TOptions& o);

// What the output opened with, or why it did not open.
std::string DescribeOutput(const TDXSound& Sound);

// The output devices of the driver SDL_AUDIODRIVER chooses, one a line.
int ListDevices();

// --check: the output device it would play on, then every sound with its expression trees on
// stdout, the warnings on stderr; --plot draws the expressions. The exit status.
int Check(const TOptions& o, TDatasets& Datasets);

} // namespace klang
