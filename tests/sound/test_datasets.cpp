/*
 * Pins down the lists of floats and integers and the registry that maps names and IDs to values.
 * Names are stored in upper case. A lookup by name or ID that finds nothing appends a blank
 * record, while a lookup by index past the end returns a blank without appending. Lookups can
 * therefore change Count, and the order of the checks within a test matters. When records share an
 * ID, setting and finding by that ID reach the first one.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "base/EListError.h"
#include "sound/FloatList.h"
#include "sound/IntList.h"
#include "sound/uDatasets.h"

namespace {

// The last field, 99, is an index that no record gets here. The tests read back 0, 1 and so on,
// which shows that the registry numbers its records itself.
TDataset Record(const char* Name, std::int32_t Id, float Value = 0.0f)
{
    return TDataset{Value, Name, Id, 99};
}

// The blank that GetByIndex returns past the end. A miss in FindByName differs: it keeps the name
// asked for and has a real index.
void ExpectNotFound(const TDataset& d)
{
    EXPECT_EQ(d.Value, -1.0f);
    EXPECT_EQ(d.Name, "");
    EXPECT_EQ(d.ID, -1);
    EXPECT_EQ(d.Index, -1);
}

} // namespace

TEST(TypedLists, KeepExactBitsAndRaiseIndexErrors)
{
    TFloatList floats;
    const float values[] = {-0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                            std::bit_cast<float>(0x7FC01234u)};
    for (float v : values)
        floats.Add(v);
    // Compares bit patterns, because == would accept 0.0 for -0.0 and would reject a NaN even when
    // it came back unchanged.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(floats.Get(i)), std::bit_cast<std::uint32_t>(values[i]));

    EXPECT_THROW(floats.Get(4), EListError);
    EXPECT_THROW(floats.Get(-1), EListError);
    // Put replaces existing entries and does not grow the list, so index 4, equal to the count, is
    // already out of range.
    EXPECT_THROW(floats.Put(4, 1.0f), EListError);
    EXPECT_EQ(floats.Count(), 4);

    TIntegerList ints;
    EXPECT_THROW(ints.Get(0), EListError);
    try {
        ints.Get(7);
    } catch (const EListError& e) {
        // The error carries the index that was asked for, so a caller can report it.
        EXPECT_EQ(e.Index(), 7);
    }
}

// As unsigned numbers, -1 and the minimum would sort behind 255. Both copies of -1 must survive
// the sort.
TEST(TypedLists, IntegerSortIsAscendingSigned)
{
    TIntegerList list;
    for (std::int32_t v : {5, -1, 3, -1, std::numeric_limits<std::int32_t>::min(), 255})
        list.Add(v);
    list.Sort();
    const std::int32_t expected[] = {std::numeric_limits<std::int32_t>::min(), -1, -1, 3, 5, 255};
    ASSERT_EQ(list.Count(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(list.Get(i), expected[i]);
}

TEST(Datasets, AddAndGetByIndex)
{
    TDatasets reg;
    EXPECT_EQ(reg.Add(Record("Speed", 3, 1.5f)), 0);
    EXPECT_EQ(reg.Add(Record("rpm", 7)), 1);
    EXPECT_EQ(reg.Count(), 2);

    const TDataset d = reg.GetByIndex(0);
    EXPECT_EQ(d.Name, "SPEED");
    EXPECT_EQ(d.ID, 3);
    EXPECT_EQ(d.Value, 1.5f);
    EXPECT_EQ(d.Index, 0);

    // Index 2 equals the count and gives a blank, while a negative index raises an error. Code
    // that walks the registry can therefore run one past the end, but not below zero.
    ExpectNotFound(reg.GetByIndex(2));
    EXPECT_EQ(reg.Count(), 2);
    EXPECT_THROW(reg.GetByIndex(-1), EListError);
}

TEST(Datasets, FindByNameIgnoresCaseOfAsciiLettersOnly)
{
    TDatasets reg;
    reg.Add(Record("Speed", 3));
    for (const char* name : {"speed", "SPEED", "sPeEd"}) {
        const TDataset d = reg.FindByName(name);
        EXPECT_EQ(d.Index, 0) << name;
        EXPECT_EQ(d.Name, "SPEED");
        EXPECT_EQ(d.ID, 3);
    }

    // "\xE4" and "\xC4" are a-umlaut and A-umlaut in Windows-1252: different names.
    reg.Add(Record("Dr\xE4hzahl", 4));
    // The escape \xE4 ends before the h because h is no hexadecimal digit. A following letter from
    // a to f would become part of the escape.
    EXPECT_EQ(reg.FindByName("DR\xE4HZAHL").ID, 4);
    const TDataset miss = reg.FindByName("Dr\xC4hzahl");
    EXPECT_EQ(miss.ID, -1);
    // Two records were added; the third is the blank appended by the miss.
    EXPECT_EQ(reg.Count(), 3);
}

TEST(Datasets, FindByNameMissAppendsOnce)
{
    TDatasets reg;
    reg.Add(Record("A", 1));

    const TDataset first = reg.FindByName("Wind");
    EXPECT_EQ(reg.Count(), 2);
    EXPECT_EQ(first.ID, -1);
    EXPECT_EQ(first.Value, -1.0f);
    // The miss hands back the name as it was asked for, but stores it in upper case, as the second
    // lookup shows.
    EXPECT_EQ(first.Name, "Wind");
    EXPECT_EQ(first.Index, 1);

    const TDataset again = reg.FindByName("wind");
    EXPECT_EQ(reg.Count(), 2);
    EXPECT_EQ(again.Index, 1);
    EXPECT_EQ(again.Name, "WIND");
    EXPECT_EQ(again.Value, -1.0f);
}

// The appended blank does not take the requested ID, so the same search misses again and the
// registry grows by one each time: from 1 record to 2, 3 and then 4.
TEST(Datasets, FindByIdMissAppendsEveryTimeAndFindsMinusOne)
{
    TDatasets reg;
    reg.Add(Record("A", 1));
    EXPECT_EQ(reg.FindByID(42).Index, 1);
    EXPECT_EQ(reg.FindByID(42).Index, 2) << "the appended blank carries ID -1, not 42";
    EXPECT_EQ(reg.Count(), 3);
    EXPECT_EQ(reg.FindValueByID(1), 0.0f);
    EXPECT_EQ(reg.FindValueByID(42), -1.0f);
    EXPECT_EQ(reg.Count(), 4) << "a miss appends as FindByID does";

    TDatasets other;
    other.Add(Record("A", 1));
    other.FindByName("Unknown");
    // A name that was not found is stored with ID -1, so a search for -1 finds that record and
    // appends nothing.
    const TDataset d = other.FindByID(-1);
    EXPECT_EQ(d.Index, 1);
    EXPECT_EQ(d.Name, "UNKNOWN");
    EXPECT_EQ(other.Count(), 2);
}

TEST(Datasets, FirstMatchWinsForSharedIds)
{
    TDatasets reg;
    reg.Add(Record("first", 5));
    reg.Add(Record("second", 5));
    reg.SetValueByID(5, 2.5f);
    EXPECT_EQ(reg.GetByIndex(0).Value, 2.5f);
    EXPECT_EQ(reg.GetByIndex(1).Value, 0.0f);
    EXPECT_EQ(reg.FindByID(5).Index, 0);

    // Setting a value for an unknown ID is ignored, unlike finding one, which would append.
    reg.SetValueByID(6, 1.0f);
    EXPECT_EQ(reg.Count(), 2);
}

TEST(Datasets, ValuesStoredBitForBit)
{
    TDatasets reg;
    reg.Add(Record("v", 9));
    // 0x7F800001 is a signalling NaN. Arithmetic on it would turn it into a quiet one, so equal
    // bits show that values are passed through untouched.
    for (float v : {-0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::bit_cast<float>(0x7F800001u), 1e-45f}) {
        reg.SetValueByID(9, v);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(reg.FindByID(9).Value), std::bit_cast<std::uint32_t>(v));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(reg.GetByIndex(0).Value), std::bit_cast<std::uint32_t>(v));
    }
}

TEST(Datasets, HeldValueKeepsTheServersAsideUntilReleased)
{
    TDatasets reg;
    reg.Add(Record("RPM", 1, 800.0f));
    reg.Add(Record("Load", 2, 0.5f));
    reg.Add(Record("RPM2", 1, 7.0f)); // shares the ID: never set, never held by the first's hold

    // Hold, Held, Release and ServerValue take an index, while SetValueByID and FindValueByID take
    // an ID. Here index 0 has ID 1.
    reg.Hold(0, 3000.0f);
    EXPECT_TRUE(reg.Held(0));
    EXPECT_FALSE(reg.Held(1));
    EXPECT_EQ(reg.FindValueByID(1), 3000.0f);
    EXPECT_EQ(reg.ServerValue(0), 800.0f);

    reg.SetValueByID(1, 900.0f);
    reg.SetValueByID(2, 0.75f);
    EXPECT_EQ(reg.FindValueByID(1), 3000.0f);
    EXPECT_EQ(reg.ServerValue(0), 900.0f);
    EXPECT_EQ(reg.FindValueByID(2), 0.75f); // others go on taking the server's
    EXPECT_EQ(reg.GetByIndex(2).Value, 7.0f);

    reg.Hold(0, 2500.0f); // moved while held: the server's value stays aside
    EXPECT_EQ(reg.FindValueByID(1), 2500.0f);
    EXPECT_EQ(reg.ServerValue(0), 900.0f);

    // Releasing brings back the latest server value, 900, not the 800 that was there when the hold
    // began.
    reg.Release(0);
    EXPECT_FALSE(reg.Held(0));
    EXPECT_EQ(reg.FindValueByID(1), 900.0f);
    reg.SetValueByID(1, 950.0f);
    EXPECT_EQ(reg.FindValueByID(1), 950.0f);
    reg.Release(0); // not held: nothing happens
    EXPECT_EQ(reg.FindValueByID(1), 950.0f);

    EXPECT_THROW(reg.Hold(3, 1.0f), EListError);
    EXPECT_THROW(reg.Held(-1), EListError);
}
