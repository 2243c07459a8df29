// Where the TypeScript compiler's language service lands from each call
// site: reads {typescript, root, files, sites} on standard input (sites as
// {file, line, col, name}, line from 1, col in bytes) and writes, per site,
// {file, line} of the first definition inside the root, or null.
const fs = require("fs");
const path = require("path");
const input = JSON.parse(fs.readFileSync(0, "utf8"));
const ts = require(input.typescript);
const root = input.root;
const files = input.files.map((f) => path.join(root, f));
const texts = new Map();
const read = (f) => {
  if (!texts.has(f)) texts.set(f, fs.existsSync(f) ? fs.readFileSync(f, "utf8") : undefined);
  return texts.get(f);
};
const options = {
  target: ts.ScriptTarget.ES2022,
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.Bundler,
  jsx: ts.JsxEmit.ReactJSX,
  allowJs: true,
  skipLibCheck: true,
  noEmit: true,
};
const host = {
  getScriptFileNames: () => files,
  getScriptVersion: () => "1",
  getScriptSnapshot: (f) => {
    const t = read(f);
    return t === undefined ? undefined : ts.ScriptSnapshot.fromString(t);
  },
  getCurrentDirectory: () => root,
  getCompilationSettings: () => options,
  getDefaultLibFileName: (o) => ts.getDefaultLibFilePath(o),
  fileExists: (f) => fs.existsSync(f),
  readFile: (f) => read(f),
  readDirectory: ts.sys.readDirectory,
  directoryExists: ts.sys.directoryExists,
  getDirectories: ts.sys.getDirectories,
};
const service = ts.createLanguageService(host, ts.createDocumentRegistry());
// Line numbers of a definition are read from its file's own parse; many sites
// land in the same few files, so each is parsed once.
const parsed = new Map();
const sourceOf = (f) => {
  if (!parsed.has(f)) parsed.set(f, ts.createSourceFile(f, read(f), ts.ScriptTarget.ES2022));
  return parsed.get(f);
};
const out = [];
for (const s of input.sites) {
  const file = path.join(root, s.file);
  const text = read(file);
  const lineStarts = ts.computeLineStarts(text);
  const lineText = Buffer.from(text.slice(lineStarts[s.line - 1], lineStarts[s.line] ?? text.length), "utf8");
  const at = lineText.indexOf(Buffer.from(s.name, "utf8"), s.col);
  if (at < 0) {
    out.push(null);
    continue;
  }
  const pos = lineStarts[s.line - 1] + lineText.subarray(0, at).toString("utf8").length;
  let found = null;
  for (const d of service.getDefinitionAtPosition(file, pos) || []) {
    const rel = path.relative(root, d.fileName);
    if (rel.startsWith("..") || path.isAbsolute(rel)) continue;
    const src = sourceOf(d.fileName);
    // The declaration's own start: the line its whole statement begins on.
    const span = d.contextSpan || d.textSpan;
    found = {file: rel.split(path.sep).join("/"), line: src.getLineAndCharacterOfPosition(span.start).line + 1,
             name_line: src.getLineAndCharacterOfPosition(d.textSpan.start).line + 1};
    break;
  }
  out.push(found);
}
process.stdout.write(JSON.stringify(out));
