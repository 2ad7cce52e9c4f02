#pragma once
// The dataset registry: the program's one table of server values, each a name (as the
// definitions file and the sound sets spell it), the ID the data server sends it under, and its
// current reading. Entries are only ever appended, so an entry's index stays valid for the
// registry's life. Names and IDs are not unique; every lookup takes the first match.
// Main thread only; nothing is locked.

#include <cstdint>
#include <string>
#include <vector>

#include "sound/FloatList.h"
#include "sound/IntList.h"

// One server value, passed by value. Names are 8-bit (Windows-1252) byte strings.
struct TDataset {
    float Value = 0.0f;
    std::string Name;
    std::int32_t ID = -1;    // -1: no ID
    std::int32_t Index = -1; // position in the registry; -1: no entry
};

// Upper-cases the ASCII letters a-z only; every other byte stays as it is.
std::string UpperCaseAscii(std::string S);
// Lower-cases the ASCII letters A-Z only.
std::string LowerCaseAscii(std::string S);

class TDatasets {
public:
    // Appends Dataset's ID, Value and upper-cased Name (Dataset.Index is ignored); returns the
    // new entry's index.
    std::int32_t Add(const TDataset& Dataset);
    // The entry at Index, or the not-found record (-1.0, "", -1, -1) for Index >= Count.
    // A negative Index raises EListError.
    TDataset GetByIndex(std::int32_t Index) const;
    // First entry with that ID. A miss appends a blank entry (-1.0, "", ID -1) and returns it:
    // each further miss appends another.
    TDataset FindByID(std::int32_t ID);
    // FindByID(ID).Value, the same miss included, without copying the entry's name: the
    // expressions read values this way on every update pass.
    float FindValueByID(std::int32_t ID);
    // First entry with that name, a-z compared without case. A miss appends an entry of that
    // name with ID -1 and value -1.0, and returns it with the name as passed.
    TDataset FindByName(const std::string& Name);
    // Sets the value of the first entry with that ID, bit for bit; a miss changes nothing. An
    // entry held by hand keeps its held value; what is set is kept aside as its server value.
    void SetValueByID(std::int32_t ID, float Value);
    // A value held by hand: from Hold on, the entry at Index reads Value, however the server's
    // values go on arriving; Release gives it back the server's latest. Holding a held entry
    // changes its held value. EListError for an Index outside 0 .. Count-1.
    void Hold(std::int32_t Index, float Value);
    void Release(std::int32_t Index);
    bool Held(std::int32_t Index) const;
    // The last value set for the entry by SetValueByID (or given at Add): its value while not held.
    float ServerValue(std::int32_t Index) const;
    std::int32_t Count() const { return FIDs.Count(); }

private:
    std::int32_t IndexOfID(std::int32_t ID) const;
    TDataset Entry(std::int32_t Index) const;

    std::vector<std::string> FNames; // stored upper-cased
    TIntegerList FIDs;
    TFloatList FValues;
    // Only entries ever held have a place here; the value path looks no further while none is.
    std::vector<bool> FHeld;
    std::vector<float> FServerValues;
    std::int32_t FHeldCount = 0;
};
