// The one way HTML the user did not write reaches the page: a model's answer,
// a wiki page, anything read from a file or a site. Every view that shows such
// HTML takes it from here. Whatever the view, it keeps: no `style` (a page
// could lay a fixed layer over the whole window), no class of the page's own
// that places an element (the same layer, by name), no `id` or `name` (an
// element could take the name of one of the window's own, as
// "message-input"), no forms, inputs, buttons, style elements or event
// attributes, nothing that enters the window's top layer or its focus order.
// The chat's messages have short fixed lists; the wiki's reading view has the
// sanitiser's own lists with the wiki's markers and formulas added. Each view
// that shows the result holds it in a box of its own that clips what it
// holds and is where anything in it is placed from (the chat's
// .markdown-content, the wiki's .wiki-reading). The check in
// untrustedHtml.test.tsx finds HTML put into the page anywhere else.
import DOMPurify, { type Config } from "dompurify";
import { BIDI_CONTROL, showBidiControls } from "./text";

/**
 * basic: the user's own messages; extended: the model's answers (images, details);
 * wiki: a wiki page in its reading view (the sanitiser's lists and the wiki's markers).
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
// The wiki adds to the sanitiser's own lists (which hold b, i, u, s, mark,
// small, abbr, dl, caption, figure, colspan, rowspan, dir and the rest of
// plain formatting): formulas as MathML, block anchors and references with
// their block, page links and embeds with their target.
const WIKI_TAGS = [
  "span", "div", "img", "math", "semantics", "annotation", "mrow", "mi", "mn", "mo", "msup", "msub", "msubsup",
  "mfrac", "msqrt", "mroot", "mtext", "ms", "mtable", "mtr", "mtd", "munder", "mover", "munderover", "mpadded",
  "mspace", "menclose", "none", "input",
];
const WIKI_ATTRS = [
  "class", "src", "alt", "title", "data-block-id", "data-target", "xmlns", "encoding", "aria-hidden", "checked",
  "disabled", "type", "mathvariant", "stretchy", "fence", "separator", "accent", "accentunder", "rowspan",
  "columnspan", "columnalign", "scriptlevel",
];
const FORBIDDEN_TAGS = ["script", "object", "embed", "iframe", "form", "button", "style", "select", "textarea"];
// Beyond the chat's short lists, the sanitiser's own would let through: the
// rest of a form's controls; <bdo>, which reverses its text as a direction
// override does ("invoice<bdo dir=rtl>txt.exe</bdo>"); an open <dialog>,
// which the engine lays over the text around it; a popover or an invoked
// command, which the window draws above everything else however its box
// clips; a tab index, which takes the focus from the window's own fields.
const WIKI_FORBIDDEN_TAGS = [...FORBIDDEN_TAGS, "option", "optgroup", "datalist", "bdo", "dialog"];
const FORBIDDEN_ATTRS = ["style", "id", "name", "form", "formaction"];
const WIKI_FORBIDDEN_ATTRS = [
  ...FORBIDDEN_ATTRS, "tabindex", "popover", "popovertarget", "popovertargetaction", "command", "commandfor",
];
// A task list's box is an input, the one input that may stay: a disabled check box.
const CHECKBOX_ATTRS = new Set(["type", "checked", "disabled", "class"]);
const ALIGNMENTS = new Set(["left", "right", "center"]);
// Addresses keep only these schemes (or none); data: survives only as an image source.
const ALLOWED_URI =
  /^(?:(?:https?|ftps?|mailto|tel|callto|sms|cid|xmpp|matrix):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

const COMMON: Config = {
  ALLOW_DATA_ATTR: false,
  ALLOWED_URI_REGEXP: ALLOWED_URI,
  SANITIZE_DOM: true,
  // Template-safe mode would cut "${...}", "{{...}}" and "<%...%>" out of
  // the text, code included ("format!(\"{{}} items\")" lost its start).
  // Nothing renders this HTML as a template, so there is nothing to guard.
  SAFE_FOR_TEMPLATES: false,
};

const CONFIGS: Record<Profile, Config> = {
  basic: listed(BASIC_TAGS, BASIC_ATTRS),
  extended: listed(EXTENDED_TAGS, EXTENDED_ATTRS),
  wiki: {
    ...COMMON,
    ADD_TAGS: WIKI_TAGS,
    ADD_ATTR: WIKI_ATTRS,
    FORBID_TAGS: WIKI_FORBIDDEN_TAGS,
    FORBID_ATTR: WIKI_FORBIDDEN_ATTRS,
  },
};

function listed(tags: string[], attrs: string[]): Config {
  return {
    ...COMMON,
    ALLOWED_TAGS: [...tags, "input"],
    ALLOWED_ATTR: attrs,
    FORBID_ATTR: FORBIDDEN_ATTRS,
    FORBID_TAGS: FORBIDDEN_TAGS,
  };
}

/** Cleaning passes made (the wiki counts its passes per page in its tests). */
export const cleanStats = { passes: 0 };

let purifier: ReturnType<typeof DOMPurify> | null = null;

// The page's own classes that place an element anywhere but in the flow of
// its text (fixed, absolute, sticky: its dialogs' backdrops, its notices,
// its panels, the editor's and the libraries' layers). Text the user did not
// write may not name them: a page holding <div class="menu-modal-backdrop">
// would cover the whole window, menu and status bar included, and one
// holding <div class="browser-placeholder"> the chat and the workspace, as a
// style attribute would. Every class of such a rule's selector counts
// (".a > div" places the div of any ".a"). Read from the page's style
// sheets as they stand, and again when one is added or grows (a lazily
// loaded view, the editor's generated rules).
const IN_FLOW = new Set(["", "static", "relative"]);
let placedByPage: { key: string; names: Set<string> } | null = null;
// The classes the pass under way drops.
let placedNow: Set<string> = new Set();

function pageSheets(): CSSStyleSheet[] {
  return [...Array.from(document.styleSheets), ...(document.adoptedStyleSheets ?? [])];
}

function rulesOf(sheet: CSSStyleSheet): CSSRuleList | undefined {
  try {
    return sheet.cssRules;
  } catch {
    // A sheet of another origin cannot be read; the page loads none.
    return undefined;
  }
}

function classesThatPlace(): Set<string> {
  const sheets = pageSheets();
  const key = sheets.map((sheet) => rulesOf(sheet)?.length ?? 0).join(",");
  if (placedByPage && placedByPage.key === key) return placedByPage.names;
  const names = new Set<string>();
  const visit = (rules: CSSRuleList | undefined) => {
    for (const rule of Array.from(rules ?? [])) {
      const style = (rule as CSSStyleRule).style;
      const selector = (rule as CSSStyleRule).selectorText;
      // Any position but the text's own, a variable's included.
      if (style && selector && !IN_FLOW.has(style.getPropertyValue("position").trim().toLowerCase()))
        for (const m of selector.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) names.add(m[1]);
      // Rules inside @media, @supports, @layer and nested rules.
      if ("cssRules" in rule) visit((rule as CSSGroupingRule).cssRules);
    }
  };
  for (const sheet of sheets) visit(rulesOf(sheet));
  placedByPage = { key, names };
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
      const kept = data.attrValue.split(/\s+/).filter((c) => c && !placedNow.has(c));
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

/** HTML the user did not write, cleaned with the profile's lists. */
export function cleanHtml(html: string | DocumentFragment, profile: Profile): string {
  cleanStats.passes++;
  placedNow = classesThatPlace();
  return thePurifier().sanitize(html, { ...CONFIGS[profile], RETURN_TRUSTED_TYPE: false }) as string;
}

/** cleanHtml's result as nodes, for a view that still changes them (a wiki page's image addresses). */
export function cleanHtmlFragment(html: string, profile: Profile): DocumentFragment {
  cleanStats.passes++;
  placedNow = classesThatPlace();
  return thePurifier().sanitize(html, { ...CONFIGS[profile], RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
}

/** The HTML of nodes (those cleanHtmlFragment made). */
export function fragmentHtml(fragment: DocumentFragment): string {
  const holder = document.createElement("div");
  holder.appendChild(fragment);
  return holder.innerHTML;
}
