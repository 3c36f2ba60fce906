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
// - a class befriends only classes the installed headers define (a friend
//   that is not installed is an internal's way in, written into the
//   installed face);
// And the other way round, of every symbol in <dynamic symbols>: an
// installed header declares it (a function or variable, any constructor or
// destructor variant or thunk of one, a local static of one, the virtual
// table or type information of a class), or it is the standard library's
// (an instantiation of one of its templates, which every C++ library built
// with it exports alike) or the linker's, or one of the core's steps the
// host library calls (hostLibraryStep). Anything else is an internal a
// program could interpose or call without a declaration. And no exported
// symbol, the standard library's instantiations included, names a class the
// installed headers declare but never define (an internal such as a class's
// Impl): its code is the library's own, for no program to call or
// interpose.
// Prints one line per finding ("<file>:<line>: ..."), exits 1 when there is
// one, 2 on bad input.
#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

struct Scope {
    std::string name;     // empty for an anonymous namespace or record
    std::string kind;     // NamespaceDecl, CXXRecordDecl, LinkageSpecDecl...
    bool hidden = false;  // a private or protected record: nothing in it is an application's to call
};

// A function an application may call, with the type it is declared with.
struct Callable {
    std::vector<std::string> scope;  // the namespaces and records around it
    std::string type;                // clang's qualType, e.g. "kvelta::Filter *()"
    std::string where;
    std::string what;
};

struct Required {
    std::string mangled;
    std::string where;
    std::string what;
};

// A class befriended by a class of an installed header.
struct Friend {
    std::vector<std::string> scope;  // the namespaces and records around the friend declaration
    std::string written;             // clang's qualType, e.g. "struct Steps"
    std::string where;
    std::string by;                  // the befriending class
};

struct RecordInfo {
    std::vector<std::string> path;  // enclosing namespaces and records, then the record
    std::string where;
    bool hasOutOfLineVirtual = false;
};

// The Itanium encoding of a class named by plain identifiers: 3Foo, or
// N6kvelta3FooE inside a namespace or class.
std::string classEncoding(const std::vector<std::string>& path) {
    std::string parts;
    for (const std::string& p : path) parts += std::to_string(p.size()) + p;
    return path.size() == 1 ? parts : "N" + parts + "E";
}

class Scanner {
public:
    explicit Scanner(std::string root) : root_(std::move(root)) {}

    void scan(const Json& node) { visit(node, false, false, false, false); }

    std::vector<Required> required;
    std::vector<RecordInfo> polymorphic;
    std::vector<std::pair<std::string, std::string>> globalNames;  // name, where
    std::set<std::string> inlineNames;                             // mangled names with an inline definition
    std::set<std::string> declared;         // every function and variable declared, mangled
    std::set<std::string> recordEncodings;  // every class declared, Itanium-encoded (classEncoding)
    std::set<std::string> definedRecords;   // qualified names of the classes defined
    std::set<std::string> namedRecords;     // qualified names of the library's own classes declared
    std::vector<Callable> callables;
    std::vector<Friend> friends;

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

    bool hiddenScope() const {
        for (const Scope& s : scopes_) {
            if (s.hidden) return true;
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

    // A function that is the application's to call (its caller checked that
    // it is not a private or protected member): not inside a private or
    // protected class, not deleted, not made by the compiler.
    void noteCallable(const Json& node, const std::string& at) {
        if (hiddenScope() || node.value("isImplicit", false) ||
            node.value("explicitlyDeleted", false) || !node.contains("type")) {
            return;
        }
        callables.push_back({path(), node["type"].value("qualType", ""), at, qualified(node.value("name", ""))});
    }

    // Classes by qualified name: the ones defined anywhere in the dump, and
    // the library's own declared in an installed header (the ones in a
    // namespace of another library, such as OpenCV's cv, are that library's).
    void noteRecord(const Json& node, bool mine) {
        const std::string name = node.value("name", "");
        if (name.empty()) return;
        std::vector<std::string> where = path();
        where.push_back(name);
        std::string q;
        for (const std::string& p : where) q += (q.empty() ? "" : "::") + p;
        if (node.value("completeDefinition", false)) definedRecords.insert(q);
        bool foreign = false;
        for (const Scope& s : scopes_) {
            if (s.kind == "NamespaceDecl") {
                foreign = s.name != "kvelta";
                break;
            }
        }
        if (mine && !foreign) namedRecords.insert(q);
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
    // `notPublic`: a member under private: or protected: (clang marks the
    // access sections, not the members).
    void visit(const Json& node, bool inTemplate, bool enumOfGlobalScope, bool inFunction, bool notPublic) {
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
            if (node.contains("mangledName")) declared.insert(node["mangledName"].get<std::string>());
            if (atGlobalScope() && !outOfLine && (kind != "EnumConstantDecl" || enumOfGlobalScope)) {
                noteGlobalName(node, kind, at);
            }
            if (kind == "FunctionDecl" || kind == "CXXMethodDecl" || kind == "CXXConstructorDecl" ||
                kind == "CXXDestructorDecl" || kind == "CXXConversionDecl") {
                noteFunction(node, kind, inTemplate, at);
                if (!notPublic) noteCallable(node, at);
            } else if (kind == "VarDecl") {
                noteVariable(node, inTemplate, at);
            } else if (kind == "FriendDecl" && node.contains("type")) {
                const std::vector<std::string> here = path();
                std::string by;
                for (const std::string& p : here) by += (by.empty() ? "" : "::") + p;
                friends.push_back({here, node["type"].value("qualType", ""), at, by});
            }
        }
        if (kind == "CXXRecordDecl" && !node.value("isImplicit", false) && !inFunction) noteRecord(node, mine);
        if (!node.contains("inner")) return;

        // A record's implicit reference to itself opens nothing; an unscoped
        // enum's constants are names of the scope around it.
        const bool isRecord = kind == "CXXRecordDecl" || kind == "ClassTemplateSpecializationDecl" ||
                              kind == "ClassTemplatePartialSpecializationDecl";
        const bool opensScope = kind == "NamespaceDecl" || kind == "LinkageSpecDecl" ||
                                (isRecord && !node.value("isImplicit", false));
        if (opensScope) scopes_.push_back({node.value("name", ""), isRecord ? "CXXRecordDecl" : kind, notPublic});
        if (mine && !inFunction && kind == "CXXRecordDecl" && !node.value("isImplicit", false) && !inTemplate &&
            !opensTemplate && !internalLinkage()) {
            const std::vector<std::string> here = path();
            if (std::find(here.begin(), here.end(), std::string()) == here.end()) {
                recordEncodings.insert(classEncoding(here));
            }
        }
        if (mine && kind == "CXXRecordDecl" && node.value("completeDefinition", false) && !inTemplate &&
            !opensTemplate && !internalLinkage() && hasOutOfLineVirtual(node)) {
            polymorphic.push_back({path(), at, true});
        }
        const bool unscopedEnumHere = kind == "EnumDecl" && !node.contains("scopedEnumTag") && atGlobalScope();
        const bool opensFunction = kind == "FunctionDecl" || kind == "CXXMethodDecl" ||
                                   kind == "CXXConstructorDecl" || kind == "CXXDestructorDecl" ||
                                   kind == "CXXConversionDecl" || kind == "FunctionTemplateDecl";
        // A class's members start private, a struct's public.
        bool membersNotPublic = isRecord && node.value("tagUsed", "") == "class";
        for (const Json& child : node["inner"]) {
            if (isRecord && child.value("kind", "") == "AccessSpecDecl") {
                membersNotPublic = child.value("access", "") != "public";
                continue;
            }
            // A function template's own declaration is the template's (and
            // a class template's record its own).
            const bool templated = (kind == "FunctionTemplateDecl" && child.value("kind", "") == "FunctionDecl") ||
                                   (kind == "ClassTemplateDecl" && child.value("kind", "") == "CXXRecordDecl");
            visit(child, inTemplate || opensTemplate, unscopedEnumHere, inFunction || (opensFunction && !templated),
                  isRecord ? membersNotPublic : (templated && notPublic));
        }
        if (opensScope) scopes_.pop_back();
    }

    std::string root_;
    std::string file_;
    int line_ = 0;
    std::vector<Scope> scopes_;
};

// `symbol` readable (as c++filt prints it), or as it is.
std::string demangled(const std::string& symbol) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : symbol;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The standard library's own symbols: instantiations of its templates
// (std::vector<int>::_M_realloc_insert...), their local statics and the type
// information of its classes. Every C++ library built with it exports these
// alike (its headers give them default visibility), and one copy is as good
// as another.
bool standardLibrarySymbol(const std::string& symbol) {
    static const char* const prefixes[] = {
        "_ZSt",  "_ZNSt", "_ZNKSt", "_ZNSa", "_ZNKSa", "_ZN9__gnu_cxx", "_ZNK9__gnu_cxx", "_ZZSt", "_ZZNSt",
        "_ZZNKSt", "_ZGVZNSt", "_ZGVZNKSt", "_ZTVSt", "_ZTISt", "_ZTSSt", "_ZTVNSt", "_ZTINSt", "_ZTSNSt",
        "_ZTVN9__gnu_cxx", "_ZTIN9__gnu_cxx", "_ZTSN9__gnu_cxx"};
    for (const char* prefix : prefixes) {
        if (startsWith(symbol, prefix)) return true;
    }
    return false;
}

// The symbols the static linker defines in every shared object.
bool linkerSymbol(const std::string& symbol) {
    static const std::set<std::string> names = {"__bss_start", "_edata", "_end", "_init", "_fini"};
    return names.count(symbol) > 0;
}

// The core's steps that the host library, a shared library of its own,
// calls: exported for it, declared in a header that is not installed
// (jni/AfterFork.h), so that no program is offered them. Each is named here
// one by one; any other undeclared export is a finding.
bool hostLibraryStep(const std::string& symbol) {
    static const std::set<std::string> names = {
        "_Z13QPEXAfterForkv",  // QPEXAfterFork(): the core's part of the host's fork handler
    };
    return names.count(symbol) > 0;
}

// A declared constructor or destructor is exported in its variants
// (complete, base, allocating; deleting): the dump names one of them.
std::set<std::string> withStructorVariants(const std::set<std::string>& names) {
    std::set<std::string> out = names;
    static const std::vector<std::vector<std::string>> families = {{"C1E", "C2E", "C3E"}, {"D0E", "D1E", "D2E"}};
    for (const std::string& name : names) {
        for (const auto& family : families) {
            for (const std::string& from : family) {
                for (std::size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + 1)) {
                    for (const std::string& to : family) out.insert(name.substr(0, at) + to + name.substr(at + 3));
                }
            }
        }
    }
    return out;
}

// What an exported symbol stands for, when it is a function's thunk
// (_ZThn<offset>_, _ZTv<offset>_<offset>_) or a guard variable: the symbol
// of the function or variable itself.
std::string withoutThunk(const std::string& symbol) {
    static const std::regex thunk("^_ZT(hn?[0-9]+_|vn?[0-9]+_n?[0-9]+_)(.*)$");
    std::smatch m;
    if (std::regex_match(symbol, m, thunk)) return "_Z" + m[2].str();
    if (startsWith(symbol, "_ZGV")) return "_Z" + symbol.substr(4);
    return symbol;
}

// Whether an installed header declares what `symbol` is.
bool declaredByHeaders(const std::string& symbol, const std::set<std::string>& declared,
                       const std::set<std::string>& records) {
    const std::string plain = withoutThunk(symbol);
    if (declared.count(plain) > 0) return true;
    // The virtual table, VTT, type information or its name of a class.
    for (const char* table : {"_ZTV", "_ZTT", "_ZTI", "_ZTS"}) {
        if (startsWith(plain, table) && records.count(plain.substr(4)) > 0) return true;
    }
    // A local static of a declared function (or its guard): _ZZ<encoding>E<entity>.
    if (startsWith(plain, "_ZZ")) {
        for (const std::string& name : declared) {
            if (startsWith(name, "_Z") && startsWith(plain, "_ZZ" + name.substr(2) + "E")) return true;
        }
    }
    return false;
}

// Whether readable symbol `text` names the class `qualified` (as
// "KVeltaEngine::Impl"): the name whole, not the tail of a longer one.
bool namesClass(const std::string& text, const std::string& qualified) {
    const auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    for (std::size_t at = text.find(qualified); at != std::string::npos; at = text.find(qualified, at + 1)) {
        const std::size_t end = at + qualified.size();
        if (at > 0 && (identifier(text[at - 1]) || text[at - 1] == ':')) continue;
        if (end < text.size() && identifier(text[end])) continue;
        return true;
    }
    return false;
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
    if (scanner.required.empty() || scanner.globalNames.empty() || scanner.callables.empty()) {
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
    // A function an application may call takes or gives only classes it can
    // use: none that the installed headers declare but never define (an
    // opaque pointer to an internal is nothing an application can use).
    std::set<std::string> opaque;
    for (const std::string& name : scanner.namedRecords) {
        if (scanner.definedRecords.count(name) == 0) opaque.insert(name);
    }
    static const std::regex typeName("[A-Za-z_][A-Za-z_0-9]*(::[A-Za-z_][A-Za-z_0-9]*)*");
    for (const Callable& c : scanner.callables) {
        for (std::sregex_iterator it(c.type.begin(), c.type.end(), typeName), end; it != end; ++it) {
            const std::string written = it->str();
            // The name as written, looked up from the function's scope outwards.
            for (std::size_t depth = c.scope.size() + 1; depth-- > 0;) {
                std::string candidate;
                for (std::size_t i = 0; i < depth; ++i) candidate += c.scope[i] + "::";
                candidate += written;
                if (opaque.count(candidate) == 0) continue;
                if (reported.insert(c.what + "|" + candidate).second) {
                    std::cout << c.where << ": " << c.what << " (" << c.type << ") uses " << candidate
                              << ", which no installed header defines: an application cannot use it\n";
                    ++findings;
                }
                break;
            }
        }
    }

    // A friend class is one an installed header defines, looked up from the
    // befriending class outwards.
    for (const Friend& f : scanner.friends) {
        std::string written = f.written;
        for (const char* tag : {"struct ", "class ", "union "}) {
            if (startsWith(written, tag)) written = written.substr(std::string(tag).size());
        }
        bool defined = false;
        for (std::size_t depth = f.scope.size() + 1; depth-- > 0 && !defined;) {
            std::string candidate;
            for (std::size_t i = 0; i < depth; ++i) candidate += f.scope[i] + "::";
            defined = scanner.definedRecords.count(candidate + written) > 0;
        }
        if (defined) continue;
        std::cout << f.where << ": " << f.by << " befriends " << written
                  << ", which no installed header defines: an internal's access written into the installed face\n";
        ++findings;
    }
    // No exported symbol names an opaque class: its code (a member, an
    // instantiation of a standard template over it) is the library's own.
    for (const std::string& symbol : symbols) {
        const std::string text = demangled(symbol);
        for (const std::string& name : opaque) {
            if (!namesClass(text, name)) continue;
            std::cout << text << " (" << symbol << "): exported, but names " << name
                      << ", which no installed header defines (mark it KVELTA_LOCAL where the header declares it, "
                         "or keep its code out of the exported classes)\n";
            ++findings;
            break;
        }
    }

    // The other way round: every exported symbol is one an installed header
    // declares (or the standard library's, the linker's or a step of the core the
    // host library calls).
    const std::set<std::string> declared = withStructorVariants(scanner.declared);
    for (const std::string& symbol : symbols) {
        if (linkerSymbol(symbol) || standardLibrarySymbol(symbol) || hostLibraryStep(symbol) ||
            declaredByHeaders(symbol, declared, scanner.recordEncodings)) {
            continue;
        }
        std::cout << demangled(symbol) << " (" << symbol
                  << "): exported, but no installed header declares it (hide it, or declare it)\n";
        ++findings;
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
