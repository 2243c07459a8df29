// The tools a new session or a scheduled task may be given, with the text keys
// of their names and descriptions (shown in the interface's language; the
// tool's own name is what the native side receives).
export const TOOL_CATALOGUE: { name: string; basic: boolean }[] = [
  { name: "read", basic: true },
  { name: "write", basic: true },
  { name: "edit", basic: true },
  { name: "shell", basic: true },
  { name: "grep", basic: true },
  { name: "glob", basic: true },
  { name: "browser", basic: false },
  { name: "wiki", basic: false },
  { name: "editor", basic: false },
  { name: "code_analyzer", basic: false },
];

export const toolLabelKey = (name: string) => `toolCatalogue.${name}.label`;
export const toolDescriptionKey = (name: string) => `toolCatalogue.${name}.description`;
