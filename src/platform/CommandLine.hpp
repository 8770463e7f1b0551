#pragma once
// The process command line as one text: the program path first, every argument that is
// empty or holds a blank or tab put in double quotes.
#include <string>

namespace ostrolen {

std::string JoinCommandLine(int argc, const char* const* argv);

} // namespace ostrolen
