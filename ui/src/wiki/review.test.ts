import { beforeEach, describe, expect, it } from "vitest";
import { installNativeMock, type NativeMock } from "../native/mock";
import { translate } from "../texts/i18n";
import {
  dryRunText,
  groupItems,
  mergeQueues,
  reviewReasonKey,
  sourceCards,
  statusCounts,
  verificationUpdate,
  visibleItems,
  type ReviewFilters,
  type ReviewItem,
} from "./review";
import { initialReviewState, useReviewStore } from "./reviewStore";
import { useSearchStore, initialSearchState } from "./searchStore";
import { initialWikiState, useWikiStore } from "./wikiStore";

const item = (id: string, meta: ReviewItem["meta"], extra: Partial<ReviewItem> = {}): ReviewItem => ({
  id,
  page_id: "pages/a.md",
  kind: "paragraph",
  content: `text of ${id}`,
  src_line: 3,
  properties: [],
  meta,
  ...extra,
});

const filters = (f: Partial<ReviewFilters> = {}): ReviewFilters => ({ status: "unreviewed", source: "all", minConfidence: "", text: "", ...f });

describe("review queue data", () => {
  it("merges the four queues: first place of an id, last record of it", () => {
    const a1 = item("b-1", { verification: "unreviewed", source: "direct_extract" });
    const a2 = item("b-2", null);
    const flagged = item("b-1", { verification: "flagged", source: "direct_extract" });
    const merged = mergeQueues([[a1, a2], [], [flagged], [item("b-3", { verification: "rejected" })]]);
    expect(merged.map((i) => i.id)).toEqual(["b-1", "b-2", "b-3"]);
    expect(merged[0].meta?.verification).toBe("flagged");
    expect(mergeQueues([null, "x", [{ nope: 1 }]])).toEqual([]);
  });

  it("filters by status, source, minimum confidence and text", () => {
    const items = [
      item("b-1", { verification: "unreviewed", source: "direct_extract", confidence: 0.9 }),
      item("b-2", { verification: "unreviewed", source: "llm_generated", confidence: 0.5 }),
      item("b-3", null, { content: "Ünïcode 中文 < tag" }),
      item("b-4", { verification: "approved", source: "direct_extract", confidence: 0.7 }),
    ];
    const ids = (f: Partial<ReviewFilters>) => visibleItems(items, filters(f)).map((i) => i.id);
    // The default shows only unreviewed items; "all" shows every loaded one.
    expect(ids({})).toEqual(["b-1", "b-2", "b-3"]);
    expect(ids({ status: "all" })).toEqual(["b-1", "b-2", "b-3", "b-4"]);
    expect(ids({ status: "all", source: "no_source" })).toEqual(["b-3"]);
    // 70 hides items without a confidence and those below 0.7; a non-number hides nothing.
    expect(ids({ status: "all", minConfidence: "70" })).toEqual(["b-1", "b-4"]);
    expect(ids({ status: "all", minConfidence: "seventy" })).toEqual(["b-1", "b-2", "b-3", "b-4"]);
    expect(ids({ status: "all", minConfidence: "  " })).toEqual(["b-1", "b-2", "b-3", "b-4"]);
    expect(ids({ text: "  中文 < TAG " })).toEqual(["b-3"]);
    expect(ids({ text: "LLM_gen" })).toEqual(["b-2"]);
    expect(ids({ status: "all", text: "pages/a.md" })).toHaveLength(4);
    expect(statusCounts(items)).toEqual({ all: 4, unreviewed: 3, approved: 1 });
  });

  it("groups by source, page, status or not at all, keys in text order", () => {
    const items = [
      item("b-1", { verification: "flagged", source: "user_created" }, { page_id: "z.md" }),
      item("b-2", { verification: "unreviewed", source: "direct_extract" }, { page_id: "a.md" }),
      item("b-3", { verification: "flagged", source: "direct_extract" }, { page_id: "z.md" }),
    ];
    const keys = (g: "source" | "page" | "status" | "none") => groupItems(items, g, "en").map(([k, v]) => [k, v.map((i) => i.id)]);
    expect(keys("source")).toEqual([["direct_extract", ["b-2", "b-3"]], ["user_created", ["b-1"]]]);
    expect(keys("page")).toEqual([["a.md", ["b-2"]], ["z.md", ["b-1", "b-3"]]]);
    expect(keys("status")).toEqual([["flagged", ["b-1", "b-3"]], ["unreviewed", ["b-2"]]]);
    expect(keys("none")).toEqual([["review_items", ["b-1", "b-2", "b-3"]]]);
  });

  it("shows at most 12 source cards, those with the most open items first", () => {
    const items: ReviewItem[] = [];
    for (let d = 0; d < 14; d++)
      for (let n = 0; n <= d; n++)
        items.push(item(`b-${d}-${n}`, { verification: n % 2 ? "approved" : "unreviewed", source: "direct_extract", source_doc: `raw/doc${d}.pdf`, confidence: 0.5 }));
    const cards = sourceCards(items);
    expect(cards).toHaveLength(12);
    // doc12 and doc13 both have 7 open items: the first seen comes first.
    expect(cards.map((c) => c.label).slice(0, 3)).toEqual(["raw/doc12.pdf", "raw/doc13.pdf", "raw/doc10.pdf"]);
    expect(cards[1]).toMatchObject({ total: 14, approved: 7, unreviewed: 7, confidenceCount: 14, confidenceSum: 7 });
    expect(cards.some((c) => c.label === "raw/doc0.pdf")).toBe(false);
  });

  it("gives each item the first reason that applies", () => {
    const cases: [ReviewItem["meta"], string][] = [
      [{ verification: "flagged" }, "flagged"],
      [{ verification: "rejected" }, "rejected"],
      [null, "noMetadata"],
      [{ verification: "unreviewed", source: "direct_extract" }, "notReviewed"],
      [{ verification: "approved", source: "direct_extract" }, "noSourceDocument"],
      [{ verification: "approved", source: "user_created", confidence: 0.2 }, "lowConfidence"],
      [{ verification: "approved", source: "direct_extract", source_doc: "raw/x.pdf", confidence: 0.69 }, "lowConfidence"],
      [{ verification: "approved", source: "direct_extract", source_doc: "raw/x.pdf", confidence: 0.7 }, "reviewed"],
    ];
    for (const [meta, reason] of cases) expect(reviewReasonKey(item("b-x", meta))).toBe(`wiki.reviewReasons.${reason}`);
  });

  it("sends clear_review_note only on approval and no empty note", () => {
    expect(verificationUpdate("approved", "", 1_700_000_000_999)).toEqual({
      verification: "approved",
      reviewed_by: "user",
      reviewed_at: 1_700_000_000,
      clear_review_note: true,
    });
    expect(verificationUpdate("flagged", "check the date", 0)).toEqual({
      verification: "flagged",
      reviewed_by: "user",
      reviewed_at: 0,
      review_note: "check the date",
      clear_review_note: false,
    });
  });

  it("previews 12 of 15 items in the dry run and counts the rest", () => {
    const items = Array.from({ length: 15 }, (_, i) =>
      item(`b-${i}`, { verification: i < 10 ? "unreviewed" : "custom", source: "direct_extract", source_doc: i === 0 ? "raw/a.pdf" : null }, { page_id: `p${i % 2}.md`, src_line: i }),
    );
    const text = dryRunText(items, "flagged", translate);
    const lines = text.split("\n");
    expect(lines[0]).toBe("Dry run: 15 visible item(s) would be set to flagged.");
    expect(lines[1]).toBe("Pages touched: 2.");
    expect(lines[2]).toBe("Current statuses: unreviewed=10, custom=5.");
    expect(lines[4]).toBe("Preview:");
    expect(lines[5]).toBe("- b-0: unreviewed -> flagged / p0.md:0 / raw/a.pdf");
    expect(lines[6]).toBe("- b-1: unreviewed -> flagged / p1.md:1 / direct_extract");
    expect(lines.filter((l) => l.startsWith("- b-"))).toHaveLength(12);
    expect(lines.at(-3)).toBe("- ... 3 more");
    expect(lines.at(-1)).toBe("Apply this batch review?");
    expect(dryRunText([], "approved", translate).split("\n")[2]).toBe("Current statuses: none.");
  });
});

describe("review flows", () => {
  let mock: NativeMock;
  let queue: Record<string, ReviewItem[]>;

  beforeEach(() => {
    useWikiStore.setState({ ...initialWikiState, pages: [{ id: "raw/brief.md", title: "brief" }] });
    useReviewStore.setState({ ...initialReviewState });
    useSearchStore.setState({ ...initialSearchState });
    queue = {
      "": [item("b-1", { verification: "unreviewed", source: "direct_extract" }), item("b-2", { verification: "unreviewed", source: "direct_extract" })],
      approved: [],
      flagged: [],
      rejected: [],
    };
    mock = installNativeMock({
      wiki_review_queue: ({ status }) => queue[String(status ?? "")],
      wiki_set_block_meta: () => null,
      wiki_set_property: () => null,
      wiki_review_history: () => [{ id: 1, from_verification: null, to_verification: "flagged", reviewed_by: "user", reviewed_at: 5, note: "n" }],
      wiki_search_unified: () => ({ pages: [], blocks: [] }),
    });
  });

  function answerNext(...answers: (string | boolean | null)[]) {
    const unsub = useWikiStore.subscribe((s, prev) => {
      if (s.dialog && s.dialog !== prev.dialog) {
        const a = answers.shift();
        if (answers.length === 0) unsub();
        queueMicrotask(() => useWikiStore.getState().answerDialog(a ?? null));
      }
    });
  }

  it("loads four queues and shows the review tab; a failed load keeps the list", async () => {
    await useReviewStore.getState().load();
    expect(mock.argsOf("wiki_review_queue")).toEqual([{}, { status: "approved" }, { status: "flagged" }, { status: "rejected" }]);
    expect(useReviewStore.getState().items.map((i) => i.id)).toEqual(["b-1", "b-2"]);
    expect(useWikiStore.getState().viewTab).toBe("review");
    mock.fail("wiki_review_queue", "index busy");
    await useReviewStore.getState().load();
    expect(useReviewStore.getState().items).toHaveLength(2);
    expect(useWikiStore.getState().error).toBe("Load review queue failed: index busy");
    expect(useWikiStore.getState().busy).toBe(false);
  });

  it("flags one item with a note and approves one without, then reloads", async () => {
    await useReviewStore.getState().load();
    const [one, two] = useReviewStore.getState().items;
    answerNext("  needs a source  ");
    await useReviewStore.getState().review(one, "flagged");
    await useReviewStore.getState().review(two, "approved");
    const sent = mock.argsOf("wiki_set_block_meta") as { blockId: string; update: Record<string, unknown> }[];
    expect(sent.map((a) => a.blockId)).toEqual(["b-1", "b-2"]);
    expect(sent[0].update).toMatchObject({ verification: "flagged", review_note: "needs a source", clear_review_note: false });
    expect(sent[1].update).toMatchObject({ verification: "approved", clear_review_note: true });
    expect("review_note" in sent[1].update).toBe(false);
    expect(mock.argsOf("wiki_review_queue")).toHaveLength(12);
  });

  it("a cancelled note dialog changes nothing", async () => {
    await useReviewStore.getState().load();
    answerNext(null);
    await useReviewStore.getState().review(useReviewStore.getState().items[0], "rejected");
    expect(mock.argsOf("wiki_set_block_meta")).toHaveLength(0);
  });

  it("batch: dry run, note, every visible item at once, notice; cancelling the note ends busy", async () => {
    await useReviewStore.getState().load();
    answerNext(true, null);
    await useReviewStore.getState().batch("flagged");
    expect(mock.argsOf("wiki_set_block_meta")).toHaveLength(0);
    expect(useWikiStore.getState().busy).toBe(false);

    let message = "";
    const unsub = useWikiStore.subscribe((s) => {
      if (s.dialog?.kind === "confirm") message = s.dialog.message ?? "";
    });
    answerNext(true, "batch note");
    await useReviewStore.getState().batch("rejected");
    unsub();
    expect(message.split("\n")[0]).toBe("Dry run: 2 visible item(s) would be set to rejected.");
    const sent = mock.argsOf("wiki_set_block_meta") as { update: Record<string, unknown> }[];
    expect(sent).toHaveLength(2);
    expect(sent.every((a) => a.update.review_note === "batch note" && a.update.verification === "rejected")).toBe(true);
    expect(useWikiStore.getState().notice).toBe("Updated 2 review items to rejected.");

    mock.fail("wiki_set_block_meta", "locked");
    answerNext(true);
    await useReviewStore.getState().batch("approved");
    expect(useWikiStore.getState().error).toBe("Batch review failed: locked");
    expect(useWikiStore.getState().busy).toBe(false);
  });

  it("edits the note, toggles the history and finds evidence", async () => {
    await useReviewStore.getState().load();
    const [one] = useReviewStore.getState().items;
    answerNext("   ");
    await useReviewStore.getState().editNote(one);
    expect(mock.argsOf("wiki_set_property")).toEqual([{ blockId: "b-1", key: "review_note" }]);

    await useReviewStore.getState().toggleHistory(one);
    expect(useReviewStore.getState().histories["b-1"]).toHaveLength(1);
    await useReviewStore.getState().toggleHistory(one);
    expect(useReviewStore.getState().histories["b-1"]).toBeUndefined();

    await useReviewStore.getState().evidence(one);
    expect(useWikiStore.getState().error).toBe(
      "This knowledge block has no recorded source yet. Add a source page, original location, or imported material in its properties/source metadata before opening evidence.",
    );
    await useReviewStore.getState().evidence(item("b-9", { source_doc: " raw/missing.pdf ", source_locator: "page 2" }));
    expect(useSearchStore.getState().query).toContain("raw/missing.pdf");
    expect(mock.argsOf("wiki_search_unified")).toHaveLength(1);
  });
});
