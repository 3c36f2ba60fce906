// Build-time generator: turns a published Haar cascade file (old XML layout,
// with line breaks) into the stored form the library embeds, written as a C++
// source that defines one array of text chunks.
//
// Stored form: the whole text on one line (every CR and LF removed), cut into
// exactly the requested number of NUL-terminated chunks, each at most
// kMaxChunkBytes long, every cut falling between two XML elements (after a
// '>' that ends a tag or comment, where the next non-blank is a '<'). Joined in
// order, the chunks give the text back. Options add the face text's extra
// blanks: a tab before the declaration, and a tab and two spaces before the
// closing root tag.
//
// Usage: EmbedCascade <input.xml> <output.cpp> <header> <array name> <chunks>
//                     [--lead-tab] [--indent-closing-root]
// Exit status 0 on success; otherwise a message on stderr and no output file.
// Runs on the build machine only; nothing here is part of the library.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxChunkBytes = 55000;
constexpr std::size_t kSourceLineBytes = 96;  // text bytes per source line
const char kClosingRoot[] = "</opencv_storage>";

struct Options {
    std::string input;
    std::string output;
    std::string header;
    std::string arrayName;
    int chunkCount = 0;
    bool leadTab = false;
    bool indentClosingRoot = false;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

Options parseArguments(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--lead-tab") {
            options.leadTab = true;
        } else if (arg == "--indent-closing-root") {
            options.indentClosingRoot = true;
        } else if (arg.rfind("--", 0) == 0) {
            fail("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 5)
        fail("usage: EmbedCascade <input.xml> <output.cpp> <header> <array name> <chunks> "
             "[--lead-tab] [--indent-closing-root]");
    options.input = positional[0];
    options.output = positional[1];
    options.header = positional[2];
    options.arrayName = positional[3];
    char* end = nullptr;
    const long count = std::strtol(positional[4].c_str(), &end, 10);
    if (end == positional[4].c_str() || *end != '\0' || count < 1 || count > 1000)
        fail("bad chunk count " + positional[4]);
    options.chunkCount = static_cast<int>(count);
    return options;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string removeLineBreaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

// Adds the face text's blanks. The closing root tag must be the text's end.
std::string applyExtraBlanks(std::string text, const Options& options) {
    if (options.indentClosingRoot) {
        const std::size_t at = text.rfind(kClosingRoot);
        if (at == std::string::npos || at + sizeof(kClosingRoot) - 1 != text.size())
            fail("text does not end with " + std::string(kClosingRoot));
        text.insert(at, "\t  ");
    }
    if (options.leadTab) text.insert(0, "\t");
    return text;
}

// Sanity checks on the one-line text: declaration first (after blanks), root
// closed last, no line break left.
void checkText(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text.compare(first, 5, "<?xml") != 0)
        fail("text does not start with the XML declaration");
    const std::size_t closing = sizeof(kClosingRoot) - 1;
    if (text.size() < closing || text.compare(text.size() - closing, closing, kClosingRoot) != 0)
        fail("text does not end with " + std::string(kClosingRoot));
    if (text.find_first_of("\r\n") != std::string::npos) fail("line break left in the text");
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Offsets p where the text may be cut: text[p - 1] is the '>' ending a tag
// (or comment) and the next non-blank character from p on is a '<'. Quoted
// attribute values and comment bodies are skipped, so a '>' inside them is
// never taken for the end of an element.
std::vector<std::size_t> findElementBoundaries(const std::string& text) {
    enum class State { Text, Tag, Quoted, Comment };
    State state = State::Text;
    char quote = 0;
    std::vector<std::size_t> ends;  // offsets just after each closing '>'
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (state) {
        case State::Text:
            if (text.compare(i, 4, "<!--") == 0) {
                state = State::Comment;
                i += 3;
            } else if (c == '<') {
                state = State::Tag;
            }
            break;
        case State::Tag:
            if (c == '"' || c == '\'') {
                quote = c;
                state = State::Quoted;
            } else if (c == '>') {
                ends.push_back(i + 1);
                state = State::Text;
            }
            break;
        case State::Quoted:
            if (c == quote) state = State::Tag;
            break;
        case State::Comment:
            if (text.compare(i, 3, "-->") == 0) {
                ends.push_back(i + 3);
                state = State::Text;
                i += 2;
            }
            break;
        }
    }
    std::vector<std::size_t> boundaries;
    for (const std::size_t p : ends) {
        std::size_t q = p;
        while (q < text.size() && isBlank(text[q])) ++q;
        if (q < text.size() && text[q] == '<') boundaries.push_back(p);
    }
    return boundaries;
}

// Cuts the text into `count` chunks of nearly equal length: each cut is the
// element boundary nearest to its equal share. Fails when a chunk would be
// empty or longer than kMaxChunkBytes.
std::vector<std::size_t> chooseCuts(const std::string& text, const std::vector<std::size_t>& boundaries,
                                    int count) {
    std::vector<std::size_t> cuts{0};
    for (int k = 1; k < count; ++k) {
        const double share = static_cast<double>(text.size()) * k / count;
        std::size_t best = 0;
        double bestDistance = -1.0;
        for (const std::size_t b : boundaries) {
            if (b <= cuts.back()) continue;
            const double distance = b > share ? b - share : share - b;
            if (bestDistance < 0.0 || distance < bestDistance) {
                best = b;
                bestDistance = distance;
            }
        }
        if (bestDistance < 0.0) fail("too few element boundaries for the chunk count");
        cuts.push_back(best);
    }
    cuts.push_back(text.size());
    for (std::size_t k = 1; k < cuts.size(); ++k) {
        const std::size_t length = cuts[k] - cuts[k - 1];
        if (length == 0 || length > kMaxChunkBytes)
            fail("chunk " + std::to_string(k - 1) + " would hold " + std::to_string(length) +
                 " bytes (allowed 1 to " + std::to_string(kMaxChunkBytes) + ")");
    }
    return cuts;
}

// One byte as it stands inside a C++ string literal.
void appendEscaped(std::string& out, unsigned char c) {
    switch (c) {
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    case '?': out += "\\?"; return;  // never forms a trigraph
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
        out.push_back(static_cast<char>(c));
    } else {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", c);  // always three digits
        out += octal;
    }
}

std::string renderSource(const std::string& text, const std::vector<std::size_t>& cuts, const Options& options,
                         const std::string& inputName) {
    std::ostringstream src;
    const int count = static_cast<int>(cuts.size()) - 1;
    src << "// Generated at build time from " << inputName << " (" << text.size() << " bytes on one line, "
        << count << " chunks). Do not edit.\n"
        << "#include \"" << options.header << "\"\n\nnamespace {\n";
    for (int k = 0; k < count; ++k) {
        src << "\nconst char chunk" << k << "[] =";
        for (std::size_t at = cuts[k]; at < cuts[k + 1]; at += kSourceLineBytes) {
            const std::size_t end = std::min(at + kSourceLineBytes, cuts[k + 1]);
            std::string line;
            for (std::size_t i = at; i < end; ++i) appendEscaped(line, static_cast<unsigned char>(text[i]));
            src << "\n    \"" << line << '"';
        }
        src << ";\n";
    }
    src << "\n}  // namespace\n\nconst char* const " << options.arrayName << "[" << count << "] = {";
    for (int k = 0; k < count; ++k) src << (k % 8 == 0 ? "\n    " : " ") << "chunk" << k << ',';
    src << "\n};\n";
    return src.str();
}

// Writes beside the target first, so a failed run never leaves a partial file.
void writeFile(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) fail("cannot write " + temporary);
        out << content;
        if (!out.flush()) fail("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        fail("cannot rename " + temporary + " to " + path);
    }
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parseArguments(argc, argv);
        const std::string text = applyExtraBlanks(removeLineBreaks(readFile(options.input)), options);
        checkText(text);
        const std::vector<std::size_t> cuts = chooseCuts(text, findElementBoundaries(text), options.chunkCount);
        writeFile(options.output, renderSource(text, cuts, options, baseName(options.input)));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "EmbedCascade: " << e.what() << '\n';
        return 1;
    }
}
