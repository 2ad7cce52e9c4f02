#pragma once
// kora-klang --replay: a recorded drive rendered offline, as fast as the machine mixes it.

#include "tools/kora-klang/uKlangOptions.h"

class TDatasets;

namespace klang {

// Plays the drive file o.Replay into the set on an offline device, up to its last line or
// o.Seconds, recording, tracing and drawing as the options say. The exit status.
int Replay(const TOptions& o, TDatasets& Datasets);

} // namespace klang
