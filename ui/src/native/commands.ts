// Thin wrappers: each calls exactly one native command with a fixed argument
// object and returns its result; a failure arrives as the command's error text.
import { invoke } from "./ipc";

export const LOG_PREFIX = "[NativeBridge]";

export interface ContextStatsView {
  current_tokens: number;
  max_tokens: number;
  percentage: number;
}

/** The record `get_status` answers with (snake-case keys as sent). */
export interface StatusRecord {
  provider: string | null;
  model: string | null;
  api_type?: string | null;
  tool_mode: string;
  is_streaming: boolean;
  current_operation: string;
  status: string;
  debug_info: string;
  context_stats: ContextStatsView | null;
}

/** Start-up notices: one line each, for the page's log (a settings or models file that could not be read). */
export type InitializedStatus = StatusRecord & { identity: string; notices: string[] };

export interface SessionMessageView {
  id: string;
  type: "system" | "user" | "assistant" | "tool_call" | "tool_result";
  content: string;
  timestamp: string;
  tool_call_id?: string | null;
  tool_name?: string | null;
  tool_args?: unknown;
  tool_result?: unknown;
  is_error?: boolean | null;
}

export interface SessionRow {
  id: string;
  name: string;
  path: string | null;
  cwd: string;
  created: string;
  modified: string;
  first_message: string;
  message_count: number;
}

export interface SessionTreeNode {
  id: string;
  parent_id: string | null;
  entry_type: string;
  preview: string;
  timestamp: string;
  children: string[];
}

export interface SessionTree {
  root_id: string | null;
  current_leaf_id: string | null;
  nodes: SessionTreeNode[];
  /** Entries of a long conversation left out of the view. */
  omitted?: number;
}

export interface MemoryHit {
  path: string;
  snippet: string;
  score: number;
  from_line: number;
  to_line: number;
}

export async function initializeAgent(): Promise<InitializedStatus> {
  console.log(`${LOG_PREFIX} Initializing agent...`);
  const answer = await invoke<unknown>("initialize");
  const notices = Array.isArray(answer) ? answer.filter((n): n is string => typeof n === "string") : [];
  const [status, identity] = await Promise.all([
    invoke<StatusRecord>("get_status"),
    invoke<string>("get_current_identity"),
  ]);
  console.log(`${LOG_PREFIX} Agent initialized, status:`, status, "identity:", identity);
  return { ...status, identity, notices };
}

export const getAgentStatus = () => invoke<StatusRecord>("get_status");

export async function stopStreaming(): Promise<void> {
  console.log("[stopStreaming] Calling invoke stop_streaming at:", new Date().toISOString());
  try {
    await invoke("stop_streaming");
  } catch (e) {
    console.log("[stopStreaming] invoke stop_streaming error:", e);
    throw e;
  }
  console.log("[stopStreaming] invoke stop_streaming returned at:", new Date().toISOString());
}

export async function setToolMode(mode: "plan" | "build"): Promise<void> {
  await invoke("set_tool_mode", { mode });
}

export const getUiTheme = () => invoke<string>("get_ui_theme");
export const getUiLanguage = () => invoke<string>("get_ui_language");
export const listSessions = () => invoke<SessionRow[]>("session_list");
export async function loadSession(path: string): Promise<void> {
  await invoke("session_load", { path });
}
export const forkSessionAt = (entryId: string) => invoke<unknown>("session_fork_at", { entryId });
export const navigateTo = (entryId: string) => invoke<unknown>("session_navigate_to", { entryId });
export const navigateWithSummary = (entryId: string) =>
  invoke<{ navigated_to: string; summary_generated: boolean; summary: string | null }>(
    "session_navigate_with_summary",
    { entryId },
  );
export const getSessionTree = () => invoke<SessionTree>("session_get_tree");
export const getAgentMessages = () => invoke<SessionMessageView[]>("get_agent_messages");
export const readMemory = () => invoke<string>("read_memory");
// `expected`: the text the editor started from; the save happens only while
// MEMORY.md still holds it.
export async function writeMemory(content: string, expected: string): Promise<void> {
  await invoke("write_memory", { content, expected });
}
export const searchMemory = (query: string, limit: number) => invoke<MemoryHit[]>("search_memory", { query, limit });
export const listMemoryFiles = () => invoke<string[]>("list_memory_files");
export const readMemoryFile = (path: string) => invoke<string>("read_memory_file", { path });

/** A file as the open dialog and the reload command give it. */
export interface OpenedFile {
  path: string;
  content: string;
  language: string;
}

/** Shows the native open dialog; null when the user cancels. */
export const openFileDialog = () => invoke<OpenedFile | null>("open_file_dialog");
/** What a refused save says when the file changed on disk since the text it was given was read. */
export const CHANGED_ON_DISK = "changed on disk since it was opened or refreshed";
/**
 * Writes a file. With `expectedHash` (of the text last read, see textHash) only
 * while the file still holds that text; `overwrite` writes whatever it holds.
 */
export async function saveFile(
  path: string,
  content: string,
  options: { expectedHash?: string; overwrite?: boolean } = {},
): Promise<void> {
  await invoke("save_file", { path, content, ...options });
}
/** The SHA-256 of a text's UTF-8 bytes in lowercase hex, as the native side computes it. */
export async function textHash(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}
/** Reads a file's current text from disk, with its language. */
export const readFileContent = (path: string) => invoke<OpenedFile>("read_file_content", { path });
