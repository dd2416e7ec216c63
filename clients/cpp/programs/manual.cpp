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

// `words` once each, in their first order.
std::vector<std::string> unique(std::vector<std::string> words) {
    std::vector<std::string> out;
    for (std::string& word : words) {
        if (std::find(out.begin(), out.end(), word) == out.end()) {
            out.push_back(std::move(word));
        }
    }
    return out;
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
    std::set<std::string> plain_values;
    const auto collect = [&](const CLI::App& command) {
        for (const CLI::Option* option :
             command.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
            if (option->get_items_expected_max() == 0) {
                continue;
            }
            for (const std::string& name : option->get_lnames()) {
                const std::string word = "--" + name;
                if (!hints.choices.contains(word) && !hints.files.contains(word)) {
                    plain_values.insert(word);
                }
            }
            for (const std::string& name : option->get_snames()) {
                if (!hints.files.contains("-" + name)) {
                    plain_values.insert("-" + name);
                }
            }
        }
    };
    collect(app);
    for (const CLI::App* command : commands) {
        collect(*command);
    }

    std::vector<std::string> value_options(plain_values.begin(), plain_values.end());
    for (const auto& [option, values] : hints.choices) {
        value_options.push_back(option);
    }
    value_options.insert(value_options.end(), hints.files.begin(), hints.files.end());
    const auto pattern_of = [](const auto& words) {
        std::string pattern;
        for (const std::string& word : words) {
            pattern += (pattern.empty() ? "" : " | ") + word;
        }
        return pattern;
    };

    // The command is the first word that is neither an option nor an option's value; the
    // positional arguments after it are counted the same way, so that the values of the one
    // being typed can be offered.
    std::string out =
        "# bash completion for boardctl, generated by boardctl --bash-completion\n"
        "_boardctl() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
        "    local command= position=0 i\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i]} in\n";
    if (!value_options.empty()) {
        out += "            " + pattern_of(unique(value_options)) + ") ((i++)) ;;\n";
    }
    out +=
        "            -*) ;;\n"
        "            *) if [[ -z $command ]]; then command=${COMP_WORDS[i]}; else ((position++)); "
        "fi ;;\n"
        "        esac\n"
        "    done\n"
        "    case $prev in\n";
    for (const auto& [option, values] : hints.choices) {
        out += fmt::format("        {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n",
                           option, joined(values));
    }
    if (!hints.files.empty()) {
        out += "        " + pattern_of(hints.files) +
               ")\n            compopt -o filenames 2>/dev/null\n"
               "            COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    }
    if (!plain_values.empty()) {
        out += "        " + pattern_of(plain_values) + ") COMPREPLY=(); return ;;\n";
    }
    out += "    esac\n";

    // Values of positional arguments, by command and position, unless an option is typed.
    std::string positional;
    for (const auto& [command, positions] : hints.positional) {
        std::string arms;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            if (!positions[i].empty()) {
                arms +=
                    fmt::format("                {}) words=\"{}\" ;;\n", i, joined(positions[i]));
            }
        }
        if (!arms.empty()) {
            positional += fmt::format(
                "            {})\n                case $position in\n{}"
                "                esac ;;\n",
                command, arms);
        }
    }
    out += "    local words=\n";
    if (!positional.empty()) {
        out += "    if [[ $cur != -* ]]; then\n        case $command in\n" + positional +
               "        esac\n"
               "        if [[ -n $words ]]; then\n"
               "            COMPREPLY=($(compgen -W \"$words\" -- \"$cur\")); return\n"
               "        fi\n"
               "    fi\n";
    }
    out += "    case $command in\n";
    out += fmt::format("        \"\") words=\"{} {}\" ;;\n", global_words, joined(command_names));
    for (const CLI::App* command : commands) {
        std::vector<std::string> words = long_names(*command);
        const std::vector<std::string> global = long_names(app);
        words.insert(words.end(), global.begin(), global.end());
        out += fmt::format("        {}) words=\"{}\" ;;\n", command->get_name(),
                           joined(unique(std::move(words))));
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
