#pragma once
// The ANSI code page of the installations served is Windows-1250; texts are UTF-8 here.
#include <string>
#include <string_view>

namespace ostrolen::codepage {

// UTF-8 text to Windows-1250 bytes; characters the code page lacks (U+FFFD included) become "?".
std::string ToWin1250(std::string_view utf8);
// Windows-1250 bytes to UTF-8 text.
std::string FromWin1250(std::string_view bytes);

// Reads Windows-1250 bytes as UTF-8 (ill-formed sequences become U+FFFD) and encodes the
// characters in Windows-1250 again. Repairs text that was UTF-8 but had been read as ANSI.
std::string UTF8Win1250(std::string_view src);

// The whole conversion a database log text goes through: to the code page, through
// UTF8Win1250, and back to text. ASCII passes unchanged; other letters become "?" unless
// they were a UTF-8 pair mistaken for two ANSI letters.
std::string LogText(std::string_view utf8);

// The text of a database log row: the console text without diacritics (ř → r, Á → A, … → ...),
// never "?" for a letter that has a plain form. Text that was UTF-8 but had been read as ANSI
// is repaired first, as LogText does; what has no plain form (other scripts) becomes "?".
std::string LogFold(std::string_view utf8);

} // namespace ostrolen::codepage
