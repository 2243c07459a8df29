// The syntax-tree walkers of the seven languages on small fixtures, with
// the cases that matter for each: names, positions, parameters, caller ids,
// once-per-pair call edges and import texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <atomic>

#include "code_analyzer/ts/ts.hpp"
#include "ts/analyzers.hpp"
#include "ts/pool.hpp"

namespace code_analyzer::ts {
namespace ts_test {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Results of the four walks over one source text. The order inside each vector is the walker's own
// and is part of what the tests check, since ElementsAre compares position by position and several
// tests index by number.
struct Extracted {
    std::vector<FunctionDef> functions;
    std::vector<ClassDef> classes;
    std::vector<CallEdge> calls;
    std::vector<ImportEdge> imports;
};

// Parses once and hands the same tree to the four walks. Helpers that return a value cannot use
// ASSERT macros, so an unknown language records a failure and gives back empty vectors; a test
// that then indexes into them would read out of range. The default file name "f" becomes the
// prefix of the ids, as in "f::f".
Extracted run(std::string_view lang, std::string_view src, const std::string& file = "f") {
    auto a = analyzer_for(lang);
    EXPECT_TRUE(a) << lang;
    Extracted e;
    if (!a) return e;
    auto tree = a->parse(src);
    e.functions = a->extract_functions(tree, src, file);
    e.classes = a->extract_classes(tree, src, file);
    // Functions have to be extracted before calls, because the call walk takes the list of
    // functions as an argument.
    e.calls = a->extract_calls(tree, src, file, e.functions);
    e.imports = a->extract_imports(tree, src, file);
    return e;
}

Strings fn_names(const Extracted& e) {
    Strings out;
    for (const auto& f : e.functions) out.push_back(f.name);
    return out;
}
Strings class_names(const Extracted& e) {
    Strings out;
    for (const auto& c : e.classes) out.push_back(c.name);
    return out;
}
// Renders an edge as "from -> to [type]", for instance "a.c::f -> a.c::g [direct]". Line and
// column are left out, so a test that cares about positions has to read the edge itself.
Strings edges(const Extracted& e) {
    Strings out;
    for (const auto& c : e.calls) out.push_back(c.from + " -> " + c.to + " [" + c.type + "]");
    return out;
}
// Renders an import as "target | symbol". For a Go import of "strings" under the alias str, that
// is "strings | str".
Strings imports(const Extracted& e) {
    Strings out;
    for (const auto& i : e.imports) out.push_back(i.to + " | " + i.symbol);
    return out;
}

// A parser refuses a grammar whose ABI version its library does not support, so a grammar built
// with another version shows up here by name and not as a puzzling failure in a walker test.
TEST(Grammars, AllEightLoadAndAreExported) {
    const std::vector<std::pair<const char*, const TSLanguage* (*)()>> grammars = {
        {"tree_sitter_c", tree_sitter_c},           {"tree_sitter_cpp", tree_sitter_cpp},
        {"tree_sitter_go", tree_sitter_go},
        {"tree_sitter_java", tree_sitter_java},     {"tree_sitter_javascript", tree_sitter_javascript},
        {"tree_sitter_python", tree_sitter_python}, {"tree_sitter_rust", tree_sitter_rust},
        {"tree_sitter_typescript", tree_sitter_typescript}};
    // With a null file name dlopen gives a handle on the running program itself. The dlsym lookups
    // below find a grammar's function through it only if the symbol is in a dynamic symbol table;
    // being linked in is not enough, which is why the direct calls and the lookup are checked
    // separately.
    void* self = dlopen(nullptr, RTLD_NOW);
    for (const auto& [name, fn] : grammars) {
        EXPECT_EQ(ts_language_version(fn()), 14u) << name;
        TSParser* p = ts_parser_new();
        EXPECT_TRUE(ts_parser_set_language(p, fn())) << name;
        ts_parser_delete(p);
        EXPECT_NE(dlsym(self, name), nullptr) << name << " is not exported";
    }
}

// The whole name is compared after lower-casing, so "RUST" finds the Rust analyzer, and name()
// gives the lower-case form. Near misses such as "c++" or "tsx" are no aliases: they give an empty
// result that tests false, as the empty name does, and nothing is thrown.
TEST(Dispatch, LanguageNamesAfterLowerCasing) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"Rust", "rust"}, {"RUST", "rust"}, {"rust", "rust"}, {"CPP", "cpp"}, {"c", "c"},
        {"typescript", "typescript"}, {"go", "go"}, {"Java", "java"}, {"python", "python"},
        {"javascript", "javascript"}};
    for (const auto& [lang, name] : table) {
        auto a = analyzer_for(lang);
        // Stops the test here when there is no analyzer, because the next line dereferences it.
        ASSERT_TRUE(a) << lang;
        EXPECT_EQ(a->name(), name);
    }
    for (std::string lang : {"c++", "tsx", "kotlin", ""}) EXPECT_FALSE(analyzer_for(lang)) << lang;
}

// The accented letter takes two bytes in UTF-8, so this text has 9 bytes but 8 characters. Node
// offsets count bytes, and the root's range has to give back the whole text, final newline
// included.
TEST(NodeText, OnlyOnCharacterBoundaries) {
    const std::string src = "x = \"é\"\n";
    auto a = analyzer_for("python");
    auto tree = a->parse(src);
    EXPECT_EQ(node_text(tree.root(), src), src);
    // A value-initialised TSNode is the null node. It gives no text at all, which is different
    // from an empty string.
    EXPECT_EQ(node_text(TSNode{}, src), std::nullopt);
}

// Each construct sits in the fixture to be kept or dropped: the prototype proto has no body and is
// no function, the struct Local inside f is no file-level type, and what stands inside #ifdef
// groups is found as if the group were taken.
TEST(CWalker, FunctionsParamsAndTypes) {
    auto e = run("c",
                 "#include <stdio.h>\n"
                 "#include \"util/str.h\"\n"
                 "static int add(int a, int b) { return a + b; }\n"
                 "int main(int argc, char **argv) { return add(1, 2); }\n"
                 "int none() { return 0; }\n"
                 "int v(void) { return 0; }\n"
                 "char *dup(const char *s) { return 0; }\n"
                 "int proto(int x);\n"
                 "struct Point { int x; };\n"
                 "typedef struct Node { int v; } Node;\n"
                 "#ifdef X\n#include \"inner.h\"\nstruct Inner { int a; };\n#endif\n"
                 "void f(void) { struct Local { int q; } l; }\n"
                 "struct Fwd;\ntypedef struct Opaque Opaque;\n"
                 "#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
                 "struct Shared { int s; };\n"
                 "#ifdef __cplusplus\n}\n#endif\n"
                 "struct Var { int v; } var, *vp;\n"
                 "__BEGIN_DECLS\n\nstruct Block\n{\n  int b;\n};\n",
                 "src/a.c");
    EXPECT_THAT(fn_names(e), ElementsAre("add", "main", "none", "v", "dup", "f"));
    EXPECT_EQ(e.functions[0].params, (Strings{"a", "b"}));
    // Lines count from 1 and columns from 0. The position is that of the whole definition: "static
    // int add" starts at column 0, while the name itself stands at column 11.
    EXPECT_EQ(e.functions[0].line, 3u);
    EXPECT_EQ(e.functions[0].col, 0u);
    // A parameter is its declarator without the type, so "char **argv" keeps its stars and becomes
    // "**argv".
    EXPECT_EQ(e.functions[1].params, (Strings{"argc", "**argv"}));
    // Empty parentheses and "(void)" are told apart: none() has no parameter list at all, while
    // v(void) on the next line has one entry, "void".
    EXPECT_EQ(e.functions[2].params, std::nullopt);
    EXPECT_EQ(e.functions[3].params, (Strings{"void"}));
    // A function returning a pointer is named by its identifier, with its
    // own parameters.
    EXPECT_EQ(e.functions[4].params, (Strings{"*s"}));
    // Types with a body only: forward declarations define nothing; a struct
    // in an extern "C" block is a file-level type.
    // "struct S { ... } s;" declares the type S too. A definition that an
    // unknown macro in front garbles into a function named by a keyword
    // gives no function.
    // A macro alone on its line ("__BEGIN_DECLS") hides no struct.
    EXPECT_THAT(class_names(e), ElementsAre("Point", "Node", "Inner", "Shared", "Var", "Block"));
    // The target is the text between the quotes or angle brackets, and the symbol repeats it. Both
    // include forms look alike afterwards, and the one inside the #ifdef group is kept too.
    EXPECT_THAT(imports(e), ElementsAre("stdio.h | stdio.h", "util/str.h | util/str.h", "inner.h | inner.h"));
}

// An edge stands once for each caller and callee, so the two calls of g() in f give one. An outer
// call comes before the calls in its arguments: f(g()) gives f, then g. Calls through a member or
// a function pointer, ops->run(1) and (*fp)(2), give no edge, and a call in a global initialiser
// belongs to "<top>".
TEST(CWalker, CallsJoinDefinitionsWithDoubleColons) {
    auto e = run("c",
                 "int f(void) { g(); g(); printf(\"x\"); return 0; }\n"
                 "int g(void) { return f(); }\n"
                 "char *dup(const char *s) { return f() ? 0 : 0; }\n"
                 "int h(void) { dup(\"x\"); ops->run(1); (*fp)(2); return f(g()); }\n"
                 "int x = f();\n",
                 "a.c");
    // Calls of names defined elsewhere are kept too: the resolver finds
    // them in the project's other files, or leaves them unresolved.
    EXPECT_THAT(edges(e), ElementsAre("a.c::f -> a.c::g [direct]", "a.c::f -> a.c::printf [direct]",
                                      "a.c::g -> a.c::f [direct]", "a.c::dup -> a.c::f [direct]",
                                      "a.c::h -> a.c::dup [direct]", "a.c::h -> a.c::f [direct]",
                                      "a.c::h -> a.c::g [direct]", "a.c::<top> -> a.c::f [direct]"));
    // C edges carry no position. The Java walker does set the line, so code reading edges has to
    // cope with both.
    for (const auto& c : e.calls) {
        EXPECT_EQ(c.line, std::nullopt);
        EXPECT_EQ(c.col, std::nullopt);
    }
    EXPECT_THAT(edges(run("c", "int main(void) { printf(\"x\"); malloc(1); return 0; }", "m.c")),
                ElementsAre("m.c::main -> m.c::printf [direct]", "m.c::main -> m.c::malloc [direct]"));
}

// Definitions behind an export macro the grammar does not know: the real
// name sits in an error node, in parentheses, or in what reads as a
// parameter list.
TEST(CWalker, NamesBehindApiMacros) {
    auto e = run("c",
                 "LUA_API lua_Unsigned lua_rawlen (lua_State *L, int idx) {\n  return 0;\n}\n"
                 "LUALIB_API lua_State *(luaL_newstate) (void) {\n  return NULL;\n}\n"
                 "LUA_API int (lua_gettop) (lua_State *L) {\n  return 1;\n}\n"
                 "static int (plain) (int a) { return lua_rawlen(0, a); }\n",
                 "lapi.c");
    EXPECT_THAT(fn_names(e), ElementsAre("lua_rawlen", "luaL_newstate", "lua_gettop", "plain"));
    // The caller id is built from the recovered name, so a function whose name stands in
    // parentheses, like plain, is still joined to its calls.
    EXPECT_THAT(edges(e), ElementsAre("lapi.c::plain -> lapi.c::lua_rawlen [direct]"));
}

// The one-pass walk of C and C++ gives what the four walks give.
TEST(CWalker, OnePassEqualsTheFourWalks) {
    // The texts mix the places where one combined walk could lose its bearings: a type inside a
    // type, a type inside a function body, a class inside a method with a method of its own, a
    // definition outside its class, a macro-garbled name and a call at file level.
    const std::vector<std::pair<std::string, std::string>> sources = {
        {"c", "#include <a.h>\nstruct A { struct B { int x; } b; };\nint f(void) { struct L { int l; } v; return g(h()); }\n"
              "LUA_API int (lua_gettop) (lua_State *L) { return f(); }\nint x = f();\n"},
        {"cpp", "#include \"b.hpp\"\nnamespace n { class C { void m() { g(); struct In { void q() { r(); } }; } };\n"
                "struct S { union U { int i; } u; }; }\nvoid C::m2() { n::g(); }\ntemplate <class T> T t() { return h<T>(); }\n"}};
    for (const auto& [lang, src] : sources) {
        const auto a = analyzer_for(lang);
        const auto tree = a->parse(src);
        const auto all = a->extract_all(tree, src, "x");
        // The separate call walk gets the list made by the separate function walk, so nothing of
        // the combined result leaks into the side it is compared with.
        const auto functions = a->extract_functions(tree, src, "x");
        // Whole vectors are compared, so the records must agree in order as well as in content.
        EXPECT_EQ(all.functions, functions) << lang;
        EXPECT_EQ(all.classes, a->extract_classes(tree, src, "x")) << lang;
        EXPECT_EQ(all.calls, a->extract_calls(tree, src, "x", functions)) << lang;
        EXPECT_EQ(all.imports, a->extract_imports(tree, src, "x")) << lang;
        // Two empty lists would be equal as well; this makes sure the comparison of calls had
        // something to compare.
        EXPECT_FALSE(all.calls.empty()) << lang;
    }
}

// C++ with its own grammar: classes, structs, namespaces walked into,
// methods in and out of their class; never a keyword, an operator or an
// empty text as a name.
TEST(CppWalker, ClassesMethodsAndNoJunkNames) {
    auto e = run("cpp",
                 "namespace fmt { namespace detail {\n"
                 "template <typename T> class buffer : public base {\n"
                 " public:\n"
                 "  buffer() noexcept = default;\n"
                 "  void push_back(const T& value) { try_reserve(size_ + 1); }\n"
                 "  T& operator[](size_t i) { return ptr_[i]; }\n"
                 "  operator bool() const { return true; }\n"
                 "  ~buffer() {}\n"
                 "  struct inner { int q; };\n"
                 "};\n"
                 "struct S { int x; };\n"
                 "FMT_API auto parse(int x) -> int { return detail::helper(x); }\n"
                 "}\n"
                 "void buffer<int>::grow(size_t n) { fmt::detail::helper(n); obj.run(); }\n"
                 "auto operator\"\"_a(const char* s) -> int { return 0; }\n"
                 "FMT_API noexcept { }\n"
                 "void f() { try { g(); } catch (...) {} struct Local { int l; }; }\n"
                 "}\n",
                 "format.h");
    // "buffer() noexcept = default;" has no body: no definition.
    EXPECT_THAT(fn_names(e), ElementsAre("push_back", "~buffer", "parse", "grow", "f"));
    // A type nested in a class (inner) is reported, a type inside a function body (Local) is not.
    // Namespaces are walked through and give no record.
    EXPECT_THAT(class_names(e), ElementsAre("buffer", "inner", "S"));
    // A qualified callee is cut to its last part: detail::helper and fmt::detail::helper both
    // become helper. The same goes for the caller, where buffer<int>::grow is just grow. The
    // member call obj.run() gives no edge.
    EXPECT_THAT(edges(e), ElementsAre("format.h::push_back -> format.h::try_reserve [direct]",
                                      "format.h::parse -> format.h::helper [direct]",
                                      "format.h::grow -> format.h::helper [direct]", "format.h::f -> format.h::g [direct]"));
}

TEST(CppWalker, ClassesBehindAnExportMacroAreClasses) {
    // "class API Name : Base {" reads as a function of type "class API";
    // the class is found under its own name and is no caller itself (its
    // inline method is).
    const std::string text =
        "class FMT_API format_error : public std::runtime_error {\n"
        " public:\n"
        "  format_error(const format_error&) = default;\n"
        "  int code() const { return make(); }\n"
        "};\n"
        "struct FMT_API plain : base { int x; };\n"
        "class FMT_API system_error { int y; };\n"
        "int real(int a) { return a; }\n";
    // The language is a loop variable that also labels each failure, so a further language can be
    // put through the same checks by adding it to this list.
    for (const char* language : {"cpp"}) {
        auto e = run(language, text, "format.h");
        // The class's inline method is a function too; a defaulted one is no
        // definition.
        EXPECT_THAT(fn_names(e), ElementsAre("code", "real")) << language;
        EXPECT_THAT(class_names(e), ElementsAre("format_error", "plain", "system_error")) << language;
        EXPECT_THAT(edges(e), ::testing::Contains("format.h::code -> format.h::make [direct]")) << language;
        // If the class were taken for a function, the base class after the colon could pass for
        // its name and become the caller of the calls inside the class body.
        for (const auto& c : e.calls) EXPECT_NE(c.from, "format.h::runtime_error");
        // The one walk the pipeline takes finds the same.
        auto a = analyzer_for(language);
        auto tree = a->parse(text);
        auto all = a->extract_all(tree, text, "format.h");
        // The size is asserted, not just expected, because the next line reads the first element.
        ASSERT_EQ(all.classes.size(), 3u);
        EXPECT_EQ(all.classes[0].name, "format_error");
        ASSERT_EQ(all.functions.size(), 2u);
        EXPECT_EQ(all.calls.size(), e.calls.size());
    }
}

// Macros the grammar does not know, as fmt writes them: a "try" macro's
// "catch" block between declarations, a macro opening an export block
// before a template, and macros in front of a constructor with a member
// initializer. None is a function of the macro's or the member's name; the
// constructor keeps its own name and parameters.
TEST(CppWalker, MacroBlocksAndInitializersAreNotFunctions) {
    // The fixture puts the macros next to ordinary code in the order that matters: report must
    // still be found although a catch block stands in its body, and the template after the two
    // export macros must not swallow the constructor that follows.
    const std::string text =
        "namespace fmt {\n"
        "FMT_FUNC void report(buffer<char>& out, int code) noexcept {\n"
        "  FMT_TRY {\n"
        "    auto ec = std::error_code(code, std::generic_category());\n"
        "    return;\n"
        "  }\n"
        "  FMT_CATCH(...) {}\n"
        "  format_code(out, code);\n"
        "}\n"
        "}\n"
        "FMT_BEGIN_NAMESPACE\n"
        "FMT_MODULE_EXPORT_BEGIN\n"
        "\n"
        "template <typename T> struct printf_formatter { printf_formatter() = delete; };\n"
        "template <typename Char> class basic_format_string {\n"
        "  basic_string_view<Char> str_;\n"
        " public:\n"
        "  template <typename S, FMT_ENABLE_IF(std::is_convertible<const S&, int>::value)>\n"
        "  FMT_CONSTEVAL FMT_INLINE basic_format_string(const S& s) : str_(s) { check(s); }\n"
        "};\n"
        "TEST_CASE(a, b) { run(); }\n";
    auto e = run("cpp", text, "core.h");
    EXPECT_THAT(fn_names(e), ElementsAre("report", "basic_format_string"));
    // Both assertions guard what comes after them: the second element is read next, and then the
    // optional parameter list is dereferenced.
    ASSERT_EQ(e.functions.size(), 2u);
    ASSERT_TRUE(e.functions[1].params);
    // The type "const S" is dropped and the declarator kept as the tree has it, reference sign and
    // space included, so the text is "& s" and not "s".
    EXPECT_THAT(*e.functions[1].params, ElementsAre("& s"));
    EXPECT_THAT(edges(e), ::testing::Contains("core.h::basic_format_string -> core.h::check [direct]"));
    // A macro call followed by braces looks just like a function definition without a return type.
    // Taken as one, FMT_CATCH or TEST_CASE would become the caller of the calls in its block, so
    // the caller ids are checked as well as the function names.
    for (const auto& c : e.calls) {
        EXPECT_NE(c.from, "core.h::FMT_CATCH");
        EXPECT_NE(c.from, "core.h::TEST_CASE");
    }
    auto a = analyzer_for("cpp");
    auto tree = a->parse(text);
    auto all = a->extract_all(tree, text, "core.h");
    EXPECT_EQ(all.functions, e.functions);
    EXPECT_EQ(all.calls, e.calls);
    // A constructor inside a class the grammar lost is still one.
    EXPECT_THAT(fn_names(run("cpp", "template <class A> struct tuple : public base<tuple<A> > {\n"
                                    "  BOOST_STATIC_CONSTANT(int, length = 1);\n  tuple() {}\n};\n")),
                ::testing::Contains("tuple"));
}

// Both overloads of save share one id, so this.save(), save() and obj.save() all fall together
// into a single edge from save to save. For a chain the outer call comes first: a.b().c() gives c
// and then b.
TEST(JavaWalker, MethodsTypesCallsImports) {
    auto e = run("java",
                 "import java.util.List;\nimport java.util.*;\nimport static org.junit.Assert.assertEquals;\n"
                 "class A {\n"
                 "  int f = init();\n"
                 "  void save(String name, int... ids) { this.save(); save(); obj.save(); Util.save(); }\n"
                 "  void save(int x) {}\n"
                 "  void run() { a.b().c(); new Object() { void inner() { deep(); } }; }\n"
                 "  class B {} enum C { X } interface D {}\n"
                 "}\n",
                 "A.java");
    // The method inner of the anonymous class is not in this list, yet it appears below as the
    // caller of deep. A caller id therefore need not have a function record behind it.
    EXPECT_THAT(fn_names(e), ElementsAre("save", "save", "run"));
    // The variable-arity parameter "int... ids" is left out, so the list holds the ordinary
    // parameter alone.
    EXPECT_EQ(e.functions[0].params, (Strings{"name"}));
    EXPECT_EQ(e.functions[2].params, std::nullopt);
    EXPECT_THAT(class_names(e), ElementsAre("A", "B", "C", "D"));
    // "Util.save()" names its class: the resolver looks in that class, not
    // for any method called save.
    EXPECT_THAT(edges(e), ElementsAre("A.java::<top> -> A.java::init [direct]", "A.java::save -> A.java::save [direct]",
                                      "A.java::save -> A.java::Util.save [direct]", "A.java::run -> A.java::c [direct]", "A.java::run -> A.java::b [direct]",
                                      "A.java::inner -> A.java::deep [direct]"));
    // Edge 1 is the first call inside save, which stands on the sixth line of the fixture: three
    // imports, the class head, the field, then the method. When several calls fall into one edge,
    // the position is from that line.
    EXPECT_EQ(e.calls[1].line, 6u);
    // A wildcard import is recorded by its package, with the package's last part as the symbol:
    // java.util.* gives "java.util | util". A static import loses the word static and nothing
    // else.
    EXPECT_THAT(imports(e), ElementsAre("java.util.List | List", "java.util | util",
                                        "org.junit.Assert.assertEquals | assertEquals"));
}

TEST(PythonWalker, FunctionsClassesCallsImports) {
    auto e = run("python",
                 "import os.path as osp, sys\n"
                 "from .models import User as U, Group\n"
                 "from x import *\n"
                 "from x import (a, b)\n"
                 "from __future__ import annotations\n"
                 "def f(self, a, b=2, *args, c: int = 3, **kw) -> int:\n"
                 "    def nested(): pass\n"
                 "    self.save(); self.save(); g(h(1))\n"
                 "def g(x=(1, 2), y: Dict[str, int] = {}): pass\n"
                 "def h(): pass\n"
                 "class K:\n"
                 "    def m(self): pass\n"
                 "    @property\n"
                 "    def p(self): pass\n"
                 "    class Inner: pass\n"
                 "class Empty: pass\n"
                 "top()\n",
                 "p.py");
    // Functions are taken from file level and from the bodies of file-level classes. The function
    // nested in f is left out, and p is found through its decorator.
    EXPECT_THAT(fn_names(e), ElementsAre("f", "g", "h", "m", "p"));
    // A default without an annotation stays in the text ("b=2"), but an annotated parameter is cut
    // to its name, default and all: "c: int = 3" becomes "c". The stars of *args and **kw are
    // kept.
    EXPECT_EQ(e.functions[0].params, (Strings{"self", "a", "b=2", "*args", "c", "**kw"}));
    // The comma inside the tuple default does not split the parameter, and neither does the one
    // inside Dict[str, int].
    EXPECT_EQ(e.functions[1].params, (Strings{"x=(1, 2)", "y"}));
    EXPECT_EQ(e.functions[2].params, std::nullopt);
    EXPECT_THAT(class_names(e), ElementsAre("K", "Empty"));
    // The methods list leaves out the decorated p, although p is in the function list with K as
    // its owner. A class with no methods has no list at all, as Empty shows on the next line.
    EXPECT_EQ(e.classes[0].methods, (Strings{"m"}));
    EXPECT_EQ(e.classes[1].methods, std::nullopt);
    // The two calls of self.save() make one edge and keep the receiver in the callee's text. In
    // g(h(1)) the outer call comes first, and a call at module level belongs to "<top>".
    EXPECT_THAT(edges(e), ElementsAre("p.py::f -> p.py::self.save [direct]", "p.py::f -> p.py::g [direct]",
                                      "p.py::f -> p.py::h [direct]", "p.py::<top> -> p.py::top [direct]"));
    // Aliases are ignored: "User as U" is recorded as User, and os.path by its last part. The star
    // import and the __future__ import give nothing. A list in parentheses is split at its commas
    // with the parentheses still attached, hence "(a" and "b)".
    EXPECT_THAT(imports(e), ElementsAre("os.path | path", "sys | sys", ".models | User", ".models | Group",
                                        "x | (a", "x | b)"));
    EXPECT_EQ(e.functions[0].owner, std::nullopt);
    EXPECT_EQ(e.functions[3].owner, "K");
    EXPECT_EQ(e.functions[4].owner, "K");  // under a decorator
}

// A bare call of a name the function binds itself (a parameter, a local,
// a loop or with target) is no call of a project function.
TEST(PythonWalker, ParametersAndLocalsShadowProjectNames) {
    // Six names are bound inside get_json in different ways: two parameters, an assignment, a loop
    // target and a with target among them. Calling those gives no edge, while make() and opener(),
    // which only supply the values, do.
    auto e = run("python",
                 "def get_json(self, load=None, *, cache=dump):\n"
                 "    load(self.data)\n"
                 "    cache()\n"
                 "    parse = make()\n"
                 "    parse()\n"
                 "    for hook, _ in hooks: hook()\n"
                 "    with opener() as fh: fh()\n"
                 "    dumps()\n"
                 "def other():\n"
                 "    load()\n",
                 "app.py");
    // The binding holds for the one function: load is a parameter of get_json, so load() there is
    // dropped, but the same call in other() is kept.
    EXPECT_THAT(edges(e), ElementsAre("app.py::get_json -> app.py::make [direct]", "app.py::get_json -> app.py::opener [direct]",
                                      "app.py::get_json -> app.py::dumps [direct]", "app.py::other -> app.py::load [direct]"));
}

TEST(GoWalker, FunctionsTypesCallsImports) {
    auto e = run("go",
                 "package main\n"
                 "import \"fmt\"\n"
                 "import f2 \"net/rpc/jsonrpc\"\n"
                 "import (\n\t\"os\"\n\tstr \"strings\"\n\t\"internal/store\"\n\t_ \"a/b\"\n)\n"
                 "var x = compute()\n"
                 "type Server struct { a int }\n"
                 "type (\n\tStore interface{}\n\tAlias = int\n)\n"
                 "func (s *Server) Start(ctx context.Context) error { fmt.Println(1); fmt.Println(2); s.db.Query(); return nil }\n"
                 "func run(a, b int, c string) { go func() { g() }(); f()() }\n",
                 "m.go");
    EXPECT_THAT(fn_names(e), ElementsAre("Start", "run"));
    // The receiver is not one of the parameters, so Start has ctx alone.
    EXPECT_EQ(e.functions[0].params, (Strings{"ctx"}));
    // Names that share one type are listed one by one: "a, b int" gives a and b.
    EXPECT_EQ(e.functions[1].params, (Strings{"a", "b", "c"}));
    // A declaration with an equals sign, "Alias = int", only gives another name to a type and
    // makes no record; the types in a grouped declaration are found like single ones.
    EXPECT_THAT(class_names(e), ElementsAre("Server", "Store"));
    // The two fmt.Println calls make one edge. The call in the goroutine's function literal
    // belongs to run, the enclosing named function. s.db.Query keeps its text, since the known
    // type of s says nothing about that of its field db. For f()() the inner call gives the edge.
    EXPECT_THAT(edges(e), ElementsAre("m.go::<top> -> m.go::compute [direct]",
                                      "m.go::Start -> m.go::fmt.Println [direct]",
                                      "m.go::Start -> m.go::s.db.Query [direct]", "m.go::run -> m.go::g [direct]",
                                      "m.go::run -> m.go::f [direct]"));
    // Imports come out sorted by path and not in source order: "a/b" is first here though it is
    // written last. The symbol is the alias if there is one and otherwise the last part of the
    // path; the blank alias "_" counts as none, so "a/b" gives b.
    EXPECT_THAT(imports(e), ElementsAre("a/b | b", "fmt | fmt", "internal/store | store", "net/rpc/jsonrpc | f2",
                                        "os | os", "strings | str"));
    // The owner is the receiver's type without its pointer star. A plain function such as run has
    // no owner.
    EXPECT_EQ(e.functions[0].owner, "Server");
    EXPECT_EQ(e.functions[1].owner, std::nullopt);
}

// A method call on the receiver or on a parameter of known type names the
// type (with its package when it has one), so the resolver can find that
// type's method, or see that the type is another package's.
TEST(GoWalker, CallsThroughTypedReceiversAndParameters) {
    auto e = run("go",
                 "package cobra\n"
                 "func (c *Command) Execute() error { _, err := c.ExecuteC(); return err }\n"
                 "func run(cmd *pkg.Command, n Node[int]) { cmd.Run(); n.Walk(); other.Call() }\n",
                 "command.go");
    // Pointer stars and type arguments are dropped, a package prefix is kept: *pkg.Command gives
    // pkg.Command.Run and Node[int] gives Node.Walk. The name other is neither receiver nor
    // parameter, so its call keeps the text as written.
    EXPECT_THAT(edges(e), ElementsAre("command.go::Execute -> command.go::Command.ExecuteC [direct]",
                                      "command.go::run -> command.go::pkg.Command.Run [direct]",
                                      "command.go::run -> command.go::Node.Walk [direct]",
                                      "command.go::run -> command.go::other.Call [direct]"));
}

TEST(RustWalker, FunctionsTypesCallsUses) {
    auto e = run("rust",
                 "use std::io::{self, Read, Write};\n"
                 "use super::*;\n"
                 "pub(crate) use x::y;\n"
                 "struct Foo;\nenum E { A }\ntrait T {}\n"
                 "impl Foo { fn new() -> Self { Foo } }\n"
                 "static S: i32 = compute();\n"
                 "fn f(&self, mut a: bool, (x, y): (String, String)) {}\n"
                 "fn main() { work(); work(); work!(); Vec::new(); fn inner() { g(); } }\n"
                 "fn q(db: &mut Database) { db.query(); let cfg: Config = x; cfg.load(); let c = Config::new(); c.load();"
                 " self.items.push(1); let g = |y: Bar| y.run(); let z: A = 1; { let z: B = 2; } z.m(); }\n",
                 "r.rs");
    // The function inner inside main is not listed, though the edges below have it as a caller.
    EXPECT_THAT(fn_names(e), ElementsAre("new", "f", "main", "q"));
    EXPECT_EQ(e.functions[0].params, std::nullopt);
    // The word mut is dropped from the name, the self parameter is reduced to "self", and a tuple
    // pattern stays in one piece despite its comma.
    EXPECT_EQ(e.functions[1].params, (Strings{"self", "a", "(x, y)"}));
    EXPECT_THAT(class_names(e), ElementsAre("Foo", "E", "T"));
    // The kind of call is part of what makes an edge distinct: work() and work!() give one direct
    // and one macro edge. A method's receiver becomes its declared type as written, "&mut
    // Database" included. Without a declared type the receiver's own text is used, as for c, whose
    // let has none, and for the closure parameter y. For z.m() the later let wins even though its
    // block has closed, giving B::m.
    EXPECT_THAT(edges(e),
                ElementsAre("r.rs::<top> -> r.rs::compute [direct]", "r.rs::main -> r.rs::work [direct]",
                            "r.rs::main -> r.rs::work [macro]", "r.rs::main -> r.rs::Vec::new [direct]",
                            "r.rs::inner -> r.rs::g [direct]", "r.rs::q -> r.rs::&mut Database::query [method]",
                            "r.rs::q -> r.rs::Config::load [method]", "r.rs::q -> r.rs::Config::new [direct]",
                            "r.rs::q -> r.rs::c::load [method]", "r.rs::q -> r.rs::self.items::push [method]",
                            "r.rs::q -> r.rs::y::run [method]", "r.rs::q -> r.rs::B::m [method]"));
    // The parts of a use list are joined into one path in the order written, and the last of them
    // is the symbol. "super::*" splits into the path super and the symbol "*".
    EXPECT_THAT(imports(e), ElementsAre("std::io::self::Read::Write | Write", "super | *", "crate::x::y | y"));
}

TEST(JavaScriptWalker, FunctionsClassesCallsImports) {
    auto e = run("javascript",
                 "import React from 'react';\n"
                 "import { useState, useEffect as ue } from \"react\";\n"
                 "import * as path from 'path';\n"
                 "import './styles.css';\n"
                 "import x from \"./x\"\n"
                 "export { a } from 'b';\n"
                 "function f(a, b = 2, {x, y}) { log(); log(); console.log(1); this.save(); }\n"
                 "function g() {}\n"
                 "class A { run() { go(); items.forEach(() => a.b.c()); } }\n"
                 "class Empty {}\n"
                 "const k = () => go();\n"
                 "require('x');\n",
                 "j.js");
    // An arrow function bound to a const is not a function here, so k is missing and its call of
    // go() below counts as "<top>". The TypeScript walker differs: there the arrow function h is
    // listed.
    EXPECT_THAT(fn_names(e), ElementsAre("f", "g", "run"));
    // A default value is cut off, so "b = 2" gives b, and the destructured parameter is left out.
    EXPECT_EQ(e.functions[0].params, (Strings{"a", "b"}));
    EXPECT_EQ(e.functions[1].params, std::nullopt);
    EXPECT_THAT(class_names(e), ElementsAre("A", "Empty"));
    EXPECT_EQ(e.classes[0].methods, (Strings{"run"}));
    EXPECT_EQ(e.classes[1].methods, std::nullopt);
    // Calls keep a dotted callee as written, but this.save() gives no edge. The call inside the
    // forEach callback belongs to the method run around it. require('x') is an ordinary call here
    // and is not among the imports.
    EXPECT_THAT(edges(e), ElementsAre("j.js::f -> j.js::log [direct]", "j.js::f -> j.js::console.log [direct]",
                                      "j.js::run -> j.js::go [direct]", "j.js::run -> j.js::items.forEach [direct]",
                                      "j.js::run -> j.js::a.b.c [direct]", "j.js::<top> -> j.js::go [direct]",
                                      "j.js::<top> -> j.js::require [direct]"));
    // With an alias the local name is the symbol, so useEffect gives ue. An import for its side
    // effects has no name to give, and its symbol is the rest of the statement, quotes and
    // semicolon included. Re-exporting from 'b' is no import.
    EXPECT_THAT(imports(e), ElementsAre("react | React", "react | useState", "react | ue", "path | * as path",
                                        "./styles.css | './styles.css';", "./x | x"));
}

TEST(TypeScriptWalker, FunctionsTypesCallsImports) {
    auto e = run("typescript",
                 "import { a as b, c } from './m';\n"
                 "import Def, * as ns from 'x';\n"
                 "import type { T } from 't';\n"
                 "import {} from 'empty';\n"
                 "function f(a: number, b?: string, c = 1, ...rest: number[]) {}\n"
                 "function g() {}\n"
                 "const h = x => x;\n"
                 "class A { x = 1; constructor(private readonly svc: Service, { a, b }: Opts) {} run() {} }\n"
                 "interface I { id: string; save(): void }\n"
                 "enum E {}\ntype Tt = string;\nabstract class B { m() {} }\n"
                 "function outer() { inner(); list.forEach(x => handle(x)); this.save(); a.b().c(); }\n"
                 "const x = compute();\n"
                 "const fe = function () { g2(); };\n",
                 "t.ts");
    // The arrow function h is listed, the function expression bound to fe is not. The method m is
    // found even though its abstract class B is missing from the class list below.
    EXPECT_THAT(fn_names(e), ElementsAre("f", "g", "h", "constructor", "run", "m", "outer"));
    EXPECT_EQ(e.functions[0].params, (Strings{"a", "b", "c", "...rest"}));
    EXPECT_EQ(e.functions[1].params, std::nullopt);
    EXPECT_EQ(e.functions[2].params, std::nullopt);
    // The modifiers "private readonly" and the type are dropped, and a destructured parameter is
    // kept as its pattern, unlike in JavaScript.
    EXPECT_EQ(e.functions[3].params, (Strings{"svc", "{ a, b }"}));
    EXPECT_THAT(class_names(e), ElementsAre("A", "I", "E", "Tt"));
    // For a class the fields count among the methods, so x is listed first. For the interface it
    // is the other way about: the property id is listed and the method signature save() is not.
    EXPECT_EQ(e.classes[0].methods, (Strings{"x", "constructor", "run"}));
    EXPECT_EQ(e.classes[1].methods, (Strings{"id"}));
    EXPECT_EQ(e.classes[2].methods, std::nullopt);
    // The callback passed to forEach is a scope of its own without a name, so handle belongs to
    // "<top>" and not to outer. A const at file level lends its name to the calls in its
    // initialiser: x calls compute and fe calls g2. Of a.b().c() the part a.b remains, and
    // this.save() gives nothing.
    EXPECT_THAT(edges(e), ElementsAre("t.ts::outer -> t.ts::inner [direct]", "t.ts::outer -> t.ts::list.forEach [direct]",
                                      "t.ts::<top> -> t.ts::handle [direct]", "t.ts::outer -> t.ts::a.b [direct]",
                                      "t.ts::x -> t.ts::compute [direct]", "t.ts::fe -> t.ts::g2 [direct]"));
    // The alias is the symbol, as in JavaScript, and a type import counts like any other. The
    // namespace part "* as ns" gives no record next to the default name, and empty braces import
    // nothing.
    EXPECT_THAT(imports(e), ElementsAre("./m | b", "./m | c", "x | Def", "t | T"));
}

TEST(Walkers, BadInputStillYieldsWhatParses) {
    for (std::string lang : {"c", "go", "java", "rust", "python", "javascript", "typescript"}) {
        auto e = run(lang, "");
        EXPECT_TRUE(e.functions.empty() && e.classes.empty() && e.calls.empty() && e.imports.empty()) << lang;
    }
    // The third line cannot be parsed. What is salvaged after it is up to the grammar's error
    // recovery, so the test asks just for the function in front of the damage.
    auto e = run("python", "def ok():\n    pass\n)))(((\ndef also(x):\n    ok()\n");
    EXPECT_THAT(fn_names(e), ::testing::Contains("ok"));
}

// Deep nesting must not exhaust the thread's stack: the walks keep their own.
// The receiver types of Rust method calls against a direct transcription of
// the rule (parameters first, then a depth-first search of the whole function
// for a typed let of the receiver's head, later siblings first), redone for
// every call, on random functions with shadowed, untyped, nested and closure
// bindings.
namespace rust_direct {

// Offsets are bytes into the text the tree was parsed from, so the same text must be passed. The
// node must not be null, since a null node has no range.
std::string text_of(TSNode n, std::string_view src) {
    return std::string(src.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n)));
}
std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\n");
    const auto e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
// Removes the prefix as often as it is repeated: "&&x" without "&" is "x". The prefix must not be
// empty, or the loop would never end.
std::string strip(std::string s, const std::string& p) {
    while (s.starts_with(p)) s.erase(0, p.size());
    return s;
}
TSNode field_of(TSNode n, const char* f) { return ts_node_child_by_field_name(n, f, static_cast<uint32_t>(strlen(f))); }
// The null test has to come first, because a null node has no type to ask for. It lets callers
// pass the result of field_of directly, even when the field is absent.
bool kind(TSNode n, const char* k) { return !ts_node_is_null(n) && std::string(ts_node_type(n)) == k; }

// The lookup uses the part of the receiver before its first dot. With cfg declared as Config, both
// cfg.load() and cfg.f.g() find that type and give Config::load and Config::g, the field f being
// dropped. If no type is found, the full receiver text is kept, as in cfg.f::g.
std::string qualify(TSNode fn, const std::string& receiver_text, const std::string& method, std::string_view src) {
    const std::string receiver = trim(receiver_text);
    const std::string head = receiver.substr(0, receiver.find('.'));
    if (ts_node_is_null(fn)) return receiver + "::" + method;
    const TSNode params = field_of(fn, "parameters");
    // The children include parentheses, commas and the self parameter, which are skipped by kind.
    // The first parameter with a matching name decides, so a repeated name further on has no
    // effect, and neither has any let in the body.
    for (uint32_t i = 0; !ts_node_is_null(params) && i < ts_node_child_count(params); ++i) {
        const TSNode p = ts_node_child(params, i);
        if (!kind(p, "parameter")) continue;
        const std::string t = text_of(p, src);
        const auto colon = t.find(':');
        if (colon == std::string::npos) continue;
        // Splitting at the first colon leaves the pattern on the left; the prefixes are taken off
        // in this order so that "mut a", "&a" and "&mut a" all give a. The type on the right keeps
        // its own "&mut".
        const std::string name = trim(strip(strip(strip(trim(t.substr(0, colon)), "mut "), "&"), "mut "));
        const std::string type = trim(t.substr(colon + 1));
        if (!name.empty() && !type.empty() && name == head) return type + "::" + method;
    }
    // The search covers the whole function, nested blocks and nested functions too, with no regard
    // to scope or to where the call stands. A typed let after the call therefore counts as much as
    // one before it.
    std::vector<TSNode> stack{fn};
    while (!stack.empty()) {
        const TSNode n = stack.back();
        stack.pop_back();
        // A let without a type does not match and hides nothing. After "let a: A = x; let a = y;"
        // a call a.m0() still gives A::m0.
        if (kind(n, "let_declaration") && trim(text_of(field_of(n, "pattern"), src)) == head &&
            !ts_node_is_null(field_of(n, "type")))
            return trim(text_of(field_of(n, "type"), src)) + "::" + method;
        // Pushing the children in source order means the last is popped first. With "let a: A = x;
        // let a: B = x;" the second let is reached first, so the type is B.
        for (uint32_t i = 0; i < ts_node_child_count(n); ++i) stack.push_back(ts_node_child(n, i));
    }
    return receiver + "::" + method;
}

// Every method call's (caller, callee) in walk order.
void collect(TSNode n, TSNode fn, std::string_view src, std::vector<std::pair<std::string, std::string>>& out) {
    // From here down the innermost function is the caller. The node is passed by value, so the
    // outer function is back in force once the recursion returns. Closures are not function items
    // and leave the caller as it is.
    if (kind(n, "function_item")) fn = n;
    if (kind(n, "call_expression") && kind(field_of(n, "function"), "field_expression")) {
        const TSNode f = field_of(n, "function");
        const std::string caller = ts_node_is_null(fn) ? "<top>" : text_of(field_of(fn, "name"), src);
        out.emplace_back(caller, qualify(fn, text_of(field_of(f, "value"), src), text_of(field_of(f, "field"), src), src));
    }
    // The call is recorded before its children are visited, which gives the order the walker's
    // edges are compared in. Plain recursion is enough because the generated functions are nested
    // only a few levels deep.
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) collect(ts_node_child(n, i), fn, src, out);
}

}  // namespace rust_direct

TEST(RustWalker, MethodReceiverTypesAsTheDirectSearchOnRandomFunctions) {
    // The seed is fixed, so the engine gives the same sequence of numbers in each run.
    std::mt19937 rng(29);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    // Few names for many bindings, so that shadowing happens often. The types include one with
    // angle brackets and one with "&mut ", since the walker has to give them back as written.
    const std::vector<std::string> names = {"a", "b", "c", "d", "cfg"};
    const std::vector<std::string> types = {"A", "B", "Vec<u8>", "&mut Db", "Config"};
    for (int round = 0; round < 40; ++round) {
        std::string src;
        // Appends 2 to 7 random statements to src. It is a std::function because it calls itself
        // by name, and it captures by reference, so src must outlive it.
        std::function<void(int)> body = [&](int depth) {
            const int n = 2 + static_cast<int>(rng() % 6);
            for (int i = 0; i < n; ++i) {
                switch (rng() % 7) {
                    case 0: src += "let " + pick(names) + ": " + pick(types) + " = x; "; break;
                    case 1: src += "let " + pick(names) + " = y; "; break;
                    case 2: src += pick(names) + ".m" + std::to_string(rng() % 3) + "(); "; break;
                    // A receiver with a field: the type is looked up for the name in front, not
                    // for the field.
                    case 3: src += pick(names) + ".f.g(); "; break;
                    case 4:
                        // The depth limit keeps the recursion finite. At the limit this case adds
                        // nothing, so a body may come out shorter than n, even empty.
                        if (depth < 3) { src += "{ "; body(depth + 1); src += "} "; }
                        break;
                    // A closure parameter with a type: neither side may take Q as the receiver's
                    // type, because a closure parameter is no let and no parameter of the
                    // function.
                    case 5: src += "let h = |" + pick(names) + ": Q| " + pick(names) + ".run(); "; break;
                    case 6:
                        if (depth < 2) { src += "fn inner" + std::to_string(rng() % 2) + "() { "; body(depth + 1); src += "} "; }
                        break;
                }
            }
        };
        for (int f = 0; f < 3; ++f) {
            // The two parameters may get the same name, which tests that the first one wins, and
            // the second has "mut" in front of its name and a reference type.
            src += "fn f" + std::to_string(f) + "(" + pick(names) + ": " + pick(types) + ", mut " + pick(names) + ": &" +
                   pick(types) + ") { ";
            body(0);
            src += "}\n";
        }
        auto a = analyzer_for("rust");
        const auto tree = a->parse(src);
        std::vector<std::pair<std::string, std::string>> expected_calls;
        rust_direct::collect(tree.root(), TSNode{}, src, expected_calls);
        // The direct search yields an entry for each call, the walker one for each pair. Keeping
        // the first occurrence brings both to the same form without changing the order.
        std::set<std::string> seen;
        Strings expected;
        for (const auto& [caller, callee] : expected_calls) {
            const std::string e = "r.rs::" + caller + " -> r.rs::" + callee + " [method]";
            if (seen.insert(e).second) expected.push_back(e);
        }
        Strings got;
        // The function list passed is empty, so the callers must come from the tree alone. Other
        // kinds of edges are filtered out, as the direct search covers method calls only.
        for (const auto& e : a->extract_calls(tree, src, "r.rs", {}))
            if (e.type == "method") got.push_back(e.from + " -> " + e.to + " [method]");
        ASSERT_EQ(got, expected) << src;
    }
}

// Parsing inside a pooled scope gives what parsing on the C heap gives,
// file after file of different languages and sizes in one thread's pool
// (blocks freed by one file reused by the next, blocks too large for the
// pool beside them); a tree kept past its scope stays whole, and the pool
// it holds is left to it while the thread goes on with a fresh one.
TEST(ParsePool, FilesInTurnEqualTheCHeapAndAKeptTreeStaysWhole) {
    // Function i calls g(i % 7) and f(i / 2), so f9 calls g2 and f4. The text grows past 150 KiB,
    // far larger than the small files placed between its two uses.
    std::string big = "#include <x.h>\nstruct S { int a; };\n";
    for (int i = 0; big.size() < (150 << 10); ++i)
        big += "static int f" + std::to_string(i) + "(int x) { return g" + std::to_string(i % 7) + "(x, " +
               std::to_string(i) + ") + (x > 2 ? f" + std::to_string(i / 2) + "(x - 1) : 0); }\n";
    std::string deep = "int f(void) { return ";
    for (int i = 0; i < 20000; ++i) deep += "f(";
    deep += "0" + std::string(20000, ')') + "; }\n";
    // The big file stands first and last, so its second parse runs in a pool that has already
    // served other languages, broken input and 20000 nested calls.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"c", big},
        {"python", "import os\nclass K:\n    def m(self):\n        os.path.join(a, b)\n)))(((\ndef g():\n    K().m()\n"},
        {"cpp", "namespace n { class C : public B { void m() { g(); } }; }\nAPI int C::k() { return m(); }\n"},
        {"c", deep},
        {"go", "package p\nimport \"fmt\"\ntype T struct{}\nfunc (t *T) M() { fmt.Println(1) }\n"},
        {"c", "LUA_API lua_Unsigned lua_rawlen (lua_State *L, int idx) { return f(L); }\n"},
        {"c", big},
    };
    // The tree is destroyed when this returns and just the records leave, so a scope around the
    // call ends with no tree of its own still alive.
    auto records = [](const std::string& lang, const std::string& src) {
        const auto a = analyzer_for(lang);
        const auto tree = a->parse(src);
        return a->extract_all(tree, src, "x");
    };
    auto same = [](const FileRecords& a, const FileRecords& b) {
        return a.functions == b.functions && a.classes == b.classes && a.calls == b.calls && a.imports == b.imports;
    };
    // No ParseScope is open here, so these results come from the C heap and serve as the reference
    // for all that follows.
    std::vector<FileRecords> heap;
    for (const auto& [lang, src] : files) heap.push_back(records(lang, src));
    // Makes sure the big file really produced many records; otherwise the comparisons below would
    // prove little.
    EXPECT_GT(heap[0].functions.size(), 1000u);

    // The counters belong to the thread and may already have moved, so restarts, blocks and left
    // are judged by their difference from this snapshot.
    const PoolCounts before = thread_pool_counts();
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < files.size(); ++i) {
            const ParseScope scope;
            ASSERT_TRUE(scope.pooled());
            {
                const ParseScope inner;  // one inside another draws on nothing of its own
                EXPECT_FALSE(inner.pooled());
            }
            EXPECT_TRUE(same(records(files[i].first, files[i].second), heap[i])) << round << " " << i;
        }
    PoolCounts after = thread_pool_counts();
    // One restart for each outer scope: two rounds of seven files make 14. The inner scopes are
    // not pooled and must not add to it.
    EXPECT_EQ(after.restarts - before.restarts, 2 * files.size());
    // No tree outlived its scope, so no pool was left behind, and no block is still in use.
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.live, 0u);
    // Shows that the parses did draw their blocks from the pool; equal records alone would not
    // tell.
    EXPECT_GT(after.blocks - before.blocks, 100000u);

    // A tree made on the C heap and freed inside a scope goes back there.
    {
        auto a = analyzer_for("c");
        Tree outside = a->parse(big);
        const ParseScope scope;
        // Assigning an empty tree frees the old one while the scope is open, which is the case to
        // test: the block must go back to where it came from and not into the current pool.
        outside = Tree();
        EXPECT_TRUE(same(records("c", files[5].second), heap[5]));
    }
    EXPECT_EQ(thread_pool_counts().left, before.left);

    // A tree kept past its scope: its pool is left to it.
    const auto a = analyzer_for("c");
    // Declared outside the block on purpose, so that the tree is still alive when the scope it was
    // parsed in ends.
    Tree kept;
    {
        const ParseScope scope;
        kept = a->parse(big);
    }
    // Exactly one pool has changed hands. The next scope must then work with a fresh one and leave
    // the kept tree's memory alone.
    EXPECT_EQ(thread_pool_counts().left, before.left + 1);
    {
        const ParseScope scope;
        EXPECT_TRUE(scope.pooled());
        EXPECT_TRUE(same(records("python", files[1].second), heap[1]));
    }
    // Walks the kept tree after another file has been parsed. If its blocks had been reused, the
    // records would no longer equal the reference.
    const auto later = a->extract_all(kept, big, "x");
    EXPECT_TRUE(same(later, heap[0]));
    // The kept tree is dropped first, then the thread's own pool is released.
    kept = Tree();
    release_thread_pool();
    EXPECT_EQ(thread_pool_counts().live, 0u);
}

// Threads parsing at once take their spans from one cache, each span going
// from one thread's pool to another's as files end: every thread still gets
// the records of its own files, with the cache's pages kept or handed back.
TEST(ParsePool, ThreadsSharingSpansGetTheirOwnRecords) {
    // Six sources of rising size, from about 10000 to 50000 bytes. The file's number is part of
    // each function name, so records mixed up between threads could not compare equal.
    std::vector<std::string> sources;
    for (int f = 0; f < 6; ++f) {
        std::string src;
        for (int i = 0; src.size() < static_cast<std::size_t>(10000 + 8000 * f); ++i)
            src += "int f" + std::to_string(f) + "_" + std::to_string(i) + "(int x) { return g" + std::to_string(f) +
                   "(x) + f" + std::to_string(f) + "_" + std::to_string(i / 2) + "(x - 1); }\n";
        sources.push_back(std::move(src));
    }
    const auto a = analyzer_for("c");
    std::vector<FileRecords> heap;
    for (const auto& src : sources) {
        const auto tree = a->parse(src);
        heap.push_back(a->extract_all(tree, src, "x"));
    }
    // Threads count their mismatches here and the main thread checks the sum once, after they have
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                // Thread t starts at source t and goes on by one each round, so in six rounds each
                // thread parses all six sources, and in any given round the four work on different
                // ones.
                const std::size_t i = static_cast<std::size_t>(t + round) % sources.size();
                // Scopes keeping all, a little or none of the unused pages.
                const ParseScope scope(round % 3 == 0 ? kPoolKeep : round % 3 == 1 ? (64 << 10) : 0);
                // Declared after the scope and so destroyed before it. In the other order the tree
                // would outlive its scope and the check of left below would count a failure.
                const auto tree = a->parse(sources[i]);
                const auto r = a->extract_all(tree, sources[i], "x");
                // The sources contain neither types nor includes, so functions and calls are what
                // there is to compare.
                if (!(r.functions == heap[i].functions && r.calls == heap[i].calls)) ++wrong;
            }
            if (thread_pool_counts().left != 0) ++wrong;
        });
    // All threads must have finished before the counter is read and the cached pages are released.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    release_pool_pages();
}

// A walk that recursed once per level would need 100000 stack frames here. The prototype g is no
// function, which leaves f alone, and its 100000 calls of itself make a single edge.
TEST(Walkers, HundredThousandNestedCalls) {
    std::string src = "void g(int x);\nint f(void) { return ";
    const int depth = 100000;
    for (int i = 0; i < depth; ++i) src += "f(";
    src += "0";
    for (int i = 0; i < depth; ++i) src += ")";
    src += "; }\n";
    auto e = run("c", src);
    ASSERT_EQ(e.functions.size(), 1u);
    EXPECT_THAT(edges(e), ElementsAre("f::f -> f::f [direct]"));
    std::string js = "function f() { return ";
    for (int i = 0; i < depth; ++i) js += "a.";
    js += "b(); }\n";
    auto j = run("javascript", js);
    ASSERT_EQ(j.calls.size(), 1u);
    // The callee is kept whole, however long: 3 bytes for "f::", two for each of the 100000 "a."
    // and one for "b", 200004 in all.
    EXPECT_EQ(j.calls[0].to.size(), std::string("f::").size() + 2 * depth + 1);
}


TEST(ParseLimits, StopAndTreeBound) {
    // Nested brackets: a small text whose tree is many times its size.
    std::string nested = "x = ";
    // The text is 200006 bytes long, well under the 1 MiB bound used below, so it is the tree and
    // not the text that goes over it.
    for (int i = 0; i < 100000; ++i) nested += "[";
    for (int i = 0; i < 100000; ++i) nested += "]";
    nested += ";\n";
    const auto js = analyzer_for("javascript");
    {
        // The size of the tree is measured through the pool, so the scope has to be open before
        // the limits are set; without a pool there is nothing to measure and the test is skipped.
        const ParseScope scope;
        if (!scope.pooled()) GTEST_SKIP() << "no parse pool in this build: the tree is not measured";
        // The limits are not passed to parse: they hold for parses made while this object lives.
        // The empty first argument means no stop function, so the size bound alone can end this
        // parse.
        const ParseLimits limits({}, std::size_t{1} << 20);
        EXPECT_THROW((void)js->parse(nested), TreeTooLarge);
    }
    {
        const ParseScope scope;
        // The stop function says yes the first time it is asked. The two limits throw different
        // types, so a caller can tell a stopped parse from a tree that grew too large.
        const ParseLimits limits([] { return true; });
        EXPECT_THROW((void)js->parse(nested), ParseStopped);
    }
    {
        // A parse within its bound gives its tree; the parser is usable
        // again after a stopped one.
        const ParseScope scope;
        const ParseLimits limits([] { return false; }, std::size_t{512} << 20);
        const Tree tree = js->parse(nested);
        // The brackets are valid JavaScript, so the earlier exceptions came from the limits and
        // not from the input.
        EXPECT_FALSE(ts_node_has_error(tree.root()));
    }
    // No scope and no limits are open any more, and the same analyzer must parse as usual.
    const Tree plain = js->parse("f(1);\n");
    EXPECT_FALSE(ts_node_has_error(plain.root()));
}


TEST(CppWalker, AnnotationMacrosOfRealHeaders) {
    // An export macro between "class" and the name, annotations after a
    // parameter list, a macro opening a namespace alone on its line, and a
    // macro before a member's return type: none is a name, none hides one.
    const std::string text =
        "LIB_BEGIN_NAMESPACE\n"
        "class LEVELDB_EXPORT Slice {\n"
        " public:\n"
        "  Slice() : data_(\"\") {}\n"
        "  const char* data() const { return data_; }\n"
        "  LIB_CONSTEXPR bool empty() const noexcept { return size_ == 0; }\n"
        "  int Read() LOCKS_EXCLUDED(mu_) { return lock(); }\n"
        "  void Write() const EXCLUSIVE_LOCKS_REQUIRED(mu_) NO_THREAD_SAFETY_ANALYSIS {}\n"
        "  Slice(const Slice&) = default;\n"
        "};\n"
        "LIB_END_NAMESPACE\n"
        "LEVELDB_EXPORT Status DestroyDB(const std::string& name) { return Status(); }\n"
        "int after(void) { FILE* f = open(); if (f) CHECK(f); return 0; }\n";
    auto e = run("cpp", text, "slice.h");
    // Read shows the annotation with an argument, Write two annotations in a row, empty a macro
    // before the return type. The defaulted copy constructor has no body and gives no second
    // Slice.
    EXPECT_THAT(fn_names(e), ElementsAre("Slice", "data", "empty", "Read", "Write", "DestroyDB", "after"));
    EXPECT_THAT(class_names(e), ElementsAre("Slice"));
    // A superset check, because the other calls in the text, such as open(), are not the point
    // here.
    EXPECT_THAT(edges(e), ::testing::IsSupersetOf({"slice.h::Read -> slice.h::lock [direct]",
                                                   "slice.h::after -> slice.h::CHECK [direct]"}));
    // Same length, same lines: every offset of the text holds.
    const std::string blanked = blank_annotation_macros(text);
    // The tree is made from blanked text but names and positions are read at the same offsets, so
    // a macro may be overwritten but not cut out. A single byte removed would shift everything
    // after it.
    ASSERT_EQ(blanked.size(), text.size());
    EXPECT_EQ(std::count(blanked.begin(), blanked.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(blanked.find("LOCKS_EXCLUDED"), std::string::npos);
    // A macro call inside a function body is an ordinary statement and has to survive, since the
    // edge from after to CHECK depends on it.
    EXPECT_NE(blanked.find("CHECK(f)"), std::string::npos);
}

TEST(CppWalker, MacroBeforeAConstructorLeavesTheRestOfTheFile) {
    // A macro before a constructor or destructor, which has no return type:
    // read as a type, it made the grammar misread the constructor and,
    // far below, a namespace as a function named "enums".
    const std::string text =
        "template <typename Char> struct write_int_data {\n"
        "  size_t size;\n"
        "  FMT_CONSTEXPR write_int_data(int num_digits, unsigned prefix,\n"
        "                               const specs<Char>& specs)\n"
        "      : size((prefix >> 24) + num_digits) {\n"
        "    if (specs.width > size) { size = specs.width; }\n"
        "  }\n"
        "  FMT_CONSTEXPR20 ~write_int_data() { release(); }\n"
        "  FMT_CONSTEXPR FMT_INLINE write_int_data(int n) noexcept : size(n) {}\n"
        "};\n"
        "void f() { HANDLE h(open()); WORD w(0); }\n"
        "namespace enums {\n"
        "template <typename Enum, FMT_ENABLE_IF(std::is_enum<Enum>::value)>\n"
        "constexpr auto format_as(Enum e) noexcept -> underlying_t<Enum> {\n"
        "  return static_cast<underlying_t<Enum>>(e);\n"
        "}\n"
        "}  // namespace enums\n";
    // Both constructors and the destructor are listed under their own names. format_as shows that
    // the damage no longer reaches the namespace at the end.
    auto e = run("cpp", text, "format.h");
    EXPECT_THAT(fn_names(e), ElementsAre("write_int_data", "~write_int_data", "write_int_data", "f", "format_as"));
    // A variable with arguments keeps its type, so it is never read as a
    // call of its name.
    const std::string blanked = blank_annotation_macros(text);
    EXPECT_NE(blanked.find("HANDLE h(open())"), std::string::npos);
    EXPECT_NE(blanked.find("WORD w(0)"), std::string::npos);
    // With WORD blanked out, "w(0);" would be left, which reads as a call and would give f an edge
    // to w.
    EXPECT_THAT(edges(e), ::testing::Not(::testing::Contains("format.h::f -> format.h::w [direct]")));
}

TEST(CppWalker, ConditionalsInsideADeclarationKeepTheirFirstBranch) {
    // Directives inside a class head and inside a member initializer list:
    // the grammar loses the class (its methods then have no class) or the
    // constructor. Groups where declarations stand keep every branch.
    const std::string text =
        "template <typename Context>\n"
        "class dynamic_format_arg_store\n"
        "#if FMT_GCC_VERSION && FMT_GCC_VERSION < 409\n"
        "    : public basic_format_args<Context>\n"
        "#else\n"
        "    : public other_base<Context>\n"
        "#endif\n"
        "{\n"
        " public:\n"
        "  template <typename... T>\n"
        "  format_arg_store(T&&... args)\n"
        "      :\n"
        "#if FMT_GCC_VERSION && FMT_GCC_VERSION < 409\n"
        "        basic_format_args<Context>(*this),\n"
        "#endif\n"
        "        data_{make_arg(args)...} {\n"
        "    init_named_args(data_, args...);\n"
        "  }\n"
        "#ifdef FMT_EXTRA\n"
        "  void extra() {}\n"
        "#else\n"
        "  void plain() {}\n"
        "#endif\n"
        "  void push_back(int arg) { emplace(arg); }\n"
        "};\n"
        "#if defined(A)\n"
        "int first() { return 1; }\n"
        "#else\n"
        "int second() { return 2; }\n"
        "#endif\n";
    auto e = run("cpp", text, "args.h");
    // extra and plain, like first and second, come from opposite branches of one conditional. At
    // places where declarations may stand both branches are kept, so functions are found whichever
    // way the macro is set.
    EXPECT_THAT(fn_names(e), ElementsAre("format_arg_store", "extra", "plain", "push_back", "first", "second"));
    EXPECT_THAT(class_names(e), ElementsAre("dynamic_format_arg_store"));
    EXPECT_THAT(edges(e), ::testing::Contains("args.h::format_arg_store -> args.h::init_named_args [direct]"));
    const std::string blanked = blank_annotation_macros(text);
    // As with the macros, the dropped branch is overwritten in place and its line breaks stay, so
    // later functions keep their offsets and line numbers.
    ASSERT_EQ(blanked.size(), text.size());
    EXPECT_EQ(std::count(blanked.begin(), blanked.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
    EXPECT_NE(blanked.find(": public basic_format_args<Context>"), std::string::npos);
    // The class head can have one base list, so the #else branch goes and the first stays. The
    // second branch of the last conditional, checked next, must still be there.
    EXPECT_EQ(blanked.find("other_base"), std::string::npos);
    EXPECT_NE(blanked.find("int second()"), std::string::npos);
}

}  // namespace ts_test
}  // namespace code_analyzer::ts
