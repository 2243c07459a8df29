// The regular-expression extractors, called directly (the per-file driver
// never reaches them: every language they know has a syntax-tree
// analyzer): the lookup, the parameter splitters, the docstring reader, the
// six extractors on small texts with their edge cases, and the call edges
// they share.
#include "code_analyzer/extract/extract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace code_analyzer::extract {
namespace extract_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// What one run over one text yields. The lists keep the extractor's own order, which the tests
// check too: they index functions by position, and for some languages that order decides who
// counts as the caller.
struct Extracted {
    std::vector<FunctionDef> functions;
    std::vector<ClassDef> classes;
    std::vector<CallEdge> calls;
    std::vector<ImportEdge> imports;
};

// Runs all four extractions on one text. The file text goes unchanged into the call ids, so with
// the default an edge reads "f:main -> f:main". An unknown language fails the expectation and
// gives back empty lists.
Extracted run(std::string_view lang, std::string_view src, const std::string& file = "f") {
    auto x = extractor_for(lang);
    EXPECT_TRUE(x) << lang;
    Extracted e;
    // ASSERT_TRUE cannot stand in a function that returns a value, so the null case needs its own
    // return before x is used.
    if (!x) return e;
    e.functions = x->extract_functions(src, file);
    e.classes = x->extract_classes(src, file);
    // Must come after the functions are filled in: callers and callees are taken from that list,
    // and a call of a name outside it gives no edge.
    e.calls = x->extract_calls(src, file, e.functions);
    e.imports = x->extract_imports(src, file);
    return e;
}

// "name@line" for each function or class.
Strings fns(const Extracted& e) {
    // The order is left as extracted, not sorted by line, because ElementsAre also checks the
    // order in which the patterns deliver their matches.
    Strings out;
    for (const auto& f : e.functions) out.push_back(f.name + "@" + std::to_string(f.line));
    return out;
}
Strings classes(const Extracted& e) {
    Strings out;
    for (const auto& c : e.classes) out.push_back(c.name + "@" + std::to_string(c.line));
    return out;
}
// "from -> to @line".
Strings calls(const Extracted& e) {
    Strings out;
    for (const auto& c : e.calls) {
        // Checked here so that each edge a test lists, in whatever language, is also known to be
        // direct and without a column.
        EXPECT_EQ(c.type, "direct");
        EXPECT_FALSE(c.col.has_value());
        // Lines count from 1, so an edge without a line would show as "@0" and match none of the
        // expected texts.
        out.push_back(c.from + " -> " + c.to + " @" + std::to_string(c.line.value_or(0)));
    }
    return out;
}
Strings imports(const Extracted& e) {
    Strings out;
    // The bar keeps stray spaces and empty symbols visible: "std::io  | io" has a space left at
    // the end of the target, and "dir/ | " has no symbol.
    for (const auto& i : e.imports) out.push_back(i.to + " | " + i.symbol);
    return out;
}

TEST(ExtractorFor, NamesAfterLowerCasing) {
    // Pairs of the language asked for and the name of the extractor that answers. C++ shares the C
    // extractor and TypeScript the JavaScript one, so a change to either reaches both languages.
    const std::vector<std::pair<std::string, std::string>> known = {{"c", "c"},
                                                                    {"cpp", "c"},
                                                                    {"CPP", "c"},
                                                                    {"go", "go"},
                                                                    {"Java", "java"},
                                                                    {"Rust", "rust"},
                                                                    {"RUST", "rust"},
                                                                    {"rust", "rust"},
                                                                    {"python", "python"},
                                                                    {"javascript", "javascript"},
                                                                    {"typescript", "javascript"}};
    for (const auto& [lang, name] : known) {
        auto x = extractor_for(lang);
        // Has to stop the test on null, since the next line dereferences x.
        ASSERT_TRUE(x) << lang;
        EXPECT_EQ(x->name(), name) << lang;
    }
    // Only the listed spellings count: "cpp" is known but "c++" is not, and an empty name gives
    // null rather than a default.
    for (const std::string lang : {"c++", "tsx", "kotlin", "ruby", ""}) EXPECT_FALSE(extractor_for(lang)) << lang;
}

TEST(ParamSplitters, OneEntryPerPieceByLanguage) {
    struct Case {
        // A plain function pointer lets the splitters of different languages share one table, as
        // long as they all keep this signature.
        std::vector<std::string> (*split)(std::string_view);
        std::string text;
        Strings want;
    };
    // The text is cut at each comma, even inside generics: "Map<String, Integer> m" becomes
    // "Map<String" and " Integer> m", whose last word is "m". C, Go and Java keep the last word of
    // a piece, which in Go is the type: "a, b int" gives "a" and "int". Rust, Python and
    // JavaScript keep what stands before the colon, so "x: int = 3" gives "x" while "y=5" stays
    // whole. A trailing comma leaves an empty last entry.
    const std::vector<Case> cases = {
        {c::collect_params, "const char *name, int v[], char **argv", {"name", "v[]", "argv"}},
        {c::collect_params, "int a, ", {"a", ""}},
        {go::collect_params, "a int, b string", {"int", "string"}},
        {go::collect_params, "a, b int", {"a", "int"}},
        {go::collect_params, "ctx context.Context,,", {"context.Context", "", ""}},
        {java::collect_params, "final String[] args, int n[]", {"args", "n"}},
        {java::collect_params, "String args[]", {"args"}},
        {java::collect_params, "String... rest", {"rest"}},
        {java::collect_params, "Map<String, Integer> m", {"Map<String", "m"}},
        {java::collect_params, "int a, ", {"a", ""}},
        {rust::collect_params, "&self, x: i32", {"&self", "x"}},
        {rust::collect_params, "mut y: Vec<u8>", {"mut y"}},
        {rust::collect_params, "mut buf : Vec<String>", {"mut buf"}},
        {python::collect_params, "self, x: int = 3, *args, **kw, y=5", {"self", "x", "*args", "**kw", "y=5"}},
        {python::collect_params, "x : int", {"x "}},
        {param_names, "a: number, b?: string", {"a", "b?"}},
        {param_names, "x, y = 2, { z }", {"x", "y = 2", "{ z }"}},
        {param_names, "a = 1,", {"a = 1", ""}},
        // Unicode white space separates words and is trimmed.
        {go::collect_params, "\u3000名前\u3000型\u3000", {"型"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.split(c.text), c.want) << c.text;
}

TEST(PythonDocstring, TripleQuotesAfterWhiteSpace) {
    struct Case {
        std::string text;
        // A byte offset, not a character count: reading starts here, and only white space may come
        // before the opening quotes.
        std::size_t pos;
        std::optional<std::string> want;
    };
    // "def f():" is 8 bytes long, so position 8 is the line break after the colon. The result
    // loses the white space at both ends but keeps the line break and the eight spaces inside.
    const std::string two_lines = "def f():\n    \"\"\"First line.\n        Second line.\n    \"\"\"\n";
    const std::vector<Case> cases = {
        {two_lines, 8, "First line.\n        Second line."},
        {"x:\n  '''single quotes'''", 2, "single quotes"},
        // Three double quotes end only at three double quotes.
        {"x:\"\"\" a ''' b \"\"\"", 2, "a ''' b"},
        {"x:\n  \"\"\"   \n  \"\"\"", 2, std::nullopt},
        {"x:\n  \"\"\"never closed", 2, std::nullopt},
        {"x:\n  # comment\n  \"\"\"late\"\"\"", 2, std::nullopt},
        {"x: \"single\"", 2, std::nullopt},
        // Inside "é" (two bytes) and beyond the end.
        {"é\"\"\"d\"\"\"", 1, std::nullopt},
        {"é\"\"\"d\"\"\"", 2, "d"},
        {"abc", 4, std::nullopt},
        {"abc", 3, std::nullopt},
    };
    // The position is printed too, because the same text appears with different positions and the
    // text alone would not tell which case failed.
    for (const auto& c : cases) EXPECT_EQ(python::docstring(c.text, c.pos), c.want) << c.text << " @" << c.pos;
}

TEST(CExtractor, HeadsStructsCallsIncludes) {
    auto e = run("c", "int a(void) { return 0; }\nint b(void) { return a(); }\n", "m.c");
    EXPECT_THAT(fns(e), ElementsAre("a@1", "b@2"));
    // "(void)" counts as no parameters, and then the field is left unset rather than set to an
    // empty list.
    EXPECT_FALSE(e.functions[0].params);
    EXPECT_EQ(e.functions[0].col, 0u);
    // b's own head is a call of b, below a: a calls b, then a calls a.
    EXPECT_THAT(calls(e), ElementsAre("m.c:a -> m.c:b @2", "m.c:a -> m.c:a @2"));

    // printf is not among the functions found, so its call is dropped; in the next text there is
    // no function at all to be caller or callee.
    EXPECT_THAT(run("c", "int main(void) { printf(\"x\"); }\n").calls, IsEmpty());
    EXPECT_THAT(run("c", "x = f(1);\n").calls, IsEmpty());

    e = run("c",
            "static int add(int a, int b) {\n"
            "char *dup(const char *s) {\n"
            "int main(void)\n"
            "int none() {\n"
            "\n\n"
            "int late(int x) {\n"
            "int both(int a, ) {\n");
    EXPECT_THAT(fns(e), ElementsAre("add@1", "dup@2", "main@3", "none@4", "late@5", "both@8"));
    EXPECT_EQ(e.functions[0].params, (Strings{"a", "b"}));
    EXPECT_EQ(e.functions[1].params, (Strings{"s"}));
    EXPECT_FALSE(e.functions[2].params);
    EXPECT_FALSE(e.functions[3].params);
    // Index 5 is "both". Its trailing comma yields an empty second entry, the same as when the
    // splitter is called directly.
    EXPECT_EQ(e.functions[5].params, (Strings{"a", ""}));

    // Any word counts as a type, so a statement can look like a head.
    e = run("c", "int f(int ready) {\n    else if (ready) {\n    if (x) y();\n}\n");
    EXPECT_THAT(fns(e), ElementsAre("f@1", "if@2"));
    EXPECT_EQ(e.functions[1].params, (Strings{"ready"}));
    EXPECT_THAT(calls(e), ElementsAre("f:f -> f:if @2"));

    e = run("c",
            "    struct Indented {\n"
            "typedef struct Point {\n"
            "typedef struct {\n"
            "struct Node{\n"
            "#include <stdio.h>\n"
            "#include \"util/str.h\"\n");
    // An indented struct and a typedef without a tag give no record, while a missing space before
    // the brace does not matter.
    EXPECT_THAT(classes(e), ElementsAre("Point@2", "Node@4"));
    // For C the symbol is the whole include path, not its last part as in Go or JavaScript.
    EXPECT_THAT(imports(e), ElementsAre("stdio.h | stdio.h", "util/str.h | util/str.h"));
}

TEST(GoExtractor, FunctionsTypesImports) {
    auto e = run("go",
                 "package main\n"
                 "func Add(a int, b int) int {\n"
                 "\treturn a + b\n}\n"
                 "func (s *Server) Start() {\n"
                 "\tAdd(1, 2)\n}\n"
                 "func main() {\n"
                 "func Map[T any](x T) {}\n"
                 "  func indented() {}\n"
                 "func apply(f func(int) error, n int) {}\n",
                 "m.go");
    EXPECT_THAT(fns(e), ElementsAre("Add@2", "main@8", "apply@11"));
    // These are the types of a and b, because Go writes the type last and the splitter keeps the
    // last word.
    EXPECT_EQ(e.functions[0].params, (Strings{"int", "int"}));
    EXPECT_EQ(e.functions[0].col, 0u);
    EXPECT_FALSE(e.functions[1].params);
    // The parameter text ends at the first ")".
    EXPECT_EQ(e.functions[2].params, (Strings{"func(int"}));
    // The method gives no function: its call belongs to the first function.
    EXPECT_THAT(calls(e),
                ElementsAre("m.go:Add -> m.go:Add @6", "m.go:Add -> m.go:main @8", "m.go:Add -> m.go:apply @11"));

    e = run("go",
            "type Store interface {\n}\ntype Server struct {\n}\ntype (\n\tInner struct {}\n)\n  type X struct {}\n");
    EXPECT_THAT(classes(e), ElementsAre("Server@3", "Store@1"));

    // A single import line delivers its edge twice, and the expectation counts both. The symbol is
    // what follows the last slash.
    EXPECT_THAT(imports(run("go", "package x\nimport \"encoding/json\"\n")),
                ElementsAre("encoding/json | json", "encoding/json | json"));
    // The quoted path has to follow the word "import" directly, so neither the grouped form nor
    // one with an alias gives an edge.
    EXPECT_THAT(imports(run("go", "import (\n\t\"fmt\"\n\t\"os\"\n)\nimport j \"encoding/json\"\n")), IsEmpty());
    EXPECT_THAT(imports(run("go", "// import \"net/http\" was here\n")),
                ElementsAre("net/http | http", "net/http | http"));
}

TEST(JavaExtractor, MethodsClassesImportsAndLines) {
    // After a header whose body opens on the next line, two blank lines and
    // an indented header: the match starts at the first blank line.
    auto e = run("java", "public void a()\n{\n}\n\n\n    void b() {\n");
    EXPECT_THAT(fns(e), ElementsAre("a@1", "b@4"));
    // Blank lines right after a header's line: the next starts just above.
    e = run("java", "void a() {\n\n\nvoid b() {\n");
    EXPECT_THAT(fns(e), ElementsAre("a@1", "b@3"));

    e = run("java",
            "public class Main {\n"
            "    public static void main(String[] args) {\n"
            "    static int helper(final String[] args, int n[]) {\n"
            "public Main(int a, ) {\n"
            "    void run() throws IOException {\n"
            "    int x = compute(a);\n"
            "private List<String> index(String... rest) {\n"
            "private Map<String, Integer> spaced() {\n");
    EXPECT_THAT(fns(e), ElementsAre("helper@3", "Main@4", "index@7"));
    EXPECT_EQ(e.functions[0].params, (Strings{"args", "n"}));
    EXPECT_EQ(e.functions[1].params, (Strings{"a", ""}));
    EXPECT_EQ(e.functions[2].params, (Strings{"rest"}));
    EXPECT_THAT(classes(e), ElementsAre("Main@1"));

    e = run("java",
            "class Box<T> {\n"
            "public final class A extends B implements C, D {\n"
            "  class Inner {\n"
            "  public class Hidden {\n"
            "interface I {\n"
            "import java.util.List;\n"
            "import java.util.*;\n"
            "import static org.junit.Assert.assertEquals;\n"
            "  import a.b.C;\n"
            "import a.b.;\n");
    // Indentation alone does not rule a class out, as Inner shows, but Hidden, indented and with a
    // modifier, is left out, as are the generic Box and the interface.
    EXPECT_THAT(classes(e), ElementsAre("A@2", "Inner@3"));
    // Wildcard, static and indented imports give nothing. "a.b." is accepted, and since its last
    // dot ends the text the symbol is empty.
    EXPECT_THAT(imports(e), ElementsAre("java.util.List | List", "a.b. | "));
}

TEST(RustExtractor, FunctionsStructsImplsUses) {
    // A return type runs to the next "=": the rest of the file, here.
    EXPECT_THAT(fns(run("rust", "fn a() -> u32 {\n1\n}\nfn b() {}\n")), ElementsAre("a@1"));
    EXPECT_THAT(fns(run("rust", "fn a() -> u32 {\nlet x = 1;\n}\nfn b() {}\n")), ElementsAre("a@1", "b@4"));
    EXPECT_THAT(fns(run("rust", "extern crate foo;\n\nfn main() {\n")), ElementsAre("main@1"));

    auto e = run("rust",
                 "pub fn m(&self, x: i32) {}\n"
                 "fn v(mut y: Vec<u8>) {}\n"
                 "fn f(a: (i32, i32)) {\n"
                 "    fn indented() {}\n"
                 "pub(crate) fn hidden() {}\n"
                 "const fn c() {}\n"
                 "pub async unsafe fn g<T>() {}\n");
    // Passed over are the indented function and the ones that open with "pub(crate)" or "const";
    // "pub async unsafe" and type parameters are accepted.
    EXPECT_THAT(fns(e), ElementsAre("m@1", "v@2", "f@3", "g@7"));
    EXPECT_EQ(e.functions[0].params, (Strings{"&self", "x"}));
    EXPECT_EQ(e.functions[1].params, (Strings{"mut y"}));
    // The parameter text ends at the first ")", leaving "a: (i32, i32". Cut at the comma, that is
    // "a: (i32", which gives "a", and " i32", which has no colon and stays as it is.
    EXPECT_EQ(e.functions[2].params, (Strings{"a", "i32"}));
    EXPECT_FALSE(e.functions[3].params);

    // No record comes from the struct with "pub(crate)", the generic target "Foo<T>", the trait
    // implementation or the indented struct.
    e = run("rust",
            "impl Foo {\n"
            "pub struct X<T> {}\n"
            "struct Y(u8);\n"
            "pub(crate) struct Z;\n"
            "impl<T> Foo<T> {\n"
            "impl Display for Foo {\n"
            "impl<T> Bar {\n"
            "  struct Indented;\n");
    // Structs first, then impl blocks named by their line.
    EXPECT_THAT(classes(e), ElementsAre("X@2", "Y@3", "impl@1@1", "impl@7@7"));

    e = run("rust",
            "use std::collections::HashMap;\n"
            "use crate::{a, b};\n"
            "use a::b as c;\n"
            "use std::io ;\n"
            "pub use hidden::x;\n"
            "use multi::{\n    one,\n    two};\n");
    // The target is all the text between "use" and the semicolon, and the symbol is what follows
    // the last "::", trimmed. A braced list is not taken apart, so it stays one edge even over
    // several lines, and "pub use" gives none.
    EXPECT_THAT(imports(e),
                ElementsAre("std::collections::HashMap | HashMap", "crate::{a, b} | {a, b}", "a::b as c | b as c",
                            "std::io  | io", "multi::{\n    one,\n    two} | {\n    one,\n    two}"));
}

TEST(PythonExtractor, FunctionsClassesDocstringsImports) {
    auto e = run("python",
                 "@property\n"
                 "def top(self, x: int = 3, *args, **kw, y=5):\n"
                 "    \"\"\"Top docs.\"\"\"\n"
                 "class K(Base):\n"
                 "    '''Class docs.'''\n"
                 "\n"
                 "    @staticmethod\n"
                 "    def s():\n"
                 "        pass\n"
                 "    def plain(self):\n"
                 "def g(x=g()):\n"
                 "async def h():\n"
                 "def typed() -> Dict[str, int]:\n");
    EXPECT_THAT(fns(e), ElementsAre("top@2", "s@6", "typed@13"));
    EXPECT_EQ(e.functions[0].params, (Strings{"self", "x", "*args", "**kw", "y=5"}));
    EXPECT_EQ(e.functions[0].docstring, "Top docs.");
    EXPECT_FALSE(e.functions[1].params);
    EXPECT_FALSE(e.functions[1].docstring);
    EXPECT_THAT(classes(e), ElementsAre("K@4"));
    EXPECT_EQ(e.classes[0].docstring, "Class docs.");
    // The body's indentation counts the line break: 5 bytes, so defs
    // indented by four spaces are no methods.
    EXPECT_FALSE(e.classes[0].methods);

    e = run("python",
            "class A:\n"
            "    def m(self):\n"
            "        def inner():\n"
            "            pass\n");
    // The body of A is indented by 5 bytes, the line break and four spaces. m has only four spaces
    // and falls short; inner has eight and is listed.
    EXPECT_EQ(e.classes[0].methods, (Strings{"inner"}));
    e = run("python",
            "class A:  # note\n"
            "    def a(self):\n"
            "        pass\n"
            "class B:\n"
            "    def b(self):\n"
            "        pass\n");
    // The body's indentation is measured right after the colon, here the two spaces before the
    // note, so defs indented by four spaces reach it. The line "class B:" does not end the search,
    // which is why b is listed under A.
    ASSERT_THAT(classes(e), ElementsAre("A@1", "B@4"));
    EXPECT_EQ(e.classes[0].methods, (Strings{"a", "b"}));
    EXPECT_FALSE(e.classes[1].methods);
    // Lines that end with a carriage return: the indentation is 6 bytes.
    e = run("python", "class C:\r\n    def shallow(self):\r\n      def deep(self):\r\n");
    // Carriage return, line feed and four spaces make 6. The six spaces before deep are just
    // enough, the four before shallow are not.
    EXPECT_EQ(e.classes[0].methods, (Strings{"deep"}));
    // Empty parentheses after the name keep A from being recorded, and Indented is left out for
    // its indentation.
    EXPECT_THAT(classes(run("python", "class A():\n    x = 1\n  class Indented:\n")), IsEmpty());

    e = run("python",
            "from a.b import c, d as e, *\n"
            "import numpy as np, sys\n"
            "import os  # c\n"
            "from . import x\n"
            "from a import (b,\n"
            "    import_me)\n");
    // Each name after "from" gives its own edge without its alias, and "*" gives none. A plain
    // import keeps a trailing comment as part of the name. A list in parentheses is read only to
    // the end of its first line, with the opening parenthesis kept on b.
    EXPECT_THAT(imports(e),
                ElementsAre("a.b.c | c", "a.b.d | d", "numpy | numpy", "sys | sys", "os  # c | os  # c", "a.(b | (b"));
}

TEST(JavaScriptExtractor, FunctionsClassesImports) {
    std::string src;
    // Only five of the 40 lines hold code. The gaps put functions and calls far enough apart that
    // each edge shows which function was chosen as the caller.
    for (int line = 1; line <= 40; ++line) {
        if (line == 5)
            src += "const arrow = (a, b) => a;";
        else if (line == 30)
            src += "export async function decl(a: number, b?: string) {";
        else if (line == 31)
            src += "var expr = async function named() {";
        else if (line == 20)
            src += "  arrow(1);";
        else if (line == 40)
            src += "  arrow(2); decl();";
        src += "\n";
    }
    auto e = run("javascript", src, "m.js");
    // Grouped by pattern: declarations, arrows, function expressions.
    EXPECT_THAT(fns(e), ElementsAre("decl@30", "arrow@5", "expr@31"));
    EXPECT_EQ(e.functions[0].params, (Strings{"a", "b?"}));
    // An arrow function is recorded without its parameters, even when they stand in parentheses.
    EXPECT_FALSE(e.functions[1].params);
    // The caller is the first listed function above the call.
    EXPECT_THAT(calls(e), ElementsAre("m.js:arrow -> m.js:arrow @20", "m.js:arrow -> m.js:decl @30",
                                      "m.js:decl -> m.js:arrow @40", "m.js:decl -> m.js:decl @40"));
    EXPECT_EQ(run("javascript", "function f(x, y = 2, { z }) {}\n").functions[0].params,
              (Strings{"x", "y = 2", "{ z }"}));
    // None of these forms is matched: a default export, a generator, an indented function, an
    // arrow whose parameter has no parentheses, and a function with type parameters.
    EXPECT_THAT(fns(run("javascript",
                        "export default function d() {}\nfunction* gen() {}\n  function ind() {}\n"
                        "const one = x => x;\nfunction g<T>(x: T) {}\n")),
                IsEmpty());

    e = run("javascript",
            "class Widget extends Base {\n"
            "  constructor(props) {\n"
            "  async render() {\n"
            "    if (this.ok) {\n"
            "  static make() {\n"
            "}\n"
            "class X extends React.Component {\n"
            "export class Empty {}\n");
    ASSERT_THAT(classes(e), ElementsAre("Widget@1", "Empty@8"));
    // "if (this.ok) {" has the shape of a method head and is listed as one. The constructor and
    // the static method are not.
    EXPECT_EQ(e.classes[0].methods, (Strings{"render", "if"}));
    EXPECT_FALSE(e.classes[1].methods);

    e = run("javascript",
            "import { a, b } from './lib/util';\n"
            "import React from \"react\";\n"
            "import * as ns from 'ns';\n"
            "import './side.css';\n"
            "import d from 'dir/';\n"
            "// import old from 'old/mod'\n"
            "const fs = require( 'fs' );\n"
            "const p = require(\"node:path\");\n");
    // Namespace imports and imports for side effects only give no edge, while an import inside a
    // line comment does. The symbol follows the last slash, so it is empty for "dir/" and the
    // whole text for "node:path".
    EXPECT_THAT(imports(e), ElementsAre("./lib/util | util", "react | react", "dir/ | ", "old/mod | mod", "fs | fs",
                                        "node:path | node:path"));
    // TypeScript is read with the same patterns.
    e = run("typescript", "interface I { x: number }\ntype T = string;\nenum E { A }\n");
    EXPECT_THAT(fns(e), IsEmpty());
    EXPECT_THAT(classes(e), IsEmpty());
}

TEST(CallEdges, SharedRulesAndCallers) {
    // Functions on lines 3, 10 and 20; calls of the line-3 one on line 25,
    // of the line-10 one on its own header line 10.
    std::string src;
    for (int line = 1; line <= 25; ++line) {
        if (line == 3)
            src += "func first() {";
        else if (line == 10)
            src += "func second() {";
        else if (line == 20)
            src += "func third() {";
        else if (line == 25)
            src += "  first(); first() // first()";
        else if (line == 1)
            src += "second()";
        src += "\n";
    }
    // First function above the call (Go, Java, Rust, JavaScript).
    EXPECT_THAT(
        calls(run("go", src, "a.go")),
        ElementsAre("a.go:first -> a.go:second @10", "a.go:first -> a.go:third @20", "a.go:first -> a.go:first @25"));

    // Nearest function above the call (Python).
    std::string py;
    for (int line = 1; line <= 25; ++line) {
        if (line == 3)
            py += "def first():";
        else if (line == 10)
            py += "def second():";
        else if (line == 20)
            py += "def third():";
        else if (line == 25)
            py += "    first(); second()";
        py += "\n";
    }
    EXPECT_THAT(calls(run("python", py, "a.py")),
                ElementsAre("a.py:first -> a.py:second @10", "a.py:second -> a.py:third @20",
                            "a.py:third -> a.py:first @25", "a.py:third -> a.py:second @25"));

    // Ids join the file text and the name with one colon, whatever the file
    // text holds.
    EXPECT_THAT(calls(run("rust", "fn main() {\n    main();\n}\n", "src/a.rs")),
                ElementsAre("src/a.rs:main -> src/a.rs:main @2"));
    EXPECT_THAT(run("rust", "let x = y();\n").calls, IsEmpty());

    // The rule as written for a list in any order: a function on the call's
    // own line does not hide the one above it; one between them does.
    auto x = extractor_for("python");
    const std::vector<FunctionDef> unordered = {
        {"late", "p", 9, 0, {}, {}}, {"early", "p", 2, 0, {}, {}}, {"here", "p", 5, 0, {}, {}}};
    Extracted e;
    // Only the calls are filled in, since the function list is made by hand and the text holds no
    // definitions.
    e.calls = x->extract_calls("\n\n\n\nlate()\n\n\n\n\n\nhere()\n", "p", unordered);
    EXPECT_THAT(calls(e), ElementsAre("p:early -> p:late @5", "p:late -> p:here @11"));
}

TEST(Extractors, LargeAndHostileTexts) {
    // Many functions and calls: every pair once, in order.
    std::string src;
    for (int i = 0; i < 3000; ++i) src += "def f" + std::to_string(i) + "():\n    f" + std::to_string(i) + "()\n";
    auto e = run("python", src, "big.py");
    EXPECT_EQ(e.functions.size(), 3000u);
    // 3000 edges come from the bodies, where each function calls itself, and 2999 from the heads,
    // each of which counts as a call by the function before it; the first head has none above. The
    // assertion also guards back() on the next line against an empty list.
    ASSERT_EQ(e.calls.size(), 3000u + 2999u);
    EXPECT_EQ(e.calls.back().line, 6000u);
    // Text with "<", CJK and emoji passes through unchanged.
    e = run("javascript", "import { 数据 } from './模块/😀<x>';\nfunction 名() {}\nfunction ok$(a, 名前) {}\n");
    EXPECT_THAT(imports(e), ElementsAre("./模块/😀<x> | 😀<x>"));
    // A function whose name is a CJK character gives no record, while "$" is accepted in a name.
    // Parameter names are not limited in this way, so the second one passes through.
    EXPECT_THAT(fns(e), ElementsAre("ok$@3"));
    EXPECT_EQ(e.functions[0].params, (Strings{"a", "名前"}));
}

}  // namespace extract_test
}  // namespace code_analyzer::extract
