#pragma once
// The definitions file, Definitionen.ini: section "Definitionen", one line per server value,
// "name = ID". Read once at start, never written.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TDatasets;

// The file name the program looks for in its own directory.
inline constexpr const char* DefinitionsFileName = "Definitionen.ini";
inline constexpr const char* DefinitionsSection = "Definitionen";

// A profile (INI) file held in memory. Section and key names compare without regard to the case
// of a-z. Of a section written twice only the first counts; lines without "=" and comment lines
// (";" or "#") are skipped; values have their blanks trimmed and one pair of enclosing quotes
// removed. A missing or unreadable file reads as empty.
class TIniFile {
public:
    explicit TIniFile(const std::string& FileName);

    // The key names of Section in file order, duplicates kept, as many as fit a 16,384-byte
    // list of zero-terminated names.
    std::vector<std::string> ReadSection(const std::string& Section) const;
    // The first value of Name in Section (at most 2,047 characters) as an integer by
    // StrToIntDef; Default when the key is missing.
    std::int32_t ReadInteger(const std::string& Section, const std::string& Name, std::int32_t Default) const;

private:
    struct TEntry {
        std::string Name;
        std::string Value;
    };
    const std::vector<TEntry>* FindSection(const std::string& Section) const;

    std::vector<std::pair<std::string, std::vector<TEntry>>> FSections;
};

// The ID rule: leading blanks, one optional sign, then decimal digits or a hexadecimal number
// ("$", "x", "X", "0x", "0X" and at least one hex digit), nothing behind. Decimal must lie in
// the 32-bit signed range; hexadecimal must fit 32 bits and is taken as their signed value
// ($FFFFFFFF is -1), negated by a leading "-". Anything else gives Default.
std::int32_t StrToIntDef(const std::string& S, std::int32_t Default);

// Appends one registry entry per name of the "Definitionen" section of FileName, in file order,
// with value 0.0 and the name's ID. A missing file or section adds nothing and says nothing.
void LoadDefinitions(TDatasets& Datasets, const std::string& FileName);

// The names of the "Definitionen" section of FileName as the file spells them, each under its
// upper-cased form: the registry holds names upper-cased, a user reads them as written ("Load",
// not "LOAD"). Of a name written twice, the first spelling. A missing file gives none.
std::map<std::string, std::string> DefinedSpellings(const std::string& FileName);
