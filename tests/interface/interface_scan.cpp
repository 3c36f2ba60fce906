// interface_scan: what an installed header promises a program that links the
// libraries.
//
//   kvelta_interface_scan <ast.json> <include root> <dynamic symbols> [<allowed names>]
//
// <ast.json> is clang's JSON dump of a translation unit that includes one
// installed header (-Xclang -ast-dump=json -fsyntax-only), made with the
// system headers in a precompiled header so that the dump holds only what the
// library's headers declare. Of every declaration located below <include
// root> it checks:
// - a function, a static data member or a global variable that a program
//   would link to (not inline, not constexpr, not a template or a member of
//   one, not deleted, defaulted or pure, not of internal linkage) is among
//   <dynamic symbols> (one mangled name per line, `nm -D --defined-only`
//   of the shared libraries, names only);
// - a class with a virtual function defined out of line has its virtual
//   table and type information there too (a program that derives from it or
//   looks at its type needs them);
// - a name declared at global scope (outside every namespace) is one an
//   application would not define itself: prefixed KV / kv / QPEX / Kvelta /
//   kvelta, reserved (a leading underscore), the namespace kvelta itself, or
//   listed in <allowed names> (one name per line; text after '#' is a
//   comment).
// Prints one line per finding ("<file>:<line>: ..."), exits 1 when there is
// one, 2 on bad input.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

struct Scope {
    std::string name;  // empty for an anonymous namespace or record
    std::string kind;  // NamespaceDecl, CXXRecordDecl, LinkageSpecDecl...
};

struct Required {
    std::string mangled;
    std::string where;
    std::string what;
};

struct RecordInfo {
    std::vector<std::string> path;  // enclosing namespaces and records, then the record
    std::string where;
    bool hasOutOfLineVirtual = false;
};

class Scanner {
public:
    explicit Scanner(std::string root) : root_(std::move(root)) {}

    void scan(const Json& node) { visit(node, false, false, false); }

    std::vector<Required> required;
    std::vector<RecordInfo> polymorphic;
    std::vector<std::pair<std::string, std::string>> globalNames;  // name, where
    std::set<std::string> inlineNames;                             // mangled names with an inline definition

private:
    // Clang writes a location's file only when it differs from the one it
    // wrote last (in the order of the dump); "includedFrom" does not count.
    void followLocation(const Json& loc) {
        if (!loc.is_object()) return;
        if (loc.contains("spellingLoc")) followLocation(loc["spellingLoc"]);
        if (loc.contains("expansionLoc")) {
            followLocation(loc["expansionLoc"]);
            return;
        }
        if (loc.contains("file")) file_ = loc["file"].get<std::string>();
        if (loc.contains("line")) line_ = loc["line"].get<int>();
    }

    std::string qualified(const std::string& name) const {
        std::string out;
        for (const Scope& s : scopes_) {
            if (s.kind == "LinkageSpecDecl") continue;
            out += (s.name.empty() ? std::string("(anonymous)") : s.name) + "::";
        }
        return out + name;
    }

    std::vector<std::string> path() const {
        std::vector<std::string> out;
        for (const Scope& s : scopes_) {
            if (s.kind != "LinkageSpecDecl") out.push_back(s.name);
        }
        return out;
    }

    bool atGlobalScope() const {
        for (const Scope& s : scopes_) {
            if (s.kind != "LinkageSpecDecl") return false;
        }
        return true;
    }

    bool insideRecord() const {
        for (const Scope& s : scopes_) {
            if (s.kind == "CXXRecordDecl") return true;
        }
        return false;
    }

    bool internalLinkage() const {
        for (const Scope& s : scopes_) {
            if (s.name.empty() && (s.kind == "NamespaceDecl" || s.kind == "CXXRecordDecl")) return true;
        }
        return false;
    }

    static bool hasChildOfKind(const Json& node, const char* kind) {
        if (!node.contains("inner")) return false;
        for (const Json& child : node["inner"]) {
            if (child.value("kind", "") == kind) return true;
        }
        return false;
    }

    static bool definedInline(const Json& node) {
        return node.value("inline", false) || node.value("constexpr", false) || hasChildOfKind(node, "CompoundStmt") ||
               node.contains("explicitlyDefaulted") || node.value("explicitlyDeleted", false);
    }

    // Virtual as written, or an override of a virtual function.
    static bool isVirtual(const Json& node) {
        return node.value("virtual", false) || hasChildOfKind(node, "OverrideAttr") ||
               hasChildOfKind(node, "FinalAttr");
    }

    static bool isConstQualified(const Json& node) {
        const std::string type = node.contains("type") ? node["type"].value("qualType", "") : "";
        return type.rfind("const ", 0) == 0 || type.find(" const") != std::string::npos;
    }

    void noteFunction(const Json& node, const std::string& kind, bool inTemplate, const std::string& at) {
        const std::string mangled = node.value("mangledName", "");
        if (mangled.empty()) return;
        if (definedInline(node)) {
            inlineNames.insert(mangled);
            return;
        }
        if (inTemplate || node.value("isImplicit", false) || node.value("pure", false) || internalLinkage()) return;
        if (kind == "FunctionDecl" && node.value("storageClass", "") == "static") return;  // internal linkage
        required.push_back({mangled, at, qualified(node.value("name", ""))});
    }

    void noteVariable(const Json& node, bool inTemplate, const std::string& at) {
        const std::string mangled = node.value("mangledName", "");
        if (mangled.empty() || inTemplate || internalLinkage()) return;
        if (node.value("inline", false) || node.value("constexpr", false)) return;
        if (!insideRecord()) {
            const std::string storage = node.value("storageClass", "");
            if (storage == "static") return;                            // internal linkage
            if (isConstQualified(node) && storage != "extern") return;  // a namespace-scope const
        }
        required.push_back({mangled, at, qualified(node.value("name", ""))});
    }

    void noteGlobalName(const Json& node, const std::string& kind, const std::string& at) {
        static const std::set<std::string> named = {
            "CXXRecordDecl", "EnumDecl",      "EnumConstantDecl", "FunctionDecl",         "VarDecl",
            "TypedefDecl",   "TypeAliasDecl", "NamespaceDecl",    "ClassTemplateDecl",    "FunctionTemplateDecl",
            "TypeAliasTemplateDecl"};
        if (named.count(kind) == 0 || node.value("isImplicit", false)) return;
        const std::string name = node.value("name", "");
        if (!name.empty()) globalNames.emplace_back(name, at);
    }

    // The first virtual function of a record that is defined out of line
    // (its key function): the library then holds the record's virtual table
    // and type information.
    static bool hasOutOfLineVirtual(const Json& record) {
        if (!record.contains("inner")) return false;
        for (const Json& child : record["inner"]) {
            const std::string kind = child.value("kind", "");
            if ((kind == "CXXMethodDecl" || kind == "CXXDestructorDecl") && isVirtual(child) &&
                !child.value("pure", false) && !definedInline(child)) {
                return true;
            }
        }
        return false;
    }

    // `inFunction`: inside a function's parameters or body, where nothing
    // is a name of the interface.
    void visit(const Json& node, bool inTemplate, bool enumOfGlobalScope, bool inFunction) {
        if (!node.is_object()) return;
        const std::string kind = node.value("kind", "");
        if (node.contains("loc")) followLocation(node["loc"]);
        const bool mine = file_.compare(0, root_.size(), root_) == 0;
        const std::string at = file_ + ":" + std::to_string(line_);
        if (node.contains("range")) {
            followLocation(node["range"].value("begin", Json::object()));
            followLocation(node["range"].value("end", Json::object()));
        }

        const bool opensTemplate = kind == "ClassTemplateDecl" || kind == "FunctionTemplateDecl" ||
                                   kind == "ClassTemplatePartialSpecializationDecl" ||
                                   kind == "ClassTemplateSpecializationDecl" || kind == "TypeAliasTemplateDecl" ||
                                   kind == "VarTemplateDecl";
        // An out-of-line member definition belongs to its class, not to the
        // scope it is written in.
        const bool outOfLine = node.contains("parentDeclContextId") ||
                               (node.contains("inner") && !node["inner"].empty() &&
                                node["inner"][0].contains("parentDeclContextId"));
        if (mine && !inFunction) {
            if (atGlobalScope() && !outOfLine && (kind != "EnumConstantDecl" || enumOfGlobalScope)) {
                noteGlobalName(node, kind, at);
            }
            if (kind == "FunctionDecl" || kind == "CXXMethodDecl" || kind == "CXXConstructorDecl" ||
                kind == "CXXDestructorDecl" || kind == "CXXConversionDecl") {
                noteFunction(node, kind, inTemplate, at);
            } else if (kind == "VarDecl") {
                noteVariable(node, inTemplate, at);
            }
        }
        if (!node.contains("inner")) return;

        // A record's implicit reference to itself opens nothing; an unscoped
        // enum's constants are names of the scope around it.
        const bool isRecord = kind == "CXXRecordDecl" || kind == "ClassTemplateSpecializationDecl" ||
                              kind == "ClassTemplatePartialSpecializationDecl";
        const bool opensScope = kind == "NamespaceDecl" || kind == "LinkageSpecDecl" ||
                                (isRecord && !node.value("isImplicit", false));
        if (opensScope) scopes_.push_back({node.value("name", ""), isRecord ? "CXXRecordDecl" : kind});
        if (mine && kind == "CXXRecordDecl" && node.value("completeDefinition", false) && !inTemplate &&
            !opensTemplate && !internalLinkage() && hasOutOfLineVirtual(node)) {
            polymorphic.push_back({path(), at, true});
        }
        const bool unscopedEnumHere = kind == "EnumDecl" && !node.contains("scopedEnumTag") && atGlobalScope();
        const bool opensFunction = kind == "FunctionDecl" || kind == "CXXMethodDecl" ||
                                   kind == "CXXConstructorDecl" || kind == "CXXDestructorDecl" ||
                                   kind == "CXXConversionDecl" || kind == "FunctionTemplateDecl";
        for (const Json& child : node["inner"]) {
            // A function template's own declaration is the template's.
            const bool templated = kind == "FunctionTemplateDecl" && child.value("kind", "") == "FunctionDecl";
            visit(child, inTemplate || opensTemplate, unscopedEnumHere,
                  inFunction || (opensFunction && !templated));
        }
        if (opensScope) scopes_.pop_back();
    }

    std::string root_;
    std::string file_;
    int line_ = 0;
    std::vector<Scope> scopes_;
};

// The Itanium encoding of a class named by plain identifiers: 3Foo, or
// N6kvelta3FooE inside a namespace or class.
std::string classEncoding(const std::vector<std::string>& path) {
    std::string parts;
    for (const std::string& p : path) parts += std::to_string(p.size()) + p;
    return path.size() == 1 ? parts : "N" + parts + "E";
}

bool allowedGlobalName(const std::string& name, const std::set<std::string>& allowed) {
    static const std::regex prefixed("^(KV|Kv|kv|QPEX|Qpex|qpex|kQPEX|Kvelta|kvelta|KVELTA).*");
    if (name == "kvelta") return true;
    if (name.rfind('_', 0) == 0) return true;         // reserved: an application does not define it
    if (name.rfind("operator", 0) == 0) return true;  // an operator on the library's own types
    if (std::regex_match(name, prefixed)) return true;
    return allowed.count(name) > 0;
}

std::set<std::string> readNames(const std::string& path) {
    std::set<std::string> names;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        if (words >> word) names.insert(word);
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: kvelta_interface_scan <ast.json> <include root> <dynamic symbols> [<allowed names>]\n";
        return 2;
    }
    Json ast;
    try {
        std::ifstream in(argv[1]);
        if (!in) throw std::runtime_error("cannot open it");
        ast = Json::parse(in);
    } catch (const std::exception& e) {
        std::cerr << argv[1] << ": not a JSON dump: " << e.what() << "\n";
        return 2;
    }
    std::ifstream symbolsFile(argv[3]);
    if (!symbolsFile) {
        std::cerr << argv[3] << ": cannot open it\n";
        return 2;
    }
    const std::set<std::string> symbols = readNames(argv[3]);
    const std::set<std::string> allowed = argc == 5 ? readNames(argv[4]) : std::set<std::string>();

    Scanner scanner(argv[2]);
    scanner.scan(ast);
    // A dump in which no declaration sits in an installed header (a wrong
    // include root, a changed location format) would pass vacuously.
    if (scanner.required.empty() || scanner.globalNames.empty()) {
        std::cerr << argv[1] << ": no declaration found in a header under " << argv[2] << "\n";
        return 2;
    }

    int findings = 0;
    std::set<std::string> reported;
    for (const Required& r : scanner.required) {
        if (scanner.inlineNames.count(r.mangled) > 0 || symbols.count(r.mangled) > 0) continue;
        if (!reported.insert(r.mangled).second) continue;
        std::cout << r.where << ": " << r.what << " (" << r.mangled
                  << ") is declared but no shared library exports it\n";
        ++findings;
    }
    for (const RecordInfo& record : scanner.polymorphic) {
        const std::string encoding = classEncoding(record.path);
        for (const char* table : {"_ZTV", "_ZTI"}) {
            const std::string symbol = table + encoding;
            if (symbols.count(symbol) > 0 || !reported.insert(symbol).second) continue;
            std::string name;
            for (const std::string& p : record.path) name += (name.empty() ? "" : "::") + p;
            std::cout << record.where << ": class " << name << " has virtual functions defined in a library, but its "
                      << (table == std::string("_ZTV") ? "virtual table" : "type information") << " (" << symbol
                      << ") is not exported (mark the class KVELTA_EXPORT)\n";
            ++findings;
        }
    }
    std::set<std::string> namesSeen;
    for (const auto& [name, where] : scanner.globalNames) {
        if (allowedGlobalName(name, allowed) || !namesSeen.insert(name).second) continue;
        std::cout << where << ": '" << name
                  << "' is declared at global scope without the KV / QPEX prefix: an application may define it too "
                     "(put it in namespace kvelta)\n";
        ++findings;
    }
    return findings == 0 ? 0 : 1;
}
