/*
 * Keeps datasets as parallel lists of IDs, values and names, where one index addresses the same
 * entry in each. Names are stored in upper case, which makes the search by name ignore ASCII case.
 * Hold() puts a value over an entry's own, which is kept aside and still updated by SetValueByID()
 * until Release() brings it back.
 */
#include "sound/uDatasets.h"

#include "base/EListError.h"

std::string UpperCaseAscii(std::string S)
{
    for (char& c : S)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return S;
}

std::string LowerCaseAscii(std::string S)
{
    for (char& c : S)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return S;
}

std::int32_t TDatasets::Add(const TDataset& Dataset)
{
    FIDs.Add(Dataset.ID);
    FValues.Add(Dataset.Value);
    FNames.push_back(UpperCaseAscii(Dataset.Name));
    return Count() - 1;
}

TDataset TDatasets::Entry(std::int32_t Index) const
{
    return TDataset{FValues.Get(Index), FNames[static_cast<std::size_t>(Index)], FIDs.Get(Index), Index};
}

TDataset TDatasets::GetByIndex(std::int32_t Index) const
{
    // The two ends differ: a negative index raises, while one past the end returns a blank entry
    // and adds nothing.
    if (Index < 0)
        throw EListError(Index);
    if (Index >= Count())
        return TDataset{-1.0f, "", -1, -1};
    return Entry(Index);
}

std::int32_t TDatasets::IndexOfID(std::int32_t ID) const
{
    for (std::int32_t i = 0; i < Count(); ++i)
        if (FIDs.Get(i) == ID)
            return i;
    return -1;
}

TDataset TDatasets::FindByID(std::int32_t ID)
{
    const std::int32_t i = IndexOfID(ID);
    if (i >= 0)
        return Entry(i);
    TDataset blank{-1.0f, "", -1, -1};
    blank.Index = Add(blank);
    return blank;
}

float TDatasets::FindValueByID(std::int32_t ID)
{
    const std::int32_t i = IndexOfID(ID);
    return i >= 0 ? FValues.Get(i) : FindByID(ID).Value;
}

TDataset TDatasets::FindByName(const std::string& Name)
{
    const std::string upper = UpperCaseAscii(Name);
    for (std::int32_t i = 0; i < Count(); ++i)
        if (FNames[static_cast<std::size_t>(i)] == upper)
            return Entry(i);
    // An unknown name gets an entry with value -1, so asking again finds the same index.
    TDataset added{-1.0f, Name, -1, -1};
    added.Index = Add(added);
    return added;
}

void TDatasets::SetValueByID(std::int32_t ID, float Value)
{
    const std::int32_t i = IndexOfID(ID);
    if (i < 0)
        return;
    // With 1.0 held at 5.0, setting 2.0 here leaves 5.0 readable, and Release() then brings back
    // 2.0.
    if (FHeldCount > 0 && Held(i))
        FServerValues[static_cast<std::size_t>(i)] = Value;
    else
        FValues.Put(i, Value);
}

void TDatasets::Hold(std::int32_t Index, float Value)
{
    CheckListIndex(Index, Count());
    const auto i = static_cast<std::size_t>(Index);
    // Only the first Hold() saves the value; a second one would otherwise save the held value as
    // the entry's own.
    if (!Held(Index)) {
        // Both lists grow only as far as the highest index held, so Held() treats an index beyond
        // them as not held.
        if (FHeld.size() <= i) {
            FHeld.resize(i + 1, false);
            FServerValues.resize(i + 1);
        }
        FHeld[i] = true;
        FServerValues[i] = FValues.Get(Index);
        ++FHeldCount;
    }
    FValues.Put(Index, Value);
}

void TDatasets::Release(std::int32_t Index)
{
    CheckListIndex(Index, Count());
    if (!Held(Index))
        return;
    const auto i = static_cast<std::size_t>(Index);
    FHeld[i] = false;
    --FHeldCount;
    FValues.Put(Index, FServerValues[i]);
}

bool TDatasets::Held(std::int32_t Index) const
{
    CheckListIndex(Index, Count());
    const auto i = static_cast<std::size_t>(Index);
    return i < FHeld.size() && FHeld[i];
}

float TDatasets::ServerValue(std::int32_t Index) const
{
    return Held(Index) ? FServerValues[static_cast<std::size_t>(Index)] : FValues.Get(Index);
}
