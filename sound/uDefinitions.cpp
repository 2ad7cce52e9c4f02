/*
 * Reads an INI file whole into memory, looks up sections and keys in it, and turns its definition
 * lines into registry entries. The constructor does all the file access; ReadSection and
 * ReadInteger then work on the stored sections through FindSection. LoadDefinitions takes the
 * names first and asks for each one's ID by name, so the ID passes through StrToIntDef.
 * DefinedSpellings parses the file again on its own and leaves the registry alone.
 */
#include "sound/uDefinitions.h"

#include <fstream>
#include <iterator>

#include "sound/uDatasets.h"

namespace {

constexpr std::size_t SectionNamesBufferSize = 16384;
constexpr std::size_t MaxValueLength = 2047;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& S)
{
    std::size_t b = 0, e = S.size();
    while (b < e && IsBlank(S[b]))
        ++b;
    while (e > b && IsBlank(S[e - 1]))
        --e;
    return S.substr(b, e - b);
}

std::string Unquote(const std::string& S)
{
    // The size test leaves a lone quote character as it is. Blanks inside the quotes survive,
    // since trimming happens before this call.
    if (S.size() >= 2 && (S.front() == '"' || S.front() == '\'') && S.back() == S.front())
        return S.substr(1, S.size() - 2);
    return S;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

TIniFile::TIniFile(const std::string& FileName)
{
    std::ifstream in(FileName, std::ios::binary);
    if (!in)
        return;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    // Entries go to the section this points at. It is null before the first header and inside a
    // repeated section, so lines there are dropped. Growing FSections can move the sections, but
    // the pointer is replaced in that same step.
    std::vector<TEntry>* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;

        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            const std::size_t close = line.find(']');
            // Without a closing bracket the rest of the line is the name.
            const std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // A section written a second time is not read.
            current = FindSection(name) ? nullptr : &FSections.emplace_back(name, std::vector<TEntry>{}).second;
            continue;
        }
        // The first "=" splits the line, so a value may itself contain "=".
        const std::size_t eq = line.find('=');
        if (current && eq != std::string::npos)
            current->push_back({Trim(line.substr(0, eq)), Unquote(Trim(line.substr(eq + 1)))});
    }
}

const std::vector<TIniFile::TEntry>* TIniFile::FindSection(const std::string& Section) const
{
    const std::string wanted = UpperCaseAscii(Section);
    for (const auto& [name, entries] : FSections)
        if (UpperCaseAscii(name) == wanted)
            return &entries;
    return nullptr;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& Section) const
{
    std::vector<std::string> names;
    const auto* entries = FindSection(Section);
    if (!entries)
        return names;
    std::size_t used = 1; // the closing zero byte of the list
    for (const TEntry& e : *entries) {
        used += e.Name.size() + 1;
        // The first name that does not fit ends the list, even if a shorter one follows.
        if (used > SectionNamesBufferSize)
            break;
        names.push_back(e.Name);
    }
    return names;
}

std::int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Name, std::int32_t Default) const
{
    const auto* entries = FindSection(Section);
    if (!entries)
        return Default;
    const std::string wanted = UpperCaseAscii(Name);
    // The first match decides: if its value is malformed the result is Default, and later
    // duplicates are not tried.
    for (const TEntry& e : *entries)
        if (UpperCaseAscii(e.Name) == wanted)
            return StrToIntDef(e.Value.substr(0, MaxValueLength), Default);
    return Default;
}

std::int32_t StrToIntDef(const std::string& S, std::int32_t Default)
{
    std::size_t i = 0;
    while (i < S.size() && S[i] == ' ')
        ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '-' || S[i] == '+'))
        negative = S[i++] == '-';

    bool hex = false;
    if (i < S.size() && (S[i] == '$' || S[i] == 'x' || S[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Nothing is left after the sign or prefix, as in "", "-" or "0x".
    if (i == S.size())
        return Default;

    std::uint64_t magnitude = 0;
    for (; i < S.size(); ++i) {
        const int digit = hex ? HexDigit(S[i]) : (S[i] >= '0' && S[i] <= '9' ? S[i] - '0' : -1);
        if (digit < 0)
            return Default;
        magnitude = magnitude * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        // Testing after every digit keeps magnitude within 32 bits, so the next multiplication
        // cannot overflow 64.
        if (magnitude > 0xFFFFFFFFull)
            return Default;
    }

    if (hex) {
        // The 32 bits as a signed number, then the sign.
        const std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
        // Unsigned subtraction wraps: "-$FFFFFFFF" gives 1.
        const std::uint32_t value = negative ? 0u - bits : bits;
        return static_cast<std::int32_t>(value);
    }
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" gives
    // Default.
    if (negative ? magnitude > 2147483648ull : magnitude > 2147483647ull)
        return Default;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude));
}

void LoadDefinitions(TDatasets& Datasets, const std::string& FileName)
{
    const TIniFile ini(FileName);
    TDataset record;
    record.Value = 0.0f;
    for (const std::string& name : ini.ReadSection(DefinitionsSection)) {
        record.Name = name;
        // A name written twice yields two entries, both with the first line's ID. An ID that does
        // not parse becomes 0, not -1.
        record.ID = ini.ReadInteger(DefinitionsSection, name, 0);
        Datasets.Add(record);
    }
}

std::map<std::string, std::string> DefinedSpellings(const std::string& FileName)
{
    std::map<std::string, std::string> spellings;
    for (const std::string& name : TIniFile(FileName).ReadSection(DefinitionsSection))
        spellings.try_emplace(UpperCaseAscii(name), name);
    return spellings;
}
