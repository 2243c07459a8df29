// The session selector, the session tree and the session information
// dialogs, and the new-session dialog: the page's handles on stored sessions.
import { useEffect, useMemo, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import {
  Bot, Calendar, FileText, Settings2, Folder, GitBranch, Info, MessageSquare, Navigation, Package, Search, User, Wrench, X,
} from "lucide-react";
import {
  forkSessionAt, getAgentMessages, getSessionTree, invoke, listSessions, loadSession, navigateTo, navigateWithSummary,
  type SessionRow, type SessionTree, type SessionTreeNode,
} from "../native";
import { convertRestoredMessages } from "../app/restore";
import { failureText } from "../chat/failure";
import { nativeText } from "../texts/nativeText";
import { useAppStore } from "../store/appStore";
import { isComposingKey, ModalOverlay } from "./modal";
import { TOOL_CATALOGUE, toolDescriptionKey, toolLabelKey } from "./toolCatalogue";
import { showBidiControls } from "../format/text";
import "./dialogs.css";

const s = () => useAppStore.getState();

// A failure as the dialog where the user acted shows it: what failed, and
// the native side's reason (in the interface's language where it is known):
// a session change refused while an answer is being written says so there.
const failure = (what: string, e: unknown) => `${what}: ${nativeText(failureText(e))}`;

export function DialogError({ text, testId }: { text: string | null; testId: string }) {
  if (text === null) return null;
  return <div className="form-error dialog-error" role="alert" data-testid={testId}>{showBidiControls(text)}</div>;
}

// Replaces the chat view's list with the agent's conversation.
async function redraw(): Promise<number> {
  s().clearMessages();
  const views = await getAgentMessages();
  s().setMessages(convertRestoredMessages(views));
  return views.length;
}

export function Overlay({ testId, onClose, children }: { testId: string; onClose: () => void; children: React.ReactNode }) {
  return (
    <ModalOverlay testId={testId} onCancel={onClose} closeOnBackdrop>
      {children}
    </ModalOverlay>
  );
}

export function Header({ icon, title, onClose }: { icon?: React.ReactNode; title: string; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="dialog-header">
      {icon}
      <h2>{title}</h2>
      <button type="button" className="icon-button" aria-label={t("dialog.close")} onClick={onClose}>
        <X size={18} aria-hidden />
      </button>
    </div>
  );
}

export const matchesSession = (row: SessionRow, query: string) => {
  const q = query.toLowerCase();
  return [row.id, row.cwd, row.first_message].some((f) => (f ?? "").toLowerCase().includes(q));
};

// Kept across openings, as the user left them.
let savedSearch = "";
let savedHighlight = 0;

export function SessionSelector() {
  const { t } = useTranslation();
  const open = useAppStore((st) => st.showSessionSelector);
  const close = () => s().setShowSessionSelector(false);
  const [search, setSearchState] = useState(savedSearch);
  const [highlight, setHighlightState] = useState(savedHighlight);
  const [rows, setRows] = useState<SessionRow[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const setSearch = (v: string) => { savedSearch = v; setSearchState(v); };
  const setHighlight = (v: number) => { savedHighlight = v; setHighlightState(v); };

  useEffect(() => {
    if (!open) return;
    setError(null);
    setLoading(true);
    listSessions()
      .then(setRows, (e) => s().addLog("error", t("sessionSelector.loadError"), e))
      .finally(() => setLoading(false));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const shown = useMemo(() => rows.filter((r) => matchesSession(r, search)), [rows, search]);
  if (!open) return null;

  const load = async (row: SessionRow) => {
    if (!row.path) {
      s().addLog("error", t("sessionSelector.loadSessionError"), "Session file path is missing");
      return;
    }
    setError(null);
    try {
      await loadSession(row.path);
      const n = await redraw();
      s().addLog("info", `Loaded session: ${row.id} (${n} messages)`);
      close();
    } catch (e) {
      s().addLog("error", t("sessionSelector.loadSessionError"), e);
      setError(failure(t("sessionSelector.loadSessionError"), e));
    }
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    // The input method's keys (its candidate list, Enter) are its own.
    if (isComposingKey(e.nativeEvent)) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setHighlight(Math.min(highlight + 1, Math.max(shown.length - 1, 0)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight(Math.max(highlight - 1, 0));
    } else if (e.key === "Enter") {
      if (shown[highlight]) void load(shown[highlight]);
    }
  };

  return (
    <Overlay testId="session-selector" onClose={close}>
      <div className="dialog-box session-selector">
        <Header title={t("sessionSelector.title")} onClose={close} />
        <div className="dialog-search">
          <Search size={16} aria-hidden />
          <input
            id="session-search"
            name="session-search"
            autoFocus
            value={search}
            placeholder={t("sessionSelector.search")}
            onChange={(e) => { setSearch(e.target.value); setHighlight(0); }}
            onKeyDown={onKey}
          />
        </div>
        <div className="dialog-list">
          {loading ? (
            <div className="dialog-empty">{t("sessionSelector.loading")}</div>
          ) : rows.length === 0 ? (
            <div className="dialog-empty">{t("sessionSelector.noSessions")}</div>
          ) : shown.length === 0 ? (
            <div className="dialog-empty">{t("sessionSelector.noMatching")}</div>
          ) : (
            shown.map((row, i) => (
              <div
                key={row.path ?? row.id}
                className={`model-row session-row${i === highlight ? " highlighted" : ""}`}
                data-testid="session-row"
                data-path={row.path ?? ""}
                onClick={() => void load(row)}
              >
                <Folder size={16} aria-hidden />
                <div className="model-row-main">
                  <div className="model-row-title">
                    <code>{row.id.slice(0, 8)}</code>
                    <span className="muted">{row.message_count} {t("sessionSelector.messages")}</span>
                  </div>
                  <div className="model-row-info ellipsis">{showBidiControls(row.cwd)}</div>
                  <div className="model-row-info ellipsis">
                    <MessageSquare size={12} aria-hidden /> {showBidiControls(`${[...(row.first_message ?? "")].slice(0, 60).join("")}...`)}
                  </div>
                  <div className="model-row-info">
                    {t("sessionSelector.modified")} {new Date(row.modified).toLocaleString()}
                  </div>
                </div>
              </div>
            ))
          )}
        </div>
        <DialogError text={error} testId="session-selector-error" />
        <div className="dialog-footer-hint">{t("sessionSelector.hint")}</div>
      </div>
    </Overlay>
  );
}

const NAVIGABLE = new Set(["user", "assistant", "tool_result", "compaction"]);

function NodeIcon({ type }: { type: string }) {
  switch (type) {
    case "user": return <User size={14} color="#4dabf7" aria-hidden />;
    case "assistant": return <Bot size={14} color="#51cf66" aria-hidden />;
    case "tool_result": return <Wrench size={14} color="#fcc419" aria-hidden />;
    case "compaction": return <Package size={14} color="#ff922b" aria-hidden />;
    case "branch": return <GitBranch size={14} color="#9775fa" aria-hidden />;
    default: return <Settings2 size={14} className="muted" aria-hidden />;
  }
}

/**
 * The rows in drawing order, depth first from each root. A conversation is a
 * long run of single children: such a run stays in one column, and only the
 * children of a node with several (a branch point) are drawn one level deeper.
 * Iterative, so that a session of many thousand entries needs no deep stack.
 */
export function treeRows(tree: SessionTree): { node: SessionTreeNode; level: number }[] {
  const byId = new Map(tree.nodes.map((n) => [n.id, n]));
  const out: { node: SessionTreeNode; level: number }[] = [];
  const seen = new Set<string>();
  const pending: { node: SessionTreeNode; level: number }[] = [];
  for (const root of tree.nodes) {
    if (root.parent_id !== null) continue;
    pending.push({ node: root, level: 0 });
    while (pending.length > 0) {
      const { node, level } = pending.pop()!;
      if (seen.has(node.id)) continue;
      seen.add(node.id);
      out.push({ node, level });
      const children = node.children.map((c) => byId.get(c)).filter((c): c is SessionTreeNode => c !== undefined);
      const childLevel = children.length > 1 ? level + 1 : level;
      // Pushed last to first, so that the first child is drawn first.
      for (let i = children.length - 1; i >= 0; i--) pending.push({ node: children[i], level: childLevel });
    }
  }
  return out;
}

// The native side names entries other than messages with fixed English words.
function nodeLabel(node: SessionTreeNode, t: (key: string) => string): string {
  if (node.entry_type === "compaction" && node.preview === "Compaction") return t("sessionTree.compaction");
  if (node.entry_type === "branch" && node.preview === "Branch") return t("sessionTree.branchSummary");
  if (node.entry_type === "other" || (node.entry_type === "message" && node.preview === "")) return t("sessionTree.otherEntry");
  // The native side cuts a message's preview at this many characters and says
  // nothing of it: a preview that long is shown as cut.
  return showBidiControls([...node.preview].length >= TREE_PREVIEW_CHARS ? `${node.preview}…` : node.preview);
}

/** The length at which the native side cuts a tree entry's preview. */
export const TREE_PREVIEW_CHARS = 50;

let summaryPromptKept = false;

export function SessionTreeDialog() {
  const { t } = useTranslation();
  const open = useAppStore((st) => st.showSessionTree);
  const close = () => s().setShowSessionTree(false);
  const [tree, setTree] = useState<SessionTree | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [prompt, setPromptState] = useState(summaryPromptKept);
  const [error, setError] = useState<string | null>(null);
  const setPrompt = (v: boolean) => { summaryPromptKept = v; setPromptState(v); };

  useEffect(() => {
    if (!open) return;
    setError(null);
    setLoading(true);
    getSessionTree()
      .then((tr) => { setTree(tr); setSelected(tr.current_leaf_id); },
        (e) => s().addLog("error", t("sessionTree.loadError"), e))
      .finally(() => setLoading(false));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!open) return null;
  const rows = tree ? treeRows(tree) : [];
  const selectedNode = rows.find((r) => r.node.id === selected)?.node;
  const canAct = !!selectedNode && NAVIGABLE.has(selectedNode.entry_type);

  const navigate = () => {
    if (!selected || selected === tree?.current_leaf_id) return close();
    setPrompt(true);
  };
  const withSummary = async () => {
    if (!selected) return;
    setPrompt(false);
    try {
      const r = await navigateWithSummary(selected);
      await redraw();
      if (r.summary_generated && r.summary) s().addLog("info", `Navigated with summary: ${r.summary.slice(0, 100)}...`);
      else s().addLog("info", `Navigated to ${selected.slice(0, 8)}`);
      close();
    } catch (e) {
      s().addLog("error", t("sessionTree.navigateError"), e);
      setError(failure(t("sessionTree.navigateError"), e));
    }
  };
  const withoutSummary = async () => {
    if (!selected) return;
    setPrompt(false);
    try {
      const r = await navigateTo(selected);
      await redraw();
      s().addLog("info", String(r));
      close();
    } catch (e) {
      s().addLog("error", t("sessionTree.navigateError"), e);
      setError(failure(t("sessionTree.navigateError"), e));
    }
  };
  const fork = async () => {
    if (!selected) return;
    try {
      await forkSessionAt(selected);
      const n = await redraw();
      s().addLog("info", `Forked session: ${n} messages loaded`);
      close();
    } catch (e) {
      s().addLog("error", t("sessionTree.forkError"), e);
      setError(failure(t("sessionTree.forkError"), e));
    }
  };
  const fresh = async () => {
    try {
      await invoke("session_new");
      s().clearMessages();
      s().addLog("info", "Started new session");
      close();
    } catch (e) {
      s().addLog("error", t("sessionTree.newSessionError"), e);
      setError(failure(t("sessionTree.newSessionError"), e));
    }
  };

  return (
    <Overlay testId="session-tree" onClose={close}>
      <div className="dialog-box session-tree">
        <Header icon={<GitBranch size={18} aria-hidden />} title={t("sessionTree.title")} onClose={close} />
        <div className="dialog-list session-tree-body">
          {loading ? (
            <div className="dialog-empty">{t("sessionTree.loading")}</div>
          ) : rows.length === 0 ? (
            <div className="dialog-empty">{t("sessionTree.noData")}</div>
          ) : (
            <>
            {!!tree?.omitted && (
              <div className="dialog-empty" data-testid="tree-omitted">{t("sessionTree.omitted", { count: tree.omitted })}</div>
            )}
            {rows.map(({ node, level }) => {
              const nav = NAVIGABLE.has(node.entry_type);
              const current = node.id === tree?.current_leaf_id;
              return (
                <div
                  key={node.id}
                  data-testid="tree-node"
                  data-id={node.id}
                  data-type={node.entry_type}
                  className={`tree-node${nav ? " navigable" : ""}${node.id === selected ? " selected" : ""}`}
                  style={{ paddingLeft: level * 16 + 8 }}
                  onClick={() => nav && setSelected(node.id)}
                >
                  <NodeIcon type={node.entry_type} />
                  <span
                    className={`ellipsis tree-label${current ? " tree-current" : ""}`}
                    title={nav ? undefined : t("sessionTree.otherEntryHint")}
                  >
                    {nodeLabel(node, t)}
                  </span>
                  {current && <span className="badge blue">{t("sessionTree.current")}</span>}
                </div>
              );
            })}
            </>
          )}
        </div>
        <DialogError text={error} testId="session-tree-error" />
        {prompt ? (
          <div className="dialog-footer tree-prompt">
            <span className="grow">{t("sessionTree.summaryPrompt")}</span>
            <button type="button" className="primary" data-testid="nav-with-summary" onClick={() => void withSummary()}>
              {t("sessionTree.navigateWithSummary")}
            </button>
            <button type="button" data-testid="nav-without-summary" onClick={() => void withoutSummary()}>
              {t("sessionTree.navigateWithoutSummary")}
            </button>
            <button type="button" onClick={() => setPrompt(false)}>{t("sessionTree.cancel")}</button>
          </div>
        ) : (
          <div className="dialog-footer">
            <button type="button" className="primary" data-testid="tree-navigate" disabled={!canAct} onClick={navigate}>
              <Navigation size={14} aria-hidden /> {t("sessionTree.navigate")}
            </button>
            <button type="button" data-testid="tree-fork" disabled={!canAct} onClick={() => void fork()}>
              <GitBranch size={14} aria-hidden /> {t("sessionTree.forkHere")}
            </button>
            <button type="button" data-testid="tree-new" onClick={() => void fresh()}>{t("sessionTree.newSession")}</button>
            <span className="grow" />
            <button type="button" onClick={close}>{t("sessionTree.cancel")}</button>
          </div>
        )}
        <div className="dialog-footer-hint tree-legend">
          <User size={12} aria-hidden /> {t("sessionTree.user")} <Bot size={12} aria-hidden /> {t("sessionTree.assistant")}{" "}
          <Wrench size={12} aria-hidden /> {t("sessionTree.tool")} <Package size={12} aria-hidden /> {t("sessionTree.compaction")}{" "}
          <FileText size={12} aria-hidden /> {t("sessionTree.branchSummary")}{" "}
          <Settings2 size={12} aria-hidden /> <span title={t("sessionTree.otherEntryHint")}>{t("sessionTree.otherEntry")}</span>
        </div>
      </div>
    </Overlay>
  );
}

interface SessionInfoRecord { id: string; name: string; path: string | null; created: string }

export function SessionInfoDialog() {
  const { t } = useTranslation();
  const open = useAppStore((st) => st.showSessionInfo);
  const messages = useAppStore((st) => st.messages);
  const close = () => s().setShowSessionInfo(false);
  const [info, setInfo] = useState<SessionInfoRecord | null>(null);
  const [loading, setLoading] = useState(false);
  useEffect(() => {
    if (!open) return;
    setLoading(true);
    invoke<SessionInfoRecord>("get_current_session_info")
      .then(setInfo, (e) => s().addLog("error", "Failed to load session info", e))
      .finally(() => setLoading(false));
  }, [open]);
  if (!open) return null;
  const count = (type: string) => messages.filter((m) => m.type === type).length;
  const created = info?.created
    ? new Date(info.created).toLocaleString(undefined, {
      year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
    })
    : t("sessionInfo.notAvailable");
  return (
    <Overlay testId="session-info" onClose={close}>
      <div className="dialog-box session-info">
        <Header icon={<Info size={18} aria-hidden />} title={t("sessionInfo.title")} onClose={close} />
        <div className="dialog-body">
          {loading ? (
            <div>{t("app.loading")}</div>
          ) : (
            <>
              <div className="info-row"><span className="muted">{t("sessionInfo.sessionId")}</span><code data-testid="info-id">{info?.id || t("sessionInfo.notAvailable")}</code></div>
              <div className="info-row"><span className="muted">{t("sessionInfo.name")}</span><code>{info?.name ? showBidiControls(info.name) : t("sessionInfo.unnamed")}</code></div>
              <div className="info-row"><span className="muted"><Calendar size={14} aria-hidden /> {t("sessionInfo.created")}</span><code>{created}</code></div>
              <div className="info-row"><span className="muted"><FileText size={14} aria-hidden /> {t("sessionInfo.filePath")}</span><code data-testid="info-path">{info?.path ? showBidiControls(info.path) : t("sessionInfo.notSaved")}</code></div>
              <hr />
              <h4>{t("sessionInfo.statistics")}</h4>
              <div className="info-tiles">
                <div><strong>{count("user")}</strong><span>{t("sessionInfo.userMessages")}</span></div>
                <div><strong>{count("assistant")}</strong><span>{t("sessionInfo.assistantMessages")}</span></div>
                <div><strong>{count("tool_call")}</strong><span>{t("sessionInfo.toolCalls")}</span></div>
              </div>
            </>
          )}
        </div>
        <div className="dialog-footer"><button type="button" onClick={close}>{t("sessionInfo.close")}</button></div>
      </div>
    </Overlay>
  );
}

export { TOOL_CATALOGUE };

interface SkillChoice { name: string; description?: string }

export function NewSessionDialog() {
  const { t } = useTranslation();
  const open = useAppStore((st) => st.showNewSessionDialog);
  const close = () => s().setShowNewSessionDialog(false);
  const [tools, setTools] = useState<string[]>([]);
  const [skills, setSkills] = useState<string[]>([]);
  const [memory, setMemory] = useState(false);
  const [available, setAvailable] = useState<SkillChoice[]>([]);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    setError(null);
    setTools(TOOL_CATALOGUE.map((x) => x.name));
    setSkills([]);
    setMemory(false);
    invoke<{ name: string; description?: string; autoInject?: boolean }[]>("get_skills")
      .then((list) => setAvailable(list.filter((k) => k.autoInject).map((k) => ({ name: k.name, description: k.description }))),
        (e) => s().addLog("error", "Failed to load skills", e));
  }, [open]);
  if (!open) return null;
  const toggle = (list: string[], set: (v: string[]) => void, name: string) =>
    set(list.includes(name) ? list.filter((x) => x !== name) : [...list, name]);
  const create = async () => {
    setCreating(true);
    setError(null);
    try {
      await invoke("session_new_with_options", { options: { tools, skills, load_memory: memory } });
      s().clearMessages();
      s().addLog("info", t("session.newSessionCreated"));
      close();
    } catch (e) {
      s().addLog("error", t("session.newSessionError"), e);
      setError(failure(t("session.newSessionError"), e));
    } finally {
      setCreating(false);
    }
  };
  const toolButtons = (basic: boolean) => (
    <div className="tool-grid">
      {TOOL_CATALOGUE.filter((x) => x.basic === basic).map((x) => (
        <button
          type="button"
          key={x.name}
          data-testid={`tool-${x.name}`}
          className={`chip${tools.includes(x.name) ? " on" : ""}`}
          title={t(toolDescriptionKey(x.name))}
          onClick={() => toggle(tools, setTools, x.name)}
        >
          {t(toolLabelKey(x.name))}
        </button>
      ))}
    </div>
  );
  return (
    <Overlay testId="new-session-dialog" onClose={close}>
      <div className="dialog-box new-session">
        <Header icon={<FileText size={18} aria-hidden />} title={t("session.newSession")} onClose={close} />
        <div className="dialog-body">
          <h4>{t("session.basicTools")}</h4>
          {toolButtons(true)}
          <h4>{t("session.extendedTools")}</h4>
          {toolButtons(false)}
          {available.length > 0 && (
            <>
              <h4>{t("session.autoInjectSkills")}</h4>
              {available.map((k) => (
                <button type="button" key={k.name} className={`chip wide${skills.includes(k.name) ? " on" : ""}`}
                  onClick={() => toggle(skills, setSkills, k.name)}>
                  <strong>{showBidiControls(k.name)}</strong>{k.description ? <span className="muted"> - {showBidiControls(k.description)}</span> : null}
                </button>
              ))}
            </>
          )}
          <h4>{t("session.loadMemory")}</h4>
          <div className="form-row">
            <button type="button" className={`chip${memory ? " on" : ""}`} data-testid="memory-yes" onClick={() => setMemory(true)}>{t("session.memoryYes")}</button>
            <button type="button" className={`chip${!memory ? " on" : ""}`} data-testid="memory-no" onClick={() => setMemory(false)}>{t("session.memoryNo")}</button>
          </div>
        </div>
        <DialogError text={error} testId="new-session-error" />
        <div className="dialog-footer">
          <button type="button" onClick={close}>{t("dialog.cancel")}</button>
          <button type="button" className="primary" data-testid="new-session-create" disabled={creating || tools.length === 0} onClick={() => void create()}>
            {creating ? t("session.creating") : t("session.create")}
          </button>
        </div>
      </div>
    </Overlay>
  );
}
