#pragma once
// A value that moves in a straight line to a target over a number of frames: a voice's gains and
// fade, the master output's gains and fade. It lands on the target exactly.

#include <algorithm>

namespace audio {

struct TRamp {
    float Value = 0.0f;
    float Target = 0.0f;
    float Step = 0.0f; // per frame while moving
    int Left = 0;      // frames until the value is the target

    // Sets off from the value where it is; frames >= 1.
    void To(float NewTarget, int Frames)
    {
        Target = NewTarget;
        Left = Frames;
        Step = (NewTarget - Value) / float(Frames);
    }
    void Stand(float At)
    {
        Value = Target = At;
        Left = 0;
    }
    bool Moving() const { return Left > 0; }
    // Per frame while moving, 0 standing: the slope of a piece's weights.
    float Slope() const { return Left > 0 ? Step : 0.0f; }
    // The value n frames on, n >= 1.
    float At(int n) const { return Value + Step * float(std::min(n, Left)); }
    void Advance(int Frames)
    {
        if (Left == 0)
            return;
        if (Frames >= Left) {
            Value = Target;
            Left = 0;
        } else {
            Value += Step * float(Frames);
            Left -= Frames;
        }
    }
};

} // namespace audio
