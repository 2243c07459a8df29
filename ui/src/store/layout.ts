// The workspace layout record, kept in the page's storage so the split, the
// hidden pane and the active tab survive a restart.

export const LAYOUT_STORAGE_KEY = "mavo_workspace_layout";

export const WORKSPACE_TABS = ["shell", "browser", "editor", "skills", "tasks", "wiki"] as const;
export type WorkspaceTab = (typeof WORKSPACE_TABS)[number];

export const COLLAPSED_PANES = ["none", "tabs", "chat"] as const;
export type CollapsedPane = (typeof COLLAPSED_PANES)[number];

export interface WorkspaceLayout {
  version: 1;
  leftPaneSize: number;
  workspaceCollapsedPane: CollapsedPane;
  rightPaneActiveTab: WorkspaceTab;
}

export const DEFAULT_LAYOUT: WorkspaceLayout = {
  version: 1,
  leftPaneSize: 50,
  workspaceCollapsedPane: "none",
  rightPaneActiveTab: "skills",
};

function normalizeSize(value: unknown): number {
  let n = Number.NaN;
  if (typeof value === "number") n = value;
  else if (typeof value === "string" && value.trim() !== "") n = Number(value);
  if (!Number.isFinite(n)) return DEFAULT_LAYOUT.leftPaneSize;
  return Math.min(80, Math.max(20, n));
}

export function normalizeLayout(raw: Record<string, unknown>): WorkspaceLayout {
  const pane = raw.workspaceCollapsedPane;
  const tab = raw.rightPaneActiveTab;
  return {
    version: 1,
    leftPaneSize: normalizeSize(raw.leftPaneSize),
    workspaceCollapsedPane: (COLLAPSED_PANES as readonly unknown[]).includes(pane)
      ? (pane as CollapsedPane)
      : DEFAULT_LAYOUT.workspaceCollapsedPane,
    rightPaneActiveTab: (WORKSPACE_TABS as readonly unknown[]).includes(tab)
      ? (tab as WorkspaceTab)
      : DEFAULT_LAYOUT.rightPaneActiveTab,
  };
}

export function pageStorage(): Storage | null {
  try {
    return typeof window !== "undefined" && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readStored(key: string): string | null {
  try {
    return pageStorage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    pageStorage()?.setItem(key, value);
  } catch {
    // Storage full or refused: the value lives for this run only.
  }
}

export function readLayout(): WorkspaceLayout {
  const text = readStored(LAYOUT_STORAGE_KEY);
  if (text === null) return { ...DEFAULT_LAYOUT };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ...DEFAULT_LAYOUT };
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return { ...DEFAULT_LAYOUT };
  return normalizeLayout(parsed as Record<string, unknown>);
}

export function writeLayout(layout: Record<string, unknown>): WorkspaceLayout {
  const normalized = normalizeLayout(layout);
  writeStored(LAYOUT_STORAGE_KEY, JSON.stringify(normalized));
  return normalized;
}
