#pragma once
// Command-line parser of the agent: program path, an optional file argument, then switches
// with optional values, kept as an ordered name=value store.
#include <string>
#include <vector>

namespace ostrolen {

class TCmdLine {
public:
    TCmdLine() = default;

    int Count() const { return static_cast<int>(FItems.size()); }
    bool Exists(const std::string& N, bool IgnoreCase) const;

    std::string GetName(int Index) const;
    std::string GetValue(const std::string& Name) const;
    void SetValue(const std::string& Name, const std::string& Value);

    const std::string& ModuleFilename() const { return FModuleFilename; }
    void SetModuleFilename(const std::string& v) { FModuleFilename = v; }
    const std::string& OpenFilename() const { return FOpenFilename; }
    void SetOpenFilename(const std::string& v) { FOpenFilename = v; }

    // Parses a whole command line; throws Exception on a malformed line.
    void SetAsString(const std::string& Value);
    std::string GetAsString() const;

    // The raw entries ("name=value"), in insertion order.
    const std::vector<std::string>& Items() const { return FItems; }

private:
    int IndexOfName(const std::string& Name) const;

    std::vector<std::string> FItems;
    std::string FModuleFilename;
    std::string FOpenFilename;
};

} // namespace ostrolen
