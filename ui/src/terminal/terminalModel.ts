// The terminal panel's rules that need no widget: the output record with its
// cap, the status badge, the generation filter and the snapshot follower.
import { cutEnd } from "../format/text";

export const OUTPUT_LIMIT = 2_000_000;

/** Linux mode: the page follows the session's output buffer by polling. */
export const LINUX_MODE = typeof navigator !== "undefined" && /linux/i.test(navigator.userAgent);

export type SessionState = "idle" | "running" | "waiting_for_input" | "terminated";

export interface OutputRecord {
  chunks: string[];
  total: number;
}

export function newRecord(chunks: string[] = []): OutputRecord {
  return { chunks: [...chunks], total: chunks.reduce((n, c) => n + c.length, 0) };
}

/** Appends a written piece; whole old pieces go while the total is over the cap. */
export function recordChunk(rec: OutputRecord, chunk: string): void {
  const piece = chunk.length > OUTPUT_LIMIT ? chunk.slice(chunk.length - OUTPUT_LIMIT) : chunk;
  rec.chunks.push(piece);
  rec.total += piece.length;
  while (rec.total > OUTPUT_LIMIT && rec.chunks.length > 1) {
    const old = rec.chunks.shift()!;
    rec.total -= old.length;
  }
}

export type BadgeTone = "blue" | "amber" | "red" | "neutral";

export function badge(
  connected: boolean,
  resetting: boolean,
  state: SessionState,
  userIntervened: boolean,
): { key: string; tone: BadgeTone } {
  const tone: BadgeTone =
    state === "running" ? "blue" : state === "waiting_for_input" ? "amber" : state === "terminated" ? "red" : "neutral";
  if (!connected && !resetting) return { key: "shell.status.connecting", tone };
  if (resetting) return { key: "shell.status.resetting", tone };
  if (state === "running") return { key: userIntervened ? "shell.status.agentWithInput" : "shell.status.agentRunning", tone };
  if (state === "waiting_for_input") return { key: "shell.status.waitingForInput", tone };
  if (state === "terminated") return { key: "shell.status.terminated", tone };
  return { key: "shell.status.idle", tone };
}

/** Whether an event of `generation` belongs to the session this panel follows. */
export function acceptsGeneration(current: number | null, generation: unknown): boolean {
  return current === null || generation === current;
}

const TAIL = 256;

/**
 * Follows a buffer that only grows at its end and is trimmed at its front:
 * the part not shown yet. The text just before the old offset tells whether
 * the front was trimmed meanwhile (the length alone cannot once the buffer
 * sits at its cap), so no new output is lost then.
 */
export class SnapshotFollower {
  offset = 0;
  private tail = "";

  reset(offset = 0, output = ""): void {
    this.offset = offset;
    this.tail = output.slice(Math.max(0, offset - TAIL), offset);
  }

  next(output: string): string {
    let start: number;
    if (output.length < this.offset) {
      start = 0;
    } else if (output.slice(this.offset - this.tail.length, this.offset) === this.tail) {
      start = this.offset;
    } else {
      const at = this.tail ? output.lastIndexOf(this.tail) : -1;
      start = at >= 0 ? at + this.tail.length : 0;
    }
    this.offset = output.length;
    this.tail = output.slice(Math.max(0, output.length - TAIL));
    return output.slice(start);
  }
}

/**
 * Typed input, sent strictly in order: each call waits for the one before
 * (the native side runs calls side by side, so overlapping calls could swap
 * keys), and what is typed meanwhile goes together in the next call. A Ctrl+C
 * always goes alone, so the native side takes it as an interrupt. The
 * widget's answers to queries in the output go in the same order but never
 * in one call with the user's keys: the native side treats them apart.
 */
export class InputQueue {
  private pending: { text: string; reply: boolean }[] = [];
  private sending = false;

  constructor(
    private readonly sendOne: (input: string, reply: boolean) => Promise<unknown>,
    private readonly onError: (e: unknown) => void,
  ) {}

  push(input: string, reply = false): void {
    if (!input) return;
    const last = this.pending[this.pending.length - 1];
    if (last && last.reply === reply) last.text += input;
    else this.pending.push({ text: input, reply });
    if (!this.sending) void this.flush();
  }

  private async flush(): Promise<void> {
    this.sending = true;
    while (this.pending.length) {
      const first = this.pending[0];
      const text = first.text;
      const at = first.reply ? -1 : text.indexOf("\x03");
      const cut = at === 0 ? 1 : at > 0 ? at : text.length;
      first.text = text.slice(cut);
      if (!first.text) this.pending.shift();
      try {
        await this.sendOne(text.slice(0, cut), first.reply);
      } catch (e) {
        this.onError(e);
      }
    }
    this.sending = false;
  }
}

/**
 * The most text the widget is given at once. It parses a piece in one go and
 * yields to the page only between pieces, and each line a piece ends costs it
 * a scroll: a piece of 4096 characters of one-letter lines held the page for
 * up to 300 ms on a busy machine.
 */
export const WRITE_PIECE = 1024;

/** Cuts text into pieces of at most `size` characters, in order, never inside a surrogate pair. */
export function splitPieces(text: string, size = WRITE_PIECE): string[] {
  const out: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(at + size, text.length);
    if (end - at > 1) end = cutEnd(text, end);
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

/** A piece of the session's output, as `shell_output_snapshot` {offset} answers. */
export interface OutputSlice {
  generation?: number;
  output?: string;
  /** Where the piece begins in all the session's output (bytes). */
  start?: number;
  /** Where it ends: the position to ask from next time. */
  end?: number;
  /** The end of all the output so far. */
  total?: number;
}

/** Asks for the position past any end: the answer is empty and tells the end. */
export const END_OF_OUTPUT = Number.MAX_SAFE_INTEGER;

export interface OutputPullerHooks {
  /** Reads the output from a position on. */
  fetch(offset: number): Promise<OutputSlice>;
  /** Shows a piece (where it begins, and where all the output ended when it was read); resolves once the widget has taken it. */
  write(text: string, at: { start: number; total: number }): Promise<void>;
  /** The generation the panel follows (null: none known yet). */
  generation(): number | null;
  /** Whether the panel can be seen; a hidden panel reads nothing. */
  visible(): boolean;
  /** An answer came from a newer session than the one followed. */
  newerSession(generation: number): void;
  onError(e: unknown): void;
}

/**
 * Follows the session's output by position: it reads only when told there is
 * something new (`ring`), reads only what came after what it showed, one read
 * at a time, and waits for the widget to take each piece before the next, so
 * a flood never piles up in the page. While the panel is hidden it reads
 * nothing; a ring then is kept for when it shows again.
 */
export class OutputPuller {
  offset = 0;
  private dirty = false;
  private running = false;
  private current: Promise<void> | null = null;
  private epoch = 0;

  constructor(private readonly hooks: OutputPullerHooks) {}

  /** Follows from `offset` on; a read under way is dropped. */
  reset(offset = 0): void {
    this.offset = offset;
    this.epoch++;
  }

  /** There is new output (or the panel became visible): read it. */
  ring(): void {
    this.dirty = true;
    if (!this.running) this.current = this.run();
  }

  /** Reads what there is and resolves when done (or when nothing can be read). */
  async drain(): Promise<void> {
    this.ring();
    while (this.current) await this.current;
  }

  /** Reads, while there is something to read, and stops. */
  private async run(): Promise<void> {
    this.running = true;
    try {
      while (this.dirty && this.hooks.visible()) {
        this.dirty = false;
        const epoch = this.epoch;
        const from = this.offset;
        let slice: OutputSlice;
        try {
          slice = await this.hooks.fetch(from);
        } catch (e) {
          this.hooks.onError(e);
          continue;
        }
        if (epoch !== this.epoch) {
          this.dirty = true;
          continue;
        }
        const current = this.hooks.generation();
        if (current !== null && slice.generation !== current) {
          if (typeof slice.generation === "number" && slice.generation > current) this.hooks.newerSession(slice.generation);
          continue;
        }
        if (typeof slice.end === "number") this.offset = slice.end;
        if (slice.output) {
          const start = slice.start ?? from;
          await this.hooks.write(slice.output, { start, total: slice.total ?? start + slice.output.length });
        }
        if (epoch === this.epoch && typeof slice.total === "number" && slice.total > this.offset) this.dirty = true;
      }
    } finally {
      this.running = false;
      this.current = null;
    }
  }
}

/** What `watchAnswers` needs of the widget's parser. */
interface QueryParser {
  registerCsiHandler(id: { prefix?: string; intermediates?: string; final: string }, cb: () => boolean): unknown;
  registerDcsHandler(id: { intermediates?: string; final: string }, cb: () => boolean): unknown;
  registerOscHandler(ident: number, cb: () => boolean): unknown;
}

/**
 * The widget answers some queries in the output (the cursor's place, its
 * own kind, a mode, its colours) by sending the answer as if it were typed.
 * Returns whether the data the widget sends now is such an answer (or a
 * focus report): the answer is sent while the query is parsed, before the
 * task ends, and no key can come in between. The widget's own handlers still
 * answer.
 */
export function watchAnswers(widget: {
  parser: QueryParser;
  modes: { readonly sendFocusMode: boolean };
}): (data: string) => boolean {
  let answering = false;
  const mark = () => {
    if (!answering) {
      answering = true;
      queueMicrotask(() => (answering = false));
    }
    return false;
  };
  const p = widget.parser;
  for (const id of [
    { final: "c" },
    { prefix: ">", final: "c" },
    { final: "n" },
    { prefix: "?", final: "n" },
    { intermediates: "$", final: "p" },
    { prefix: "?", intermediates: "$", final: "p" },
    { final: "t" },
  ])
    p.registerCsiHandler(id, mark);
  p.registerDcsHandler({ intermediates: "$", final: "q" }, mark);
  for (const ident of [4, 10, 11, 12]) p.registerOscHandler(ident, mark);
  // With focus reports asked for, the widget reports each focus change (and
  // the focus at once when the mode is set) by these: the terminal's
  // messages, not keys (no key sends them).
  return (data) => answering || (widget.modes.sendFocusMode && (data === "\x1b[I" || data === "\x1b[O"));
}
