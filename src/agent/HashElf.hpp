#pragma once
// The ELF (PJW) hash of the System V object file format, used in decimal for task passwords
// and session labels.
#include <cstdint>
#include <string>

namespace ostrolen {

int32_t HashElf(const unsigned char* Buf, int32_t BufSize);
// Hash over the bytes of an ANSI text.
int32_t StringHashElf(const std::string& Str);
// Hash of a UTF-8 text after conversion to the ANSI code page (Windows-1250), in decimal.
std::string ElfText(const std::string& utf8);

} // namespace ostrolen
