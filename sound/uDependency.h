#pragma once
// Dependency expressions: trees of TDependency nodes that compute one number from the current
// values of the dataset registry. A leaf maps one registry value through a piecewise-linear curve
// (TRefPoints); an inner node combines its children, left to right, with one operator.
// Trees are built once by the sound-set loader and only read afterwards. Main thread only;
// nothing is locked.
//
// Arithmetic. Values are 32-bit floats; every step is computed in the x87 80-bit extended format
// (long double) and its result rounded to a 32-bit float before the next step. Rounding to an
// integer is to nearest with ties to even, and the code expects the default floating-point
// environment (round to nearest; the build refuses targets whose long double is not the x87
// format). Faults are detected by explicit tests on the operands and results, not by the
// floating-point exception flags, and are raised as EMathError:
//   EZeroDivide  a non-zero (or infinite) dividend divided by zero;
//   EInvalidOp   0 / 0; a NaN reaching a comparison of the curve lookup or a Round; Round of a
//                magnitude of 2^63 or more (-2^63 included); any step whose result is NaN;
//   EOverflow    any step whose result, rounded to a 32-bit float, is infinite;
//   EDivByZero   a modulo whose divisor rounds to 0.
// Where this differs from bare x87 behaviour it is because no infinity or NaN may leave
// Evaluate: x87 hands a NaN operand on quietly and lets an infinite operand through without an
// overflow, while here every step that yields NaN or infinity fails, whatever its operands. A
// curve's own Y that the lookup returns unchanged is checked the same way. Infinite inputs that
// need no arithmetic stay harmless: a leaf whose curve is flat beyond its ends maps +inf and
// -inf to its last and first Y without error.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sound/FloatList.h"
#include "sound/uOwningList.h"

class TDatasets;

class EMathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EZeroDivide : public EMathError {
public:
    using EMathError::EMathError;
};
class EInvalidOp : public EMathError {
public:
    using EMathError::EMathError;
};
class EOverflow : public EMathError {
public:
    using EMathError::EMathError;
};
class EDivByZero : public EMathError {
public:
    using EMathError::EMathError;
};

// The arithmetic fault that ended an evaluation, kept instead of raised: for a caller that runs
// evaluations after every value message and may meet a fault on every one, where unwinding the
// stack each time would cost many times the evaluation. Raise or Error give the EMathError the
// throwing functions below raise, with the same text. Empty until a fault is noted; the first
// fault noted stays.
class TMathFault {
public:
    enum class TKind { None, NotANumber, Overflow, ZeroByZero, ZeroDivide, Unordered, Round, Modulo };

    explicit operator bool() const { return FKind != TKind::None; }
    // Notes a fault of Kind in the step Where (a static text), for TKind::Round of the value Value.
    void Note(TKind Kind, const char* Where, long double Value = 0)
    {
        if (FKind == TKind::None) {
            FKind = Kind;
            FWhere = Where;
            FValue = Value;
        }
    }
    [[noreturn]] void Raise() const;
    // The error, made without being thrown; empty when no fault was noted.
    std::exception_ptr Error() const;

private:
    TKind FKind = TKind::None;
    const char* FWhere = "";
    long double FValue = 0;
};

// v rounded to the nearest 64-bit signed integer, ties to even. Raises EInvalidOp for NaN and
// for a magnitude of 2^63 or more; the second form notes it in Fault and gives 0.
std::int64_t Round(long double v);
std::int64_t Round(long double v, TMathFault& Fault);

struct TRefPoint {
    float X;
    float Y;
};

// One curve: point i is (FX[i], FY[i]), in the order added. Nothing sorts the points; the curve
// lookup expects ascending X.
class TRefPoints {
public:
    // Appends the point; returns its index (the count before the call).
    std::int32_t Add(float X, float Y);
    // Raises EListError for an Index outside 0 .. Count-1.
    TRefPoint GetPoint(std::int32_t Index) const;
    std::int32_t Count() const { return FX.Count(); }

private:
    friend float Interpolate(const TRefPoints& RefPoints, float x, TMathFault& Fault);

    TFloatList FX;
    TFloatList FY;
};

// Codes as stored in one byte; a node may carry a code outside the named ones.
enum TDependencyOperator : std::uint8_t {
    opNone = 0, // a leaf
    opAdd = 1,
    opSubtract = 2,
    opMultiply = 3,
    opDivide = 4,
    opModulo = 5,
};

// Only the direction of a sound's trigger root is read (by the update pass); evaluation
// ignores it.
enum TTriggerDirection : std::uint8_t {
    dirNone = 0,
    dirUp = 1,
    dirDown = 2,
    dirBoth = 3,
};

class TDependency;

// A node's operands, in order.
class TDependencies : public TOwningList<TDependency> {};

// One node of an expression tree. It owns its curve and its child list; destroying it destroys
// the curve, then the children first to last (each with its own subtree), then the child list.
// The fields are read-only once the node is built.
class TDependency {
public:
    // Takes ownership of RefPoints and Children; a null one stands for an empty one. The
    // argument order is the one the sound-set loader uses: value ID, curve, child list,
    // operator, direction.
    TDependency(std::int32_t ID, std::unique_ptr<TRefPoints> RefPoints, std::unique_ptr<TDependencies> Children,
                TDependencyOperator Operator, TTriggerDirection Direction);
    TDependency(const TDependency&) = delete;
    TDependency& operator=(const TDependency&) = delete;
    // Virtual so that a node made as a derived class is destroyed as such by its owning list.
    virtual ~TDependency();

    // Diagnostic: the number of TDependency nodes alive in the process right now.
    static std::int64_t LiveCount() { return FLiveCount.load(std::memory_order_relaxed); }

    std::unique_ptr<TRefPoints> FRefPoints; // the leaf's curve; empty in operator nodes
    std::int32_t FID;                       // registry value the leaf reads; -1 for none
    TDependencyOperator FOperator;          // opNone for a leaf
    TTriggerDirection FDirection;
    std::unique_ptr<TDependencies> FChildren; // the operands in order; empty in leaves

private:
    static std::atomic<std::int64_t> FLiveCount;
};

// The curve's value at x: the first Y left of the first point, the last Y right of the last
// point, otherwise linear on the first segment whose right end is at or above x (or the last
// segment). dx, dy and t are rounded to 32-bit floats; Y[i] + dy * t / dx is computed in
// extended precision and rounded once. RefPoints must hold at least one point (EListError
// otherwise). Raises EMathError as described at the top of this header; the second form notes
// it in Fault and gives 0.
float Interpolate(const TRefPoints& RefPoints, float x);
float Interpolate(const TRefPoints& RefPoints, float x, TMathFault& Fault);

// The value of the tree rooted at Dependency. A leaf (opNone, an ID other than -1, a non-empty
// curve) interpolates the value that Datasets.FindByID(ID) returns; a lookup that misses appends
// to the registry. Any other node with fewer than two children, an opNone node and a node with a
// code outside the five operators give 0.0 without evaluating their children. Children are
// evaluated in order, each once. The result is always finite; an arithmetic fault raises
// EMathError and leaves at once, with nothing of the partial result kept. The second form notes
// the fault in Fault instead, leaves at once as well and gives 0.
float Evaluate(const TDependency& Dependency, TDatasets& Datasets);
float Evaluate(const TDependency& Dependency, TDatasets& Datasets, TMathFault& Fault);
