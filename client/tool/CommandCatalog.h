// The tool's commands and options as data: each command's usage lines and the options it takes,
// the options every command takes, and the descriptions of both. The parser checks the command
// line against it, `qvsso COMMAND --help` prints one entry, the whole help page lists them all.
// Constant data; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace Quorvane {
namespace Client {

struct OptionInfo {
    const char* name;      // "--scope"
    const char* argument;  // "S", "[NAME]" for an optional value, "" for a flag
    const char* text;      // one line
};

struct CommandInfo {
    const char* name;
    const char* synopsis;  // the arguments after the command's name, options included
    const char* text;      // what it does, lines of at most 76 characters
    const char* options;   // the command's own options, space-separated names
};

extern const CommandInfo kCommandCatalog[];
extern const size_t kCommandCatalogSize;
extern const OptionInfo kOptionCatalog[];
extern const size_t kOptionCatalogSize;
// The options every command takes, space-separated names.
extern const char* const kGlobalOptions;

// The entry of `name`, or null.
const CommandInfo* FindCommand(const std::string& name);
const OptionInfo* FindOption(const std::string& name);
// Whether `command` takes `option` (its own or a global one).
bool CommandTakesOption(const CommandInfo& command, const std::string& option);

// The usage of one command: its synopsis, what it does, its options with their descriptions.
std::string CommandUsage(const CommandInfo& command);
// "usage: qvsso NAME SYNOPSIS" on one line, for the error of a command given wrong arguments.
std::string UsageLine(const std::string& name);

}  // namespace Client
}  // namespace Quorvane
