// The editor's language list (menu order), tab names from paths, the
// extension table the native side labels files with, and the mapping from a
// file's language id to one the code editor widget knows.

export interface EditorLanguage {
  value: string;
  label: string;
}

export const EDITOR_LANGUAGES: readonly EditorLanguage[] = [
  { value: "typescript", label: "TypeScript" },
  { value: "javascript", label: "JavaScript" },
  { value: "python", label: "Python" },
  { value: "rust", label: "Rust" },
  { value: "go", label: "Go" },
  { value: "java", label: "Java" },
  { value: "c", label: "C" },
  { value: "cpp", label: "C++" },
  { value: "csharp", label: "C#" },
  { value: "ruby", label: "Ruby" },
  { value: "php", label: "PHP" },
  { value: "swift", label: "Swift" },
  { value: "kotlin", label: "Kotlin" },
  { value: "scala", label: "Scala" },
  { value: "html", label: "HTML" },
  { value: "css", label: "CSS" },
  { value: "scss", label: "SCSS" },
  { value: "json", label: "JSON" },
  { value: "yaml", label: "YAML" },
  { value: "markdown", label: "Markdown" },
  { value: "xml", label: "XML" },
  { value: "sql", label: "SQL" },
  { value: "shell", label: "Shell" },
  { value: "bash", label: "Bash" },
  { value: "dockerfile", label: "Dockerfile" },
  { value: "toml", label: "TOML" },
  { value: "plaintext", label: "Plain Text" },
];

/** The label of a language id; the raw id when the list lacks it. */
export function languageLabel(id: string): string {
  return EDITOR_LANGUAGES.find((l) => l.value === id)?.label ?? id;
}

/** A tab's name: the text after the last "/" or "\"; the whole path when that is empty. */
export function fileNameOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const last = path.slice(cut + 1);
  return last === "" ? path : last;
}

const EXTENSION_LANGUAGES: Record<string, string> = {
  c: "c",
  h: "c",
  cc: "cpp",
  cpp: "cpp",
  cxx: "cpp",
  hpp: "cpp",
  hxx: "cpp",
  cs: "csharp",
  go: "go",
  java: "java",
  kt: "kotlin",
  kts: "kotlin",
  scala: "scala",
  sc: "scala",
  swift: "swift",
  rs: "rust",
  py: "python",
  rb: "ruby",
  php: "php",
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  jsx: "javascriptreact",
  ts: "typescript",
  mts: "typescript",
  cts: "typescript",
  tsx: "typescriptreact",
  vue: "vue",
  svelte: "svelte",
  astro: "astro",
  html: "html",
  htm: "html",
  css: "css",
  scss: "scss",
  sass: "scss",
  less: "less",
  json: "json",
  yaml: "yaml",
  yml: "yaml",
  toml: "toml",
  xml: "xml",
  sql: "sql",
  md: "markdown",
  markdown: "markdown",
  sh: "shell",
  bash: "bash",
  dockerfile: "dockerfile",
};

/**
 * The language the native side gives a path: by the extension of its last
 * component (trailing separators ignored). A name without a dot, one whose
 * only dot leads it (".bashrc") and ".." have none and are plain text.
 */
export function languageForPath(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const last = trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
  const dot = last.lastIndexOf(".");
  if (last === ".." || dot <= 0) return "plaintext";
  return EXTENSION_LANGUAGES[last.slice(dot + 1).toLowerCase()] ?? "plaintext";
}

// File language ids that the widget has no syntax mode of its own for, mapped
// to the nearest one it has; anything else unknown shows as plain text.
const WIDGET_ALIASES: Record<string, string> = {
  bash: "shell",
  javascriptreact: "javascript",
  typescriptreact: "typescript",
  toml: "ini",
  vue: "html",
  svelte: "html",
  astro: "html",
  sass: "scss",
};

/** The widget's language id for a file's language id. */
export function widgetLanguage(id: string): string {
  return WIDGET_ALIASES[id] ?? id;
}
