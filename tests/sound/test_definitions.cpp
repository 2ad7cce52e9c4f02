/*
 * Checks how text becomes an ID and how the [Definitionen] section of a file fills the registry.
 * Entries are added in file order, duplicates included, while DefinedSpellings maps each
 * upper-case name to its first spelling in the file. A missing file or section yields no entries
 * and no error. The file tests write their own text to a temporary folder and load it from there.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "tests/kit/TempDir.h"

namespace {

// Each test gets a new folder. FPath is built from FDir and must stay below it.
class DefinitionsFile : public ::testing::Test {
protected:
    kit::TTempDir FDir;
    std::filesystem::path FPath = FDir.Path() / "Definitionen.ini";

    // Replaces the whole file, so a test can write and load several times. Binary mode keeps the
    // line ends and zero bytes the tests put in.
    void Write(const std::string& Text)
    {
        std::ofstream(FPath, std::ios::binary) << Text;
    }
};

} // namespace

TEST(IdRule, Table)
{
    // Text that does not parse or fit yields the default, here 0. Hexadecimal may use all 32 bits:
    // -$FFFFFFFF is -1 negated, so 1. The minimum is written as -2147483647 - 1 because 2147483648
    // does not fit an int. Leading spaces are accepted, trailing ones are not.
    const struct {
        const char* Text;
        std::int32_t Id;
    } cases[] = {
        // decimal and the hexadecimal prefixes
        {"26", 26}, {"0x1A", 26}, {"0X1a", 26}, {"$1A", 26}, {"x1A", 26}, {"X1a", 26},
        {" 26", 26}, {"   $1a", 26},
        // signs
        {"-1", -1}, {"+5", 5}, {"-$1A", -26}, {"+0x10", 16},
        // 32-bit range: hexadecimal wraps to the signed value, decimal must fit
        {"$FFFFFFFF", -1}, {"0x80000000", -2147483647 - 1}, {"-$FFFFFFFF", 1},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"2147483648", 0}, {"-2147483649", 0}, {"4294967296", 0}, {"$100000000", 0},
        {"99999999999999999999999", 0},
        // anything else
        {"26abc", 0}, {"", 0}, {"-", 0}, {"$", 0}, {"0x", 0}, {"1 2", 0}, {"26 ", 0}, {"--1", 0},
        {"1.5", 0}, {"$G1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrToIntDef(c.Text, 0), c.Id) << '"' << c.Text << '"';
    // A second default shows that the zeros above are the fallback and not a computed result.
    EXPECT_EQ(StrToIntDef("junk", 77), 77);
}

TEST_F(DefinitionsFile, ReadsSectionInFileOrderWithDuplicates)
{
    // The line without an equals sign gives no entry, so four remain. Wind stays, with ID 0. The
    // spaces after 0x1A must be trimmed before the conversion, which would otherwise reject them.
    Write("; sound values\r\n"
          "[Andere]\r\n"
          "Ignored=1\r\n"
          "[Definitionen]\r\n"
          "Speed = 3\r\n"
          "  Drehzahl=0x1A  \r\n"
          "Last=3\r\n"
          "no equals sign\r\n"
          "Wind=nonsense\r\n"
          "[Weiteres]\r\n"
          "Later=5\r\n");
    TDatasets reg;
    LoadDefinitions(reg, FPath.string());
    ASSERT_EQ(reg.Count(), 4);
    const struct {
        const char* Name;
        std::int32_t Id;
    } expected[] = {{"SPEED", 3}, {"DREHZAHL", 26}, {"LAST", 3}, {"WIND", 0}};
    for (int i = 0; i < 4; ++i) {
        const TDataset d = reg.GetByIndex(i);
        EXPECT_EQ(d.Name, expected[i].Name);
        EXPECT_EQ(d.ID, expected[i].Id);
        EXPECT_EQ(d.Value, 0.0f);
    }
    // Speed and Last share ID 3, and the value reaches only the first.
    reg.SetValueByID(3, 7.0f);
    EXPECT_EQ(reg.GetByIndex(0).Value, 7.0f);
    EXPECT_EQ(reg.GetByIndex(2).Value, 0.0f);
}

TEST_F(DefinitionsFile, SpellingsAreTheFilesUnderTheRegistrysNames)
{
    Write("[Definitionen]\n"
          "Load=2\n"
          "  Drehzahl = 1\n"
          "LOAD=7\n"
          "wind=3\n"
          "[Andere]\n"
          "Ignored=4\n");
    TDatasets reg;
    LoadDefinitions(reg, FPath.string());
    const auto spellings = DefinedSpellings(FPath.string());
    // Every registry name finds how the file wrote it first; nothing else is there.
    EXPECT_EQ(spellings, (std::map<std::string, std::string>{{"LOAD", "Load"}, {"DREHZAHL", "Drehzahl"}, {"WIND", "wind"}}));
    // The registry holds four records, Load and LOAD among them, but the map has three keys, since
    // both become LOAD.
    for (std::int32_t i = 0; i < reg.Count(); ++i)
        EXPECT_EQ(spellings.count(reg.GetByIndex(i).Name), 1u) << reg.GetByIndex(i).Name;
    EXPECT_TRUE(DefinedSpellings(FPath.string() + ".absent").empty());
}

TEST_F(DefinitionsFile, MissingFileOrSectionGivesEmptyRegistry)
{
    TDatasets reg;
    LoadDefinitions(reg, (FPath.string() + ".absent"));
    EXPECT_EQ(reg.Count(), 0);

    Write("[Other]\nA=1\n");
    LoadDefinitions(reg, FPath.string());
    EXPECT_EQ(reg.Count(), 0);
}

TEST_F(DefinitionsFile, SurvivesJunkAndHonoursTheListLimit)
{
    std::string text = "\x01\xff\xfe garbage\n[definitionen]\n";
    // This name alone exceeds the 16,384 bytes of the list. Reading stops there, so the valid A on
    // the next line is lost as well.
    text += std::string(100000, 'x') + "=1\n"; // one name far beyond the list buffer
    text += "A=" + std::string(5000, '7') + "\n";
    text += std::string(3000, '\0') + "\n";
    Write(text);
    TDatasets reg;
    LoadDefinitions(reg, FPath.string());
    EXPECT_EQ(reg.Count(), 0) << "a name that does not fit the list ends the list";

    std::string many = "[Definitionen]\n";
    for (int i = 0; i < 4000; ++i)
        many += "Value" + std::to_string(i) + "=" + std::to_string(i % 256) + "\n";
    Write(many);
    TDatasets big;
    LoadDefinitions(big, FPath.string());
    // Names "Value0".."Value3999" with their zero bytes, plus one closing zero, within 16,384.
    std::size_t used = 1;
    int fit = 0;
    // Ten names take 7 bytes each, ninety take 8, nine hundred take 9 and the rest take 10. With
    // the closing zero the first thousand use 8891 bytes, leaving room for 749 more. So fit ends
    // at 1749, and the last record has ID 1748 % 256 = 212.
    while (used + ("Value" + std::to_string(fit)).size() + 1 <= 16384) {
        used += ("Value" + std::to_string(fit)).size() + 1;
        ++fit;
    }
    EXPECT_EQ(big.Count(), fit);
    EXPECT_EQ(big.GetByIndex(fit - 1).ID, (fit - 1) % 256);
}
