#pragma once
// TIntegerList: an ordered, growable list of 32-bit signed integers with an ascending sort.

#include <cstdint>
#include <vector>

#include "base/EListError.h"

class TIntegerList {
public:
    // Appends Value; returns its index (the count before the call).
    std::int32_t Add(std::int32_t Value);
    // Raises EListError for an Index outside 0 .. Count-1.
    std::int32_t Get(std::int32_t Index) const
    {
        CheckListIndex(Index, Count());
        return FItems[static_cast<std::size_t>(Index)];
    }
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    // Ascending order of the signed values.
    void Sort();

private:
    std::vector<std::int32_t> FItems;
};
