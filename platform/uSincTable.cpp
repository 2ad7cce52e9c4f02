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

static_assert(std::end(SincBands)[-1].Taps == SincMaxTaps);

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
double Impulse(double d, double Cutoff, int Taps)
{
    const double r = 2.0 * d / Taps;
    if (std::fabs(r) >= 1.0)
        return 0.0;
    const double x = 2.0 * Cutoff * d;
    const double sinc = x == 0.0 ? 1.0 : std::sin(Pi * x) / (Pi * x);
    return 2.0 * Cutoff * sinc * BesselI0(Beta * std::sqrt(1.0 - r * r));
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
        total += std::size_t(2 * b.Taps * SincPhases);
    FCoefficients.resize(total);

    float* out = FCoefficients.data();
    double lowestStep = 1.0;
    std::vector<double> rows;
    for (const TSincBand& b : SincBands) {
        const double pass = PassEdge / lowestStep, stop = StopEdge / b.MaxStep;
        const double cutoff = pass + CutoffAt * (stop - pass);
        // One row more than the phases, for the last one's differences; each row sums to 1, so
        // that a constant passes unchanged at every phase.
        const int first = 1 - b.Taps / 2;
        rows.assign(std::size_t((SincPhases + 1) * b.Taps), 0.0);
        for (int p = 0; p <= SincPhases; ++p) {
            double* row = &rows[std::size_t(p * b.Taps)];
            double sum = 0.0;
            for (int j = 0; j < b.Taps; ++j)
                sum += row[j] = Impulse(first + j - double(p) / SincPhases, cutoff, b.Taps);
            for (int j = 0; j < b.Taps; ++j)
                row[j] /= sum;
        }
        TSincTable table;
        table.Taps = b.Taps;
        table.MaxStep = std::uint64_t(std::llround(b.MaxStep * 4294967296.0));
        table.Rows = out;
        for (int p = 0; p < SincPhases; ++p) {
            const double* row = &rows[std::size_t(p * b.Taps)];
            for (int j = 0; j < b.Taps; ++j) {
                out[j] = float(row[j]);
                out[b.Taps + j] = float(row[b.Taps + j] - row[j]);
            }
            out += 2 * b.Taps;
        }
        FTables.push_back(table);
        lowestStep = b.MaxStep;
    }
}

} // namespace audio
