// CommandLine: how the command-line tools (kvelta-track, kvelta-detect,
// kvelta-iris) read their arguments, the same way in each, through CLI11.
//
// WHAT THIS MODULE REPRESENTS
//   A CLI11 application set up for a tool: options as `--opt value` or
//   `--opt=value`, `--` ending the options (what follows is an input even
//   when it is named like an option), -h/--help printing the usage and a line
//   per option, --version, and an option given twice keeping its last value.
//   An option is never taken as the value of the one before it: "--zoom
//   --json -" says that --zoom needs a value (CLI11 alone would take --json
//   as its value and leave "-" as an input).
//   A tool adds its options to app() and calls parse(); the values it reads
//   as text it checks itself, so that every complaint is one line of its own
//   words.
//   Parsing never prints and never exits: it reports what it found, so that
//   the tool prints it and chooses the exit code, and its tests can call it.
//
// THREAD SAFETY
//   One thread; no state beyond the object.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kvtool {

struct CommandLineOutcome {
    bool help = false;     // -h / --help: print help() and stop
    bool version = false;  // --version: print the version and stop
    std::string error;     // one line saying what is wrong; empty when parsing went well
    std::vector<std::string> inputs;  // the arguments that are not options, in order
    // With no input left: the option (its long name, "--zoom") that took the
    // last argument as its value, and that value. "--zoom clip.mp4" leaves no
    // input: the value was forgotten, or the input was. Empty otherwise.
    std::string lastTakenBy;
    std::string lastTakenValue;

    // The line for a bad value of `option`: `problem`, or, where the value is
    // the last argument taken with no input left, that the option's value is
    // missing ("--zoom needs a value ('clip.mp4' is none, and no input is
    // given)"). `needs` says what the option takes ("a value", "4 values").
    std::string badValueLine(const std::string& option, const std::string& problem,
                             const std::string& needs = "a value") const;
    // The line for no input given: `problem`, with the option that took the
    // last argument as its value named.
    std::string noInputLine(const std::string& problem) const;
};

class CommandLine {
public:
    // `tool` is the program's name, `summary` a sentence on what it does,
    // `usage` the usage line ("usage: tool ..."); the inputs are listed in the
    // help as `inputName` with `inputHelp`.
    CommandLine(const std::string& tool, const std::string& summary, const std::string& usage,
                const std::string& inputName, const std::string& inputHelp);

    // The application the tool adds its options to. Add them before parse().
    CLI::App& app() { return app_; }

    // An option that takes a value, kept as text (`placeholder` names the value
    // in the help, e.g. "N").
    CLI::Option* addText(const std::string& name, std::string& value, const std::string& placeholder,
                         const std::string& help);
    // An option that stands alone.
    CLI::Option* addFlag(const std::string& name, bool& value, const std::string& help);

    // Parses the arguments after the program's name.
    CommandLineOutcome parse(const std::vector<std::string>& args);

    // The usage, then the inputs and the options, a line each.
    std::string help() const;

private:
    CLI::App app_;
    std::vector<std::string> inputs_;
};

}  // namespace kvtool
