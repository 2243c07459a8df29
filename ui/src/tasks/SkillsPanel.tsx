// The skills tab: the loaded skills by folder, one skill's details, and the
// dialog that runs a manual skill in the chat with the user's request.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { FolderOpen, Play, RefreshCw, Search, X, Zap } from "lucide-react";
import { invoke } from "../native";
import { useAppStore } from "../store/appStore";
import type { SkillRecord } from "../store/types";
import "../dialogs/dialogs.css";
import "./tasks.css";
import { isComposingKey, ModalOverlay } from "../dialogs/modal";
import { usePanelList } from "./panelList";
import { showBidiControls } from "../format/text";

export function matchesSearch(record: { name: string; description: string }, search: string): boolean {
  const q = search.toLowerCase();
  return record.name.toLowerCase().includes(q) || record.description.toLowerCase().includes(q);
}

/** The chat text that shows a skill run in the conversation. */
export function skillChatText(skill: SkillRecord, request: string): string {
  let text = `**Skill: ${skill.name}**\n\n`;
  if (skill.content) text += `${skill.content}\n\n`;
  if (request.trim() !== "") text += `**Request:** ${request}`;
  return text;
}

export function SkillsPanel() {
  const { t } = useTranslation();
  const skills = useAppStore((s) => s.skills);
  const addLog = useAppStore((s) => s.addLog);
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<SkillRecord | null>(null);
  // The opened skill's body, read on opening: the list carries none.
  const [body, setBody] = useState<{ name: string; content: string } | null>(null);
  useEffect(() => {
    if (!selected) return;
    let current = true;
    setBody(null);
    invoke<string>("get_skill_content", { name: selected.name })
      .then((content) => {
        if (current) setBody({ name: selected.name, content });
      })
      .catch((e) => {
        if (current) addLog("error", `Skill '${selected.name}' could not be read`, e);
      });
    return () => {
      current = false;
    };
  }, [selected, addLog]);
  const shownBody = body && selected && body.name === selected.name ? body.content : "";
  const [executeOpen, setExecuteOpen] = useState(false);
  const [request, setRequest] = useState("");

  const { loading, load } = usePanelList<SkillRecord>(
    "get_skills",
    (list) => useAppStore.getState().setSkills(list),
    t("skills.loadError"),
  );

  const matching = skills.filter((s) => matchesSearch(s, search));
  const groups: Array<[string, SkillRecord[]]> = [
    [t("skills.projectSkills"), matching.filter((s) => s.source === "project")],
    [t("skills.userSkills"), matching.filter((s) => s.source === "user")],
  ];

  const close = () => {
    setExecuteOpen(false);
    setRequest("");
  };
  const execute = async () => {
    if (!selected) return;
    const name = selected.name;
    const typed = request;
    close();
    const skill = useAppStore.getState().skills.find((s) => s.name === name);
    if (!skill) {
      addLog("error", `Skill '${name}' not found`);
      return;
    }
    const content = body && body.name === name ? body.content : await invoke<string>("get_skill_content", { name }).catch(() => "");
    useAppStore.getState().addMessage({
      id: `user-skill-${Date.now()}`,
      type: "user",
      content: skillChatText({ ...skill, content }, typed),
      timestamp: new Date(),
    });
    try {
      await invoke("execute_skill", { skillName: name, args: typed === "" ? null : typed });
      addLog("info", t("skills.executing", { name }));
    } catch (e) {
      addLog("error", t("skills.executeError"), e);
    }
  };

  return (
    <div className="skills-panel" data-testid="skills-panel">
      <div className="skills-list">
        <div className="panel-search-row">
          <label className="panel-search">
            <Search size={14} aria-hidden />
            <input
              id="skill-search"
              name="skill-search"
              placeholder={t("skills.search")}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
          <button
            type="button"
            className="icon-button"
            title={t("skills.refresh")}
            aria-label={t("skills.refresh")}
            disabled={loading}
            onClick={() => void load()}
          >
            <RefreshCw size={14} className={loading ? "spin" : undefined} aria-hidden />
          </button>
        </div>
        <div className="panel-scroll">
          {matching.length === 0 && <div className="muted panel-empty-line">{t("skills.noSkills")}</div>}
          {groups.map(([title, members]) =>
            members.length === 0 ? null : (
              <div key={title}>
                <div className="skills-group-header">
                  <FolderOpen size={13} aria-hidden /> {title} ({members.length})
                </div>
                {members.map((skill) => (
                  <button
                    type="button"
                    key={`${skill.source}:${skill.name}`}
                    className={`skill-row${selected?.name === skill.name ? " selected" : ""}`}
                    data-testid="skill-row"
                    onClick={() => setSelected(skill)}
                  >
                    <div className="skill-row-title">
                      <Zap size={14} className="tone-accent" aria-hidden />
                      <strong>{showBidiControls(skill.name)}</strong>
                      <span className={`badge ${skill.autoInject ? "badge-purple" : "badge-grey"}`}>
                        {skill.autoInject ? t("skills.auto") : t("skills.manual")}
                      </span>
                    </div>
                    <div className="two-lines muted small">{showBidiControls(skill.description)}</div>
                  </button>
                ))}
              </div>
            ),
          )}
        </div>
      </div>
      <div className="skills-details">
        {selected === null ? (
          <div className="panel-empty">
            <Zap size={40} className="faded" aria-hidden />
            <div>{t("skills.selectSkill")}</div>
            <div className="small muted">
              {t("skills.loadedFrom")}
              <div>{t("skills.projectPath")}</div>
              <div>{t("skills.userPath")}</div>
            </div>
          </div>
        ) : (
          <div className="skill-detail" data-testid="skill-detail">
            <div className="skill-detail-head">
              <Zap size={24} className="tone-accent" aria-hidden />
              <div className="grow" style={{ minWidth: 0 }}>
                <h3>{showBidiControls(selected.name)}</h3>
                <div className="skill-meta">
                  <span className={`badge ${selected.source === "user" ? "badge-blue" : "badge-green"}`}>
                    {selected.source}
                  </span>
                  <span className={`badge ${selected.autoInject ? "badge-purple" : "badge-grey"}`}>
                    {selected.autoInject ? t("skills.auto") : t("skills.manual")}
                  </span>
                  <span>•</span>
                  <FolderOpen size={12} aria-hidden />
                  <span className="ellipsis" title={showBidiControls(selected.filePath)}>
                    {showBidiControls(selected.filePath)}
                  </span>
                </div>
              </div>
            </div>
            <h4>{t("skills.description")}</h4>
            <p>{showBidiControls(selected.description)}</p>
            {selected.readWhen.length > 0 && (
              <>
                <h4>{t("skills.readWhen")}</h4>
                <ul>
                  {selected.readWhen.map((r, i) => (
                    <li key={i}>{showBidiControls(r)}</li>
                  ))}
                </ul>
              </>
            )}
            {selected.autoInject ? (
              <p className="muted">
                <em>{t("skills.autoInject")}</em>
              </p>
            ) : (
              <button
                type="button"
                className="primary-button"
                data-testid="execute-skill"
                onClick={() => {
                  setRequest("");
                  setExecuteOpen(true);
                }}
              >
                <Play size={14} aria-hidden /> {t("skills.executeSkill")}
              </button>
            )}
            <h4>{t("skills.content")}</h4>
            <pre className="skill-content">{showBidiControls(shownBody)}</pre>
          </div>
        )}
      </div>
      {executeOpen && selected && (
        <ExecuteDialog
          name={selected.name}
          request={request}
          setRequest={setRequest}
          onClose={close}
          onExecute={() => void execute()}
        />
      )}
    </div>
  );
}

function ExecuteDialog(props: {
  name: string;
  request: string;
  setRequest: (v: string) => void;
  onClose: () => void;
  onExecute: () => void;
}) {
  const { t } = useTranslation();
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => area.current?.focus(), []);
  return (
    <ModalOverlay className="dialog-overlay top-layer" testId="skill-execute-dialog" onCancel={props.onClose} closeOnBackdrop>
      <div className="dialog-box" style={{ width: 480, maxWidth: "90vw" }}>
        <div className="dialog-header">
          <span className="grow">{t("skills.executeTitle", { name: showBidiControls(props.name) })}</span>
          <button type="button" className="icon-button" aria-label={t("dialog.close")} onClick={props.onClose}>
            <X size={16} aria-hidden />
          </button>
        </div>
        <div className="dialog-body">
          <textarea
            ref={area}
            data-testid="skill-request"
            style={{ height: "8rem", width: "100%", boxSizing: "border-box" }}
            placeholder={t("skills.enterRequest")}
            value={props.request}
            onChange={(e) => props.setRequest(e.target.value)}
            onKeyDown={(e) => {
              // Enter that confirms an input method's composition is not a request.
              if (e.key === "Enter" && !e.shiftKey && !isComposingKey(e.nativeEvent)) {
                e.preventDefault();
                props.onExecute();
              }
            }}
          />
          <div className="form-hint">{t("skills.executeHint")}</div>
        </div>
        <div className="dialog-footer form-row" style={{ justifyContent: "flex-end" }}>
          <button type="button" onClick={props.onClose}>
            {t("skills.cancel")}
          </button>
          <button type="button" className="primary-button" data-testid="skill-execute-confirm" onClick={props.onExecute}>
            {t("skills.execute")}
          </button>
        </div>
      </div>
    </ModalOverlay>
  );
}
