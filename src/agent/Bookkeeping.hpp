#pragma once
// Parsing of the directory and disk answers of public.getdirsize.
#include "dataset/DateTime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ostrolen {

// Signed 32-bit decimal integer; anything else raises a conversion error.
int32_t StrToInt(const std::string& s);

struct DirFigures {
    std::string dateText; // after ">", the first ";" made a blank; empty without ">"
    int32_t dat1 = 0, dat2 = 0, files = 0;
};
// The date part of a backup directory answer: after ">", the first ";" made a blank.
std::string DirDateText(const std::string& S);
// "X1,X2/X3>dd-mm-yyyy;hh:mm:ss" of a backup directory.
DirFigures ParseDirAnswer(const std::string& S);
// "x,free/total;..." of the database directory: free and total in units of 1024 MB,
// rounded half to even.
std::pair<int32_t, int32_t> ParseDiskAnswer(const std::string& S);
int32_t RoundMegabytesToUnits(int32_t mb);
// "dd-MM-yyyy hh:mm:ss" (time optional); nullopt when the text is no date.
std::optional<TDateTime> ParseDirDate(const std::string& text);

// The answer public.getdirsize gives, measured by the agent itself on the same host (for a
// directory the server's user may not read): with `disk` false "<tree MB>,<free MB>/<newest
// file MB>>dd-mm-yyyy;hh:mi:ss" (no ">" part without a file; "0,<free MB>/0" for a missing
// directory), with `disk` true "<tree MB>,<free MB>/<total MB>;<path>". Raises when the tree
// cannot be read.
std::string LocalDirAnswer(const std::string& path, bool disk);

} // namespace ostrolen
