// encrypt-field / decrypt-field: the stored form of encrypted plan columns (bytea).
#include "dataset/PgEncryptor.hpp"
#include "dataset/PgTypes.hpp"
#include "tool/ToolCommands.hpp"

#include <cstdio>

namespace ostrolen::tool {

namespace {

// The password of the agent's field encryptor.
constexpr const char* EncryptorPassword = "qe7tuvvo";

// Prints the stored form of the single TEXT argument as a bytea hex literal, ready to be pasted
// into an encrypted plan column.
int EncryptField(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError{"expects exactly one TEXT"};
    TPgEncryptor e(EncryptorPassword);
    std::printf("%s\n", BytesToPgHex(e.EncryptValue(args[0])).c_str());
    return 0;
}

int DecryptField(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError{"expects exactly one HEX value"};
    std::string hex = args[0];
    // rfind with position 0 tests only for a prefix: "ab01" becomes "\\xab01", and "\\xab01"
    // passes unchanged, so PgByteaToBytes always gets the bytea hex form.
    if (hex.rfind("\\x", 0) != 0) hex = "\\x" + hex; // the prefix is optional
    TBytes bytes;
    try {
        bytes = PgByteaToBytes(hex.data(), hex.size());
    } catch (const EConvertError&) {
        throw UsageError{"HEX must be hexadecimal digits, optionally after \\x"};
    }
    TPgEncryptor e(EncryptorPassword);
    std::printf("%s\n", e.DecryptValue(bytes, "HEX").c_str());
    return 0;
}

// These registrars run during static initialization and add both commands to the registry that
// main searches.
const ToolCommandRegistrar encrypt{{"encrypt-field", "TEXT",
                                    "print the encrypted stored form of TEXT as a bytea hex literal (\\x...)",
                                    &EncryptField}};
const ToolCommandRegistrar decrypt{{"decrypt-field", "HEX",
                                    "print the text of an encrypted stored value given as hex (\\x...)",
                                    &DecryptField}};

} // namespace

} // namespace ostrolen::tool
