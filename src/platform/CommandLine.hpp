#pragma once
// The process command line as one text, written so that the agent's command-line parser reads
// back exactly the arguments the process received: every argument comes back as one token
// with the same text, and no argument can turn into further switches.
#include <string>

namespace ostrolen {

// Joins argv into one command line. The program path comes first; a file argument (the
// first argument when it is not a switch) is put in double quotes; a switch's value is put
// in double quotes when it is empty, holds a blank or begins or ends with a blank or control
// character. An argument that the parser cannot read back as one token in its place (a
// value with both a double quote and a blank, a value or file argument that begins with a
// double quote, a switch that holds a blank) raises ostrolen::Exception with the parser's
// message "Command line parameters malformed (" + argument + ")": such a command line is
// refused rather than read as other switches.
std::string JoinCommandLine(int argc, const char* const* argv);

} // namespace ostrolen
