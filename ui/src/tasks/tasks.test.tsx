import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import type { SkillRecord, TaskRecord } from "../store/types";
import { i18n } from "../texts/i18n";
import { SkillsPanel, skillChatText } from "./SkillsPanel";
import { TasksPanel, timeSince, timeUntil } from "./TasksPanel";
import { NewSkillDialog, SKILL_TEMPLATE, skillFileName, TaskDialog } from "./TaskDialogs";
import { TaskScheduler } from "../app/scheduler";
import { taskFileFake } from "./taskFileFake";

const pristine = useAppStore.getState();
let mock: NativeMock;
const s = () => useAppStore.getState();
const logs = () => s().logs.map((l) => `${l.level}:${l.message}`);

const skill = (over: Partial<SkillRecord>): SkillRecord => ({
  name: "review",
  description: "Reviews code",
  filePath: "/p/.tarnel/skills/review/SKILL.md",
  source: "project",
  content: "Review it.",
  autoInject: false,
  readWhen: [],
  ...over,
});
const task = (over: Partial<TaskRecord>): TaskRecord => ({
  id: "t1",
  name: "Daily",
  description: "",
  cronExpression: "* * * * *",
  enabled: true,
  tools: [],
  actionType: "message",
  message: "hi",
  ...over,
});

beforeEach(async () => {
  // The panels are shown in a page whose start-up has brought the agent up.
  useAppStore.setState({ ...pristine, agentReady: true }, true);
  await i18n.changeLanguage("en");
  for (const m of ["log", "debug", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  mock = installNativeMock({ get_skills: () => [], get_skill_content: () => "", ...taskFileFake().handlers });
});

describe("skills and tasks panels at start-up", () => {
  it("ask for their lists only once the agent is up", async () => {
    s().setAgentReady(false);
    render(
      <>
        <SkillsPanel />
        <TasksPanel />
      </>,
    );
    await new Promise((r) => setTimeout(r, 20));
    expect(mock.commands()).toEqual([]);
    s().setAgentReady(true);
    await waitFor(() => expect(mock.commands().sort()).toEqual(["get_skills", "get_tasks"]));
    expect(logs().filter((l) => l.startsWith("error:"))).toEqual([]);
  });
});

describe("skills panel", () => {
  it("groups project before user skills, searches descriptions, runs a manual skill with its request", async () => {
    // The list carries no bodies: the opened skill's body is asked for.
    const skills = [
      skill({ name: "u1", source: "user", description: "Writes <b>docs</b>", content: undefined }),
      skill({ name: "p1", content: undefined }),
      skill({ name: "auto", autoInject: true, content: undefined }),
      skill({ name: "elsewhere", source: "path", content: undefined }),
    ];
    mock = installNativeMock({
      get_skills: () => skills,
      get_skill_content: (a) => (a.name === "u1" ? "Review it." : "other"),
      execute_skill: () => null,
    });
    render(<SkillsPanel />);
    await waitFor(() => expect(screen.getAllByTestId("skill-row")).toHaveLength(3));
    expect(screen.getAllByTestId("skill-row").map((r) => r.textContent)).toEqual([
      expect.stringContaining("p1"),
      expect.stringContaining("auto"),
      expect.stringContaining("u1"),
    ]);
    fireEvent.change(screen.getByPlaceholderText("Search skills..."), { target: { value: "DOCS" } });
    expect(screen.getAllByTestId("skill-row")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("skill-row"));
    await waitFor(() => expect(screen.getByText("Review it.")).toBeTruthy());
    expect(mock.argsOf("get_skill_content")).toEqual([{ name: "u1" }]);
    fireEvent.click(screen.getByTestId("execute-skill"));
    const area = screen.getByTestId("skill-request");
    fireEvent.change(area, { target: { value: "check <main>" } });
    // The Enter that confirms an input method's composition runs nothing.
    fireEvent.keyDown(area, { key: "Enter", isComposing: true });
    fireEvent.keyDown(area, { key: "Enter", keyCode: 229 });
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(mock.commands()).not.toContain("execute_skill");
    fireEvent.keyDown(area, { key: "Enter" });
    await waitFor(() => expect(mock.argsOf("execute_skill")).toEqual([{ skillName: "u1", args: "check <main>" }]));
    expect(s().messages.at(-1)?.content).toBe("**Skill: u1**\n\nReview it.\n\n**Request:** check <main>");
    await waitFor(() => expect(logs()).toContain("info:Executing skill: u1"));
    expect(screen.queryByTestId("skill-execute-dialog")).toBeNull();
  });

  it("a blank request has no request line; an auto skill has no run button", () => {
    expect(skillChatText(skill({ content: "" }), "   ")).toBe("**Skill: review**\n\n");
    s().setSkills([skill({ autoInject: true })]);
    render(<SkillsPanel />);
    fireEvent.click(screen.getByTestId("skill-row"));
    expect(screen.queryByTestId("execute-skill")).toBeNull();
  });
});

describe("new skill dialog", () => {
  it("creates the file from the template and opens it in the editor", async () => {
    mock = installNativeMock({ create_skill: () => "/home/u/.tarnel/skills/my-first-skill/SKILL.md" });
    s().setShowNewSkillDialog(true);
    render(<NewSkillDialog />);
    fireEvent.change(screen.getByTestId("new-skill-name"), { target: { value: "My  First Skill!" } });
    fireEvent.click(screen.getByTestId("new-skill-create"));
    await waitFor(() => expect(s().showNewSkillDialog).toBe(false));
    const args = mock.argsOf("create_skill")[0];
    expect(args).toMatchObject({ name: "My  First Skill!", location: "project", fileName: "my-first-skill" });
    expect(args.template).toBe(SKILL_TEMPLATE.replaceAll("My Skill", "My  First Skill!"));
    expect(s().rightPaneActiveTab).toBe("editor");
    expect(skillFileName("??")).toBe("");
  });

  it.each([
    ["翻译助手", "翻译助手"],
    ["Résumé writer", "résumé-writer"],
    // The accent typed as a mark after its letter is composed onto it.
    ["Re\u0301sume\u0301  Writer", "résumé-writer"],
    ["日本語の 要約", "日本語の-要約"],
    ["Ünïcode_2 / test", "ünïcode2--test"],
    ["My  First Skill!", "my-first-skill"],
  ])("names the folder of %j %j, keeping the name's letters", (name, folder) => {
    expect(skillFileName(name)).toBe(folder);
  });

  it("tells in the dialog why a skill was not created, and asks for letters before sending a name of symbols", async () => {
    mock = installNativeMock({});
    mock.fail("create_skill", "Failed to create skill directory: Permission denied (os error 13)");
    s().setShowNewSkillDialog(true);
    render(<NewSkillDialog />);
    fireEvent.change(screen.getByTestId("new-skill-name"), { target: { value: "翻译助手" } });
    fireEvent.click(screen.getByTestId("new-skill-create"));
    await waitFor(() => expect(screen.getByTestId("new-skill-error").textContent).toBe(
      "Failed to create skill: Failed to create skill directory: Permission denied (os error 13)",
    ));
    expect(mock.argsOf("create_skill")[0]).toMatchObject({ name: "翻译助手", fileName: "翻译助手" });
    expect(s().showNewSkillDialog).toBe(true);
    fireEvent.change(screen.getByTestId("new-skill-name"), { target: { value: "?? !!" } });
    fireEvent.click(screen.getByTestId("new-skill-create"));
    expect(screen.getByTestId("new-skill-error").textContent).toBe(
      "The name needs at least one letter or digit: the skill's folder is named after it.",
    );
    expect(mock.argsOf("create_skill")).toHaveLength(1);
  });
});

describe("task dialog", () => {
  it("a failed save logs it and keeps the dialog open with the list as it was", async () => {
    mock = installNativeMock({ get_skills: () => [] });
    mock.fail("put_task", "Failed to write tasks file: Is a directory (os error 21)");
    s().setShowNewTaskDialog(true);
    render(<TaskDialog />);
    fireEvent.change(screen.getByTestId("task-name"), { target: { value: "Daily" } });
    fireEvent.change(screen.getByTestId("task-cron"), { target: { value: "* * * * *" } });
    fireEvent.click(screen.getByTestId("task-action-message"));
    fireEvent.change(screen.getByTestId("task-message"), { target: { value: "hello" } });
    fireEvent.click(screen.getByTestId("task-save"));
    await waitFor(() => expect(logs()).toContain("error:Failed to save task"));
    expect(s().showNewTaskDialog).toBe(true);
    expect(s().tasks).toEqual([]);
    expect(screen.getByTestId("task-dialog")).toBeTruthy();
    // Told where the user acted, not only in the Debug Logs.
    expect(screen.getByTestId("task-save-error").textContent).toContain(
      "Failed to save task: Failed to write tasks file: Is a directory (os error 21)",
    );
    expect(screen.queryByTestId("task-reload")).toBeNull();
  });

  it("an edit saved from a form opened before another window's save is refused, and Reload shows the stored task", async () => {
    const opened = task({ name: "Daily", message: "hi" });
    const file = taskFileFake([opened]);
    mock = installNativeMock({ get_skills: () => [], ...file.handlers });
    s().setTasks([opened]);
    s().setEditingTask(opened);
    render(<TaskDialog />);
    // Another window renames the task meanwhile.
    file.stored = [task({ name: "Renamed elsewhere", message: "hi" })];
    fireEvent.change(screen.getByTestId("task-message"), { target: { value: "my edit" } });
    fireEvent.click(screen.getByTestId("task-save"));
    await waitFor(() => expect(screen.getByTestId("task-save-error").textContent).toContain("changed since this form was opened"));
    expect(file.stored.map((t) => [t.name, t.message])).toEqual([["Renamed elsewhere", "hi"]]);
    expect((screen.getByTestId("task-message") as HTMLTextAreaElement).value).toBe("my edit");
    expect(s().showNewTaskDialog).toBe(true);
    fireEvent.click(screen.getByTestId("task-reload"));
    await waitFor(() => expect((screen.getByTestId("task-name") as HTMLInputElement).value).toBe("Renamed elsewhere"));
    expect(screen.queryByTestId("task-save-error")).toBeNull();
    fireEvent.change(screen.getByTestId("task-message"), { target: { value: "my edit" } });
    fireEvent.click(screen.getByTestId("task-save"));
    await waitFor(() => expect(s().showNewTaskDialog).toBe(false));
    expect(file.stored.map((t) => [t.name, t.message])).toEqual([["Renamed elsewhere", "my edit"]]);
  });

  it("a form whose task another window deleted says so on Reload", async () => {
    const opened = task({});
    const file = taskFileFake([opened]);
    mock = installNativeMock({ get_skills: () => [], ...file.handlers });
    s().setTasks([opened]);
    s().setEditingTask(opened);
    render(<TaskDialog />);
    file.stored = [];
    fireEvent.click(screen.getByTestId("task-save"));
    await waitFor(() => expect(screen.getByTestId("task-save-error").textContent).toContain("was deleted since this form was opened"));
    expect(file.stored).toEqual([]);
    fireEvent.click(screen.getByTestId("task-reload"));
    await waitFor(() => expect(screen.getByTestId("task-save-error").textContent).toContain("no longer in the list"));
  });

  it("keeps a message task's text as typed", async () => {
    mock = installNativeMock({ get_skills: () => [], ...taskFileFake([]).handlers });
    s().setShowNewTaskDialog(true);
    render(<TaskDialog />);
    fireEvent.change(screen.getByTestId("task-name"), { target: { value: "  Code " } });
    fireEvent.change(screen.getByTestId("task-cron"), { target: { value: "* * * * *" } });
    fireEvent.click(screen.getByTestId("task-action-message"));
    const typed = "    def f():\n\treturn 1\n\n";
    fireEvent.change(screen.getByTestId("task-message"), { target: { value: typed } });
    fireEvent.click(screen.getByTestId("task-save"));
    await waitFor(() => expect(s().showNewTaskDialog).toBe(false));
    expect(s().tasks[0]).toMatchObject({ name: "Code", actionType: "message", message: typed });
  });

  it("checks names and expressions, and saves a new task with its next run", async () => {
    mock = installNativeMock({ get_skills: () => [], ...taskFileFake([task({ id: "x", name: "daily" })]).handlers });
    s().setTasks([task({ id: "x", name: "daily" })]);
    s().setShowNewTaskDialog(true);
    render(<TaskDialog />);
    fireEvent.change(screen.getByTestId("task-name"), { target: { value: "Daily" } });
    expect(screen.getByText("Task name already exists")).toBeTruthy();
    fireEvent.change(screen.getByTestId("task-name"), { target: { value: "Nightly" } });
    fireEvent.change(screen.getByTestId("task-cron"), { target: { value: "0 0 31 2 *" } });
    expect(screen.getByText("Invalid cron expression")).toBeTruthy();
    fireEvent.click(screen.getByText("Every hour"));
    fireEvent.click(screen.getByTestId("task-save"));
    await waitFor(() => expect(s().showNewTaskDialog).toBe(false));
    const saved = s().tasks[1];
    expect(saved).toMatchObject({ name: "Nightly", cronExpression: "0 * * * *", actionType: "skill", skillName: "" });
    expect(saved.tools).toEqual(["read", "write", "edit", "shell", "grep", "glob"]);
    expect(new Date(saved.nextRunAt!).getMinutes()).toBe(0);
  });
});

describe("tasks panel", () => {
  it("counts groups over all tasks and shows the times", async () => {
    const now = Date.now();
    const t = i18n.t.bind(i18n);
    expect(timeUntil(t, new Date(now - 1000).toISOString(), now)).toBe("Due now");
    expect(timeUntil(t, new Date(now + 90_000).toISOString(), now)).toBe("In 1 minutes");
    expect(timeSince(t, undefined, now)).toBe("Never");
    expect(timeSince(t, new Date(now - 2 * 3_600_000).toISOString(), now)).toBe("2 hours ago");
    mock = installNativeMock({
      get_tasks: () => [task({}), task({ id: "t2", name: "Off", enabled: false, description: "quiet one" })],
    });
    render(<TasksPanel />);
    await waitFor(() => expect(screen.getAllByTestId("task-row")).toHaveLength(2));
    fireEvent.change(screen.getByPlaceholderText("Search tasks..."), { target: { value: "QUIET" } });
    expect(screen.getAllByTestId("task-row")).toHaveLength(1);
    expect(screen.getByText("All (2)")).toBeTruthy();
    expect(screen.queryByTestId("task-run")).toBeNull();
  });

  it("a delete shows the task until it is saved; one that fails keeps it and says why in the panel", async () => {
    const file = taskFileFake([task({})]);
    let finish: () => void = () => undefined;
    mock = installNativeMock({
      ...file.handlers,
      remove_task: () =>
        new Promise((_, fail) => (finish = () => fail("Failed to write tasks file: No space left on device (os error 28)"))),
    });
    vi.spyOn(window, "confirm").mockReturnValue(true);
    render(<TasksPanel />);
    await waitFor(() => expect(screen.getAllByTestId("task-row")).toHaveLength(1));
    fireEvent.click(screen.getByLabelText("Delete"));
    await waitFor(() => expect(mock.commands()).toContain("remove_task"));
    expect(screen.getAllByTestId("task-row")).toHaveLength(1);
    await act(async () => finish());
    await waitFor(() =>
      expect(screen.getByTestId("tasks-error").textContent?.trim()).toBe(
        "Failed to delete task: Failed to write tasks file: No space left on device (os error 28)",
      ),
    );
    expect(screen.getAllByTestId("task-row")).toHaveLength(1);
    // Saved, it goes, and the panel's word of the failure with it.
    mock.handle("remove_task", file.handlers.remove_task);
    fireEvent.click(screen.getByLabelText("Delete"));
    await waitFor(() => expect(screen.queryAllByTestId("task-row")).toHaveLength(0));
    expect(screen.queryByTestId("tasks-error")).toBeNull();
  });

  it("a switch made on a task another window changed is refused in the panel, which reads the list again", async () => {
    const file = taskFileFake([task({ enabled: false })]);
    mock = installNativeMock(file.handlers);
    render(<TasksPanel />);
    await waitFor(() => expect(screen.getAllByTestId("task-row")).toHaveLength(1));
    file.stored = [task({ name: "Renamed elsewhere", enabled: false })];
    fireEvent.click(screen.getByTestId("task-toggle"));
    await waitFor(() => expect(screen.getByTestId("tasks-error").textContent).toContain("changed since this form was opened"));
    expect(file.stored[0].enabled).toBe(false);
    expect(screen.getByTestId("task-toggle").textContent).toBe("Disabled");
    fireEvent.click(screen.getByTestId("tasks-reload"));
    await waitFor(() => expect(screen.getByText("Renamed elsewhere")).toBeTruthy());
    expect(screen.queryByTestId("tasks-error")).toBeNull();
  });
});

describe("scheduler", () => {
  it("moves a due task's times on, then runs it; a disabled one never", async () => {
    const file = taskFileFake([
      task({ nextRunAt: "2020-01-01T00:00:00.000Z" }),
      task({ id: "t2", name: "Off", enabled: false, nextRunAt: "2020-01-01T00:00:00.000Z" }),
    ]);
    mock = installNativeMock({
      ...file.handlers,
      is_task_running: () => false,
      create_task_session: () => "sid",
      execute_task_message: () => null,
    });
    await new TaskScheduler().check();
    await waitFor(() => expect(mock.argsOf("execute_task_message")).toHaveLength(1));
    const saved = file.stored;
    const next = new Date(saved[0].nextRunAt!).getTime();
    expect(next - new Date(saved[0].lastRunAt!).getTime()).toBeLessThanOrEqual(60_000);
    expect(saved[1].lastRunAt).toBeUndefined();
    expect(mock.argsOf("set_task_run_times").map((a) => a.id)).toEqual(["t1"]);
    expect(mock.commands()).not.toContain("save_tasks");
    expect(mock.argsOf("create_task_session")).toEqual([{ taskId: "t1", taskName: "Daily", tools: [] }]);
  });
});

describe("scheduler with several tasks due at once", () => {
  it("runs every due task, one after another, the longest overdue first", async () => {
    const file = taskFileFake([
      task({ id: "a", name: "A", nextRunAt: "2020-01-01T00:02:00.000Z" }),
      task({ id: "b", name: "B", nextRunAt: "2020-01-01T00:00:00.000Z" }),
      task({ id: "c", name: "C", nextRunAt: "2020-01-01T00:01:00.000Z" }),
    ]);
    // One task session at a time, as the native side holds it.
    let running = false;
    const finishers: Array<() => void> = [];
    mock = installNativeMock({
      ...file.handlers,
      is_task_running: () => running,
      create_task_session: () => {
        if (running) throw "A task is already running";
        running = true;
        return "sid";
      },
      execute_task_message: () =>
        new Promise((resolve) => {
          finishers.push(() => {
            running = false;
            resolve(null);
          });
        }),
    });
    const scheduler = new TaskScheduler();
    // (Each task's next run is after the moment its times were moved on: after the pass began,
    // however long the pass takes on a busy machine.)
    const began = Date.now();
    const pass = scheduler.check();
    await waitFor(() => expect(finishers).toHaveLength(1));
    expect(mock.argsOf("create_task_session").map((a) => a.taskId)).toEqual(["b"]);
    // A check while the queue runs starts nothing beside it.
    await scheduler.check();
    expect(mock.argsOf("create_task_session")).toHaveLength(1);
    finishers[0]();
    await waitFor(() => expect(finishers).toHaveLength(2));
    finishers[1]();
    await waitFor(() => expect(finishers).toHaveLength(3));
    finishers[2]();
    await pass;
    expect(mock.argsOf("create_task_session").map((a) => a.taskId)).toEqual(["b", "c", "a"]);
    for (const t of file.stored) {
      expect(t.lastRunAt).toBeDefined();
      expect(new Date(t.nextRunAt!).getTime()).toBeGreaterThan(began);
    }
  });

  it("leaves the queue due while another run holds the task session", async () => {
    const file = taskFileFake([
      task({ id: "a", name: "A", nextRunAt: "2020-01-01T00:00:00.000Z" }),
      task({ id: "b", name: "B", nextRunAt: "2020-01-01T00:00:00.000Z" }),
    ]);
    let running = true;
    mock = installNativeMock({
      ...file.handlers,
      is_task_running: () => running,
      create_task_session: () => "sid",
      execute_task_message: () => {
        running = false;
        return null;
      },
    });
    const scheduler = new TaskScheduler();
    await scheduler.check();
    expect(mock.argsOf("create_task_session")).toEqual([]);
    expect(file.stored.map((t) => t.nextRunAt)).toEqual(["2020-01-01T00:00:00.000Z", "2020-01-01T00:00:00.000Z"]);
    running = false;
    await scheduler.check();
    expect(mock.argsOf("create_task_session").map((a) => a.taskId)).toEqual(["a", "b"]);
  });
});
