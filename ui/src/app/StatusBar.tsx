// The bottom strip: model, API family, tool mode, Feishu, compaction, context
// use and agent status as chips, then the operation and progress text. A
// model's name, a tool's name and the native side's failures come from
// outside: their direction controls are shown as marks.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { Activity, Bot, CheckCircle, CloudOff, Database, Layers, MessageCircle, Zap, type LucideIcon } from "lucide-react";
import { useAppStore } from "../store/appStore";
import type { ContextStats } from "../store/types";
import { failureText } from "../chat/failure";
import { nativeText } from "../texts/nativeText";
import { cutEnd, showBidiControls } from "../format/text";

type Tone = "accent" | "success" | "warning" | "error" | "muted";

function Chip({ icon: Icon, tone, children, testId }: { icon?: LucideIcon; tone: Tone; children: ReactNode; testId: string }) {
  return (
    <span className={`status-chip tone-${tone}`} data-testid={testId}>
      {Icon && <Icon size={13} aria-hidden />}
      <span className="status-chip-label">{children}</span>
    </span>
  );
}

function cut(text: string, limit: number, keep: number): string {
  return text.length > limit ? `${text.slice(0, cutEnd(text, keep))}...` : text;
}

export function modelLabel(provider: string | null, model: string | null, noModel: string): string {
  if (provider && model) return `${provider}:${cut(model, 22, 19)}`;
  return model ?? noModel;
}

export function apiFamily(apiType: string | null): string {
  return apiType ? `API ${apiType.split("-")[0]}` : "API -";
}

export function contextTone(stats: ContextStats | null): Tone {
  if (!stats) return "muted";
  if (stats.percentage < 70) return "success";
  if (stats.percentage < 85) return "warning";
  return "error";
}

export function contextLabel(stats: ContextStats | null, t: TFunction): string {
  if (!stats) return `${t("statusBar.context")}: ${t("statusBar.contextNA")}`;
  return `${Math.round(stats.currentTokens / 1000)}k / ${Math.round(stats.maxTokens / 1000)}k (${Math.round(stats.percentage)}%)`;
}

const OPERATIONS: Record<string, string> = {
  Idle: "statusBar.idle",
  Streaming: "statusBar.streaming",
  Processing: "statusBar.processing",
};
const PROGRESS: Record<string, string> = {
  "Agent started": "statusBar.agentStarted",
  "Turn started": "statusBar.turnStarted",
  "Turn ended": "statusBar.turnEnded",
  "Receiving response": "statusBar.receivingResponse",
  "Response complete": "statusBar.responseComplete",
  "Tool started": "statusBar.toolStarted",
  "Tool complete": "statusBar.toolComplete",
  "Tool failed": "statusBar.toolFailed",
  "Interrupted by user": "statusBar.interrupted",
  "Agent ended": "statusBar.agentEnded",
  Aborted: "statusBar.aborted",
  "Message queued": "statusBar.messageQueued",
  // The native side's short names of a failed run.
  "Context window exceeds limit": "statusBar.errors.contextWindow",
  "Rate limit exceeded": "statusBar.errors.rateLimit",
  "Request timeout": "statusBar.errors.timeout",
  "Authentication failed": "statusBar.errors.authentication",
  "Invalid parameters": "statusBar.errors.invalidParameters",
  "Unknown error": "statusBar.errors.unknown",
};

export function operationText(operation: string, t: TFunction): string {
  let text = operation;
  if (OPERATIONS[operation]) text = t(OPERATIONS[operation]);
  else if (operation.startsWith("Tool: ")) text = `${t("statusBar.toolStarted")}: ${operation.slice(6)}`;
  return cut(text, 24, 21);
}

// What failed, as the native side names it before the reason: the reason
// alone ("bad key") would read as the last run's failure.
const FAILED_STEPS = ["Compaction failed", "压缩失败"];

export function progressText(debugInfo: string, t: TFunction): string {
  if (PROGRESS[debugInfo]) return t(PROGRESS[debugInfo]);
  // An error the native side reports is shown as the chat shows it: the
  // provider's own message, each wrapping layer once.
  const step = FAILED_STEPS.find((label) => debugInfo.startsWith(`${label}: `));
  if (step) return `${step}: ${nativeText(failureText(debugInfo.slice(step.length + 2)))}`;
  const text = nativeText(failureText(debugInfo));
  return text === "" ? t("statusBar.ready") : text;
}

// The native side's agent states; any other state is shown as it comes.
const STATES: Record<string, string> = {
  Ready: "statusBar.ready",
  Active: "statusBar.active",
  Stopped: "statusBar.stopped",
  Error: "statusBar.error",
};

export function statusText(status: string, t: TFunction): string {
  return STATES[status] ? t(STATES[status]) : status;
}

function statusTone(status: string): Tone {
  if (status === "Ready") return "success";
  if (status === "Active") return "accent";
  if (status === "Error") return "error";
  return "warning";
}

export function StatusBar({ taskNotification }: { taskNotification?: string | null }) {
  const { t } = useTranslation();
  const provider = useAppStore((s) => s.currentProvider);
  const model = useAppStore((s) => s.currentModel);
  const apiType = useAppStore((s) => s.currentApiType);
  const status = useAppStore((s) => s.agentStatus);
  const feishu = useAppStore((s) => s.feishuStatus.connected);
  const compaction = useAppStore((s) => s.compactionEnabled);
  const plan = status.toolMode === "plan";
  return (
    <div className="status-bar" data-testid="status-bar">
      {model ? (
        <Chip icon={Bot} tone="accent" testId="status-model">
          {showBidiControls(modelLabel(provider, model, t("statusBar.noModel")))}
        </Chip>
      ) : (
        // With no model the chip is the way to one: it opens the model list,
        // whose New and Edit take a key.
        <button
          type="button"
          className="status-chip tone-error status-chip-button"
          data-testid="status-model"
          title={t("statusBar.chooseModel")}
          onClick={() => useAppStore.getState().setShowModelSelector(true)}
        >
          <Bot size={13} aria-hidden />
          <span className="status-chip-label">{t("statusBar.noModel")}</span>
        </button>
      )}
      <Chip icon={Layers} tone="muted" testId="status-api">
        {apiFamily(apiType)}
      </Chip>
      <Chip icon={Zap} tone={plan ? "warning" : "success"} testId="status-mode">
        {plan ? t("statusBar.planMode") : t("statusBar.buildMode")}
      </Chip>
      <Chip icon={feishu ? MessageCircle : CloudOff} tone={feishu ? "success" : "muted"} testId="status-feishu">
        {feishu ? t("statusBar.feishuConnected") : t("statusBar.feishuDisconnected")}
      </Chip>
      <Chip icon={Database} tone={compaction ? "success" : "warning"} testId="status-compaction">
        {compaction ? t("modeMenu.compactAuto") : t("modeMenu.compactManual")}
      </Chip>
      <Chip icon={Activity} tone={contextTone(status.contextStats)} testId="status-context">
        {contextLabel(status.contextStats, t)}
      </Chip>
      <Chip tone={statusTone(status.status)} testId="status-agent">
        {showBidiControls(statusText(status.status, t))}
      </Chip>
      {/* Cut with an ellipsis in a narrow window: the tooltip gives a failure's
          whole reason, and any other text whole. */}
      <span
        className="status-text"
        data-testid="status-text"
        title={showBidiControls(
          PROGRESS[status.debugInfo] || status.debugInfo === ""
            ? `${operationText(status.currentOperation, t)} - ${progressText(status.debugInfo, t)}`
            : progressText(status.debugInfo, t),
        )}
      >
        {showBidiControls(`${operationText(status.currentOperation, t)} - ${progressText(status.debugInfo, t)}`)}
      </span>
      {taskNotification && (
        <span className="status-chip tone-success status-task" data-testid="status-task">
          <CheckCircle size={13} aria-hidden />
          <span className="status-chip-label">{showBidiControls(taskNotification)}</span>
        </span>
      )}
    </div>
  );
}
