import { describe, expect, it } from "vitest";
import { EDITOR_LANGUAGES, fileNameOf, languageForPath, languageLabel, widgetLanguage } from "./languages";

describe("language list", () => {
  it("holds the 27 entries in menu order, from TypeScript to Plain Text", () => {
    expect(EDITOR_LANGUAGES).toHaveLength(27);
    expect(EDITOR_LANGUAGES[0]).toEqual({ value: "typescript", label: "TypeScript" });
    expect(EDITOR_LANGUAGES.at(-1)).toEqual({ value: "plaintext", label: "Plain Text" });
    expect(new Set(EDITOR_LANGUAGES.map((l) => l.value)).size).toBe(27);
  });

  it.each([
    ["cpp", "C++"],
    ["csharp", "C#"],
    ["bash", "Bash"],
    ["less", "less"],
    ["typescriptreact", "typescriptreact"],
  ])("labels %s as %s", (id, label) => expect(languageLabel(id)).toBe(label));
});

describe("tab names", () => {
  it.each([
    ["/home/u/src/main.rs", "main.rs"],
    ["C:\\work\\notes.md", "notes.md"],
    ["C:\\work/mixed\\a.txt", "a.txt"],
    ["relative.txt", "relative.txt"],
    ["/tmp/odd/", "/tmp/odd/"],
    ["C:\\dir\\", "C:\\dir\\"],
  ])("%s is named %s", (path, name) => expect(fileNameOf(path)).toBe(name));
});

describe("language from the file name", () => {
  it.each([
    ["/a/main.rs", "rust"],
    ["/a/x.H", "c"],
    ["/a/x.hxx", "cpp"],
    ["/a/a.TSX", "typescriptreact"],
    ["/a/x.jsx", "javascriptreact"],
    ["/a/x.mts", "typescript"],
    ["/a/style.sass", "scss"],
    ["/a/x.yml", "yaml"],
    ["/a/README.markdown", "markdown"],
    ["/a/run.sh", "shell"],
    ["/a/run.bash", "bash"],
    ["/a/app.dockerfile", "dockerfile"],
    ["/a/Dockerfile", "plaintext"],
    ["/a/Makefile", "plaintext"],
    ["/a/.bashrc", "plaintext"],
    ["/a/..", "plaintext"],
    ["/a/x.", "plaintext"],
    ["/a/x.unknown", "plaintext"],
    ["/a/dir.json/", "json"],
    ["C:\\work\\notes.md", "markdown"],
  ])("%s is %s", (path, language) => expect(languageForPath(path)).toBe(language));
});

describe("widget language", () => {
  it("maps ids the widget lacks to its nearest mode and leaves the rest", () => {
    expect(widgetLanguage("bash")).toBe("shell");
    expect(widgetLanguage("typescriptreact")).toBe("typescript");
    expect(widgetLanguage("toml")).toBe("ini");
    expect(widgetLanguage("rust")).toBe("rust");
    expect(widgetLanguage("plaintext")).toBe("plaintext");
  });
});
