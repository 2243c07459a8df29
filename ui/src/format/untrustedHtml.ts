// The one way HTML the user did not write reaches the page: a model's answer,
// a wiki page, anything read from a file or a site. Every view that shows such
// HTML takes it from here, with one allow-list: no `style` (a page could lay a
// fixed layer over the whole window), no `id` or `name` (an element could take
// the name of one of the window's own, as "message-input"), no forms, inputs,
// buttons, style elements or event attributes. Views differ only in what they
// add inside that list (images for the model's answers, the wiki's block and
// link markers). The check in untrustedHtml.test.ts finds HTML put into the
// page anywhere else.
import DOMPurify, { type Config } from "dompurify";
import { BIDI_CONTROL, showBidiControls } from "./text";

/**
 * basic: the user's own messages; extended: the model's answers (images, details);
 * wiki: a wiki page in its reading view (the extended list and the wiki's markers).
 */
export type Profile = "basic" | "extended" | "wiki";

const BASIC_TAGS = [
  "p", "strong", "em", "code", "pre", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote",
  "br", "a", "span", "div", "del", "ins", "sub", "sup", "hr", "table", "thead", "tbody", "tr", "td", "th",
];
const EXTENDED_TAGS = [...BASIC_TAGS, "img", "details", "summary", "kbd", "samp", "var"];
// "align" is kept on table cells only, "type", "checked" and "disabled" on
// task-list check boxes only (the hooks below).
const BASIC_ATTRS = ["href", "target", "rel", "class", "align", "type", "checked", "disabled", "start"];
const EXTENDED_ATTRS = [...BASIC_ATTRS, "src", "alt", "width", "height", "title", "loading"];
// Block anchors and references carry their block, page links and embeds their target.
const WIKI_ATTRS = [...EXTENDED_ATTRS, "data-block-id", "data-target", "aria-hidden"];
const FORBIDDEN_TAGS = ["script", "object", "embed", "iframe", "form", "button", "style", "select", "textarea"];
// A task list's box is an input, the one input that may stay: a disabled check box.
const CHECKBOX_ATTRS = new Set(["type", "checked", "disabled", "class"]);
const ALIGNMENTS = new Set(["left", "right", "center"]);
// Addresses keep only these schemes (or none); data: survives only as an image source.
const ALLOWED_URI =
  /^(?:(?:https?|ftps?|mailto|tel|callto|sms|cid|xmpp|matrix):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

const CONFIGS: Record<Profile, Config> = {
  basic: config(BASIC_TAGS, BASIC_ATTRS),
  extended: config(EXTENDED_TAGS, EXTENDED_ATTRS),
  wiki: config(EXTENDED_TAGS, WIKI_ATTRS),
};

function config(tags: string[], attrs: string[]): Config {
  return {
    ALLOWED_TAGS: [...tags, "input"],
    ALLOWED_ATTR: attrs,
    ALLOW_DATA_ATTR: false,
    FORBID_ATTR: ["style", "id", "name", "form", "formaction"],
    FORBID_TAGS: FORBIDDEN_TAGS,
    ALLOWED_URI_REGEXP: ALLOWED_URI,
    SANITIZE_DOM: true,
    // Template-safe mode would cut "${...}", "{{...}}" and "<%...%>" out of
    // the text, code included ("format!(\"{{}} items\")" lost its start).
    // Nothing renders this HTML as a template, so there is nothing to guard.
    SAFE_FOR_TEMPLATES: false,
  };
}

/** Cleaning passes made (the wiki counts its passes per page in its tests). */
export const cleanStats = { passes: 0 };

let purifier: ReturnType<typeof DOMPurify> | null = null;

// The page's own classes that place an element on the window itself
// (position: fixed: its dialogs' backdrops, its notices, its panels). Text
// the user did not write may not name them: a page holding
// <div class="menu-modal-backdrop"> would cover the whole window, menu and
// status bar included, as a style attribute would. Read from the page's
// style sheets as they stand, and again when a lazily loaded view adds one.
let windowPlaced: { sheets: number; names: Set<string> } | null = null;

function classesPlacedOnWindow(): Set<string> {
  const sheets = document.styleSheets;
  if (windowPlaced && windowPlaced.sheets === sheets.length) return windowPlaced.names;
  const names = new Set<string>();
  const visit = (rules: CSSRuleList | undefined) => {
    for (const rule of Array.from(rules ?? [])) {
      const style = (rule as CSSStyleRule).style;
      const selector = (rule as CSSStyleRule).selectorText;
      if (style && selector && style.getPropertyValue("position").trim().toLowerCase() === "fixed")
        for (const m of selector.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) names.add(m[1]);
      // Rules inside @media, @supports, @layer and nested rules.
      if ("cssRules" in rule) visit((rule as CSSGroupingRule).cssRules);
    }
  };
  for (const sheet of Array.from(sheets)) {
    try {
      visit(sheet.cssRules);
    } catch {
      // A sheet of another origin cannot be read; the page loads none.
    }
  }
  windowPlaced = { sheets: sheets.length, names };
  return names;
}

function thePurifier(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook("uponSanitizeElement", (node, data) => {
    if (data.tagName !== "input" || !(node instanceof Element)) return;
    // Only a task list's box survives, and only as a picture of its state.
    if ((node.getAttribute("type") ?? "").toLowerCase() !== "checkbox") {
      node.parentNode?.removeChild(node);
      return;
    }
    for (const attr of Array.from(node.attributes)) if (!CHECKBOX_ATTRS.has(attr.name)) node.removeAttribute(attr.name);
    node.setAttribute("disabled", "");
  });
  // Direction overrides, embeddings and isolates reorder what follows them
  // ("evil\u202Eexe.txt" reads as a different name): they are shown as
  // visible marks, never obeyed.
  p.addHook("afterSanitizeElements", (node) => {
    if (node.nodeType === Node.TEXT_NODE && BIDI_CONTROL.test(node.textContent ?? ""))
      node.textContent = showBidiControls(node.textContent ?? "");
  });
  p.addHook("uponSanitizeAttribute", (node, data) => {
    const tag = node.nodeName.toLowerCase();
    if (data.attrName === "class") {
      const placed = classesPlacedOnWindow();
      const kept = data.attrValue.split(/\s+/).filter((c) => c && !placed.has(c));
      data.attrValue = kept.join(" ");
      data.keepAttr = kept.length > 0;
    } else if (data.attrName === "align") {
      data.keepAttr = (tag === "td" || tag === "th") && ALIGNMENTS.has(data.attrValue.toLowerCase());
    } else if (data.attrName === "type" || data.attrName === "checked" || data.attrName === "disabled") {
      data.keepAttr = tag === "input";
    } else if (data.attrName === "start") {
      // A numbered list the text starts at another number ("4." after a paragraph that
      // interrupted the count) keeps its first number.
      data.keepAttr = tag === "ol" && /^\d{1,9}$/.test(data.attrValue.trim());
    }
  });
  purifier = p;
  return p;
}

/** HTML the user did not write, cleaned with the one allow-list and the profile's additions. */
export function cleanHtml(html: string | DocumentFragment, profile: Profile): string {
  cleanStats.passes++;
  return thePurifier().sanitize(html, { ...CONFIGS[profile], RETURN_TRUSTED_TYPE: false }) as string;
}

/** cleanHtml's result as nodes, for a view that still changes them (a wiki page's image addresses). */
export function cleanHtmlFragment(html: string, profile: Profile): DocumentFragment {
  cleanStats.passes++;
  return thePurifier().sanitize(html, { ...CONFIGS[profile], RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
}

/** The HTML of nodes (those cleanHtmlFragment made). */
export function fragmentHtml(fragment: DocumentFragment): string {
  const holder = document.createElement("div");
  holder.appendChild(fragment);
  return holder.innerHTML;
}
