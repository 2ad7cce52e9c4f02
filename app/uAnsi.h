#pragma once
// Text conversion for display. Names and texts from sound sets and the definitions file are
// Windows-1252 bytes; the program's own messages are UTF-8.

#include <string>

#include <QString>

// Windows-1252 bytes to text.
QString AnsiToQString(const std::string& Ansi);
// UTF-8 where the bytes are valid UTF-8 (the program's own texts, file paths), otherwise
// Windows-1252 (a name from a sound set inside an error text).
QString MessageToQString(const std::string& Text);
