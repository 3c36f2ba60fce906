#include "CommandLine.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace kvtool {

namespace {

// Wide enough for the longest option with its value ("--region X Y W H"), so
// every option's description stays on its line.
constexpr std::size_t kOptionColumn = 26;

// CLI11's help with the tool's own usage line, and inputs listed by their
// name alone.
class ToolFormatter : public CLI::Formatter {
public:
    explicit ToolFormatter(std::string usage) : usage_(std::move(usage)) { column_width(kOptionColumn); }
    std::string make_usage(const CLI::App*, std::string) const override { return usage_ + "\n"; }
    std::string make_option_opts(const CLI::Option* opt) const override {
        return opt->get_positional() ? std::string() : CLI::Formatter::make_option_opts(opt);
    }

private:
    std::string usage_;
};

// The option a CLI11 complaint is about: it starts with the option's name
// ("--json: 1 required TEXT missing") or, for a flag given a value, with its
// long name without the dashes ("alerts was given a disallowed flag override").
const CLI::Option* optionOfComplaint(const CLI::App& app, const std::string& complaint, bool& flagGivenValue) {
    for (const CLI::Option* opt : app.get_options()) {
        for (const std::string& name : opt->get_lnames()) {
            if (complaint.rfind("--" + name + ":", 0) == 0) {
                flagGivenValue = false;
                return opt;
            }
            if (complaint.rfind(name + " was given a disallowed flag override", 0) == 0) {
                flagGivenValue = true;
                return opt;
            }
        }
    }
    return nullptr;
}

// "--zoom needs a value", "--region needs 4 values".
std::string needsValuesLine(const CLI::Option* opt) {
    const std::string name = "--" + opt->get_lnames().front();
    const int count = opt->get_expected_min();
    return count > 1 ? name + " needs " + std::to_string(count) + " values" : name + " needs a value";
}

std::string mismatchLine(const CLI::App& app, const std::string& complaint) {
    bool flagGivenValue = false;
    const CLI::Option* opt = optionOfComplaint(app, complaint, flagGivenValue);
    if (opt == nullptr || opt->get_lnames().empty()) return complaint;
    if (flagGivenValue) return "--" + opt->get_lnames().front() + " takes no value";
    return needsValuesLine(opt);
}

// The option of the application that `arg` names ("--zoom", "--zoom=2",
// "-h"), or null.
const CLI::Option* optionNamedBy(const CLI::App& app, const std::string& arg) {
    if (arg.size() < 2 || arg[0] != '-') return nullptr;
    const std::string name = arg.substr(0, arg.find('='));
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_positional()) continue;
        for (const std::string& l : opt->get_lnames())
            if (name == "--" + l) return opt;
        for (const std::string& s : opt->get_snames())
            if (name == "-" + s) return opt;
    }
    return nullptr;
}

// The line for an option given without its values before another option
// ("--orientation --json -"), which CLI11 would take as its value, leaving
// what follows as an input; empty when every option has its values.
std::string optionTakenAsValueLine(const CLI::App& app, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i].find('=') != std::string::npos) continue;
        const CLI::Option* opt = optionNamedBy(app, args[i]);
        if (opt == nullptr || opt->get_expected_min() < 1 || opt->get_lnames().empty()) continue;
        const std::size_t count = static_cast<std::size_t>(opt->get_expected_min());
        for (std::size_t k = 1; k <= count && i + k < args.size(); ++k)
            if (optionNamedBy(app, args[i + k]) != nullptr)
                return needsValuesLine(opt) + " ('" + args[i + k] + "' is an option)";
        i += count;
    }
    return "";
}

// The option that took the last of `args` as its value, when nothing was
// left as an input: the nearest option named before it ("--name", not
// "--name=value"), one that takes values, with no more arguments after it
// than it takes. Null otherwise.
const CLI::Option* optionTakingLast(const CLI::App& app, const std::vector<std::string>& args) {
    if (args.empty()) return nullptr;
    const std::string& last = args.back();
    if (last.size() > 1 && last[0] == '-') return nullptr;  // an option, or "--"
    for (std::size_t i = args.size() - 1; i-- > 0;) {
        const std::string& arg = args[i];
        if (arg == "--") return nullptr;
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) continue;
        for (const CLI::Option* opt : app.get_options()) {
            if (opt->get_positional() || opt->get_expected_min() < 1) continue;
            for (const std::string& name : opt->get_lnames())
                if (arg == "--" + name)
                    return args.size() - 1 - i <= static_cast<std::size_t>(opt->get_expected_max()) ? opt : nullptr;
        }
        return nullptr;
    }
    return nullptr;
}

}  // namespace

std::string CommandLineOutcome::badValueLine(const std::string& option, const std::string& problem,
                                             const std::string& needs) const {
    if (option != lastTakenBy) return problem;
    return option + " needs " + needs + " ('" + lastTakenValue + "' is none, and no input is given)";
}

std::string CommandLineOutcome::noInputLine(const std::string& problem) const {
    if (lastTakenBy.empty()) return problem;
    return problem + " ('" + lastTakenValue + "' is taken as the value of " + lastTakenBy + ")";
}

CommandLine::CommandLine(const std::string& tool, const std::string& summary, const std::string& usage,
                         const std::string& inputName, const std::string& inputHelp)
    : app_(summary, tool) {
    app_.formatter(std::make_shared<ToolFormatter>(usage));
    app_.set_help_flag("-h,--help", "print this help and exit");
    app_.add_flag("--version", "print the version and exit");
    app_.add_option(inputName, inputs_, inputHelp);
    // Unknown options are collected and named in a line of our own.
    app_.allow_extras();
}

CLI::Option* CommandLine::addText(const std::string& name, std::string& value, const std::string& placeholder,
                                  const std::string& help) {
    return app_.add_option(name, value, help)
        ->option_text(placeholder)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* CommandLine::addFlag(const std::string& name, bool& value, const std::string& help) {
    return app_.add_flag(name, value, help)->disable_flag_override();
}

CommandLineOutcome CommandLine::parse(const std::vector<std::string>& args) {
    CommandLineOutcome out;
    inputs_.clear();
    out.error = optionTakenAsValueLine(app_, args);
    if (!out.error.empty()) return out;
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out.help = true;
        return out;
    } catch (const CLI::ArgumentMismatch& e) {
        out.error = mismatchLine(app_, e.what());
        return out;
    } catch (const CLI::ParseError& e) {
        out.error = e.what();
        std::replace(out.error.begin(), out.error.end(), '\n', ' ');
        return out;
    }
    if (app_.count("--version") > 0) {
        out.version = true;
        return out;
    }
    out.inputs = inputs_;
    for (const std::string& extra : app_.remaining()) {
        if (extra == "--") continue;  // the end of the options, kept by CLI11 among the extras
        if (extra.size() > 1 && extra[0] == '-') {
            out.error = "unknown option " + extra;
            return out;
        }
        out.inputs.push_back(extra);
    }
    if (out.inputs.empty()) {
        const CLI::Option* taker = optionTakingLast(app_, args);
        if (taker != nullptr && !taker->get_lnames().empty()) {
            out.lastTakenBy = "--" + taker->get_lnames().front();
            out.lastTakenValue = args.back();
        }
    }
    return out;
}

std::string CommandLine::help() const { return app_.help(); }

}  // namespace kvtool
