#include "sound/uDependency.h"

#include <cmath>
#include <cstdio>

#include "platform/EListError.h"
#include "sound/uDatasets.h"

std::atomic<std::int64_t> TDependency::FLiveCount{0};

namespace {

// The raising paths are kept out of line so that the checks on the evaluation path stay a
// compare and a branch each: evaluation runs for every sound on every value message.

[[noreturn, gnu::cold, gnu::noinline]] void RaiseNonFinite(float Result, const char* Where)
{
    if (std::isnan(Result))
        throw EInvalidOp(std::string("Invalid floating point operation in ") + Where + ": the result is not a number");
    throw EOverflow(std::string("Floating point overflow in ") + Where + ": the result exceeds the 32-bit float range");
}

[[noreturn, gnu::cold, gnu::noinline]] void RaiseDivision(long double Dividend, const char* Where)
{
    if (Dividend == 0)
        throw EInvalidOp(std::string("Invalid floating point operation in ") + Where + ": 0 divided by 0");
    throw EZeroDivide(std::string("Floating point division by zero in ") + Where);
}

[[noreturn, gnu::cold, gnu::noinline]] void RaiseUnordered()
{
    throw EInvalidOp("Invalid floating point operation in the curve lookup: a value that is not a number "
                     "was compared");
}

[[noreturn, gnu::cold, gnu::noinline]] void RaiseRound(long double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.9Lg", v);
    throw EInvalidOp(std::string("Invalid floating point operation: ") + text +
                     " cannot be rounded to a 64-bit integer");
}

// Rounds one extended-precision step result to a 32-bit float; NaN and infinity end the
// evaluation, whichever operands led to them.
inline float Narrow(long double v, const char* Where)
{
    const float f = static_cast<float>(v);
    if (!std::isfinite(f)) [[unlikely]]
        RaiseNonFinite(f, Where);
    return f;
}

inline float Checked(float v, const char* Where)
{
    if (!std::isfinite(v)) [[unlikely]]
        RaiseNonFinite(v, Where);
    return v;
}

// An ordered comparison in the x87 manner: a NaN operand is an invalid operation.
inline bool Less(float a, float b)
{
    if (std::isunordered(a, b)) [[unlikely]]
        RaiseUnordered();
    return a < b;
}

constexpr const char* CurveLookup = "the curve lookup";

} // namespace

std::int64_t Round(long double v)
{
    // Below 2^63 the extended format holds only integers, so nothing there rounds up to 2^63.
    if (!(std::fabs(v) < 0x1p63L)) [[unlikely]]
        RaiseRound(v);
    return std::llrint(v);
}

std::int32_t TRefPoints::Add(float X, float Y)
{
    FX.Add(X);
    return FY.Add(Y);
}

TRefPoint TRefPoints::GetPoint(std::int32_t Index) const
{
    return TRefPoint{FX.Get(Index), FY.Get(Index)};
}

TDependencies::~TDependencies()
{
    Clear();
}

std::int32_t TDependencies::Add(std::unique_ptr<TDependency> Dependency)
{
    FList.push_back(std::move(Dependency));
    return Count() - 1;
}

TDependency& TDependencies::Get(std::int32_t Index) const
{
    CheckListIndex(Index, Count());
    return *FList[static_cast<std::size_t>(Index)];
}

void TDependencies::Delete(std::int32_t Index)
{
    CheckListIndex(Index, Count());
    const auto it = FList.begin() + Index;
    it->reset();
    FList.erase(it);
}

void TDependencies::Clear()
{
    while (!FList.empty())
        Delete(0);
}

TDependency::TDependency(std::int32_t ID, std::unique_ptr<TRefPoints> RefPoints,
                         std::unique_ptr<TDependencies> Children, TDependencyOperator Operator,
                         TTriggerDirection Direction)
    : FRefPoints(RefPoints ? std::move(RefPoints) : std::make_unique<TRefPoints>()),
      FID(ID),
      FOperator(Operator),
      FDirection(Direction),
      FChildren(Children ? std::move(Children) : std::make_unique<TDependencies>())
{
    FLiveCount.fetch_add(1, std::memory_order_relaxed);
}

TDependency::~TDependency()
{
    // Members would go in reverse order, children first; the curve goes first instead. The child
    // list destroys its nodes first to last before it is freed.
    FRefPoints.reset();
    FChildren.reset();
    FLiveCount.fetch_sub(1, std::memory_order_relaxed);
}

float Interpolate(const TRefPoints& RefPoints, float x)
{
    const TFloatList& X = RefPoints.FX;
    const TFloatList& Y = RefPoints.FY;
    const std::int32_t n = RefPoints.Count();

    float left = X.Get(0);
    if (Less(x, left))
        return Checked(Y.Get(0), CurveLookup);
    if (Less(X.Get(n - 1), x))
        return Checked(Y.Get(n - 1), CurveLookup);
    if (n == 1)
        return Checked(Y.Get(0), CurveLookup);

    std::int32_t i = 0;
    float right = X.Get(1);
    while (i < n - 2 && Less(right, x)) {
        ++i;
        left = right;
        right = X.Get(i + 1);
    }

    const float y0 = Y.Get(i);
    const float dx = Narrow(static_cast<long double>(right) - left, CurveLookup);
    const float dy = Narrow(static_cast<long double>(Y.Get(i + 1)) - y0, CurveLookup);
    const float t = Narrow(static_cast<long double>(x) - left, CurveLookup);

    const long double product = static_cast<long double>(dy) * t;
    if (dx == 0) [[unlikely]]
        RaiseDivision(product, CurveLookup);
    return Narrow(y0 + product / dx, CurveLookup);
}

float Evaluate(const TDependency& Dependency, TDatasets& Datasets)
{
    if (Dependency.FOperator == opNone && Dependency.FID != -1 && Dependency.FRefPoints->Count() > 0)
        return Interpolate(*Dependency.FRefPoints, Datasets.FindValueByID(Dependency.FID));

    const TDependencies& Children = *Dependency.FChildren;
    const std::int32_t n = Children.Count();
    if (n < 2)
        return 0.0f;

    // Every operand is finite (Evaluate never returns anything else), so the only faults left
    // are an out-of-range result and the divisions.
    float r;
    switch (Dependency.FOperator) {
    case opAdd:
        r = 0.0f;
        for (std::int32_t k = 0; k < n; ++k)
            r = Narrow(static_cast<long double>(Evaluate(Children.Get(k), Datasets)) + r, "ADD");
        return r;
    case opSubtract:
        r = Evaluate(Children.Get(0), Datasets);
        for (std::int32_t k = 1; k < n; ++k)
            r = Narrow(static_cast<long double>(r) - Evaluate(Children.Get(k), Datasets), "SUBTRACT");
        return r;
    case opMultiply:
        r = Evaluate(Children.Get(0), Datasets);
        for (std::int32_t k = 1; k < n; ++k)
            r = Narrow(static_cast<long double>(Evaluate(Children.Get(k), Datasets)) * r, "MULTIPLY");
        return r;
    case opDivide:
        r = Evaluate(Children.Get(0), Datasets);
        for (std::int32_t k = 1; k < n; ++k) {
            const float divisor = Evaluate(Children.Get(k), Datasets);
            if (divisor == 0) [[unlikely]]
                RaiseDivision(r, "DIVIDE");
            r = Narrow(static_cast<long double>(r) / divisor, "DIVIDE");
        }
        return r;
    case opModulo:
        r = Evaluate(Children.Get(0), Datasets);
        for (std::int32_t k = 1; k < n; ++k) {
            const std::int64_t a = Round(Evaluate(Children.Get(k), Datasets));
            const std::int64_t b = Round(r);
            if (a == 0) [[unlikely]]
                throw EDivByZero("Division by zero in MODULO: the divisor rounds to 0");
            // Round refuses -2^63, so b / a cannot overflow; % keeps the dividend's sign.
            r = static_cast<float>(b % a);
        }
        return r;
    default:
        return 0.0f;
    }
}
