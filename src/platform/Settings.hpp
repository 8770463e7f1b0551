#pragma once
// The site's settings: every OSTROLEN_* value both programs read. A value comes from the
// environment, else from the configuration file (/etc/ostrolen/ostrolen.conf, or the file that
// OSTROLEN_CONFIG names: KEY=value lines, '#' comments), else the built-in default applies.
// Every read goes through Lookup, so that the file and the environment mean the same everywhere.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrolen::settings {

inline constexpr const char* kDefaultConfigFile = "/etc/ostrolen/ostrolen.conf";

// One known setting: its name, what it is for, its default as the administrator reads it, and
// the check its value must pass (an empty answer means the value is good).
struct KeyInfo {
    const char* Name;
    const char* Meaning;
    const char* Default;
    std::string (*Check)(const std::string& value);
};

// The table of every known setting, in the order `ostrolen-tool config` lists them.
const std::vector<KeyInfo>& KnownKeys();
const KeyInfo* FindKey(std::string_view name);

// The effective value of a setting: the environment's when set and not empty, else the
// configuration file's; nothing when neither has one. The value is returned as it is written,
// also when it is bad: Problems() reports that, and the programs refuse to run with it.
std::optional<std::string> Lookup(std::string_view name);

enum class Source { Default, File, Environment };

struct Effective {
    const KeyInfo* Key = nullptr;
    std::string Value; // empty with Source::Default
    Source From = Source::Default;
    std::string Where; // "environment", "FILE:LINE" or "default"
};

// Every known setting with its effective value and where it came from.
std::vector<Effective> EffectiveSettings();

// The configuration file in use: OSTROLEN_CONFIG when set, else the default path.
std::string ConfigFile();

// What is wrong with the settings: lines of the file that are not KEY=value, unknown or
// repeated keys in the file, a file named by OSTROLEN_CONFIG that cannot be read, a file that
// others may write, and every bad value (from the file or the environment). Each text names
// the key and where it came from. Empty when all is well.
std::vector<std::string> Problems();

// Unknown OSTROLEN_* names in the environment (they may be meant for other programs, so they
// are listed by `ostrolen-tool config`, not refused).
std::vector<std::string> UnknownEnvironmentNames();

// Forgets the file read so far (the next lookup reads it again).
void Reload();

// Reads a secret from a file: refused unless it is a regular file owned by the user or by root
// and neither the group nor others have any access to it. The first line is the secret (its
// line end removed); an empty secret is refused. Throws Exception with the reason.
std::string ReadSecretFile(const std::string& path);

// The checks of the table, for keys other modules add.
std::string CheckFlag(const std::string& v);         // 0 or 1
std::string CheckAbsolutePath(const std::string& v); // begins with '/'

} // namespace ostrolen::settings
