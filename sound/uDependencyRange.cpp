#include "sound/uDependencyRange.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/DXSounds.h"
#include "sound/uDependency.h"

namespace {

constexpr long double Infinity = std::numeric_limits<long double>::infinity();
constexpr TValueRange Unbounded{-Infinity, Infinity};

// Every step's result is rounded to a 32-bit float: a bound may move by half a unit of its last
// place, which this margin more than covers.
TValueRange Widened(long double Lo, long double Hi)
{
    constexpr long double Margin = 1e-6L;
    return {Lo - std::fabs(Lo) * Margin, Hi + std::fabs(Hi) * Margin};
}

// A product of bounds: 0 times an unbounded side is 0, since the values themselves are finite.
long double Times(long double a, long double b)
{
    return a == 0 || b == 0 ? 0 : a * b;
}

// The smallest range holding the four bounds; unbounded where one is undefined (infinity over
// infinity).
TValueRange Hull(const long double (&Bounds)[4])
{
    if (std::any_of(std::begin(Bounds), std::end(Bounds), [](long double b) { return std::isnan(b); }))
        return Unbounded;
    return Widened(*std::min_element(std::begin(Bounds), std::end(Bounds)),
                   *std::max_element(std::begin(Bounds), std::end(Bounds)));
}

TValueRange Combine(TDependencyOperator Op, TValueRange a, TValueRange b)
{
    switch (Op) {
    case opAdd:
        return Widened(a.Lo + b.Lo, a.Hi + b.Hi);
    case opSubtract:
        return Widened(a.Lo - b.Hi, a.Hi - b.Lo);
    case opMultiply: {
        const long double p[] = {Times(a.Lo, b.Lo), Times(a.Lo, b.Hi), Times(a.Hi, b.Lo), Times(a.Hi, b.Hi)};
        return Hull(p);
    }
    case opDivide: {
        if (b.Lo <= 0 && b.Hi >= 0)
            return Unbounded;
        const long double q[] = {a.Lo / b.Lo, a.Lo / b.Hi, a.Hi / b.Lo, a.Hi / b.Hi};
        return Hull(q);
    }
    case opModulo: {
        // Both operands are rounded to integers first; the remainder keeps the dividend's sign
        // and stays below the divisor's magnitude and within the dividend's.
        const long double dividend = std::max(std::fabs(a.Lo), std::fabs(a.Hi)) + 0.5L;
        const long double divisor = std::max(std::fabs(b.Lo), std::fabs(b.Hi)) + 0.5L;
        const long double reach = std::min(dividend, divisor);
        if (std::isinf(reach))
            return Unbounded;
        return {a.Lo < 0 ? -reach : 0, a.Hi > 0 ? reach : 0};
    }
    default:
        return {0, 0};
    }
}

} // namespace

TValueRange RangeOf(const TDependency& Dependency)
{
    if (Dependency.FOperator == opNone && Dependency.FID != -1 && Dependency.FRefPoints->Count() > 0) {
        TValueRange range{Infinity, -Infinity};
        for (std::int32_t i = 0; i < Dependency.FRefPoints->Count(); ++i) {
            const long double y = Dependency.FRefPoints->GetPoint(i).Y;
            range.Lo = std::min(range.Lo, y);
            range.Hi = std::max(range.Hi, y);
        }
        return Widened(range.Lo, range.Hi);
    }
    const TDependencies& children = *Dependency.FChildren;
    const bool known = Dependency.FOperator >= opAdd && Dependency.FOperator <= opModulo;
    if (!known || children.Count() < 2)
        return {0, 0};
    // Left to right, as Evaluate combines them.
    TValueRange range = RangeOf(children.Get(0));
    for (std::int32_t k = 1; k < children.Count(); ++k)
        range = Combine(Dependency.FOperator, range, RangeOf(children.Get(k)));
    return range;
}

double FrequencyFactor(const TDependency* Frequency)
{
    if (!Frequency)
        return 1;
    return double(std::max(1.0L, RangeOf(*Frequency).Hi * 0.975L + 0.025L));
}

double HighestStep(const TDependency* Frequency, std::uint32_t FileRate, int OutputRate)
{
    return std::min(FrequencyFactor(Frequency) * FileRate, double(MaxFrequency)) / OutputRate;
}
