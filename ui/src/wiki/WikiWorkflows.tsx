// The "AI Organize" box of the page list sidebar: start an ingest or a
// maintenance workflow, read the shown task's plan, progress and events, and
// apply, resume or cancel it.
import { useTranslation } from "react-i18next";
import { ChevronDown, ChevronRight, Loader2, RefreshCw, RotateCcw, X } from "lucide-react";
import {
  operationDetails,
  shownAction,
  shownEventMessage,
  shownOperationDescription,
  shownOperationTitle,
  shownStatus,
  shownSummary,
  shownTaskTitle,
} from "./workflowTexts";
import { shownTask, useWorkflowStore, type WorkflowOperation } from "./workflowStore";
import { showBidiControls } from "../format/text";

function badgeTone(status: string): string {
  if (status === "completed") return "good";
  if (status === "failed" || status === "partial") return "bad";
  if (status === "cancelled") return "muted";
  if (status === "awaiting_confirmation") return "warn";
  return "info";
}

function Operation({ op }: { op: WorkflowOperation }) {
  // Subscribed so that the shown texts follow a change of language.
  useTranslation();
  const rows = operationDetails(op.payload, op.result);
  return (
    <div className="wiki-workflow-op" data-testid="wiki-workflow-operation">
      <div className="wiki-workflow-op-head">
        <span className="wiki-workflow-op-title" title={showBidiControls(shownOperationDescription(op.description))}>
          {showBidiControls(shownOperationTitle(op.title))}
        </span>
        <span className={`wiki-workflow-step wiki-workflow-step-${op.status}`} data-testid="wiki-workflow-step-status">
          {shownStatus("stepStatuses", op.status)}
        </span>
      </div>
      <div className="wiki-workflow-op-action">{showBidiControls(shownAction(op.action))}</div>
      {rows.length > 0 && (
        <div className="wiki-workflow-details" data-testid="wiki-workflow-operation-details">
          {rows.map(([k, v], i) => (
            <div key={i} className="wiki-workflow-detail">
              <span className="wiki-workflow-detail-key">{showBidiControls(k)}</span>
              <span className="wiki-workflow-detail-value" title={showBidiControls(v)}>
                {showBidiControls(v)}
              </span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function WikiWorkflows() {
  const { t } = useTranslation();
  const workflows = useWorkflowStore((s) => s.workflows);
  const selected = useWorkflowStore((s) => s.selectedWorkflow);
  const events = useWorkflowStore((s) => s.workflowEvents);
  const busy = useWorkflowStore((s) => s.workflowBusy);
  const busyMessage = useWorkflowStore((s) => s.workflowBusyMessage);
  const open = useWorkflowStore((s) => s.workflowBoxOpen);
  const flows = useWorkflowStore.getState();
  const task = shownTask({ workflows, selectedWorkflow: selected });
  const operations = Array.isArray(task?.plan?.operations) ? task!.plan!.operations! : [];
  const summary = shownSummary(task?.plan?.summary);
  const status = typeof task?.status === "string" ? task.status : "";
  const finished = status === "completed" || status === "cancelled";
  return (
    <section className="wiki-workflows" data-testid="wiki-workflows-panel">
      <div className="wiki-workflows-head">
        <span className="wiki-workflows-title">{t("wiki.workflows.title")}</span>
        {open && (
          <button
            type="button"
            className="wiki-icon-button"
            data-testid="wiki-workflow-refresh-button"
            title={t("wiki.workflows.refresh")}
            disabled={busy}
            onClick={() => void flows.refreshWorkflows(true)}
          >
            <RefreshCw size={12} className={busy ? "spin" : undefined} aria-hidden />
          </button>
        )}
        <button
          type="button"
          className="wiki-icon-button"
          data-testid="wiki-workflow-toggle-button"
          title={open ? t("wiki.workflows.collapse") : t("wiki.workflows.expand")}
          onClick={() => flows.setWorkflowBoxOpen(!open)}
        >
          {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
        </button>
      </div>
      {open && (
        <div className="wiki-workflows-body">
          {busyMessage && (
            <div className="wiki-workflow-busy" data-testid="wiki-workflow-busy-message">
              <Loader2 size={12} className="spin" aria-hidden />
              <span>{showBidiControls(busyMessage)}</span>
            </div>
          )}
          <div className="wiki-workflow-start">
            <button type="button" data-testid="wiki-workflow-ingest-button" disabled={busy} onClick={() => void flows.startIngest()}>
              {t("wiki.workflows.ingest")}
            </button>
            <button
              type="button"
              data-testid="wiki-workflow-maintenance-button"
              disabled={busy}
              onClick={() => void flows.startMaintenance()}
            >
              {t("wiki.workflows.maintenance")}
            </button>
          </div>
          {!task ? (
            <div className="wiki-side-hint">{t("wiki.workflows.noTasks")}</div>
          ) : (
            <>
              <select
                className="wiki-workflow-select"
                data-testid="wiki-workflow-select"
                value={task.id}
                onChange={(e) => void flows.selectWorkflow(e.target.value)}
              >
                {workflows.map((w) => (
                  <option key={w.id} value={w.id}>
                    {showBidiControls(shownTaskTitle(w.kind, w.title))}
                  </option>
                ))}
              </select>
              <div className="wiki-workflow-status-row">
                <span className={`wiki-workflow-badge ${badgeTone(status)}`} data-testid="wiki-workflow-status">
                  {shownStatus("statuses", status)}
                </span>
                <span className="wiki-workflow-progress" data-testid="wiki-workflow-progress">
                  {`${Number(task.report?.applied ?? 0)}/${operations.length}`}
                </span>
              </div>
              <div className="wiki-workflow-ops" data-testid="wiki-workflow-operations">
                {operations.map((op, i) => (
                  <Operation key={`${op.id}-${i}`} op={op} />
                ))}
              </div>
              {summary && (
                <div className="wiki-workflow-summary" data-testid="wiki-workflow-summary" title={showBidiControls(summary)}>
                  {showBidiControls(summary)}
                </div>
              )}
              <div className="wiki-workflow-actions">
                <button
                  type="button"
                  className="wiki-workflow-apply"
                  data-testid="wiki-workflow-apply-button"
                  disabled={busy || finished}
                  onClick={() => void flows.applyWorkflow()}
                >
                  {t("wiki.workflows.apply")}
                </button>
                <button
                  type="button"
                  className="wiki-icon-button"
                  data-testid="wiki-workflow-resume-button"
                  title={t("wiki.workflows.resume")}
                  disabled={busy || !(status === "failed" || status === "partial")}
                  onClick={() => void flows.resumeWorkflow()}
                >
                  <RotateCcw size={13} aria-hidden />
                </button>
                <button
                  type="button"
                  className="wiki-icon-button wiki-workflow-cancel"
                  data-testid="wiki-workflow-cancel-button"
                  title={t("wiki.workflows.cancel")}
                  disabled={busy || finished}
                  onClick={() => void flows.cancelWorkflow()}
                >
                  <X size={13} aria-hidden />
                </button>
              </div>
              <div className="wiki-workflow-events" data-testid="wiki-workflow-events">
                {events.length === 0 ? (
                  <div className="wiki-side-hint">{t("wiki.workflows.noEvents")}</div>
                ) : (
                  events.slice(0, 4).map((ev, i) => {
                    const text = showBidiControls(shownEventMessage(ev.message));
                    return (
                      <div key={`${ev.id}-${i}`} className="wiki-workflow-event" data-testid="wiki-workflow-event" title={text}>
                        {text}
                      </div>
                    );
                  })
                )}
              </div>
            </>
          )}
        </div>
      )}
    </section>
  );
}
