/*
 * Appends integers, keeping duplicates, and sorts them in place, which changes their indices.
 */
#include "sound/IntList.h"

#include <algorithm>

#include "base/EListError.h"

std::int32_t TIntegerList::Add(std::int32_t Value)
{
    FItems.push_back(Value);
    return Count() - 1;
}

void TIntegerList::Sort()
{
    std::sort(FItems.begin(), FItems.end());
}
