/*
 * Tests the arithmetic behind sound expressions: curve lookup, rounding to 64-bit integers, and
 * trees of operators over registry values. A leaf finds its value by ID and sends it through its
 * curve; an operator node combines its children from left to right, rounding every step to 32
 * bits. Faults are raised as exceptions or noted in a TMathFault, and both forms must agree. The
 * last tests cover ownership: a node owns its curve and children, and subtrees are destroyed in a
 * fixed order.
 */
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/EListError.h"
#include "sound/uDatasets.h"
#include "sound/uDependency.h"

namespace {

constexpr float Inf = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The name of the arithmetic error that F raises, or "" when it returns normally.
template <class F>
std::string FaultOf(F&& f)
{
    // Turns an exception into a word, so that a table can list results and faults side by side.
    // Any other exception passes through and fails the test. Every caught error must also bring a
    // text.
    try {
        f();
        return "";
    } catch (const EZeroDivide& e) {
        EXPECT_NE(std::string(e.what()), "");
        return "EZeroDivide";
    } catch (const EInvalidOp& e) {
        EXPECT_NE(std::string(e.what()), "");
        return "EInvalidOp";
    } catch (const EOverflow& e) {
        EXPECT_NE(std::string(e.what()), "");
        return "EOverflow";
    } catch (const EDivByZero& e) {
        EXPECT_NE(std::string(e.what()), "");
        return "EDivByZero";
    }
}

// The shared base lets a caller catch all four faults as EMathError, as the test of noted faults
// does.
static_assert(std::is_base_of_v<EMathError, EZeroDivide> && std::is_base_of_v<EMathError, EInvalidOp> &&
              std::is_base_of_v<EMathError, EOverflow> && std::is_base_of_v<EMathError, EDivByZero> &&
              std::is_base_of_v<std::runtime_error, EMathError>);

// Keeps the points in the given order without sorting, so tests can build curves that do not
// ascend in x.
std::unique_ptr<TRefPoints> Curve(const std::vector<TRefPoint>& Points)
{
    auto curve = std::make_unique<TRefPoints>();
    for (const TRefPoint& p : Points)
        curve->Add(p.X, p.Y);
    return curve;
}

// A leaf is a node with opNone and no children. Both lists are handed over to it.
std::unique_ptr<TDependency> Leaf(std::int32_t Id, const std::vector<TRefPoint>& Points)
{
    return std::make_unique<TDependency>(Id, Curve(Points), std::make_unique<TDependencies>(), opNone, dirNone);
}

// The registry the trees below read: ID 1 is a value the tests set, ID 2 is always 0.
class Expressions : public ::testing::Test {
protected:
    static constexpr std::int32_t ValueID = 1;
    static constexpr std::int32_t ConstantID = 2;
    TDatasets FDatasets;

    // Two records exist before each test starts. Tests that count lookups through Count begin from
    // this 2.
    void SetUp() override
    {
        FDatasets.Add(TDataset{0.0f, "Value", ValueID, -1});
        FDatasets.Add(TDataset{0.0f, "Zero", ConstantID, -1});
    }

    // A single-point curve yields its Y for every input.
    static std::unique_ptr<TDependency> Constant(float c) { return Leaf(ConstantID, {{0.0f, c}}); }

    // Takes the children over one by one, so the finished tree owns everything. The ID -1 and the
    // empty curve leave the result to the operator alone.
    static std::unique_ptr<TDependency> Node(TDependencyOperator Op, std::vector<std::unique_ptr<TDependency>> Children)
    {
        auto list = std::make_unique<TDependencies>();
        for (auto& child : Children)
            list->Add(std::move(child));
        return std::make_unique<TDependency>(-1, std::make_unique<TRefPoints>(), std::move(list), Op, dirNone);
    }

    // Wraps each number in a constant leaf, so operands take the same path through registry and
    // curve as real ones. That adds no records, because the ID they use is registered.
    static std::unique_ptr<TDependency> Node(TDependencyOperator Op, const std::vector<float>& Operands)
    {
        std::vector<std::unique_ptr<TDependency>> children;
        for (float c : Operands)
            children.push_back(Constant(c));
        return Node(Op, std::move(children));
    }
};

} // namespace

TEST(Interpolate, CurvesAndTheirFaults)
{
    // Inside a segment the result is Y + dy * t / dx, so 0 + 100 * 2.5 / 10 = 25. Past the last
    // point the curve is flat, and this is decided before any segment is searched: with the points
    // 0, 10, 5 an input of 7 gives 50, not 70. An input equal to the first x still uses the first
    // segment, which is why two points at x = 0 end in 0 / 0.
    const struct {
        const char* What;
        std::vector<TRefPoint> Points;
        float X;
        float Expected;
        // Empty means that the call returns normally. Results are checked as well as inputs, so
        // even a Y taken straight from a point raises when it is infinite or NaN.
        const char* Fault;
    } cases[] = {
        {"below the first point", {{0, 0}, {10, 100}}, -5, 0, ""},
        {"at the first point", {{0, 0}, {10, 100}}, 0, 0, ""},
        {"inside", {{0, 0}, {10, 100}}, 2.5f, 25, ""},
        {"at the last point", {{0, 0}, {10, 100}}, 10, 100, ""},
        {"above the last point", {{0, 0}, {10, 100}}, 12, 100, ""},
        {"+inf is flat beyond the end", {{0, 0}, {10, 100}}, Inf, 100, ""},
        {"-inf is flat before the start", {{0, 0}, {10, 100}}, -Inf, 0, ""},
        {"NaN reaches a comparison", {{0, 0}, {10, 100}}, NaN, 0, "EInvalidOp"},

        {"inner point uses the segment ending there", {{0, 0}, {10, 100}, {20, 0}}, 10, 100, ""},
        {"second segment", {{0, 0}, {10, 100}, {20, 0}}, 15, 50, ""},
        {"falling segment", {{0, 0}, {10, 100}, {20, 0}}, 17.5f, 25, ""},

        {"single point, at it", {{3, 7}}, 3, 7, ""},
        {"single point, left", {{3, 7}}, -1e30f, 7, ""},
        {"single point, right", {{3, 7}}, Inf, 7, ""},
        {"single point, NaN", {{3, 7}}, NaN, 0, "EInvalidOp"},

        {"coincident X at x: 0 / 0", {{0, 0}, {0, 5}, {10, 10}}, 0, 0, "EInvalidOp"},
        {"coincident X, later segment", {{0, 0}, {0, 5}, {10, 10}}, 5, 7.5f, ""},

        {"not ascending, above the last X", {{0, 0}, {10, 100}, {5, 50}}, 7, 50, ""},
        {"not ascending, first segment", {{0, 0}, {10, 100}, {5, 50}}, 3, 30, ""},

        {"NaN among the points", {{0, 0}, {NaN, 1}, {10, 100}}, 5, 0, "EInvalidOp"},
        {"dx beyond the float range", {{-3e38f, 0}, {3e38f, 1}}, 0, 0, "EOverflow"},
        {"dy beyond the float range", {{0, -3e38f}, {1, 3e38f}}, 0.5f, 0, "EOverflow"},
        {"infinite Y returned as it is", {{0, Inf}, {1, 0}}, -1, 0, "EOverflow"},
        {"infinite Y in the segment", {{0, Inf}, {1, 0}}, 0.5f, 0, "EOverflow"},
        {"NaN Y", {{0, 0}, {1, NaN}}, 2, 0, "EInvalidOp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const auto curve = Curve(c.Points);
        float result = 0;
        // The lambda stores the result outside, because FaultOf hands back just the name of the
        // fault.
        EXPECT_EQ(FaultOf([&] { result = Interpolate(*curve, c.X); }), c.Fault);
        // After a fault there is no result to compare, so Expected is a mere filler in those rows.
        if (*c.Fault == '\0') {
            EXPECT_EQ(result, c.Expected);
        }
    }
}

// dx, dy and t are each rounded to 32 bits, then Y[i] + dy * t / dx is computed in 80 bits and
// rounded once. Both cases were found by a search: a double-precision implementation, with or
// without the 32-bit roundings, gives a different float.
TEST(Interpolate, RoundsLikeTheExtendedFormat)
{
    {
        SCOPED_TRACE("the 32-bit rounding of dy and t counts");
        const auto curve = Curve({{9, 0.046f}, {11, 729}});
        const float x = 10.9f;
        // The same formula in doubles, without rounding dy and t on the way. The check below that
        // it gives another float proves that this input really tells the two methods apart.
        const double allDouble = 0.046f + (729.0 - 0.046f) * (static_cast<double>(x) - 9) / (11.0 - 9);
        EXPECT_EQ(Interpolate(*curve, x), 0x1.5a46acp+9f);
        EXPECT_NE(static_cast<float>(allDouble), 0x1.5a46acp+9f);
    }
    {
        SCOPED_TRACE("the quotient and sum keep 64 bits");
        // dy * t / dx lies a hair above 2^-24: in 80 bits the sum rounds up from the midpoint
        // between 1 and the next float, in 64-bit doubles it lands on the midpoint and rounds to
        // even.
        const float x1 = 9815229.0f;
        const float x = 0x1.b27726p+0f;
        const float y1 = 0x1.583f82p+0f;
        const auto curve = Curve({{0, 1}, {x1, y1}});
        const double viaDouble = 1.0 + static_cast<double>(y1 - 1.0f) * x / x1;
        EXPECT_EQ(Interpolate(*curve, x), 0x1.000002p+0f);
        // Shows that doubles do land on 1 here, so an implementation that used them would fail the
        // check above.
        EXPECT_EQ(static_cast<float>(viaDouble), 1.0f);
    }
}

// Interpolate needs at least one point. Evaluate has to test for an empty curve itself, since a
// leaf without points yields 0 and no error.
TEST(Interpolate, EmptyCurveIsAnIndexError)
{
    TRefPoints curve;
    EXPECT_THROW(Interpolate(curve, 0), EListError);
}

TEST(Round, NearestWithTiesToEvenOn64Bits)
{
    // Ties go to the even neighbour: 0.5 gives 0, 1.5 and 2.5 both give 2. The accepted range is
    // symmetric, so -2^63 is refused although a 64-bit integer could hold it.
    const struct {
        // The rows next to 2^63 need a 64-bit significand. As a double, 2^63 - 1 would already be
        // 2^63 and the expected fault would change.
        long double V;
        std::int64_t Expected;
        const char* Fault;
    } cases[] = {
        {0.5L, 0, ""},
        {1.5L, 2, ""},
        {2.5L, 2, ""},
        {-0.5L, 0, ""},
        {-1.5L, -2, ""},
        {-2.5L, -2, ""},
        {2.4999999L, 2, ""},
        {1e18L, 1000000000000000000, ""},
        {0x1p63L - 1, std::numeric_limits<std::int64_t>::max(), ""},
        {-0x1p63L + 1, -std::numeric_limits<std::int64_t>::max(), ""},
        {0x1p63L, 0, "EInvalidOp"},
        {-0x1p63L, 0, "EInvalidOp"},
        {1e30L, 0, "EInvalidOp"},
        {std::numeric_limits<long double>::infinity(), 0, "EInvalidOp"},
        {std::numeric_limits<long double>::quiet_NaN(), 0, "EInvalidOp"},
    };
    for (const auto& c : cases) {
        // The cast serves the trace text alone; Round gets the full value.
        SCOPED_TRACE(static_cast<double>(c.V));
        std::int64_t result = 0;
        EXPECT_EQ(FaultOf([&] { result = Round(c.V); }), c.Fault);
        if (*c.Fault == '\0') {
            EXPECT_EQ(result, c.Expected);
        }
    }
}

TEST_F(Expressions, OperatorsLeftToRight)
{
    // Operands are combined in pairs from the left: {100, 7, 3} is 100 mod 7 = 2, then 2 mod 3 =
    // 2. {0, 2, 0} passes the first division and then fails on 0 / 0. Modulo rounds first, so 7.5
    // mod 2 is 8 mod 2 = 0, and a divisor of 0.5 becomes 0. For 1e30 mod 0.2 the dividend fails to
    // round, which is reported ahead of the zero divisor.
    const struct {
        TDependencyOperator Op;
        std::vector<float> Operands;
        float Expected;
        // A division of a nonzero number by zero and 0 / 0 are different faults, and a zero
        // divisor in modulo is a third.
        const char* Fault;
    } cases[] = {
        // An operator needs two operands.
        {opAdd, {}, 0, ""},
        {opAdd, {5}, 0, ""},
        {opDivide, {0}, 0, ""},
        {opAdd, {1, 2, 3}, 6, ""},
        {opSubtract, {10, 3, 2}, 5, ""},
        {opMultiply, {2, 3, -4}, -24, ""},
        {opDivide, {8, 2, 2}, 2, ""},
        {opDivide, {1, 3}, 1.0f / 3.0f, ""},
        // Every step is rounded to 32 bits: 1 + 2^-30 is 1 again.
        {opAdd, {1, 0x1p-30f, -1}, 0, ""},
        {opSubtract, {1, -0x1p-30f, 1}, 0, ""},

        {opDivide, {1, 0}, 0, "EZeroDivide"},
        {opDivide, {-1, -0.0f}, 0, "EZeroDivide"},
        {opDivide, {0, 0}, 0, "EInvalidOp"},
        {opDivide, {0, 2, 0}, 0, "EInvalidOp"},
        {opMultiply, {1e20f, 1e20f}, 0, "EOverflow"},
        {opAdd, {3e38f, 3e38f}, 0, "EOverflow"},
        {opSubtract, {-3e38f, 3e38f}, 0, "EOverflow"},
        {opDivide, {1e30f, 1e-30f}, 0, "EOverflow"},
        {opMultiply, {3.4028235e38f, 1}, 3.4028235e38f, ""},

        // Modulo on rounded 64-bit integers, with the sign of the dividend.
        {opModulo, {7.5f, 2}, 0, ""},
        {opModulo, {6.5f, 4}, 2, ""},
        {opModulo, {-7, 3}, -1, ""},
        {opModulo, {7, -3}, 1, ""},
        {opModulo, {7, 2.5f}, 1, ""},
        {opModulo, {100, 7, 3}, 2, ""},
        {opModulo, {0x1p62f, 3}, 1, ""},
        {opModulo, {5, 0.4f}, 0, "EDivByZero"},
        {opModulo, {5, 0.5f}, 0, "EDivByZero"},
        {opModulo, {5, -0.5f}, 0, "EDivByZero"},
        {opModulo, {5, 0.6f}, 0, ""},
        {opModulo, {0x1p63f, 3}, 0, "EInvalidOp"},
        {opModulo, {3, -0x1p63f}, 0, "EInvalidOp"},
        // Both operands are rounded before the division is checked.
        {opModulo, {1e30f, 0.2f}, 0, "EInvalidOp"},

        // Not an operator: no result, no error.
        {opNone, {1, 0}, 0, ""},
        {static_cast<TDependencyOperator>(9), {1, 0}, 0, ""},
    };
    for (const auto& c : cases) {
        // The operator is printed as a number, which also works for 9, a value outside the
        // enumeration. The first operand is read only if there is one.
        SCOPED_TRACE(testing::Message() << "operator " << int(c.Op) << ", " << c.Operands.size() << " operands, first "
                                        << (c.Operands.empty() ? 0.0f : c.Operands[0]));
        const auto tree = Node(c.Op, c.Operands);
        float result = 0;
        EXPECT_EQ(FaultOf([&] { result = Evaluate(*tree, FDatasets); }), c.Fault);
        if (*c.Fault == '\0') {
            EXPECT_EQ(result, c.Expected);
            // A result that is returned without a fault must be finite, since infinities and NaN
            // are reported as faults.
            EXPECT_TRUE(std::isfinite(result));
        }
    }
}

TEST_F(Expressions, LeavesReadTheRegistry)
{
    const std::vector<TRefPoint> ramp = {{0, 0}, {10, 100}};
    // An ID of -1 or an empty curve makes a leaf yield 0 without looking at the value, so even a
    // NaN in the registry causes no fault there.
    const struct {
        const char* What;
        std::int32_t Id;
        std::vector<TRefPoint> Points;
        float Value;
        float Expected;
        const char* Fault;
    } cases[] = {
        {"inside the curve", ValueID, ramp, 2.5f, 25, ""},
        {"negative zero", ValueID, ramp, -0.0f, 0, ""},
        {"+inf from the server", ValueID, ramp, Inf, 100, ""},
        {"-inf from the server", ValueID, ramp, -Inf, 0, ""},
        {"NaN from the server", ValueID, ramp, NaN, 0, "EInvalidOp"},
        {"no ID", -1, ramp, 2.5f, 0, ""},
        {"no ID ignores a NaN", -1, ramp, NaN, 0, ""},
        {"empty curve", ValueID, {}, 2.5f, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Set anew for each row, because all rows share one registry and the NaN of an earlier row
        // would otherwise remain.
        FDatasets.SetValueByID(ValueID, c.Value);
        const auto leaf = Leaf(c.Id, c.Points);
        float result = 0;
        EXPECT_EQ(FaultOf([&] { result = Evaluate(*leaf, FDatasets); }), c.Fault);
        if (*c.Fault == '\0') {
            EXPECT_EQ(result, c.Expected);
        }
    }
    // Still the two records from SetUp. A search for ID -1 would have found nothing and appended
    // one, so the count shows that such leaves are not looked up at all.
    EXPECT_EQ(FDatasets.Count(), 2);
}

TEST_F(Expressions, AnOperatorNodeIsNoLeafEvenWithACurve)
{
    FDatasets.SetValueByID(ValueID, 5);
    // As a leaf this node would yield 50 for the value 5. The operator takes precedence, and with
    // null children it has no operands, so the result is 0.
    const auto node = std::make_unique<TDependency>(ValueID, Curve({{0, 0}, {10, 100}}), nullptr, opAdd, dirNone);
    EXPECT_EQ(Evaluate(*node, FDatasets), 0.0f);
}

// A leaf with an ID the registry lacks appends an entry when it is evaluated, which shows which
// children were evaluated and how often.
TEST_F(Expressions, ChildrenAreEvaluatedInOrderOnceAndNotAfterAFault)
{
    const std::int32_t missing = 77;
    // The appended record has ID -1, not 77, so each evaluation of a probe misses again and adds
    // exactly one record. Its single point makes it yield 4.
    const auto probe = [&] { return Leaf(missing, {{0, 4}}); };
    {
        std::vector<std::unique_ptr<TDependency>> children;
        children.push_back(probe());
        children.push_back(probe());
        children.push_back(probe());
        const auto sum = Node(opAdd, std::move(children));
        EXPECT_EQ(Evaluate(*sum, FDatasets), 12.0f);
        // Two records from SetUp plus one for each of the three probes. A child evaluated twice
        // would show up here as a sixth.
        EXPECT_EQ(FDatasets.Count(), 5);
    }
    {
        std::vector<std::unique_ptr<TDependency>> children;
        children.push_back(Constant(1));
        children.push_back(Constant(0));
        children.push_back(probe());
        const auto quotient = Node(opDivide, std::move(children));
        // 1 / 0 fails at the second operand, so the probe in third place must not run and the
        // count stays at 5.
        EXPECT_EQ(FaultOf([&] { Evaluate(*quotient, FDatasets); }), "EZeroDivide");
        EXPECT_EQ(FDatasets.Count(), 5) << "the operand after the fault was evaluated";
    }
    {
        std::vector<std::unique_ptr<TDependency>> children;
        children.push_back(probe());
        const auto lone = Node(opAdd, std::move(children));
        // With fewer than two operands the node returns 0 before it evaluates anything.
        EXPECT_EQ(Evaluate(*lone, FDatasets), 0.0f);
        EXPECT_EQ(FDatasets.Count(), 5) << "a lone operand was evaluated";
    }
}

// The update pass of a link host notes a fault instead of raising it; what it hands on must be
// the very error the throwing form raises, text and type.
TEST_F(Expressions, ANotedFaultIsTheErrorRaised)
{
    // Only the first row reads this value. The others use the constant record, so the NaN does not
    // disturb them.
    FDatasets.SetValueByID(ValueID, NaN);
    const struct {
        const char* What;
        std::unique_ptr<TDependency> Tree;
        const char* Text;
    } cases[] = {
        {"NaN in the lookup", Leaf(ValueID, {{0, 0}, {1, 1}}),
         "Invalid floating point operation in the curve lookup: a value that is not a number was compared"},
        {"a curve's own Y", Leaf(ConstantID, {{0, Inf}}),
         "Floating point overflow in the curve lookup: the result exceeds the 32-bit float range"},
        {"overflow", Node(opMultiply, {1e20f, 1e20f}),
         "Floating point overflow in MULTIPLY: the result exceeds the 32-bit float range"},
        {"1 / 0", Node(opDivide, std::vector<float>{1, 0}), "Floating point division by zero in DIVIDE"},
        {"0 / 0", Node(opDivide, std::vector<float>{0, 0}), "Invalid floating point operation in DIVIDE: 0 divided by 0"},
        {"modulo by 0", Node(opModulo, {5, 0.4f}), "Division by zero in MODULO: the divisor rounds to 0"},
        {"modulo of 2^63", Node(opModulo, {0x1p63f, 3}),
         "Invalid floating point operation: 9.22337204e+18 cannot be rounded to a 64-bit integer"},
    };
    // Gives type and text as one string, so that a single comparison covers both.
    const auto typeAndText = [](const auto& Raise) -> std::string {
        try {
            Raise();
        } catch (const EMathError& e) {
            // The bare throw raises the exception being handled once more, which lets FaultOf name
            // its type. It works only while the catch block is active.
            return FaultOf([&] { throw; }) + ": " + e.what();
        }
        return "no error";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string raised = typeAndText([&] { Evaluate(*c.Tree, FDatasets); });
        EXPECT_NE(raised.find(std::string(": ") + c.Text), std::string::npos) << raised;
        // A new object for every row, so a fault noted earlier cannot pass for the present one.
        TMathFault fault;
        // The noting form returns 0 on a fault, which is also a valid result. Callers must
        // therefore look at the fault object and not at the number.
        EXPECT_EQ(Evaluate(*c.Tree, FDatasets, fault), 0.0f);
        // ASSERT stops the test here, because Error gives a null pointer when nothing was noted
        // and rethrowing a null pointer is undefined.
        ASSERT_TRUE(fault);
        EXPECT_EQ(typeAndText([&] { std::rethrow_exception(fault.Error()); }), raised);
        EXPECT_EQ(typeAndText([&] { fault.Raise(); }), raised);
    }
    EXPECT_EQ(TMathFault().Error(), nullptr);
}

TEST_F(Expressions, NestedTree)
{
    // (value on 0..10 -> 0..1) * 3 - (7 mod 4), value 5: 1.5 - 3
    FDatasets.SetValueByID(ValueID, 5);
    // The children go into a vector by push_back because a braced list would have to copy them,
    // and unique_ptr cannot be copied.
    std::vector<std::unique_ptr<TDependency>> product;
    product.push_back(Leaf(ValueID, {{0, 0}, {10, 1}}));
    product.push_back(Constant(3));
    std::vector<std::unique_ptr<TDependency>> difference;
    // Moving empties product, so its two leaves must have been added before this line.
    difference.push_back(Node(opMultiply, std::move(product)));
    difference.push_back(Node(opModulo, std::vector<float>{7, 4}));
    const auto tree = Node(opSubtract, std::move(difference));
    EXPECT_EQ(Evaluate(*tree, FDatasets), -1.5f);
}

namespace {

// A node that notes its tag when its destruction begins, before its own curve and children go.
class TTagged : public TDependency {
public:
    // Keeps a reference to the log, so the log must outlive every node that writes to it.
    TTagged(std::string Tag, std::vector<std::string>& Log, std::unique_ptr<TDependencies> Children)
        : TDependency(-1, nullptr, std::move(Children), opAdd, dirNone), FTag(std::move(Tag)), FLog(Log)
    {
    }
    // The destructor of a derived class runs before that of its base. The tag is therefore written
    // before the base releases the children, which puts a parent ahead of its subtree in the log.
    ~TTagged() override { FLog.push_back(FTag); }

private:
    std::string FTag;
    std::vector<std::string>& FLog;
};

} // namespace

TEST(DependencyOwnership, NodesAreDestroyedFirstToLastWithTheirSubtrees)
{
    // The live count spans all nodes in the program, so the test compares against the count at its
    // start and not against zero.
    const std::int64_t before = TDependency::LiveCount();
    std::vector<std::string> log;
    // Moves the children into a list that the new node then owns. The log is captured by reference
    // and shared by all nodes.
    const auto make = [&](const char* Tag, std::vector<std::unique_ptr<TDependency>> Children) {
        auto list = std::make_unique<TDependencies>();
        for (auto& child : Children)
            list->Add(std::move(child));
        return std::make_unique<TTagged>(Tag, log, std::move(list));
    };
    {
        std::vector<std::unique_ptr<TDependency>> a;
        a.push_back(make("A0", {}));
        a.push_back(make("A1", {}));
        std::vector<std::unique_ptr<TDependency>> root;
        root.push_back(make("A", std::move(a)));
        root.push_back(make("B", {}));
        root.push_back(make("C", {}));
        const auto tree = make("R", std::move(root));
        // Six nodes: R, its children A, B and C, and the two below A.
        EXPECT_EQ(TDependency::LiveCount(), before + 6);
    }
    // Each node comes before its children, and a subtree is finished before the next sibling
    // begins: A, A0 and A1 go before B.
    EXPECT_EQ(log, (std::vector<std::string>{"R", "A", "A0", "A1", "B", "C"}));
    EXPECT_EQ(TDependency::LiveCount(), before);

    log.clear();
    TDependencies list;
    EXPECT_EQ(list.Add(make("0", {})), 0);
    EXPECT_EQ(list.Add(make("1", {})), 1);
    EXPECT_EQ(list.Add(make("2", {})), 2);
    // Destroys that one node at once and closes the gap. Two nodes remain, at 0 and 1, which is
    // why Delete(2) below must raise an error.
    list.Delete(1);
    EXPECT_EQ(log, std::vector<std::string>{"1"});
    ASSERT_EQ(list.Count(), 2);
    EXPECT_THROW(list.Delete(2), EListError);
    EXPECT_THROW(list.Get(-1), EListError);
    list.Clear();
    EXPECT_EQ(log, (std::vector<std::string>{"1", "0", "2"}));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(TDependency::LiveCount(), before);
}

TEST(DependencyOwnership, ConstructorStoresItsArgumentsInOrder)
{
    auto curve = Curve({{1, 2}, {3, 4}});
    // The address is taken before the move, which leaves curve null. Equal addresses later prove
    // that the node took over this very object and made no copy.
    const TRefPoints* curveAddress = curve.get();
    auto children = std::make_unique<TDependencies>();
    children->Add(Leaf(5, {}));
    const TDependencies* childrenAddress = children.get();

    const TDependency node(9, std::move(curve), std::move(children), opModulo, dirBoth);
    EXPECT_EQ(node.FID, 9);
    EXPECT_EQ(node.FRefPoints.get(), curveAddress);
    EXPECT_EQ(node.FChildren.get(), childrenAddress);
    EXPECT_EQ(node.FOperator, opModulo);
    EXPECT_EQ(node.FDirection, dirBoth);
    EXPECT_EQ(node.FChildren->Get(0).FID, 5);
    EXPECT_EQ(node.FRefPoints->GetPoint(1).X, 3.0f);
    EXPECT_EQ(node.FRefPoints->GetPoint(1).Y, 4.0f);
    EXPECT_THROW(node.FRefPoints->GetPoint(2), EListError);

    // Null lists are replaced by empty ones, so code that walks a tree can read Count without
    // testing for null first.
    const TDependency bare(-1, nullptr, nullptr, opNone, dirNone);
    EXPECT_EQ(bare.FRefPoints->Count(), 0);
    EXPECT_EQ(bare.FChildren->Count(), 0);
}
