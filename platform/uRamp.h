#pragma once
// A value that moves in a straight line to a target over a number of frames: a voice's gains and
// fade, the master output's gains and fade. It lands on the target exactly.

#include <algorithm>

namespace audio {

struct TRamp {
    float value = 0.0f;
    float target = 0.0f;
    float step = 0.0f; // per frame while moving
    int left = 0;      // frames until the value is the target

    // Sets off from the value where it is; frames >= 1.
    void To(float newTarget, int frames)
    {
        target = newTarget;
        left = frames;
        step = (newTarget - value) / float(frames);
    }
    void Stand(float at)
    {
        value = target = at;
        left = 0;
    }
    bool Moving() const { return left > 0; }
    // Per frame while moving, 0 standing: the slope of a piece's weights.
    float Slope() const { return left > 0 ? step : 0.0f; }
    // The value n frames on, n >= 1.
    float At(int n) const { return value + step * float(std::min(n, left)); }
    void Advance(int frames)
    {
        if (left == 0)
            return;
        if (frames >= left) {
            value = target;
            left = 0;
        } else {
            value += step * float(frames);
            left -= frames;
        }
    }
};

} // namespace audio
