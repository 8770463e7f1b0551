#pragma once
// Console lines: local date and time in the process locale's short date and long time
// formats, one blank, the text. Output is UTF-8, one line per message, LF line ends.
#include <ctime>
#include <string>

namespace ostrolen::console {

// "%x %X" of the process locale; at exactly midnight (milliseconds included) the date alone.
std::string Timestamp(const std::tm& local, int milliseconds);
std::string Timestamp();

// Timestamp and text with exactly one blank between them (texts that begin with a blank are
// appended directly).
std::string Line(const std::string& text);

// Writes Line(text) to standard output and flushes; a failed write is dropped.
void WriteLine(const std::string& text);
// Writes text as it is (no timestamp) followed by a line end.
void WriteRaw(const std::string& text);

} // namespace ostrolen::console
