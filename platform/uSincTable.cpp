#include "platform/uSincTable.h"

#include <cmath>
#include <iterator>

namespace audio {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kBeta = 9.5;       // the Kaiser window's: 95 dB down for the lengths below
constexpr double kPassEdge = 0.375; // of the source's rate: 0.75 of its Nyquist frequency
constexpr double kStopEdge = 0.625; // 1.25 of it
constexpr double kCutoffAt = 0.4;   // of the way from the pass edge to the stop edge

static_assert(std::end(kSincBands)[-1].taps == kSincMaxTaps);

// The zeroth-order modified Bessel function of the first kind, by its power series.
double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; term > 1e-17 * sum; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// The filter's impulse response at d source frames from the playhead: cutoff in cycles per
// source frame, the window reaching zero at half a length each side.
double Impulse(double d, double cutoff, int taps)
{
    const double r = 2.0 * d / taps;
    if (std::fabs(r) >= 1.0)
        return 0.0;
    const double x = 2.0 * cutoff * d;
    const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    return 2.0 * cutoff * sinc * BesselI0(kBeta * std::sqrt(1.0 - r * r));
}

} // namespace

const SincTables& SincTables::Get()
{
    static const SincTables tables;
    return tables;
}

SincTables::SincTables()
{
    std::size_t total = 0;
    for (const SincBand& b : kSincBands)
        total += std::size_t(2 * b.taps * kSincPhases);
    coefficients_.resize(total);

    float* out = coefficients_.data();
    double lowestStep = 1.0;
    std::vector<double> rows;
    for (const SincBand& b : kSincBands) {
        const double pass = kPassEdge / lowestStep, stop = kStopEdge / b.maxStep;
        const double cutoff = pass + kCutoffAt * (stop - pass);
        // One row more than the phases, for the last one's differences; each row sums to 1, so
        // that a constant passes unchanged at every phase.
        const int first = 1 - b.taps / 2;
        rows.assign(std::size_t((kSincPhases + 1) * b.taps), 0.0);
        for (int p = 0; p <= kSincPhases; ++p) {
            double* row = &rows[std::size_t(p * b.taps)];
            double sum = 0.0;
            for (int j = 0; j < b.taps; ++j)
                sum += row[j] = Impulse(first + j - double(p) / kSincPhases, cutoff, b.taps);
            for (int j = 0; j < b.taps; ++j)
                row[j] /= sum;
        }
        SincTable table;
        table.taps = b.taps;
        table.maxStep = std::uint64_t(std::llround(b.maxStep * 4294967296.0));
        table.rows = out;
        for (int p = 0; p < kSincPhases; ++p) {
            const double* row = &rows[std::size_t(p * b.taps)];
            for (int j = 0; j < b.taps; ++j) {
                out[j] = float(row[j]);
                out[b.taps + j] = float(row[b.taps + j] - row[j]);
            }
            out += 2 * b.taps;
        }
        tables_.push_back(table);
        lowestStep = b.maxStep;
    }
}

} // namespace audio
