import { beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installNativeMock } from "../native/mock";
import type { SessionTreeNode } from "../native";
import { useAppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import { NewSessionDialog, SessionSelector, SessionTreeDialog } from "./SessionDialogs";

const pristine = useAppStore.getState();
const node = (id: string, parent: string | null, type: string, preview: string, children: string[]): SessionTreeNode => ({
  id, parent_id: parent, entry_type: type, preview, timestamp: "", children,
});

beforeEach(() => {
  useAppStore.setState(pristine, true);
  vi.spyOn(console, "error").mockImplementation(() => {});
  return () => void i18n.changeLanguage("en");
});

describe("session tree dialog", () => {
  it("names records that are not messages in the interface's language and explains them", async () => {
    await i18n.changeLanguage("zh");
    installNativeMock({
      session_get_tree: () => ({
        root_id: "a",
        current_leaf_id: "d",
        nodes: [
          node("a", null, "user", "After the start", ["b"]),
          node("b", "a", "other", "Entry", ["c"]),
          node("c", "b", "compaction", "Compaction", ["d"]),
          node("d", "c", "assistant", "Answer", []),
        ],
      }),
    });
    useAppStore.getState().setShowSessionTree(true);
    render(<SessionTreeDialog />);
    await waitFor(() => expect(screen.getAllByTestId("tree-node")).toHaveLength(4));
    const rows = screen.getAllByTestId("tree-node");
    expect(rows.map((r) => r.querySelector(".tree-label")?.textContent)).toEqual(["After the start", "会话记录", "压缩", "Answer"]);
    expect(rows[1].querySelector(".tree-label")?.getAttribute("title")).toContain("不是消息");
    // A linear run: one column.
    expect(new Set(rows.map((r) => r.style.paddingLeft))).toEqual(new Set(["8px"]));
    expect(rows[3].querySelector(".badge")?.textContent).toBe("当前");
    expect(screen.getByTestId("session-tree").textContent).not.toMatch(/\?|Entry/);
  });

  it("marks a preview the native side cut with an ellipsis, and only such a one", async () => {
    const long = "x".repeat(50);
    const cjk = "\u{20BB7}".repeat(50);
    installNativeMock({
      session_get_tree: () => ({
        root_id: "a",
        current_leaf_id: "c",
        nodes: [node("a", null, "user", long, ["b"]), node("b", "a", "assistant", cjk, ["c"]), node("c", "b", "user", "short", [])],
      }),
    });
    useAppStore.getState().setShowSessionTree(true);
    render(<SessionTreeDialog />);
    await waitFor(() => expect(screen.getAllByTestId("tree-node")).toHaveLength(3));
    const labels = screen.getAllByTestId("tree-node").map((r) => r.querySelector(".tree-label")?.textContent);
    expect(labels).toEqual([`${long}…`, `${cjk}…`, "short"]);
  });

  it("says how many entries of a long conversation are left out, and only then", async () => {
    const tree = (omitted?: number) => ({
      root_id: "a", current_leaf_id: "b", omitted,
      nodes: [node("a", null, "user", "Question", ["b"]), node("b", "a", "assistant", "Answer", [])],
    });
    installNativeMock({ session_get_tree: () => tree(128000) });
    useAppStore.getState().setShowSessionTree(true);
    const { unmount } = render(<SessionTreeDialog />);
    await waitFor(() => expect(screen.getAllByTestId("tree-node")).toHaveLength(2));
    expect(screen.getByTestId("tree-omitted").textContent).toBe("128000 earlier entries are not shown; the session keeps all of them");
    unmount();
    installNativeMock({ session_get_tree: () => tree(0) });
    render(<SessionTreeDialog />);
    await waitFor(() => expect(screen.getAllByTestId("tree-node")).toHaveLength(2));
    expect(screen.queryByTestId("tree-omitted")).toBeNull();
  });
});

// A session change refused while an answer is written is told in the dialog
// where the user acted, in the interface's language; the dialog stays open
// and the chat view keeps its messages.
describe("a session change refused during an answer", () => {
  const BUSY = "An answer is still being written in this session: stop it, or wait until it has ended, before ";
  const tree = () => ({
    root_id: "a",
    current_leaf_id: "b",
    nodes: [node("a", null, "user", "Question", ["b"]), node("b", "a", "assistant", "Answer", [])],
  });
  const pick = async () => {
    await waitFor(() => expect(screen.getAllByTestId("tree-node")).toHaveLength(2));
    fireEvent.click(screen.getAllByTestId("tree-node")[0]);
  };
  it.each([
    ["load", "session_load", "loading another session", "session-selector-error", "Failed to load session", "加载会话失败",
      "加载其他会话", async () => {
        useAppStore.getState().setShowSessionSelector(true);
        render(<SessionSelector />);
        fireEvent.click(await screen.findByTestId("session-row"));
      }],
    ["navigate", "session_navigate_to", "moving to another entry of the session", "session-tree-error", "Failed to navigate",
      "导航失败", "跳转到会话的其他节点", async () => {
        useAppStore.getState().setShowSessionTree(true);
        render(<SessionTreeDialog />);
        await pick();
        fireEvent.click(screen.getByTestId("tree-navigate"));
        fireEvent.click(screen.getByTestId("nav-without-summary"));
      }],
    ["fork", "session_fork_at", "forking the session", "session-tree-error", "Failed to fork", "分支失败", "创建会话分支", async () => {
      useAppStore.getState().setShowSessionTree(true);
      render(<SessionTreeDialog />);
      await pick();
      fireEvent.click(screen.getByTestId("tree-fork"));
    }],
    ["new", "session_new_with_options", "starting a new session", "new-session-error", "Failed to create new session",
      "创建新会话失败", "新建会话", async () => {
        useAppStore.getState().setShowNewSessionDialog(true);
        render(<NewSessionDialog />);
        fireEvent.click(screen.getByTestId("new-session-create"));
      }],
  ])("%s: %s", async (_name, command, action, errorId, title, zhTitle, zhAction, open) => {
    for (const language of ["en", "zh"]) {
      await i18n.changeLanguage(language);
      useAppStore.setState(pristine, true);
      useAppStore.getState().setMessages([{ id: "m1", type: "user", content: "kept", timestamp: new Date() }]);
      const mock = installNativeMock({
        session_list: () => [{ id: "b-session", name: "b", path: "/s/b.jsonl", cwd: "/", created: "", modified: "", message_count: 2, first_message: "Q" }],
        session_get_tree: tree,
        get_skills: () => [],
      });
      mock.fail(command, `${BUSY}${action}.`);
      await open();
      const shown = await screen.findByTestId(errorId);
      expect(shown.textContent).toBe(language === "en"
        ? `${title}: ${BUSY}${action}.`
        : `${zhTitle}: 当前会话中仍有回答正在生成：请先停止它，或等它结束后再${zhAction}。`);
      expect(useAppStore.getState().messages.map((m) => m.content)).toEqual(["kept"]);
      cleanup();
    }
  });
});
