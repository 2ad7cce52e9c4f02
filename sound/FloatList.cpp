/*
 * Appends floats and overwrites them in place, checking the index before anything is written.
 */
#include "sound/FloatList.h"

#include "base/EListError.h"

std::int32_t TFloatList::Add(float Value)
{
    FItems.push_back(Value);
    return Count() - 1;
}

void TFloatList::Put(std::int32_t Index, float Value)
{
    CheckListIndex(Index, Count());
    FItems[static_cast<std::size_t>(Index)] = Value;
}
