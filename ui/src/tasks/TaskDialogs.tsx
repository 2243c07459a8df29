// The new-skill dialog (a skill file from the template, opened in the
// editor) and the task dialog (create or edit a scheduled task).
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Clock, FileText, Loader2, Save, X } from "lucide-react";
import { invoke } from "../native";
import { changedSinceOpened, useAppStore } from "../store/appStore";
import type { SkillRecord, TaskRecord } from "../store/types";
import { nextMatch } from "../app/cron";
import "../dialogs/dialogs.css";
import "./tasks.css";
import { ModalOverlay } from "../dialogs/modal";
import { failureText } from "../chat/failure";
import { nativeText } from "../texts/nativeText";
import { TOOL_CATALOGUE, toolDescriptionKey, toolLabelKey } from "../dialogs/toolCatalogue";

export { TOOL_CATALOGUE };
const BASIC_TOOLS = TOOL_CATALOGUE.filter((x) => x.basic).map((x) => x.name);

export const RECOMMENDED_TOOLS: Record<string, string[]> = {
  "news-update": ["browser"],
  "wiki-ingest-article": ["wiki"],
  "wiki-maintenance": ["wiki"],
  "wiki-review-llm-blocks": ["wiki"],
  "qqmail-manager": ["shell"],
  "competitive-landscape": ["browser"],
};

// Each preset's tooltip is the text key with "Hint" appended.
export const CRON_PRESETS: Array<{ key: string; expression: string }> = [
  { key: "task.cron.everyMinute", expression: "* * * * *" },
  { key: "task.cron.everyHour", expression: "0 * * * *" },
  { key: "task.cron.dailyMidnight", expression: "0 0 * * *" },
  { key: "task.cron.daily9am", expression: "0 9 * * *" },
  { key: "task.cron.weeklyMonday9am", expression: "0 9 * * 1" },
  { key: "task.cron.monthly1st", expression: "0 0 1 * *" },
];

export const SKILL_TEMPLATE =
  "---\nname: My Skill\ndescription: A description of what this skill does\ndisable-model-invocation: false\n---\n\n" +
  "# My Skill\n\nWrite your skill instructions here.\n\n## Example Usage\n\nShow examples of how to use this skill.\n";

/**
 * The skill's folder name: the name in lower case, each run of white space
 * one "-", and only letters (of any script, with their marks), digits and
 * "-" kept: "Résumé writer" is "résumé-writer" and "翻译助手" stays itself.
 * Composed first, so that an accent typed as a mark stays on its letter.
 */
export function skillFileName(name: string): string {
  return name
    .normalize("NFC")
    .toLowerCase()
    .replace(/\s+/g, "-")
    .replace(/[^\p{L}\p{M}\p{N}-]/gu, "");
}

export function NewSkillDialog() {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.showNewSkillDialog);
  const [name, setName] = useState("");
  const [location, setLocation] = useState("project");
  const [creating, setCreating] = useState(false);
  // Why the last try failed, shown in the dialog until the next one.
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) input.current?.focus();
    if (open) setError(null);
  }, [open]);
  if (!open) return null;
  const s = () => useAppStore.getState();
  const close = () => s().setShowNewSkillDialog(false);

  const create = async () => {
    if (name.trim() === "") return;
    const fileName = skillFileName(name);
    // A name of symbols only leaves no folder name: said here, not after a
    // round trip that fails.
    if (/^-*$/.test(fileName)) {
      setError(t("skill.nameNeedsLetters"));
      return;
    }
    setError(null);
    setCreating(true);
    const template = SKILL_TEMPLATE.replaceAll("My Skill", name);
    try {
      const path = await invoke<string>("create_skill", {
        name,
        location,
        template,
        fileName,
      });
      s().addLog("info", `${t("skill.created")}: ${path}`);
      setName("");
      close();
      s().openEditorFile({ path, name: "SKILL.md", content: template, language: "markdown", isDirty: false });
      s().setRightPaneActiveTab("editor");
    } catch (e) {
      s().addLog("error", t("skill.createError"), e);
      setError(`${t("skill.createError")}: ${nativeText(failureText(e))}`);
    } finally {
      setCreating(false);
    }
  };

  return (
    <ModalOverlay testId="new-skill-dialog" onCancel={close}>
      <div className="dialog-box" style={{ maxWidth: "28rem", width: "100%" }}>
        <div className="dialog-header">
          <FileText size={18} className="tone-accent" aria-hidden />
          <span className="grow">{t("skill.title")}</span>
        </div>
        <div className="dialog-body">
          <label className="form-field">
            {t("skill.name")} *
            <input
              ref={input}
              data-testid="new-skill-name"
              placeholder={t("skill.namePlaceholder")}
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <label className="form-field">
            {t("skill.location")}
            <select data-testid="new-skill-location" value={location} onChange={(e) => setLocation(e.target.value)}>
              <option value="user">{t("skill.locationUser")}</option>
              <option value="project">{t("skill.locationProject")}</option>
            </select>
          </label>
          {error !== null && (
            <div className="form-error" role="alert" data-testid="new-skill-error">
              {error}
            </div>
          )}
        </div>
        <div className="dialog-footer form-row" style={{ justifyContent: "flex-end" }}>
          <button type="button" onClick={close}>
            {t("dialog.cancel")}
          </button>
          <button
            type="button"
            className="primary-button"
            data-testid="new-skill-create"
            disabled={creating || name.trim() === ""}
            onClick={() => void create()}
          >
            <Save size={14} aria-hidden /> {creating ? t("skill.creating") : t("skill.create")}
          </button>
        </div>
      </div>
    </ModalOverlay>
  );
}

interface TaskForm {
  name: string;
  description: string;
  cron: string;
  enabled: boolean;
  actionType: string;
  skillName: string;
  skillArgs: string;
  message: string;
  tools: string[];
}

const EMPTY_FORM: TaskForm = {
  name: "",
  description: "",
  cron: "",
  enabled: true,
  actionType: "skill",
  skillName: "",
  skillArgs: "",
  message: "",
  tools: BASIC_TOOLS,
};

function formOf(task: TaskRecord | null): TaskForm {
  if (!task) return { ...EMPTY_FORM, tools: [...BASIC_TOOLS] };
  const recommended = (task.skillName && RECOMMENDED_TOOLS[task.skillName]) || [];
  return {
    name: task.name,
    description: task.description,
    cron: task.cronExpression,
    enabled: task.enabled,
    actionType: task.actionType,
    skillName: task.skillName ?? "",
    skillArgs: task.skillArgs ?? "",
    message: task.message ?? "",
    tools:
      task.tools && task.tools.length > 0
        ? [...task.tools]
        : [...BASIC_TOOLS, ...recommended.filter((x) => !BASIC_TOOLS.includes(x))],
  };
}

export function TaskDialog() {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.showNewTaskDialog);
  const editing = useAppStore((s) => s.editingTask);
  const [form, setForm] = useState<TaskForm>(() => formOf(null));
  const [nameError, setNameError] = useState<string | null>(null);
  const [cronError, setCronError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // Why the last save failed, shown in the dialog with the values kept; when
  // the task changed elsewhere since the form was opened, with a way to read
  // it again.
  const [saveError, setSaveError] = useState<{ text: string; stale: boolean } | null>(null);
  const [skills, setSkills] = useState<SkillRecord[]>([]);
  const s = () => useAppStore.getState();

  useEffect(() => {
    if (!open) return;
    invoke<SkillRecord[]>("get_skills").then(setSkills, (e) => s().addLog("error", t("task.loadSkillsError"), e));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  useEffect(() => {
    setForm(formOf(editing));
    setNameError(null);
    setCronError(null);
    setSaveError(null);
  }, [editing]);

  if (!open) return null;

  const update = (change: Partial<TaskForm>) => setForm((f) => ({ ...f, ...change }));
  const close = () => {
    s().setEditingTask(null);
    s().setShowNewTaskDialog(false);
    setForm(formOf(null));
    setNameError(null);
    setCronError(null);
    setSaveError(null);
  };
  // The task as the file holds it now, in place of the form's values.
  const reload = async () => {
    if (!editing) return;
    try {
      const tasks = await invoke<TaskRecord[]>("get_tasks");
      s().setTasks(tasks);
      const fresh = tasks.find((x) => x.id === editing.id);
      if (fresh) s().setEditingTask(fresh);
      else setSaveError({ text: t("task.gone"), stale: false });
    } catch (e) {
      setSaveError({ text: `${t("tasks.loadError")}: ${nativeText(failureText(e))}`, stale: true });
    }
  };
  const setName = (name: string) => {
    update({ name });
    setNameError(name !== "" && !s().isTaskNameUnique(name, editing?.id ?? null) ? t("task.nameExists") : null);
  };
  const setCron = (cron: string) => {
    update({ cron });
    setCronError(cron !== "" && nextMatch(cron) === null ? t("task.invalidCron") : null);
  };
  const chooseSkill = (skillName: string) => {
    setForm((f) => {
      const add = (RECOMMENDED_TOOLS[skillName] ?? []).filter((x) => !f.tools.includes(x));
      return { ...f, skillName, tools: [...f.tools, ...add] };
    });
  };
  const toggleTool = (name: string) =>
    setForm((f) => ({ ...f, tools: f.tools.includes(name) ? f.tools.filter((x) => x !== name) : [...f.tools, name] }));

  const save = async () => {
    if (form.name.trim() === "") return setNameError(t("task.nameRequired"));
    if (form.cron.trim() === "") return setCronError(t("task.cronRequired"));
    if (nameError || cronError) return;
    setSaving(true);
    setSaveError(null);
    try {
      if (form.actionType === "skill" && form.skillArgs.trim() !== "") {
        try {
          JSON.parse(form.skillArgs);
        } catch {
          s().addLog("error", t("task.invalidSkillArgs"));
          return;
        }
      }
      const fields: Omit<TaskRecord, "id"> = {
        name: form.name.trim(),
        description: form.description.trim(),
        cronExpression: form.cron.trim(),
        enabled: form.enabled,
        tools: form.tools,
        actionType: form.actionType,
      };
      if (form.actionType === "skill") {
        fields.skillName = form.skillName;
        if (form.skillArgs.trim() !== "") fields.skillArgs = form.skillArgs;
      } else {
        // The message goes to the model as typed: its indentation and
        // lines may be code or a quoted block.
        fields.message = form.message;
      }
      try {
        if (editing) {
          // The other action's fields go: the edited record keeps only this one's.
          const cleared: Partial<TaskRecord> = { skillName: undefined, skillArgs: undefined, message: undefined };
          await s().updateTask(editing.id, { ...cleared, ...fields }, editing);
          s().addLog("info", t("task.updated"));
        } else {
          await s().addTask({ ...fields, id: crypto.randomUUID(), createdAt: new Date().toISOString() });
          s().addLog("info", t("task.created"));
        }
      } catch (e) {
        s().addLog("error", t("task.saveError"), e);
        setSaveError({ text: `${t("task.saveError")}: ${nativeText(failureText(e))}`, stale: changedSinceOpened(e) });
        return;
      }
      close();
    } finally {
      setSaving(false);
    }
  };

  return (
    <ModalOverlay testId="task-dialog" onCancel={close}>
      <div className="dialog-box task-dialog">
        <div className="dialog-header">
          <Clock size={18} className="tone-accent" aria-hidden />
          <span className="grow">{editing ? t("task.editTitle") : t("task.newTitle")}</span>
          <button type="button" className="icon-button" aria-label={t("dialog.close")} onClick={close}>
            <X size={16} aria-hidden />
          </button>
        </div>
        <div className="dialog-body task-dialog-body">
          <label className="form-field">
            <span>
              {t("task.name")} <span className="tone-red">*</span>
            </span>
            <input
              data-testid="task-name"
              className={nameError ? "invalid" : undefined}
              placeholder={t("task.namePlaceholder")}
              value={form.name}
              onChange={(e) => setName(e.target.value)}
            />
            {nameError && <span className="tone-red small">{nameError}</span>}
          </label>
          <label className="form-field">
            {t("task.description")}
            <input
              placeholder={t("task.descriptionPlaceholder")}
              value={form.description}
              onChange={(e) => update({ description: e.target.value })}
            />
          </label>
          <label className="form-field">
            <span>
              {t("task.cronLabel")} <span className="tone-red">*</span>
            </span>
            <input
              data-testid="task-cron"
              className={`mono${cronError ? " invalid" : ""}`}
              placeholder="0 9 * * *"
              value={form.cron}
              onChange={(e) => setCron(e.target.value)}
            />
            {cronError && <span className="tone-red small">{cronError}</span>}
          </label>
          <div className="form-row wrap small">
            <span>{t("task.cronTemplates")}:</span>
            {CRON_PRESETS.map((p) => (
              <button type="button" key={p.key} className="chip" title={t(`${p.key}Hint`)} onClick={() => setCron(p.expression)}>
                {t(p.key)}
              </button>
            ))}
          </div>
          <label className="form-check">
            <input
              id="task-enabled"
              type="checkbox"
              checked={form.enabled}
              onChange={(e) => update({ enabled: e.target.checked })}
            />
            {t("task.enabled")}
          </label>
          <div className="form-field">
            {t("task.actionType")}
            <div className="form-row">
              {[
                ["skill", t("task.runSkill")],
                ["message", t("task.sendMessage")],
              ].map(([value, label]) => (
                <label key={value} className="form-check">
                  <input
                    type="radio"
                    name="actionType"
                    value={value}
                    data-testid={`task-action-${value}`}
                    checked={form.actionType === value}
                    onChange={() => update({ actionType: value })}
                  />
                  {label}
                </label>
              ))}
            </div>
          </div>
          {form.actionType === "skill" ? (
            <>
              <label className="form-field">
                {t("task.skillName")}
                <select data-testid="task-skill" value={form.skillName} onChange={(e) => chooseSkill(e.target.value)}>
                  <option value="">{t("task.selectSkill")}</option>
                  {skills.map((k) => (
                    <option key={k.name} value={k.name}>
                      {k.name}
                    </option>
                  ))}
                </select>
              </label>
              <label className="form-field">
                {t("task.skillArgs")}
                <textarea
                  rows={3}
                  className="mono"
                  placeholder={t("task.skillArgsPlaceholder")}
                  value={form.skillArgs}
                  onChange={(e) => update({ skillArgs: e.target.value })}
                />
              </label>
            </>
          ) : (
            <label className="form-field">
              {t("task.message")}
              <textarea
                rows={3}
                data-testid="task-message"
                placeholder={t("task.messagePlaceholder")}
                value={form.message}
                onChange={(e) => update({ message: e.target.value })}
              />
            </label>
          )}
          <div className="form-field">
            {t("task.tools")}
            <div className="tool-grid">
              {TOOL_CATALOGUE.map((tool) => (
                <label key={tool.name} className="form-check tool-choice">
                  <input type="checkbox" checked={form.tools.includes(tool.name)} onChange={() => toggleTool(tool.name)} />
                  <span>
                    {t(toolLabelKey(tool.name))}
                    <div className="muted small">{t(toolDescriptionKey(tool.name))}</div>
                  </span>
                </label>
              ))}
            </div>
            <div className="form-hint">{t("task.toolsHint")}</div>
          </div>
        </div>
        {saveError !== null && (
          <div className="form-error" role="alert" data-testid="task-save-error">
            {saveError.text}
            {saveError.stale && editing && (
              <button type="button" className="link-button" data-testid="task-reload" onClick={() => void reload()}>
                {t("task.reload")}
              </button>
            )}
          </div>
        )}
        <div className="dialog-footer form-row" style={{ justifyContent: "flex-end" }}>
          <button type="button" onClick={close}>
            {t("dialog.cancel")}
          </button>
          <button
            type="button"
            className="primary-button"
            data-testid="task-save"
            disabled={saving}
            onClick={() => void save()}
          >
            {saving ? <Loader2 size={14} className="spin" aria-hidden /> : <Save size={14} aria-hidden />}{" "}
            {saving ? t("task.saving") : editing ? t("dialog.save") : t("task.create")}
          </button>
        </div>
      </div>
    </ModalOverlay>
  );
}
