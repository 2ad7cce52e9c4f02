#pragma once
// What an expression tree can evaluate to, whatever values the server sends: the loader reads a
// sound's frequency range from it, to know how fast the sound can play its wave, and so which
// of the resampler's copies the wave needs.

#include <cstdint>

class TDependency;

// The values an expression can give lie in Lo .. Hi; -inf or +inf where no bound is known.
struct TValueRange {
    long double Lo;
    long double Hi;
};

// The range of Evaluate over every registry content. A curve holds its end values, so it gives
// its lowest to its highest Y; the operators combine their operands' ranges step by step. What
// cannot be bounded (a division by a range that holds 0, a modulo of two unbounded operands)
// is unbounded. A range may be wider than the values that occur, never narrower.
TValueRange RangeOf(const TDependency& Dependency);

// The highest multiple of the file's own rate a sound plays its wave at, by its frequency
// expression (null: none): the expression's range mapped as the update pass maps it to Hz, at
// least 1 (where the stream starts). Infinity when the range is unbounded.
double FrequencyFactor(const TDependency* Frequency);

// The fastest a sound plays its wave relative to the output's rate (the mixer's step): its
// FrequencyFactor times FileRate, at most the highest frequency a stream takes.
double HighestStep(const TDependency* Frequency, std::uint32_t FileRate, int OutputRate);
