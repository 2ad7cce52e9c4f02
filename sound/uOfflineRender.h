#pragma once
// A drive played into a sound set offline, as fast as the machine mixes it, the way a live run
// would have played it: the audio is started at the drive's first step, and at each step's time
// on the audio clock its values are stored into the registry and the update pass runs, so every
// change is heard from that very sample on. Main thread only; the device must be offline.

#include <functional>
#include <string>
#include <vector>

#include "sound/uDriveFile.h"

class TDatasets;
class TDirectSound;
class TSounds;

struct TOfflineRenderHooks {
    // After every update pass that ran through, with its step's time in seconds.
    std::function<void(double Seconds)> AfterPass;
    // An error that left an update pass (the pass then counts as not run, as in a live run).
    std::function<void(const std::string& Text)> PassFailed;
};

// Renders Device's mix from 0 to EndSeconds, with the steps of Drive up to then at their times. As
// a server would, it passes on only the values of IDs the registry asks for, and skips a step
// without any. The mix goes where the device sends it (its recording).
void RenderDrive(TDirectSound& Device, TSounds& Sounds, TDatasets& Datasets, const std::vector<TDriveStep>& Drive,
                 double EndSeconds, const TOfflineRenderHooks& Hooks);
