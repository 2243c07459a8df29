// The tasks tab: the scheduled tasks with search and groups; each task can be
// switched on or off, run now, edited or deleted.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { Clock, Filter, MessageSquare, Pencil, Play, Plus, RefreshCw, Trash2, Zap } from "lucide-react";
import { changedSinceOpened, useAppStore } from "../store/appStore";
import { failureText } from "../chat/failure";
import { nativeText } from "../texts/nativeText";
import type { TaskRecord } from "../store/types";
import { matchesSearch } from "./SkillsPanel";
import { usePanelList } from "./panelList";
import "../dialogs/dialogs.css";
import "./tasks.css";

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

export function timeUntil(t: TFunction, iso: string, now = Date.now()): string {
  const diff = new Date(iso).getTime() - now;
  if (diff <= 0) return t("tasks.dueNow");
  if (diff < MINUTE) return t("tasks.lessThanMinute");
  if (diff < HOUR) return t("tasks.minutes", { count: Math.floor(diff / MINUTE) });
  if (diff < DAY) return t("tasks.hours", { count: Math.floor(diff / HOUR) });
  return new Date(iso).toLocaleString();
}

export function timeSince(t: TFunction, iso: string | undefined | null, now = Date.now()): string {
  if (!iso) return t("tasks.never");
  const diff = now - new Date(iso).getTime();
  if (diff < MINUTE) return t("tasks.justNow");
  if (diff < HOUR) return t("tasks.minutesAgo", { count: Math.floor(diff / MINUTE) });
  if (diff < DAY) return t("tasks.hoursAgo", { count: Math.floor(diff / HOUR) });
  return new Date(iso).toLocaleDateString();
}

export function TasksPanel() {
  const { t } = useTranslation();
  const tasks = useAppStore((s) => s.tasks);
  const skills = useAppStore((s) => s.skills);
  const group = useAppStore((s) => s.taskGroup);
  const isStreaming = useAppStore((s) => s.isStreaming);
  const [search, setSearch] = useState("");
  // Why the last switch or delete of a task was not saved, shown above the
  // list (the task stays as the file holds it); with a way to read the list
  // again when another window changed the task meanwhile.
  const [failure, setFailure] = useState<{ text: string; stale: boolean } | null>(null);
  const s = () => useAppStore.getState();

  const { loading, load } = usePanelList<TaskRecord>("get_tasks", (list) => s().setTasks(list), t("tasks.loadError"));
  const change = (what: string, work: () => Promise<void>) => {
    setFailure(null);
    work().catch((e) =>
      setFailure({ text: `${what}: ${nativeText(failureText(e))}`, stale: changedSinceOpened(e) }),
    );
  };
  const reload = () => {
    setFailure(null);
    void load();
  };

  const enabledCount = tasks.filter((x) => x.enabled).length;
  const shown = tasks
    .filter((x) => matchesSearch(x, search))
    .filter((x) => group === "all" || (group === "enabled" ? x.enabled : !x.enabled));
  const groups: Array<[string, string, number]> = [
    ["all", t("tasks.all"), tasks.length],
    ["enabled", t("tasks.enabled"), enabledCount],
    ["disabled", t("tasks.disabled"), tasks.length - enabledCount],
  ];

  return (
    <div className="tasks-panel" data-testid="tasks-panel">
      <div className="tasks-header">
        <strong className="grow">{t("tasks.title")}</strong>
        <button
          type="button"
          className="icon-button"
          title={t("tasks.refresh")}
          aria-label={t("tasks.refresh")}
          disabled={loading}
          onClick={() => void load()}
        >
          <RefreshCw size={14} className={loading ? "spin" : undefined} aria-hidden />
        </button>
        <button type="button" className="primary-button" data-testid="new-task" onClick={() => s().setShowNewTaskDialog(true)}>
          <Plus size={14} aria-hidden /> {t("tasks.newTask")}
        </button>
      </div>
      <label className="panel-search tasks-search">
        <Filter size={14} aria-hidden />
        <input placeholder={t("tasks.search")} value={search} onChange={(e) => setSearch(e.target.value)} />
      </label>
      <div className="task-groups">
        {groups.map(([key, label, count]) => (
          <button
            type="button"
            key={key}
            className={`chip${group === key ? ` active active-${key}` : ""}`}
            onClick={() => s().setTaskGroup(key)}
          >
            {label} ({count})
          </button>
        ))}
      </div>
      {failure !== null && (
        <div className="form-error" role="alert" data-testid="tasks-error">
          {failure.text}
          {failure.stale && (
            <button type="button" className="link-button" data-testid="tasks-reload" onClick={reload}>
              {t("tasks.reload")}
            </button>
          )}
        </div>
      )}
      <div className="panel-scroll">
        {shown.length === 0 ? (
          <div className="panel-empty">
            <Clock size={40} className="faded" aria-hidden />
            <div>{t("tasks.noTasks")}</div>
            {tasks.length === 0 && <div className="small muted">{t("tasks.createFirst")}</div>}
          </div>
        ) : (
          shown.map((task) => {
            const skill = task.actionType === "skill" ? skills.find((k) => k.name === task.skillName) : undefined;
            return (
              <div
                key={task.id}
                className={`task-row${task.enabled ? "" : " disabled"}`}
                data-testid="task-row"
                data-task-name={task.name}
              >
                <div className="grow" style={{ minWidth: 0 }}>
                  <div className="task-row-title">
                    {task.actionType === "skill" ? (
                      <Zap size={14} className="tone-accent" aria-hidden />
                    ) : (
                      <MessageSquare size={14} className="tone-blue" aria-hidden />
                    )}
                    <strong className="ellipsis">{task.name}</strong>
                    <button
                      type="button"
                      className={`badge ${task.enabled ? "badge-green" : "badge-grey"}`}
                      data-testid="task-toggle"
                      onClick={() =>
                        change(t("tasks.toggleError"), () => s().updateTask(task.id, { enabled: !task.enabled }))
                      }
                    >
                      {task.enabled ? t("tasks.enabled") : t("tasks.disabled")}
                    </button>
                  </div>
                  {task.description !== "" && <div className="two-lines muted small">{task.description}</div>}
                  <div className="task-info small muted">
                    <Clock size={12} aria-hidden />
                    <code>{task.cronExpression}</code>
                    {task.nextRunAt && (
                      <span className={task.enabled ? "tone-green" : undefined} data-testid="task-next">
                        {t("tasks.next")} {timeUntil(t, task.nextRunAt)}
                      </span>
                    )}
                    <span>
                      {t("tasks.last")} {timeSince(t, task.lastRunAt)}
                    </span>
                    {skill && (
                      <span>
                        <Zap size={12} aria-hidden /> {skill.name}
                      </span>
                    )}
                    {task.actionType === "message" && task.message && (
                      <span className="ellipsis" style={{ maxWidth: 200 }}>
                        <MessageSquare size={12} aria-hidden /> {task.message}
                      </span>
                    )}
                  </div>
                </div>
                <div className="model-row-actions">
                  {task.enabled && (
                    <button
                      type="button"
                      className="icon-button tone-accent"
                      title={t("tasks.executeNow")}
                      aria-label={t("tasks.executeNow")}
                      data-testid="task-run"
                      disabled={isStreaming}
                      onClick={() => {
                        if (useAppStore.getState().isStreaming) return;
                        s()
                          .executeTask(task)
                          .catch((e) => console.error("Failed to execute task:", e));
                      }}
                    >
                      <Play size={14} aria-hidden />
                    </button>
                  )}
                  <button
                    type="button"
                    className="icon-button"
                    title={t("tasks.edit")}
                    aria-label={t("tasks.edit")}
                    onClick={() => s().setEditingTask(task)}
                  >
                    <Pencil size={14} aria-hidden />
                  </button>
                  <button
                    type="button"
                    className="icon-button danger-hover"
                    title={t("tasks.delete")}
                    aria-label={t("tasks.delete")}
                    onClick={() => {
                      if (window.confirm(t("tasks.deleteConfirm", { name: task.name })))
                        change(t("tasks.deleteError"), () => s().deleteTask(task.id));
                    }}
                  >
                    <Trash2 size={14} aria-hidden />
                  </button>
                </div>
              </div>
            );
          })
        )}
      </div>
    </div>
  );
}
