// libFuzzer target of the SQL analyzer (built and run by scripts/fuzz.sh).
#include "OVCompilerFuzzOne.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrolen::fuzz::FuzzOne(data, size);
    return 0;
}
