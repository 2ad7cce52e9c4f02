#include "audio/mixer/uSincTable.h"

#include <cmath>
#include <iterator>

namespace audio {

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double Beta = 9.5;       // the Kaiser window's: 95 dB down for the lengths below
constexpr double CutoffAt = 0.4;   // of the way from the pass edge to the stop edge
constexpr double DoubledBeta = 11.0;
// A wave's filtered copy keeps its band up to SincPassEdge / ImagesOnlyStep (0.3 cycles per
// frame) and holds nothing from SincStopEdge / FilteredMaxStep up, so its images begin at 0.6875.
// Found by search over the filter with its phases interpolated as the kernels do: this cutoff
// and window keep the band within 0.01 dB and everything from 0.6875 up some 99 dB down.
constexpr double FilteredCutoff = 0.48;
constexpr double FilteredBeta = 10.5;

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

// Tabulates a filter into Out (2 Taps SincPhases floats), serving steps up to MaxStep.
TSincTable Tabulate(int Taps, double Cutoff, double WindowBeta, double MaxStep, float* Out)
{
    // One row more than the phases, for the last one's differences; each row sums to 1, so that
    // a constant passes unchanged at every phase.
    const int first = 1 - Taps / 2;
    std::vector<double> rows(std::size_t((SincPhases + 1) * Taps));
    for (int p = 0; p <= SincPhases; ++p) {
        double* row = &rows[std::size_t(p * Taps)];
        double sum = 0.0;
        for (int j = 0; j < Taps; ++j)
            sum += row[j] = WindowedSinc(first + j - double(p) / SincPhases, Cutoff, Taps, WindowBeta);
        for (int j = 0; j < Taps; ++j)
            row[j] /= sum;
    }
    TSincTable table;
    table.Taps = Taps;
    table.MaxStep = std::uint64_t(std::llround(MaxStep * 4294967296.0));
    table.Rows = Out;
    for (int p = 0; p < SincPhases; ++p) {
        const double* row = &rows[std::size_t(p * Taps)];
        for (int j = 0; j < Taps; ++j) {
            Out[j] = float(row[j]);
            Out[Taps + j] = float(row[Taps + j] - row[j]);
        }
        Out += 2 * Taps;
    }
    return table;
}

} // namespace

double WindowedSinc(double D, double Cutoff, int Taps, double WindowBeta)
{
    const double r = 2.0 * D / Taps;
    if (std::fabs(r) >= 1.0)
        return 0.0;
    const double x = 2.0 * Cutoff * D;
    const double sinc = x == 0.0 ? 1.0 : std::sin(Pi * x) / (Pi * x);
    return 2.0 * Cutoff * sinc * BesselI0(WindowBeta * std::sqrt(1.0 - r * r));
}

const TSincTables& TSincTables::Get()
{
    static const TSincTables Tables;
    return Tables;
}

TSincTables::TSincTables()
{
    std::size_t total = std::size_t(2 * 2 * CopySincTaps * SincPhases);
    for (const TSincBand& b : SincBands)
        total += std::size_t(2 * b.Taps * SincPhases);
    FCoefficients.resize(total);

    // A wave's copy at twice its rate holds its band below a third of the copy's rate and its
    // images from two thirds up: a cutoff halfway between, with a window as long as it may be.
    float* out = FCoefficients.data();
    FDoubled = Tabulate(CopySincTaps, 0.5, DoubledBeta, 2.0 * ImagesOnlyStep, out);
    out += 2 * CopySincTaps * SincPhases;
    FFiltered = Tabulate(CopySincTaps, FilteredCutoff, FilteredBeta, FilteredMaxStep, out);
    out += 2 * CopySincTaps * SincPhases;
    double lowestStep = 1.0;
    for (const TSincBand& b : SincBands) {
        const double pass = SincPassEdge / lowestStep;
        const double stop = b.MaxStep <= ImagesOnlyStep ? SincStopEdge : SincStopEdge / b.MaxStep;
        FTables.push_back(Tabulate(b.Taps, pass + CutoffAt * (stop - pass), Beta, b.MaxStep, out));
        out += 2 * b.Taps * SincPhases;
        lowestStep = b.MaxStep;
    }
}

} // namespace audio
