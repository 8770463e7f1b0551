// `ostrolen-tool config`: every setting the programs read, its effective value and where it
// came from; what is wrong with the settings, so that an administrator sees it before a run.
#include "platform/Settings.hpp"
#include "tool/ToolCommands.hpp"

#include <cstdio>

namespace ostrolen::tool {

namespace {

int Config(const std::vector<std::string>& args) {
    if (!args.empty()) throw UsageError{"takes no arguments: " + args[0]};
    std::printf("configuration file: %s\n", settings::ConfigFile().c_str());
    for (const auto& e : settings::EffectiveSettings()) {
        if (e.From == settings::Source::Default)
            std::printf("%s=%s\t(default)\n", e.Key->Name, e.Key->Default);
        else
            std::printf("%s=%s\t(%s)\n", e.Key->Name, e.Value.c_str(), e.Where.c_str());
    }
    for (const auto& n : settings::UnknownEnvironmentNames())
        std::printf("%s\t(environment: unknown setting, not used)\n", n.c_str());
    const auto problems = settings::Problems();
    for (const auto& p : problems)
        std::fprintf(stderr, "ostrolen-tool config: %s\n", p.c_str());
    return problems.empty() ? 0 : 1;
}

const ToolCommandRegistrar configCommand{
    {"config", "", "print every setting's effective value and where it came from; exit 1 on a bad setting",
     &Config}};

} // namespace

} // namespace ostrolen::tool
