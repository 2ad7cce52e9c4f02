#pragma once
// TOwningList: an ordered list that owns its items. Destroying the list, Clear and Delete destroy
// items first to last, each before it leaves the list.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/EListError.h"

template <typename T>
class TOwningList {
public:
    TOwningList() = default;
    TOwningList(const TOwningList&) = delete;
    TOwningList& operator=(const TOwningList&) = delete;
    ~TOwningList() { Clear(); }

    std::int32_t Count() const { return static_cast<std::int32_t>(FList.size()); }
    // Takes ownership; returns the item's index (the count before the call).
    std::int32_t Add(std::unique_ptr<T> Item)
    {
        FList.push_back(std::move(Item));
        return Count() - 1;
    }
    // Get and Delete raise EListError for an Index outside 0 .. Count-1.
    T& Get(std::int32_t Index) const
    {
        CheckListIndex(Index, Count());
        return *FList[static_cast<std::size_t>(Index)];
    }
    // Destroys the item, then removes it from the list.
    void Delete(std::int32_t Index)
    {
        CheckListIndex(Index, Count());
        const auto it = FList.begin() + Index;
        it->reset();
        FList.erase(it);
    }
    // Destroys every item, first to last.
    void Clear()
    {
        while (!FList.empty())
            Delete(0);
    }

protected:
    std::vector<std::unique_ptr<T>> FList;
};
