// Replays the inputs the analyzer's fuzzer once failed on (tests/unit/fuzz_regressions/): each
// must now end normally or with the analyzer's own exception. Under `make asan` the replay also
// checks for memory errors and leaks.
#include "../../fuzz/OVCompilerFuzzOne.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

TEST(OVCompilerFuzzRegressions, EveryKeptInputEndsCleanly) {
    const fs::path dir = fs::path(OSTROLEN_SOURCE_DIR) / "tests/unit/fuzz_regressions";
    ASSERT_TRUE(fs::is_directory(dir));
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NO_THROW(
            ostrolen::fuzz::FuzzOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            << entry.path().filename();
    }
}
