#include "manual.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace boardctl {

namespace {

// Text as roff reads it: backslashes and dashes escaped, no line starting with a control
// character.
std::string roff(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    std::string guarded;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i <= out.size(); ++i) {
        if (i == out.size() || out[i] == '\n') {
            std::string_view line(out.data() + line_start, i - line_start);
            if (!line.empty() && (line.front() == '.' || line.front() == '\'')) {
                guarded += "\\&";
            }
            guarded += line;
            if (i < out.size()) {
                guarded += '\n';
            }
            line_start = i + 1;
        }
    }
    return guarded;
}

// Paragraphs separated by blank lines; lines indented by two spaces are kept as they are.
std::string roff_paragraphs(std::string_view text) {
    std::string out;
    bool literal = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const bool indented = line.starts_with("  ");
        if (indented && !literal) {
            out += ".PP\n.nf\n";
            literal = true;
        } else if (!indented && literal) {
            out += ".fi\n";
            literal = false;
        }
        if (line.empty()) {
            if (!literal && !out.empty()) {
                out += ".PP\n";
            }
        } else {
            out += roff(indented ? line.substr(2) : line) + "\n";
        }
        if (end == text.size()) {
            break;
        }
    }
    if (literal) {
        out += ".fi\n";
    }
    return out;
}

std::string option_names(const CLI::Option& option) {
    std::string names;
    for (const std::string& name : option.get_snames()) {
        names += (names.empty() ? "-" : ", -") + name;
    }
    for (const std::string& name : option.get_lnames()) {
        names += (names.empty() ? "--" : ", --") + name;
    }
    return names;
}

// Options as a tagged list: names in bold, the value's name in italics.
std::string roff_options(const std::vector<const CLI::Option*>& options) {
    std::string out;
    for (const CLI::Option* option : options) {
        out += ".TP\n";
        if (option->nonpositional()) {
            out += "\\fB" + roff(option_names(*option)) + "\\fR";
            if (option->get_items_expected_max() > 0) {
                out += " \\fI" + roff(option->get_type_name()) + "\\fR";
            }
        } else {
            out += "\\fI" + roff(option->get_name()) + "\\fR";
        }
        out += "\n" + roff(option->get_description()) + "\n";
    }
    return out;
}

bool visible(const CLI::Option* option) {
    return !option->get_group().empty();
}

std::string usage_words(const CLI::App& command) {
    std::string words;
    const auto options = command.get_options(visible);
    if (std::any_of(options.begin(), options.end(), [](const CLI::Option* option) {
            return option->nonpositional() && option->get_name() != "--help";
        })) {
        words += " [\\fIoptions\\fR]";
    }
    for (const CLI::Option* option : options) {
        if (!option->nonpositional()) {
            const bool many = option->get_items_expected_max() > 1;
            words += option->get_required() ? " \\fI" + roff(option->get_name()) + "\\fR"
                                            : " [\\fI" + roff(option->get_name()) + "\\fR]";
            if (many) {
                words += "...";
            }
        }
    }
    return words;
}

std::vector<std::string> long_names(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options(visible)) {
        for (const std::string& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
        for (const std::string& name : option->get_snames()) {
            names.push_back("-" + name);
        }
    }
    return names;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

}  // namespace

std::string man_page(const CLI::App& app, const ManualText& text) {
    std::string out = fmt::format(
        ".TH BOARDCTL 1 \"\" \"boardctl {}\" \"User Commands\"\n"
        ".SH NAME\nboardctl \\- {}\n"
        ".SH SYNOPSIS\n.B boardctl\n[\\fIoptions\\fR] \\fIcommand\\fR [\\fIarguments\\fR...]\n"
        ".SH DESCRIPTION\n{}",
        roff(text.version), roff(text.summary), roff_paragraphs(text.description));

    out += ".SH OPTIONS\n";
    out += roff_options(app.get_options(
        [](const CLI::Option* option) { return visible(option) && option->nonpositional(); }));

    out += ".SH COMMANDS\n";
    std::vector<std::string> groups;
    const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
    for (const CLI::App* command : commands) {
        if (std::find(groups.begin(), groups.end(), command->get_group()) == groups.end()) {
            groups.push_back(command->get_group());
        }
    }
    for (const std::string& group : groups) {
        out += ".SS " + roff(group) + "\n";
        for (const CLI::App* command : commands) {
            if (command->get_group() != group) {
                continue;
            }
            out += ".TP\n\\fB" + roff(command->get_name()) + "\\fR" + usage_words(*command) + "\n" +
                   roff(command->get_description()) + "\n";
            // An argument that only repeats the command's own description is left out.
            const auto options = command->get_options([command](const CLI::Option* option) {
                return visible(option) && option->get_name() != "--help" &&
                       (option->nonpositional() ||
                        option->get_description() != command->get_description());
            });
            if (!options.empty()) {
                out += ".RS\n" + roff_options(options) + ".RE\n";
            }
        }
    }

    out += ".SH ENVIRONMENT\n" + roff_paragraphs(text.environment);
    out += ".SH \"EXIT STATUS\"\n" + roff_paragraphs(text.exit_status);
    out += ".SH EXAMPLES\n" + roff_paragraphs(text.examples);
    out += ".SH \"SEE ALSO\"\nThe protocol reference and /usr/share/doc/boardctl/boardctl.md.\n";
    return out;
}

std::string bash_completion(const CLI::App& app, const CompletionHints& hints) {
    const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
    std::vector<std::string> command_names;
    for (const CLI::App* command : commands) {
        command_names.push_back(command->get_name());
    }
    const std::string global_words = joined(long_names(app));

    // Options that take a value, by what completes it.
    std::vector<std::string> global_values;
    std::set<std::string> plain_values;
    const auto collect = [&](const CLI::App& command, bool global) {
        for (const CLI::Option* option :
             command.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
            if (option->get_items_expected_max() == 0) {
                continue;
            }
            for (const std::string& name : option->get_lnames()) {
                const std::string word = "--" + name;
                if (global) {
                    global_values.push_back(word);
                }
                if (!hints.choices.contains(word) && !hints.files.contains(word)) {
                    plain_values.insert(word);
                }
            }
            for (const std::string& name : option->get_snames()) {
                if (global) {
                    global_values.push_back("-" + name);
                }
                if (!hints.files.contains("-" + name)) {
                    plain_values.insert("-" + name);
                }
            }
        }
    };
    collect(app, true);
    for (const CLI::App* command : commands) {
        collect(*command, false);
    }

    std::string out =
        "# bash completion for boardctl, generated by boardctl --bash-completion\n"
        "_boardctl() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
        "    local command= i\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i]} in\n";
    if (!global_values.empty()) {
        std::string pattern;
        for (const std::string& word : global_values) {
            pattern += (pattern.empty() ? "" : " | ") + word;
        }
        out += "            " + pattern + ") ((i++)) ;;\n";
    }
    out +=
        "            -*) ;;\n"
        "            *) command=${COMP_WORDS[i]}; break ;;\n"
        "        esac\n"
        "    done\n"
        "    case $prev in\n";
    for (const auto& [option, values] : hints.choices) {
        out += fmt::format("        {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n",
                           option, joined(values));
    }
    if (!hints.files.empty()) {
        std::string pattern;
        for (const std::string& option : hints.files) {
            pattern += (pattern.empty() ? "" : " | ") + option;
        }
        out += "        " + pattern +
               ")\n            compopt -o filenames 2>/dev/null\n"
               "            COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    }
    if (!plain_values.empty()) {
        std::string pattern;
        for (const std::string& option : plain_values) {
            pattern += (pattern.empty() ? "" : " | ") + option;
        }
        out += "        " + pattern + ") COMPREPLY=(); return ;;\n";
    }
    out +=
        "    esac\n"
        "    local words\n"
        "    case $command in\n";
    out += fmt::format("        \"\") words=\"{} {}\" ;;\n", global_words, joined(command_names));
    for (const CLI::App* command : commands) {
        out += fmt::format("        {}) words=\"{} {}\" ;;\n", command->get_name(),
                           joined(long_names(*command)), global_words);
    }
    out += "        *) words=\"" + global_words +
           "\" ;;\n"
           "    esac\n"
           "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "}\n"
           "complete -F _boardctl boardctl\n";
    return out;
}

}  // namespace boardctl
