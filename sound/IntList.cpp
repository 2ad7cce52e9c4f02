#include "IntList.h"

#include <algorithm>

#include "EListError.h"

std::int32_t TIntegerList::Add(std::int32_t Value)
{
    FItems.push_back(Value);
    return Count() - 1;
}

std::int32_t TIntegerList::Get(std::int32_t Index) const
{
    CheckListIndex(Index, Count());
    return FItems[static_cast<std::size_t>(Index)];
}

void TIntegerList::Sort()
{
    std::sort(FItems.begin(), FItems.end());
}
