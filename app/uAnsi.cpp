#include "app/uAnsi.h"

#include <QStringDecoder>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F; the five unassigned codes map to the
// C1 controls of the same number, as Windows itself does.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

} // namespace

QString AnsiToQString(const std::string& Ansi)
{
    QString s;
    s.reserve(static_cast<qsizetype>(Ansi.size()));
    for (unsigned char c : Ansi)
        s.append(QChar(c >= 0x80 && c < 0xA0 ? Cp1252High[c - 0x80] : char16_t(c)));
    return s;
}

QString MessageToQString(const std::string& Text)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString s = utf8(QByteArrayView(Text.data(), static_cast<qsizetype>(Text.size())));
    return utf8.hasError() ? AnsiToQString(Text) : s;
}
