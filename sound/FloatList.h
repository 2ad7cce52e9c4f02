#pragma once
// TFloatList: an ordered, growable list of 32-bit floats. Every element keeps the exact 32 bits
// it was given (negative zero, infinities and NaN payloads included).

#include <cstdint>
#include <vector>

#include "base/EListError.h"

class TFloatList {
public:
    // Appends Value; returns its index (the count before the call).
    std::int32_t Add(float Value);
    // Raise EListError for an Index outside 0 .. Count-1 and change nothing.
    float Get(std::int32_t Index) const
    {
        CheckListIndex(Index, Count());
        return FItems[static_cast<std::size_t>(Index)];
    }
    void Put(std::int32_t Index, float Value);
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }

private:
    std::vector<float> FItems;
};
