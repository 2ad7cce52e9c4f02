#include "platform/uSincTable.h"

#include <cmath>
#include <iterator>

namespace audio {

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double Beta = 9.5;       // the Kaiser window's: 95 dB down for the lengths below
constexpr double PassEdge = 0.375; // of the source's rate: 0.75 of its Nyquist frequency
constexpr double StopEdge = 0.625; // 1.25 of it
constexpr double CutoffAt = 0.4;   // of the way from the pass edge to the stop edge

static_assert(std::end(SincBands)[-1].taps == SincMaxTaps);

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
    const double sinc = x == 0.0 ? 1.0 : std::sin(Pi * x) / (Pi * x);
    return 2.0 * cutoff * sinc * BesselI0(Beta * std::sqrt(1.0 - r * r));
}

} // namespace

const TSincTables& TSincTables::Get()
{
    static const TSincTables Tables;
    return Tables;
}

TSincTables::TSincTables()
{
    std::size_t total = 0;
    for (const TSincBand& b : SincBands)
        total += std::size_t(2 * b.taps * SincPhases);
    FCoefficients.resize(total);

    float* out = FCoefficients.data();
    double lowestStep = 1.0;
    std::vector<double> rows;
    for (const TSincBand& b : SincBands) {
        const double pass = PassEdge / lowestStep, stop = StopEdge / b.maxStep;
        const double cutoff = pass + CutoffAt * (stop - pass);
        // One row more than the phases, for the last one's differences; each row sums to 1, so
        // that a constant passes unchanged at every phase.
        const int first = 1 - b.taps / 2;
        rows.assign(std::size_t((SincPhases + 1) * b.taps), 0.0);
        for (int p = 0; p <= SincPhases; ++p) {
            double* row = &rows[std::size_t(p * b.taps)];
            double sum = 0.0;
            for (int j = 0; j < b.taps; ++j)
                sum += row[j] = Impulse(first + j - double(p) / SincPhases, cutoff, b.taps);
            for (int j = 0; j < b.taps; ++j)
                row[j] /= sum;
        }
        TSincTable table;
        table.taps = b.taps;
        table.maxStep = std::uint64_t(std::llround(b.maxStep * 4294967296.0));
        table.rows = out;
        for (int p = 0; p < SincPhases; ++p) {
            const double* row = &rows[std::size_t(p * b.taps)];
            for (int j = 0; j < b.taps; ++j) {
                out[j] = float(row[j]);
                out[b.taps + j] = float(row[b.taps + j] - row[j]);
            }
            out += 2 * b.taps;
        }
        FTables.push_back(table);
        lowestStep = b.maxStep;
    }
}

} // namespace audio
