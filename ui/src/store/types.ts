export type MessageType = "user" | "assistant" | "system" | "tool_call" | "tool_result";

export interface ChatMessage {
  id: string;
  type: MessageType;
  content: string;
  timestamp: Date;
  isStreaming?: boolean;
  source?: "gui" | "feishu";
  images?: AttachedImage[];
  /** A message sent while the agent was busy, waiting in the native queue. */
  queued?: boolean;
  /**
   * A message the agent never received: refused (with the native side's error
   * text) or dropped from the queue by a stop (no error).
   */
  notSent?: { error?: string };
  /** A message the agent received but could not answer, with the reason to show. */
  failed?: { error: string };
  /** Shown, but its save to the session file failed (with the cause); kept in memory until a later save writes it. */
  notSaved?: { error: string };
  toolCallId?: string;
  toolName?: string;
  toolArgs?: Record<string, unknown> & { _partial?: string };
  _toolArgsStr?: string;
  toolResult?: unknown;
  isError?: boolean;
  /** The call runs: started and not yet answered. */
  toolRunning?: boolean;
  /** The running call's last progress report (files done of total, for the code analyzer). */
  toolProgress?: { done: number; total: number };
  /** The call was stopped before it answered. */
  toolCancelled?: boolean;
}

export type LogLevel = "debug" | "info" | "warn" | "error";

export interface LogEntry {
  id: string;
  timestamp: Date;
  level: LogLevel | string;
  message: string;
  data?: unknown;
}

export interface TaskRecord {
  id: string;
  name: string;
  description: string;
  cronExpression: string;
  enabled: boolean;
  tools: string[];
  actionType: "skill" | "message" | string;
  skillName?: string;
  skillArgs?: string;
  message?: string;
  createdAt?: string;
  lastRunAt?: string;
  nextRunAt?: string;
}

export interface SkillRecord {
  name: string;
  description: string;
  filePath: string;
  source: string;
  /** The body: the list leaves it out, it is read when one skill is opened. */
  content?: string;
  autoInject: boolean;
  readWhen: string[];
}

export interface ModelEntry {
  id: string;
  api_type: string;
  name?: string;
  [key: string]: unknown;
}

export interface ModelsConfig {
  providers: Record<string, { user_agent?: string; models: ModelEntry[] }>;
}

export interface ContextStats {
  currentTokens: number;
  maxTokens: number;
  percentage: number;
}

export interface AgentStatus {
  status: string;
  currentOperation: string;
  toolMode: string;
  provider: string | null;
  model: string | null;
  contextStats: ContextStats | null;
  debugInfo: string;
}

export interface OpenFile {
  path: string;
  name: string;
  content: string;
  language: string;
  isDirty: boolean;
  /** The text as last read from disk or saved there: Save writes only over it. */
  baseContent?: string;
  /** Why the last Save failed; `changedOnDisk` when the file changed since it was read (Save again overwrites). */
  saveProblem?: { error: string; changedOnDisk: boolean };
}

/** An image attached to a chat message: Base64 data without the data-URL prefix. */
export interface AttachedImage {
  id: string;
  data: string;
  mimeType: string;
  name: string;
  size: number;
}

export interface FeishuConfig {
  enabled: boolean;
  appId: string;
  /** The native side's mask once a secret is stored; a typed secret only until it is sent. */
  appSecret: string;
  domain: string;
  /** Open ids of the people whose Feishu messages drive the agent. */
  allowedSenders?: string[];
}

export interface FeishuStatus {
  connected: boolean;
  botName: string | null;
  botOpenId: string | null;
  error: string | null;
}

/** The bot status as the native side sends it (snake-case keys). */
export interface FeishuStatusView {
  connected: boolean;
  bot_name: string | null;
  bot_open_id: string | null;
  error: string | null;
}
