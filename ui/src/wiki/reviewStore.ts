// The review view's state and flows: loading the queue, changing the
// verification of one block or of every visible block, review notes,
// histories and the way to a block's evidence.
import { create } from "zustand";
import { wikiClient } from "../native/wiki";
import { translate } from "../texts/i18n";
import { resolveLinkTarget } from "./markup";
import {
  dryRunText,
  mergeQueues,
  reviewNoteOf,
  verificationUpdate,
  visibleItems,
  type ReviewFilters,
  type ReviewGrouping,
  type ReviewHistoryEntry,
  type ReviewItem,
  type ReviewStatus,
  type Verdict,
} from "./review";
import { useSearchStore } from "./searchStore";
import { errorText, useWikiStore } from "./wikiStore";

export interface ReviewState extends ReviewFilters {
  items: ReviewItem[];
  grouping: ReviewGrouping;
  histories: Record<string, ReviewHistoryEntry[]>;
  setFilter(patch: Partial<ReviewFilters & { grouping: ReviewGrouping }>): void;
  load(): Promise<void>;
  review(item: ReviewItem, verdict: Verdict): Promise<void>;
  editNote(item: ReviewItem): Promise<void>;
  similar(item: ReviewItem): void;
  toggleHistory(item: ReviewItem): Promise<void>;
  evidence(item: ReviewItem): Promise<void>;
  batch(verdict: Verdict): Promise<void>;
}

export const initialReviewState = {
  items: [] as ReviewItem[],
  status: "unreviewed" as ReviewStatus,
  source: "all",
  minConfidence: "",
  text: "",
  grouping: "source" as ReviewGrouping,
  histories: {} as Record<string, ReviewHistoryEntry[]>,
};

const verdictText = (v: string) => translate(`wiki.verification.${v}`);

/** After a change: the queue again, the health counts of flagged and rejected blocks and, when a page is open,
 * that page (its inspector shows the new state). */
async function reloadAfterChange() {
  await Promise.all([useReviewStore.getState().load(), useWikiStore.getState().refreshHealth()]);
  const wiki = useWikiStore.getState();
  if (wiki.openPage) {
    useWikiStore.setState({ dirty: false });
    await wiki.openPageNow(wiki.openPage);
    useWikiStore.setState({ viewTab: "review" });
  }
}

export const useReviewStore = create<ReviewState>()((set, get) => ({
  ...initialReviewState,

  setFilter: (patch) => set(patch),

  async load() {
    const wiki = useWikiStore.getState();
    useWikiStore.setState({ viewTab: "review", busy: true, error: null });
    try {
      const answers = await Promise.all([
        wikiClient.reviewQueue(),
        wikiClient.reviewQueue("approved"),
        wikiClient.reviewQueue("flagged"),
        wikiClient.reviewQueue("rejected"),
      ]);
      set({ items: mergeQueues(answers) });
    } catch (e) {
      wiki.setError(translate("wiki.errors.loadReview", { error: errorText(e) }));
    } finally {
      useWikiStore.setState({ busy: false });
    }
  },

  async review(item, verdict) {
    const wiki = useWikiStore.getState();
    if (!(await wiki.confirmDiscard())) return;
    let note = "";
    if (verdict !== "approved") {
      const answer = await wiki.ask({
        kind: "input",
        title: translate("wiki.review.note"),
        message: translate("wiki.review.markBlockAs", { id: item.id, verification: verdictText(verdict) }),
        confirmText: translate("wiki.save"),
      });
      if (typeof answer !== "string") return;
      note = answer.trim();
    }
    try {
      await wikiClient.setMeta(item.id, verificationUpdate(verdict, note));
      await reloadAfterChange();
    } catch {
      // The view stays as it was.
    }
  },

  async editNote(item) {
    const wiki = useWikiStore.getState();
    const answer = await wiki.ask(
      { kind: "input", title: translate("wiki.review.note"), message: item.id, confirmText: translate("wiki.save") },
      reviewNoteOf(item),
    );
    if (typeof answer !== "string") return;
    try {
      await wikiClient.setProperty(item.id, "review_note", answer.trim() || undefined);
    } catch {
      return;
    }
    await get().load();
    if (useWikiStore.getState().selectedBlock === item.id) {
      const block = await wikiClient.getBlock(item.id, false).catch(() => null);
      if (block && useWikiStore.getState().selectedBlock === item.id) useWikiStore.setState({ inspectedBlock: block });
    }
  },

  similar: (item) => set({ text: item.content.slice(0, 80) }),

  async toggleHistory(item) {
    const { histories } = get();
    if (histories[item.id]) {
      const rest = { ...histories };
      delete rest[item.id];
      set({ histories: rest });
      return;
    }
    try {
      const entries = await wikiClient.reviewHistory(item.id);
      set((s) => ({ histories: { ...s.histories, [item.id]: Array.isArray(entries) ? (entries as ReviewHistoryEntry[]) : [] } }));
    } catch (e) {
      useWikiStore.getState().setError(translate("wiki.errors.loadReviewHistory", { error: errorText(e) }));
    }
  },

  async evidence(item) {
    const wiki = useWikiStore.getState();
    const doc = String(item.meta?.source_doc ?? "").trim();
    const locator = String(item.meta?.source_locator ?? "").trim();
    const page = doc ? resolveLinkTarget(wiki.pages, doc) : null;
    const search = useSearchStore.getState();
    if (page) {
      if ((await wiki.guardedOpen(page)) && locator) search.setQuery(locator);
    } else if (doc) await search.searchForTarget(doc);
    else if (locator) await search.searchForTarget(locator);
    else wiki.setError(translate("wiki.errors.noEvidenceSource"));
  },

  async batch(verdict) {
    // The items as they were when the button was pressed.
    const visible = visibleItems(get().items, get());
    const wiki = useWikiStore.getState();
    if (visible.length === 0) return;
    if (!(await wiki.confirmDiscard())) return;
    const confirmed = await wiki.ask({
      kind: "confirm",
      danger: true,
      title: translate("wiki.review.batchDryRun"),
      message: dryRunText(visible, verdict, translate),
    });
    if (confirmed !== true) return;
    useWikiStore.setState({ busy: true, error: null, notice: null });
    try {
      let note = "";
      if (verdict !== "approved") {
        const answer = await wiki.ask({
          kind: "input",
          title: translate("wiki.review.noteForVisible"),
          message: translate("wiki.review.itemCount", { count: visible.length }),
        });
        if (typeof answer !== "string") return;
        note = answer.trim();
      }
      const update = verificationUpdate(verdict, note);
      await Promise.all(visible.map((i) => wikiClient.setMeta(i.id, update)));
      await reloadAfterChange();
      useWikiStore.setState({
        notice: translate("wiki.notices.updatedReviewItems", { count: visible.length, verification: verdictText(verdict) }),
      });
    } catch (e) {
      useWikiStore.setState({ error: translate("wiki.errors.batchReview", { error: errorText(e) }) });
    } finally {
      useWikiStore.setState({ busy: false });
    }
  },
}));
