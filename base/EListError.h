#pragma once
// The list-index error that every typed list of the program raises for an index outside
// 0 .. Count-1. It carries the offending index.

#include <cstdint>
#include <stdexcept>
#include <string>

class EListError : public std::out_of_range {
public:
    explicit EListError(std::int64_t Index)
        : std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")"), FIndex(Index) {}
    std::int64_t Index() const { return FIndex; }

private:
    std::int64_t FIndex;
};

// Raises EListError unless 0 <= index < count.
inline void CheckListIndex(std::int64_t Index, std::int64_t Count)
{
    if (Index < 0 || Index >= Count)
        throw EListError(Index);
}
