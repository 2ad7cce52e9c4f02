/*
 * Builds small expression trees by hand, each with the value range and the playing step expected
 * of it, and holds RangeOf and HighestStep against them. The same trees then go through Evaluate
 * over a grid of input values, so the range is checked twice: against fixed numbers and against
 * what evaluation really gives. The grid finds a range that is too narrow, the fixed numbers also
 * one that is too wide.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/DXSounds.h"
#include "sound/uDatasets.h"
#include "sound/uDependency.h"
#include "sound/uDependencyRange.h"

namespace {

constexpr long double Inf = std::numeric_limits<long double>::infinity();

// The points go in as listed. The null children and opNone make the result a leaf; Id says which
// value drives it, and -1 ties it to none.
std::unique_ptr<TDependency> Curve(std::int32_t Id, const std::vector<TRefPoint>& Points)
{
    auto curve = std::make_unique<TRefPoints>();
    for (const TRefPoint& p : Points)
        curve->Add(p.X, p.Y);
    return std::make_unique<TDependency>(Id, std::move(curve), nullptr, opNone, dirNone);
}

// Takes over both operands. Their order counts for SUBTRACT, DIVIDE and MODULO, where a is the
// left side.
std::unique_ptr<TDependency> Op(TDependencyOperator Operator, std::unique_ptr<TDependency> a, std::unique_ptr<TDependency> b)
{
    auto children = std::make_unique<TDependencies>();
    children->Add(std::move(a));
    children->Add(std::move(b));
    return std::make_unique<TDependency>(-1, nullptr, std::move(children), Operator, dirNone);
}

// Two values, IDs 1 and 2, each swept over -100 .. 100.
std::unique_ptr<TDependency> A(std::vector<TRefPoint> Points) { return Curve(1, Points); }
std::unique_ptr<TDependency> B(std::vector<TRefPoint> Points) { return Curve(2, Points); }

TEST(DependencyRange, BoundsWhatEvaluateGivesAndTheStepItPlaysAt)
{
    struct TCase {
        const char* What;
        std::unique_ptr<TDependency> Tree; // null: no expression
        long double Lo, Hi;                 // the range expected, up to float rounding
        double Step;                        // the highest step of a 44.1 kHz wave on a 48 kHz output
    };
    // A step is source frames per output frame, so 44100 / 48000 = 0.91875 plays the file at its
    // own rate. Above a factor of 1 the table expects 1 + 0.975 * (Hi - 1) times that, 1.975 for
    // Hi = 2, until the ceiling cuts it off.
    const double fileOwn = 44100.0 / 48000.0, ceiling = double(MaxFrequency) / 48000.0;
    // The operands move independently, so bounds come from opposite ends: SUBTRACT of 0..1 and
    // 0..2 reaches 0 - 2 = -2 and 1 - 0 = 1.
    TCase cases[] = {
        {"no expression", nullptr, 0, 0, fileOwn},
        {"curve 0 to 1", A({{0, 0}, {100, 1}}), 0, 1, fileOwn},
        {"curve to 2 holds its ends", A({{-50, 0.5f}, {0, 2}, {50, -1}}), -1, 2, 1.975 * fileOwn},
        {"curve below the file's rate", A({{0, 0}, {100, 0.5f}}), 0, 0.5, fileOwn},
        {"leaf without a value", Curve(-1, {{0, 5}}), 0, 0, fileOwn},
        {"ADD of curves", Op(opAdd, A({{0, 0}, {1, 1}}), B({{0, 1}, {1, 2}})), 1, 3, 2.95 * fileOwn},
        {"SUBTRACT of curves", Op(opSubtract, A({{0, 0}, {1, 1}}), B({{0, 0}, {1, 2}})), -2, 1, fileOwn},
        {"MULTIPLY of curves", Op(opMultiply, A({{0, -1}, {1, 2}}), B({{0, 3}, {1, 4}})), -4, 8, ceiling},
        {"DIVIDE by a range without 0", Op(opDivide, A({{0, 1}, {1, 2}}), B({{0, 2}, {1, 4}})), 0.25, 1, fileOwn},
        {"DIVIDE by a range holding 0", Op(opDivide, A({{0, 1}, {1, 2}}), B({{0, -1}, {1, 1}})), -Inf, Inf, ceiling},
        {"MODULO by a bounded divisor", Op(opModulo, Op(opDivide, A({{0, 1}}), B({{0, -1}, {1, 1}})), B({{0, -3}, {1, 3}})),
         -3.5, 3.5, 3.4375 * fileOwn},
        {"MODULO of a bounded dividend", Op(opModulo, A({{0, 0}, {1, 10}}), B({{0, -3}, {1, 3}})), 0, 3.5, 3.4375 * fileOwn},
        {"MODULO of two unbounded", Op(opModulo, Op(opDivide, A({{0, 1}}), B({{0, -1}, {1, 1}})),
                                       Op(opDivide, B({{0, 1}}), A({{0, -1}, {1, 1}}))),
         -Inf, Inf, ceiling},
        {"high but bounded", Op(opMultiply, A({{0, 0}, {1, 1000}}), B({{0, 0}, {1, 1000}})), 0, 1e6, ceiling},
    };
    TDatasets values;
    values.Add(TDataset{0.0f, "A", 1, -1});
    values.Add(TDataset{0.0f, "B", 2, -1});
    for (const TCase& c : cases) {
        EXPECT_NEAR(HighestStep(c.Tree.get(), 44100, 48000), c.Step, 1e-4) << c.What;
        if (!c.Tree)
            continue;
        const TValueRange range = RangeOf(*c.Tree);
        // Infinities are compared for equality because Inf - Inf is NaN, which would fail the
        // tolerance test. The tolerance grows with the size: 1e-5 around 0, about 10 around 1e6.
        const auto near = [](long double Got, long double Want) {
            return std::isinf(Want) ? Got == Want : std::fabs(Got - Want) <= 1e-5L * (1 + std::fabs(Want));
        };
        EXPECT_TRUE(near(range.Lo, c.Lo)) << c.What << ": from " << double(range.Lo);
        EXPECT_TRUE(near(range.Hi, c.Hi)) << c.What << ": to " << double(range.Hi);
        // Whatever the server sends, the value stays in the range.
        for (float a = -2.0f; a <= 2.0f; a += 0.125f)
            for (float b = -2.0f; b <= 2.0f; b += 0.125f) {
                // Steps of 0.125 are exact in binary, so the grid hits 0, 1 and 2 exactly and also
                // runs past the curves' end points.
                values.SetValueByID(1, a);
                values.SetValueByID(2, b);
                TMathFault fault;
                const long double v = Evaluate(*c.Tree, values, fault);
                // After a fault, as where a divisor crosses 0, there is no result to hold against
                // the range.
                if (fault)
                    continue;
                EXPECT_GE(v, range.Lo) << c.What << " at " << a << ", " << b;
                EXPECT_LE(v, range.Hi) << c.What << " at " << a << ", " << b;
            }
    }
}

} // namespace
