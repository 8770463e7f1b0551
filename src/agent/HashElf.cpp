/*
 * Computes the ELF (PJW) hash: each byte shifts the 32-bit state left four bits, and a set top
 * nibble is folded in and cleared.
 */
#include "agent/HashElf.hpp"

#include "platform/CodePage.hpp"

namespace ostrolen {

int32_t HashElf(const unsigned char* Buf, int32_t BufSize) {
    uint32_t h = 0;
    for (int32_t i = 0; i < BufSize; ++i) {
        h = (h << 4) + Buf[i];
        uint32_t x = h & 0xF0000000u;
        if (x != 0) h ^= x >> 24;
        // The top four bits are always clear, so the int32_t result is never negative.
        h &= ~x;
    }
    return static_cast<int32_t>(h);
}

int32_t StringHashElf(const std::string& Str) {
    return HashElf(reinterpret_cast<const unsigned char*>(Str.data()), static_cast<int32_t>(Str.size()));
}

std::string ElfText(const std::string& utf8) {
    return std::to_string(StringHashElf(codepage::ToWin1250(utf8)));
}

} // namespace ostrolen
