#include "sound/uDependency.h"

#include <cmath>
#include <cstdio>

#include "sound/uDatasets.h"

std::atomic<std::int64_t> TDependency::FLiveCount{0};

namespace {

// The checks on the evaluation path stay a compare and a branch each: evaluation runs for every
// sound on every value message. A fault is noted and the evaluation leaves at once; the text is
// built only when the fault is raised.

// Rounds one extended-precision step result to a 32-bit float; NaN and infinity end the
// evaluation, whichever operands led to them.
inline float Narrow(long double v, const char* Where, TMathFault& Fault)
{
    const float f = static_cast<float>(v);
    if (!std::isfinite(f)) [[unlikely]]
        Fault.Note(std::isnan(f) ? TMathFault::TKind::NotANumber : TMathFault::TKind::Overflow, Where);
    return f;
}

// An ordered comparison in the x87 manner: a NaN operand is an invalid operation.
inline bool Less(float a, float b, TMathFault& Fault)
{
    if (std::isunordered(a, b)) [[unlikely]]
        Fault.Note(TMathFault::TKind::Unordered, "");
    return a < b;
}

inline void NoteDivision(long double Dividend, const char* Where, TMathFault& Fault)
{
    Fault.Note(Dividend == 0 ? TMathFault::TKind::ZeroByZero : TMathFault::TKind::ZeroDivide, Where);
}

constexpr const char* CurveLookup = "the curve lookup";

// Runs F, one of the noting forms, and raises what it noted.
template <class F>
auto Raising(F&& Run)
{
    TMathFault fault;
    const auto r = Run(fault);
    if (fault) [[unlikely]]
        fault.Raise();
    return r;
}

// Hands the EMathError of a fault to Use, for throwing it or keeping it.
template <class F>
auto WithError(TMathFault::TKind Kind, const char* Where, long double Value, F&& Use)
{
    const std::string in = std::string(" in ") + Where;
    switch (Kind) {
    case TMathFault::TKind::NotANumber:
        return Use(EInvalidOp("Invalid floating point operation" + in + ": the result is not a number"));
    case TMathFault::TKind::Overflow:
        return Use(EOverflow("Floating point overflow" + in + ": the result exceeds the 32-bit float range"));
    case TMathFault::TKind::ZeroByZero:
        return Use(EInvalidOp("Invalid floating point operation" + in + ": 0 divided by 0"));
    case TMathFault::TKind::ZeroDivide:
        return Use(EZeroDivide("Floating point division by zero" + in));
    case TMathFault::TKind::Unordered:
        return Use(EInvalidOp("Invalid floating point operation in the curve lookup: a value that is not a number "
                              "was compared"));
    case TMathFault::TKind::Round: {
        char text[40];
        std::snprintf(text, sizeof text, "%.9Lg", Value);
        return Use(EInvalidOp(std::string("Invalid floating point operation: ") + text +
                              " cannot be rounded to a 64-bit integer"));
    }
    case TMathFault::TKind::Modulo:
    case TMathFault::TKind::None: // never asked for: Raise and Error serve a fault noted
        break;
    }
    return Use(EDivByZero("Division by zero in MODULO: the divisor rounds to 0"));
}

} // namespace

void TMathFault::Raise() const
{
    WithError(FKind, FWhere, FValue, [](auto&& e) -> int { throw e; });
    std::terminate(); // not reached: WithError always throws here
}

std::exception_ptr TMathFault::Error() const
{
    if (FKind == TKind::None)
        return nullptr;
    return WithError(FKind, FWhere, FValue, [](auto&& e) { return std::make_exception_ptr(e); });
}

std::int64_t Round(long double v, TMathFault& Fault)
{
    // Below 2^63 the extended format holds only integers, so nothing there rounds up to 2^63.
    if (!(std::fabs(v) < 0x1p63L)) [[unlikely]] {
        Fault.Note(TMathFault::TKind::Round, "", v);
        return 0;
    }
    return std::llrint(v);
}

std::int64_t Round(long double v)
{
    return Raising([&](TMathFault& f) { return Round(v, f); });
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

float Interpolate(const TRefPoints& RefPoints, float x, TMathFault& Fault)
{
    const TFloatList& X = RefPoints.FX;
    const TFloatList& Y = RefPoints.FY;
    const std::int32_t n = RefPoints.Count();

    // A curve's own Y is checked as a step result is.
    const auto y = [&](std::int32_t i) {
        const float v = Narrow(Y.Get(i), CurveLookup, Fault);
        return Fault ? 0.0f : v;
    };
    float left = X.Get(0);
    const bool before = Less(x, left, Fault);
    if (Fault)
        return 0;
    if (before)
        return y(0);
    const bool after = Less(X.Get(n - 1), x, Fault);
    if (Fault)
        return 0;
    if (after)
        return y(n - 1);
    if (n == 1)
        return y(0);

    std::int32_t i = 0;
    float right = X.Get(1);
    while (i < n - 2) {
        const bool beyond = Less(right, x, Fault);
        if (Fault)
            return 0;
        if (!beyond)
            break;
        ++i;
        left = right;
        right = X.Get(i + 1);
    }

    const float y0 = Y.Get(i);
    const float dx = Narrow(static_cast<long double>(right) - left, CurveLookup, Fault);
    const float dy = Narrow(static_cast<long double>(Y.Get(i + 1)) - y0, CurveLookup, Fault);
    const float t = Narrow(static_cast<long double>(x) - left, CurveLookup, Fault);
    if (Fault)
        return 0;

    const long double product = static_cast<long double>(dy) * t;
    if (dx == 0) [[unlikely]] {
        NoteDivision(product, CurveLookup, Fault);
        return 0;
    }
    const float r = Narrow(y0 + product / dx, CurveLookup, Fault);
    return Fault ? 0 : r;
}

float Interpolate(const TRefPoints& RefPoints, float x)
{
    return Raising([&](TMathFault& f) { return Interpolate(RefPoints, x, f); });
}

float Evaluate(const TDependency& Dependency, TDatasets& Datasets, TMathFault& Fault)
{
    if (Dependency.FOperator == opNone && Dependency.FID != -1 && Dependency.FRefPoints->Count() > 0)
        return Interpolate(*Dependency.FRefPoints, Datasets.FindValueByID(Dependency.FID), Fault);

    const TDependencies& Children = *Dependency.FChildren;
    const std::int32_t n = Children.Count();
    if (n < 2)
        return 0.0f;

    // Every operand is finite (Evaluate never returns anything else), so the only faults left
    // are an out-of-range result and the divisions. Each step leaves at once on a fault.
    const auto operand = [&](std::int32_t k) { return Evaluate(Children.Get(k), Datasets, Fault); };
    float r = 0.0f;
    switch (Dependency.FOperator) {
    case opAdd:
        for (std::int32_t k = 0; k < n && !Fault; ++k) {
            const float v = operand(k);
            if (!Fault)
                r = Narrow(static_cast<long double>(v) + r, "ADD", Fault);
        }
        break;
    case opSubtract:
        r = operand(0);
        for (std::int32_t k = 1; k < n && !Fault; ++k) {
            const float v = operand(k);
            if (!Fault)
                r = Narrow(static_cast<long double>(r) - v, "SUBTRACT", Fault);
        }
        break;
    case opMultiply:
        r = operand(0);
        for (std::int32_t k = 1; k < n && !Fault; ++k) {
            const float v = operand(k);
            if (!Fault)
                r = Narrow(static_cast<long double>(v) * r, "MULTIPLY", Fault);
        }
        break;
    case opDivide:
        r = operand(0);
        for (std::int32_t k = 1; k < n && !Fault; ++k) {
            const float divisor = operand(k);
            if (Fault)
                break;
            if (divisor == 0) [[unlikely]] {
                NoteDivision(r, "DIVIDE", Fault);
                break;
            }
            r = Narrow(static_cast<long double>(r) / divisor, "DIVIDE", Fault);
        }
        break;
    case opModulo:
        r = operand(0);
        for (std::int32_t k = 1; k < n && !Fault; ++k) {
            const float divisor = operand(k);
            if (Fault)
                break;
            const std::int64_t a = Round(divisor, Fault);
            const std::int64_t b = Fault ? 0 : Round(r, Fault);
            if (Fault)
                break;
            if (a == 0) [[unlikely]] {
                Fault.Note(TMathFault::TKind::Modulo, "MODULO");
                break;
            }
            // Round refuses -2^63, so b / a cannot overflow; % keeps the dividend's sign.
            r = static_cast<float>(b % a);
        }
        break;
    default:
        break;
    }
    return Fault ? 0.0f : r;
}

float Evaluate(const TDependency& Dependency, TDatasets& Datasets)
{
    return Raising([&](TMathFault& f) { return Evaluate(Dependency, Datasets, f); });
}
