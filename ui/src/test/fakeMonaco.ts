// A stand-in for the code editor widget in page tests (jsdom lays nothing out,
// so the real widget cannot run): a text area that reports changes the way the
// widget does, including for text put in by code.
import type { MonacoApi } from "../editor/monacoLoader";

type Listener = () => void;

export class FakeWidget {
  readonly textarea: HTMLTextAreaElement;
  language: string;
  disposed = false;
  private listeners: Listener[] = [];
  readonly setValueCalls: string[] = [];

  constructor(
    host: HTMLElement,
    readonly options: Record<string, unknown>,
  ) {
    this.textarea = document.createElement("textarea");
    this.textarea.setAttribute("data-testid", "fake-widget");
    this.textarea.value = String(options.value ?? "");
    this.language = String(options.language ?? "plaintext");
    this.textarea.addEventListener("input", () => this.fire());
    host.appendChild(this.textarea);
  }
  private fire() {
    for (const l of [...this.listeners]) l();
  }
  getValue() {
    return this.textarea.value;
  }
  setValue(text: string) {
    this.setValueCalls.push(text);
    this.textarea.value = text;
    this.fire();
  }
  /** What a user's keystrokes do: change the text and report it. */
  type(text: string) {
    this.textarea.value = text;
    this.fire();
  }
  onDidChangeModelContent(l: Listener) {
    this.listeners.push(l);
    return { dispose: () => void (this.listeners = this.listeners.filter((x) => x !== l)) };
  }
  getModel() {
    return { owner: this, dispose: () => undefined };
  }
  dispose() {
    this.disposed = true;
    this.textarea.remove();
  }
}

export interface FakeMonaco {
  api: MonacoApi;
  widgets: FakeWidget[];
  theme: string | null;
  /** The widget most recently created. */
  current(): FakeWidget;
}

export function createFakeMonaco(): FakeMonaco {
  const fake: FakeMonaco = {
    widgets: [],
    theme: null,
    current: () => {
      const w = fake.widgets.at(-1);
      if (!w) throw new Error("no widget created");
      return w;
    },
    api: null as unknown as MonacoApi,
  };
  fake.api = {
    editor: {
      create: (host: HTMLElement, options: Record<string, unknown>) => {
        const w = new FakeWidget(host, options);
        fake.widgets.push(w);
        fake.theme = String(options.theme);
        return w;
      },
      setModelLanguage: (model: { owner: FakeWidget }, language: string) => void (model.owner.language = language),
      setTheme: (theme: string) => void (fake.theme = theme),
    },
  } as unknown as MonacoApi;
  return fake;
}
