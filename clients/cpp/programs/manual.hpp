// boardctl's manual page and bash completion script, generated from its command table, so both
// always name the commands, options and help texts that --help shows.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace boardctl {

// What the command table itself does not tell: values to offer for options that take one of a
// few words, options that take a file name, and values to offer for each positional argument
// of a command (empty where any value goes).
struct CompletionHints {
    std::map<std::string, std::vector<std::string>> choices;
    std::set<std::string> files;
    std::map<std::string, std::vector<std::vector<std::string>>> positional;
};

// Sections of the manual besides the command table, as plain text: paragraphs separated by
// blank lines; lines indented by two spaces are kept as they are.
struct ManualText {
    std::string_view version;
    std::string_view summary;
    std::string_view description;
    std::string_view environment;
    std::string_view exit_status;
    std::string_view examples;
};

// A man page (section 1) in roff with the man macros.
std::string man_page(const CLI::App& app, const ManualText& text);

// A bash script that defines the completion function and registers it for "boardctl".
std::string bash_completion(const CLI::App& app, const CompletionHints& hints);

}  // namespace boardctl
