import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { listenerCount } from "../native/events";
import { FRAMEWORK_COMMANDS } from "../native";
import { useAppStore } from "../store/appStore";
import type { OpenFile } from "../store/types";
import { i18n } from "../texts/i18n";
import { createFakeMonaco, type FakeMonaco } from "../test/fakeMonaco";
import { Workspace } from "../workspace/Workspace";
import { EditorPanel } from "./EditorPanel";
import { EDITOR_OPTIONS } from "./CodeEditor";
import { listenEditorEvents } from "./editorActions";

const loader = vi.hoisted(() => ({ next: null as null | (() => Promise<unknown>) }));
vi.mock("./monacoLoader", () => ({ loadMonaco: () => loader.next!() }));

const pristine = useAppStore.getState();
const s = () => useAppStore.getState();
const logs = () => s().logs.map((l) => `${l.level}:${l.message}`);
let mock: NativeMock;
let fake: FakeMonaco;

const flush = () =>
  act(async () => {
    for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
  });

const MAIN_RS = { path: "/home/u/src/main.rs", content: 'fn main() {\n    println!("hi");\n}\n', language: "rust" };
const NOTES = { path: "C:\\work\\notes.md", content: "# Notes\n", language: "markdown" };

function record(f: { path: string; content: string; language: string }, name: string, isDirty = false): OpenFile {
  return { path: f.path, name, content: f.content, language: f.language, isDirty };
}

/** A file as opening it leaves it: its text as read is what Save writes over. */
function opened(f: { path: string; content: string; language: string }, name: string, isDirty = false): OpenFile {
  return { ...record(f, name, isDirty), baseContent: f.content };
}

function tabs() {
  return screen.queryAllByTestId("editor-filetab").map((t) => ({
    name: t.querySelector(".editor-filetab-name")!.textContent,
    dirty: t.querySelector("[data-testid=editor-dirty]") !== null,
    active: t.getAttribute("aria-selected") === "true",
  }));
}

async function mountWith(...files: OpenFile[]) {
  for (const f of files) s().openEditorFile(f);
  render(<EditorPanel />);
  await flush();
}

beforeEach(async () => {
  useAppStore.setState(pristine, true);
  await i18n.changeLanguage("en");
  for (const m of ["log", "debug", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  fake = createFakeMonaco();
  loader.next = () => Promise.resolve(fake.api);
  mock = installNativeMock({ [FRAMEWORK_COMMANDS.eventEmit]: () => null });
});

describe("empty panel", () => {
  it("shows the empty state, disables save and refresh, and opens from its own button", async () => {
    mock.handle("open_file_dialog", () => MAIN_RS);
    render(<EditorPanel />);
    await flush();
    const empty = screen.getByTestId("editor-empty");
    expect(empty.textContent).toContain("No file open");
    expect(empty.textContent).toContain("Open a file to start editing");
    expect((screen.getByTestId("editor-save") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId("editor-refresh") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("editor-refresh").title).toBe("Refresh (reload from disk)");
    expect(screen.queryByTestId("editor-filetabs")).toBeNull();
    expect(screen.queryByTestId("editor-language-button")).toBeNull();

    fireEvent.click(screen.getByTestId("editor-empty-open"));
    await flush();
    expect(mock.argsOf("open_file_dialog")).toEqual([{}]);
    expect(tabs()).toEqual([{ name: "main.rs", dirty: false, active: true }]);
    expect(screen.queryByTestId("editor-empty")).toBeNull();
  });

  it("shows the loading text until the widget's code has arrived", async () => {
    let release!: () => void;
    loader.next = () => new Promise((r) => (release = () => r(fake.api)));
    await mountWith(record(MAIN_RS, "main.rs"));
    expect(screen.getByTestId("code-editor-loading").textContent).toContain("Loading editor...");
    expect(fake.widgets).toHaveLength(0);
    release();
    await flush();
    expect(screen.queryByTestId("code-editor-loading")).toBeNull();
    expect(fake.current().getValue()).toBe(MAIN_RS.content);
  });
});

describe("opening by dialog", () => {
  it("opens the returned file with its language, not dirty, named after the last path segment", async () => {
    mock.handle("open_file_dialog", () => NOTES);
    await mountWith();
    fireEvent.click(screen.getByTestId("editor-open"));
    await flush();
    expect(s().editorFiles).toEqual([opened(NOTES, "notes.md")]);
    expect(s().activeEditorFile).toBe(NOTES.path);
    expect(fake.current().getValue()).toBe("# Notes\n");
    expect(fake.current().language).toBe("markdown");
    expect(screen.getByTestId("editor-language-button").textContent).toBe("Markdown");
    expect(s().editorFiles[0].isDirty).toBe(false);
  });

  it("does nothing when the dialog is cancelled", async () => {
    mock.handle("open_file_dialog", () => null);
    await mountWith();
    fireEvent.click(screen.getByTestId("editor-open"));
    await flush();
    expect(s().editorFiles).toEqual([]);
    expect(logs()).toEqual([]);
  });

  it("logs a failed dialog and changes nothing else", async () => {
    mock.fail("open_file_dialog", "Failed to read file: stream did not contain valid UTF-8");
    await mountWith(record(MAIN_RS, "main.rs"));
    fireEvent.click(screen.getByTestId("editor-open"));
    await flush();
    expect(logs()).toEqual(["error:Failed to open file"]);
    expect(s().logs[0].data).toBe("Failed to read file: stream did not contain valid UTF-8");
    expect(s().editorFiles).toHaveLength(1);
  });

  it("only brings an already open path to the front, keeping its unsaved text", async () => {
    await mountWith(record(MAIN_RS, "main.rs"), record(NOTES, "notes.md"));
    s().setActiveEditorFile(MAIN_RS.path);
    await flush();
    act(() => fake.current().type("edited"));
    s().setActiveEditorFile(NOTES.path);
    await flush();
    mock.handle("open_file_dialog", () => MAIN_RS);
    fireEvent.click(screen.getByTestId("editor-open"));
    await flush();
    expect(s().editorFiles.map((f) => f.path)).toEqual([MAIN_RS.path, NOTES.path]);
    expect(s().editorFiles[0]).toMatchObject({ content: "edited", isDirty: true });
    expect(fake.current().getValue()).toBe("edited");
  });

  it("names a path that ends in a separator by the whole path", async () => {
    mock.handle("open_file_dialog", () => ({ path: "/tmp/odd/", content: "x", language: "plaintext" }));
    await mountWith();
    fireEvent.click(screen.getByTestId("editor-open"));
    await flush();
    expect(tabs()[0].name).toBe("/tmp/odd/");
  });
});

describe("editing, switching and saving", () => {
  it("marks the file dirty on every edit, never on a tab switch, and uses one widget", async () => {
    await mountWith(record(MAIN_RS, "main.rs"), record(NOTES, "notes.md"));
    const widget = fake.current();
    expect(widget.options).toMatchObject({ ...EDITOR_OPTIONS, theme: "vs" });
    expect(widget.getValue()).toBe(NOTES.content);

    act(() => widget.type("# Notes\nmore"));
    expect(s().editorFiles[1]).toMatchObject({ content: "# Notes\nmore", isDirty: true });
    expect(tabs()).toEqual([
      { name: "main.rs", dirty: false, active: false },
      { name: "notes.md", dirty: true, active: true },
    ]);

    fireEvent.click(screen.getAllByTestId("editor-filetab")[0]);
    await flush();
    expect(fake.widgets).toHaveLength(1);
    expect(widget.getValue()).toBe(MAIN_RS.content);
    expect(widget.language).toBe("rust");
    expect(s().editorFiles[0].isDirty).toBe(false);

    fireEvent.click(screen.getAllByTestId("editor-filetab")[1]);
    await flush();
    expect(widget.getValue()).toBe("# Notes\nmore");
    expect(widget.language).toBe("markdown");
    expect(s().editorFiles.map((f) => f.isDirty)).toEqual([false, true]);
  });

  it("does not put the text back into the widget after an edit", async () => {
    await mountWith(record(MAIN_RS, "main.rs"));
    const widget = fake.current();
    act(() => widget.type("a"));
    act(() => widget.type("ab"));
    await flush();
    expect(widget.setValueCalls).toEqual([]);
    expect(s().editorFiles[0].content).toBe("ab");
  });

  it("saves the active file's text, clears the dirty mark and logs; typing again marks it again", async () => {
    mock.handle("save_file", () => null);
    await mountWith(record(MAIN_RS, "main.rs"));
    act(() => fake.current().type("fn main() {}\n"));
    fireEvent.click(screen.getByTestId("editor-save"));
    await flush();
    expect(mock.argsOf("save_file")).toEqual([{ path: MAIN_RS.path, content: "fn main() {}\n" }]);
    expect(s().editorFiles[0]).toMatchObject({ content: "fn main() {}\n", isDirty: false });
    expect(tabs()[0].dirty).toBe(false);
    expect(logs()).toEqual(["info:Saved: main.rs"]);

    act(() => fake.current().type("fn main() { }\n"));
    expect(tabs()[0].dirty).toBe(true);
  });

  it("keeps the text and the dirty mark when the save fails", async () => {
    mock.fail("save_file", "Failed to save file: No such file or directory (os error 2)");
    await mountWith(record(MAIN_RS, "main.rs"));
    act(() => fake.current().type("changed"));
    fireEvent.click(screen.getByTestId("editor-save"));
    await flush();
    expect(s().editorFiles[0]).toMatchObject({ content: "changed", isDirty: true });
    expect(tabs()[0].dirty).toBe(true);
    expect(logs()).toEqual(["error:Failed to save file"]);
    expect(s().logs[0].data).toBe("Failed to save file: No such file or directory (os error 2)");
    expect(fake.current().getValue()).toBe("changed");
  });

  it("keeps the dirty mark for edits made while the save was under way", async () => {
    let finish!: () => void;
    mock.handle("save_file", () => new Promise<void>((r) => (finish = r)));
    await mountWith(record(MAIN_RS, "main.rs"));
    act(() => fake.current().type("first"));
    fireEvent.click(screen.getByTestId("editor-save"));
    await flush();
    act(() => fake.current().type("first and second"));
    finish();
    await flush();
    expect(mock.argsOf("save_file")[0].content).toBe("first");
    expect(s().editorFiles[0]).toMatchObject({ content: "first and second", isDirty: true });
    expect(logs()).toEqual(["info:Saved: main.rs"]);
  });

  it("does not bring back a file closed while its save was under way", async () => {
    let finish!: () => void;
    mock.handle("save_file", () => new Promise<void>((r) => (finish = r)));
    await mountWith(record(MAIN_RS, "main.rs", true));
    fireEvent.click(screen.getByTestId("editor-save"));
    await flush();
    s().closeEditorFile(MAIN_RS.path);
    finish();
    await flush();
    expect(s().editorFiles).toEqual([]);
    expect(logs()).toEqual([]);
  });
});

describe("saving over a change on disk", () => {
  // The platform's own SHA-256, which the native side's must match.
  const sha256 = async (text: string) =>
    [...new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)))]
      .map((b) => b.toString(16).padStart(2, "0"))
      .join("");
  // Save hashes the text first (off the page's thread): waited for, not timed.
  const save = async (calls: number) => {
    fireEvent.click(screen.getByTestId("editor-save"));
    await waitFor(() => expect(mock.argsOf("save_file")).toHaveLength(calls));
    await flush();
  };
  const refusal = `Failed to save file: ${MAIN_RS.path} changed on disk since it was opened or refreshed; save again to overwrite it, or refresh to load it`;

  it("sends the hash of the text as read, shows a refusal where the user saved, and overwrites on the second Save", async () => {
    mock.fail("save_file", refusal);
    await mountWith({ ...record(MAIN_RS, "main.rs"), baseContent: MAIN_RS.content });
    act(() => fake.current().type("mine"));
    await save(1);
    expect(mock.argsOf("save_file")).toEqual([
      { path: MAIN_RS.path, content: "mine", expectedHash: await sha256(MAIN_RS.content) },
    ]);
    expect(screen.getByTestId("editor-save-problem").textContent).toContain("main.rs changed on disk");
    expect(screen.getByTestId("editor-save").textContent).toBe("Overwrite");
    expect(s().editorFiles[0]).toMatchObject({ content: "mine", isDirty: true });
    expect(logs()).toEqual(["error:Failed to save file"]);

    mock.handle("save_file", () => null);
    await save(2);
    expect(mock.argsOf("save_file")[1]).toEqual({ path: MAIN_RS.path, content: "mine", overwrite: true });
    expect(screen.queryByTestId("editor-save-problem")).toBeNull();
    expect(screen.getByTestId("editor-save").textContent).toBe("Save");
    expect(s().editorFiles[0]).toMatchObject({ isDirty: false, baseContent: "mine" });

    // The next save is guarded by what was saved.
    act(() => fake.current().type("mine, more"));
    await save(3);
    expect(mock.argsOf("save_file")[2]).toEqual({ path: MAIN_RS.path, content: "mine, more", expectedHash: await sha256("mine") });
  });

  it("shows any other failure as it came, and the next Save is still guarded", async () => {
    mock.fail("save_file", `Failed to save file: ${MAIN_RS.path}: No space left on device (os error 28)`);
    await mountWith({ ...record(MAIN_RS, "main.rs"), baseContent: MAIN_RS.content });
    act(() => fake.current().type("mine"));
    await save(1);
    expect(screen.getByTestId("editor-save-problem").textContent).toContain("No space left on device");
    expect(screen.getByTestId("editor-save").textContent).toBe("Save");
    await save(2);
    expect(mock.argsOf("save_file")[1]).toEqual({ path: MAIN_RS.path, content: "mine", expectedHash: await sha256(MAIN_RS.content) });
  });

  it("takes a file opened by the dialog as the text to save over", async () => {
    mock.handle("open_file_dialog", () => MAIN_RS);
    mock.handle("save_file", () => null);
    await mountWith();
    fireEvent.click(screen.getByTestId("editor-open"));
    await flush();
    act(() => fake.current().type("x"));
    await save(1);
    expect(mock.argsOf("save_file")[0]).toEqual({ path: MAIN_RS.path, content: "x", expectedHash: await sha256(MAIN_RS.content) });
  });
});

describe("closing tabs", () => {
  it("closes a file with unsaved changes without asking", async () => {
    await mountWith(record(MAIN_RS, "main.rs"));
    act(() => fake.current().type("unsaved"));
    fireEvent.click(screen.getByTestId("editor-filetab-close"));
    await flush();
    expect(s().editorFiles).toEqual([]);
    expect(s().activeEditorFile).toBeNull();
    expect(mock.commands()).toEqual([]);
    expect(screen.getByTestId("editor-empty")).toBeTruthy();
  });

  it("activates the last tab when the active one closes, and keeps the active one otherwise", async () => {
    const c = { path: "/p/c.py", content: "", language: "python" };
    await mountWith(record(MAIN_RS, "main.rs"), record(NOTES, "notes.md"), record(c, "c.py"));
    s().setActiveEditorFile(MAIN_RS.path);
    await flush();
    // Closing a tab that is not active keeps the active one (and does not activate the closed one).
    fireEvent.click(within(screen.getAllByTestId("editor-filetab")[1]).getByTestId("editor-filetab-close"));
    await flush();
    expect(s().activeEditorFile).toBe(MAIN_RS.path);
    expect(tabs().map((t) => t.name)).toEqual(["main.rs", "c.py"]);
    fireEvent.click(within(screen.getAllByTestId("editor-filetab")[0]).getByTestId("editor-filetab-close"));
    await flush();
    expect(s().activeEditorFile).toBe(c.path);
    expect(fake.current().getValue()).toBe("");
    expect(fake.current().language).toBe("python");
  });
});

describe("language menu", () => {
  it("sets the active file's language in place and closes", async () => {
    await mountWith(record(MAIN_RS, "main.rs"), record({ ...NOTES, language: "plaintext" }, "notes.md", true));
    fireEvent.click(screen.getByTestId("editor-language-button"));
    const menu = screen.getByTestId("editor-language-menu");
    expect(menu.querySelectorAll("[role=menuitem]")).toHaveLength(27);
    expect(screen.getByTestId("editor-language-plaintext").className).toContain("active");
    fireEvent.click(screen.getByTestId("editor-language-markdown"));
    await flush();
    expect(screen.queryByTestId("editor-language-menu")).toBeNull();
    expect(s().editorFiles[1]).toEqual(record(NOTES, "notes.md", true));
    expect(s().editorFiles.map((f) => f.path)).toEqual([MAIN_RS.path, NOTES.path]);
    expect(fake.current().language).toBe("markdown");
    expect(screen.getByTestId("editor-language-button").textContent).toBe("Markdown");
  });

  it("shows an id missing from the list as it is, with no entry highlighted", async () => {
    await mountWith(record({ path: "/s/a.less", content: "", language: "less" }, "a.less"));
    expect(screen.getByTestId("editor-language-button").textContent).toBe("less");
    fireEvent.click(screen.getByTestId("editor-language-button"));
    expect(screen.getByTestId("editor-language-menu").querySelectorAll(".active")).toHaveLength(0);
  });
});

describe("theme", () => {
  it('uses "vs" for the light theme and "vs-dark" otherwise', async () => {
    useAppStore.setState({ theme: "dark" });
    await mountWith(record(MAIN_RS, "main.rs"));
    expect(fake.theme).toBe("vs-dark");
    act(() => useAppStore.setState({ theme: "light" }));
    await flush();
    expect(fake.theme).toBe("vs");
  });
});

describe("reloading from disk", () => {
  it("logs a failure when the native side has no such command", async () => {
    await mountWith(record(MAIN_RS, "main.rs", true));
    fireEvent.click(screen.getByTestId("editor-refresh"));
    await flush();
    expect(mock.argsOf("read_file_content")).toEqual([{ path: MAIN_RS.path }]);
    expect(logs()).toEqual(["error:Failed to refresh file"]);
    expect(s().logs[0].data).toBe("Command read_file_content not found");
    expect(s().editorFiles[0]).toEqual(record(MAIN_RS, "main.rs", true));
  });

  it("puts the file's text from disk into the widget, keeping its language and dirty flag", async () => {
    mock.handle("read_file_content", () => ({ ...MAIN_RS, content: "fn main() {}\n", language: "plaintext" }));
    await mountWith(record(MAIN_RS, "main.rs", true));
    fireEvent.click(screen.getByTestId("editor-refresh"));
    await flush();
    expect(s().editorFiles[0]).toEqual({ ...opened(MAIN_RS, "main.rs", true), content: "fn main() {}\n", baseContent: "fn main() {}\n" });
    expect(fake.current().getValue()).toBe("fn main() {}\n");
    expect(logs()).toEqual(["info:Refreshed: main.rs"]);
  });
});

describe("agent editor events", () => {
  const emitted = () => mock.argsOf(FRAMEWORK_COMMANDS.eventEmit);
  // The App root hears them for the page's whole life.
  let stop: () => void = () => undefined;
  beforeEach(async () => {
    stop = listenEditorEvents(useAppStore);
    await flush();
  });
  afterEach(() => stop());

  it("opens a file the agent sends, marked clean unless it says otherwise, and logs it", async () => {
    await mountWith();
    act(() =>
      mock.emit("editor_state_changed", {
        action: "open",
        file: { path: "C:\\work\\notes.md", name: "notes.md", content: "# Notes\n", language: "markdown", isDirty: false },
      }),
    );
    await flush();
    expect(s().editorFiles).toEqual([opened(NOTES, "notes.md")]);
    expect(s().activeEditorFile).toBe(NOTES.path);
    expect(logs()).toEqual(["info:AI Agent opened: notes.md"]);
    expect(fake.current().getValue()).toBe("# Notes\n");

    act(() => mock.emit("editor_state_changed", { action: "open", file: { ...MAIN_RS, name: "main.rs" } }));
    expect(s().editorFiles[1].isDirty).toBe(false);
  });

  it("keeps unsaved text when the agent opens a path that is already open", async () => {
    await mountWith(record(MAIN_RS, "main.rs"), record(NOTES, "notes.md"));
    act(() => fake.current().type("mine"));
    s().setActiveEditorFile(MAIN_RS.path);
    act(() => mock.emit("editor_state_changed", { action: "open", file: { ...NOTES, name: "notes.md", isDirty: false } }));
    await flush();
    expect(s().activeEditorFile).toBe(NOTES.path);
    expect(s().editorFiles[1]).toMatchObject({ content: "mine", isDirty: true });
  });

  it("closes by path, or the active file without one, and ignores a close with nothing active", async () => {
    await mountWith(record(MAIN_RS, "main.rs"), record(NOTES, "notes.md"));
    act(() => mock.emit("editor_state_changed", { action: "close", path: MAIN_RS.path }));
    expect(s().editorFiles.map((f) => f.path)).toEqual([NOTES.path]);
    act(() => mock.emit("editor_state_changed", { action: "close", path: null }));
    expect(s().editorFiles).toEqual([]);
    act(() => mock.emit("editor_state_changed", { action: "close" }));
    expect(logs()).toEqual([`info:AI Agent closed: ${MAIN_RS.path}`, "info:AI Agent closed current file"]);
  });

  it("answers list and get_current with an editor_state_response event", async () => {
    await mountWith();
    act(() => mock.emit("editor_state_changed", { action: "list" }));
    act(() => mock.emit("editor_state_changed", { action: "get_current" }));
    await flush();
    s().openEditorFile(record(MAIN_RS, "main.rs"));
    s().openEditorFile(record(NOTES, "notes.md"));
    s().setActiveEditorFile(MAIN_RS.path);
    act(() => mock.emit("editor_state_changed", { action: "list" }));
    act(() => mock.emit("editor_state_changed", { action: "get_current" }));
    await flush();
    expect(emitted()).toEqual([
      { event: "editor_state_response", payload: { action: "list", files: [] } },
      { event: "editor_state_response", payload: { action: "get_current", file: null } },
      { event: "editor_state_response", payload: { action: "list", files: [MAIN_RS.path, NOTES.path] } },
      { event: "editor_state_response", payload: { action: "get_current", file: MAIN_RS.path } },
    ]);
  });

  it("ignores unknown actions, an open without a file, and payloads that are no objects", async () => {
    await mountWith(record(MAIN_RS, "main.rs"));
    for (const payload of [{ action: "OPEN", file: NOTES }, { action: "open" }, { action: "open", file: "x" }, null, "list"]) {
      act(() => mock.emit("editor_state_changed", payload));
    }
    await flush();
    expect(s().editorFiles).toEqual([record(MAIN_RS, "main.rs")]);
    expect(logs()).toEqual([]);
    expect(emitted()).toEqual([]);
  });

  it("is heard with no panel shown, and the panel shows what was opened; no longer once unsubscribed", async () => {
    expect(listenerCount("editor_state_changed")).toBe(1);
    mock.emit("editor_state_changed", { action: "open", file: { ...MAIN_RS, name: "main.rs" } });
    mock.emit("editor_state_changed", { action: "list" });
    await flush();
    expect(s().editorFiles).toEqual([opened(MAIN_RS, "main.rs")]);
    expect(emitted()).toEqual([{ event: "editor_state_response", payload: { action: "list", files: [MAIN_RS.path] } }]);
    render(<EditorPanel />);
    await flush();
    expect(tabs()).toEqual([{ name: "main.rs", dirty: false, active: true }]);
    expect(fake.current().getValue()).toBe(MAIN_RS.content);
    // The panel adds no listener of its own.
    expect(listenerCount("editor_state_changed")).toBe(1);

    stop();
    expect(listenerCount("editor_state_changed")).toBe(0);
    act(() => mock.emit("editor_state_changed", { action: "close", path: MAIN_RS.path }));
    expect(s().editorFiles).toHaveLength(1);
  });

  it("a subscription ended before it was made leaves no listener behind", async () => {
    stop();
    const early = listenEditorEvents(useAppStore);
    early();
    await flush();
    expect(listenerCount("editor_state_changed")).toBe(0);
  });
});

describe("in the workspace", () => {
  it("exists only while the Editor tab is active; files the agent opens meanwhile are there when it returns", async () => {
    mock.handle("browser_hide", () => null);
    mock.handle("get_skills", () => []);
    const stop = listenEditorEvents(useAppStore);
    useAppStore.setState({ rightPaneActiveTab: "skills", workspaceCollapsedPane: "chat" });
    render(<Workspace views={{ tabs: { editor: () => <EditorPanel /> } }} />);
    await flush();
    expect(screen.queryByTestId("editor-panel")).toBeNull();
    // The agent opens a file while the Skills tab is shown.
    act(() => mock.emit("editor_state_changed", { action: "open", file: { ...NOTES, name: "notes.md" } }));

    const styles = () => document.querySelectorAll("style").length;
    const before = styles();
    fireEvent.click(screen.getByTestId("workspace-tab-editor"));
    await flush();
    expect(screen.getByTestId("editor-panel")).toBeTruthy();
    expect(tabs()).toEqual([{ name: "notes.md", dirty: false, active: true }]);
    expect(fake.current().getValue()).toBe(NOTES.content);
    // The widget is made in the shadow root of the one host kept for it, shown in the tab.
    const root = fake.current().textarea.getRootNode() as ShadowRoot;
    expect(root).toBeInstanceOf(ShadowRoot);
    expect(screen.getByTestId("code-editor").contains(root.host)).toBe(true);
    act(() => mock.emit("editor_state_changed", { action: "open", file: { ...MAIN_RS, name: "main.rs" } }));
    await flush();
    fireEvent.click(screen.getByTestId("editor-language-button"));
    expect(screen.getByTestId("editor-language-menu")).toBeTruthy();

    fireEvent.click(screen.getByTestId("workspace-tab-skills"));
    await flush();
    expect(screen.queryByTestId("editor-panel")).toBeNull();
    expect(fake.widgets[0].disposed).toBe(true);
    // It goes with its box; the host leaves the document and keeps its root.
    expect(root.host.isConnected).toBe(false);
    expect(fake.widgets[0].textarea.isConnected).toBe(false);
    expect(root.querySelectorAll(".code-editor-widget")).toHaveLength(0);
    // Closed and opened again while hidden.
    act(() => mock.emit("editor_state_changed", { action: "close", path: NOTES.path }));
    act(() => mock.emit("editor_state_changed", { action: "open", file: { ...NOTES, name: "notes.md" } }));

    fireEvent.click(screen.getByTestId("workspace-tab-editor"));
    await flush();
    expect(tabs()).toEqual([
      { name: "main.rs", dirty: false, active: false },
      { name: "notes.md", dirty: false, active: true },
    ]);
    expect(screen.queryByTestId("editor-language-menu")).toBeNull();
    expect(fake.current().getValue()).toBe(NOTES.content);
    expect(fake.current().textarea.getRootNode()).toBe(root);
    // No style element of the document came or went with the widgets.
    expect(styles()).toBe(before);
    stop();
  });
});
