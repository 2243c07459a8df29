// The script every page of the embedded browser carries (isolated world).
#include "src/browser/scripts.hpp"
namespace mavo_agent_lib::browser {
// Installs window.MAVO_BROWSER once per document; a second run returns at the first check.
// snapshot() rebuilds _refMap, pairing refs such as e1 with a CSS selector and the page's address.
// Methods that take a ref go through _resolveRef, which throws once the address differs, so a
// snapshot must come first. Refs are numbered before duplicates are dropped, so numbers can have
// gaps. Password values leave snapshot, getText, getValue and getAttr as bullets. Large documents
// are read under time budgets, and hasText keeps its place in textSearch between calls. In this
// raw string backslashes reach the page unchanged.
const std::string_view kPageScript = R"MAVOJS(
(function () {
  if (window.MAVO_BROWSER) return;
  const origOpen = window.open;
  window.open = function (url) {
    console.log("MAVO_BROWSER: blocked window.open", url);
    if (url && !String(url).startsWith("javascript:")) window.location.href = url;
    return null;
  };
  const nearestLink = (node) => {
    let el = node && node.nodeType === 1 ? node : node && node.parentElement;
    while (el && el.tagName !== "A") el = el.parentElement;
    return el;
  };
  document.addEventListener("click", (e) => {
    const a = nearestLink(e.target);
    if (!a) return;
    const href = a.getAttribute("href") || "";
    const target = a.getAttribute("target");
    if (!href || href.startsWith("javascript:") || href.startsWith("#")) return;
    if (["_blank", "_new", "_parent", "_top"].includes(target)) {
      e.preventDefault();
      e.stopPropagation();
      a.removeAttribute("target");
      window.location.href = href;
    }
  }, true);
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 1) return;
    const a = nearestLink(e.target);
    if (!a) return;
    const href = a.getAttribute("href") || "";
    if (!href || href.startsWith("javascript:")) return;
    e.preventDefault();
    window.location.href = href;
  }, true);
  document.addEventListener("auxclick", (e) => { if (e.button === 1) e.preventDefault(); }, true);

  const INTERACTIVE = 'a, button, input, textarea, select, summary, label, [onclick], [tabindex]:not([tabindex="-1"]), [role="button"], [role="link"], [role="menuitem"], [role="option"], [role="tab"], [role="checkbox"], [role="radio"], [role="switch"], [role="row"], [role="cell"], [role="gridcell"], tr[onclick], td[onclick], li[onclick], div[onclick], [data-href], [data-action], [data-testid], [data-test], [aria-label]';
  const CONTENT = "h1, h2, h3, article, main, section, p";
  const renderedText = (el) => (el.innerText || el.textContent || "");
  const isPassword = (el) => el.tagName === "INPUT" && String(el.type).toLowerCase() === "password";
  const bullets = (text) => "\u2022".repeat(Array.from(text == null ? "" : String(text)).length);
  // Large documents are read by walking their text with a time budget
  // instead of asking for all of it at once (innerText, a clone of the body):
  // on a page of hundreds of megabytes those never end.
  const LARGE_DOCUMENT = 20000;  // elements
  const LARGE_TEXT = 2000000;     // characters
  const isLarge = () => {
    if (document.getElementsByTagName("*").length > LARGE_DOCUMENT) return true;
    if (!document.body) return false;
    const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    let chars = 0;
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      chars += n.length;
      if (chars > LARGE_TEXT) return true;
    }
    return false;
  };
  const SKIPPED = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE"]);
  const BLOCKS = new Set(["ADDRESS", "ARTICLE", "ASIDE", "BLOCKQUOTE", "DD", "DIV", "DL", "DT", "FIGCAPTION", "FIGURE",
    "FOOTER", "FORM", "H1", "H2", "H3", "H4", "H5", "H6", "HEADER", "LI", "MAIN", "NAV", "OL", "P", "PRE", "SECTION",
    "TABLE", "TD", "TH", "TR", "UL", "BODY"]);
  const textWalker = (root, skip) => document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode(n) {
      if (n.nodeType === 1) return SKIPPED.has(n.tagName) || (skip && n.matches(skip)) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_SKIP;
      return NodeFilter.FILTER_ACCEPT;
    },
  });
  const countPoints = (s) => {
    let n = s.length;
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff) n -= 1;
    }
    return n;
  };
  const cutPoints = (s, max) => {
    if (s.length <= max) return s;
    let points = 0, i = 0;
    while (i < s.length && points < max) {
      const c = s.charCodeAt(i);
      i += c >= 0xd800 && c <= 0xdbff ? 2 : 1;
      points += 1;
    }
    return s.slice(0, i);
  };
  // The text of `root` (collapsed white space), keeping at most `max`
  // characters and counting the rest until `deadline`.
  const boundedText = (root, skip, max, deadline) => {
    const walker = textWalker(root, skip);
    const parts = [];
    let kept = 0, total = 0, complete = true, steps = 0, lastSpace = true, lastParent = null;
    const take = (raw, first, parent) => {
      let t = raw.replace(/\s+/g, " ");
      // Text of separate blocks is kept apart, as a reader sees it.
      if (first && parent !== lastParent && parent && BLOCKS.has(parent.tagName) && !t.startsWith(" ")) t = " " + t;
      if (lastSpace && t.startsWith(" ")) t = t.slice(1);
      if (!t) return;
      lastSpace = t.endsWith(" ");
      if (kept < max) {
        const piece = cutPoints(t, max - kept);
        parts.push(piece);
        kept += countPoints(piece);
      }
      total += countPoints(t);
    };
    outer: for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if ((++steps & 1023) === 0 && performance.now() > deadline) { complete = false; break; }
      const data = n.data;
      const parent = n.parentElement;
      // A huge text node is taken in slices, each within the budget.
      for (let at = 0; at < data.length; at += 65536) {
        if (at > 0 && performance.now() > deadline) { complete = false; break outer; }
        take(data.length <= 65536 ? data : data.slice(at, at + 65536), at === 0, parent);
      }
      lastParent = parent;
    }
    let text = parts.join("");
    if (text.endsWith(" ") && total === kept) { text = text.slice(0, -1); total -= 1; kept -= 1; }
    return { text, total, complete };
  };
  // The text content of `root`, with a line break where the text passes
  // from one block to another and nothing there separates them ("TOP" and
  // "BOTTOM" in two blocks are not read as "TOPBOTTOM").
  const blockText = (root) => {
    const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const parts = [];
    let lastBlock = null, endsBlank = true;
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      const data = n.data;
      if (!data) continue;
      let block = n.parentElement;
      while (block && block !== root && !BLOCKS.has(block.tagName)) block = block.parentElement;
      if (block !== lastBlock && !endsBlank && !/^\s/.test(data)) parts.push("\n");
      parts.push(data);
      lastBlock = block;
      endsBlank = /\s$/.test(data);
    }
    return parts.join("");
  };
  const EXCLUDED = 'script, style, nav, header, footer, aside, .ad, .advertisement, .sidebar, .menu, .nav, .comments, .social, .share, [role="navigation"], [role="banner"], [role="contentinfo"]';
  const CONTENT_SELECTORS = ["article", '[role="main"]', "main", ".content", ".post-content", ".article-content", "#content", "#main", ".entry-content", ".blog-post", ".story-body"];
  // A selector that tests a value attribute would tell a preset password
  // character by character ("[value^=a]", "[value^=ab]", ...): while the
  // page holds a password field it is refused. CSS escapes are read first
  // ("[v\\61lue]" names the same attribute).
  const PASSWORD_SELECTOR = "Selectors that test the value of a field are refused on a page with a password field";
  const guardSelector = (selector) => {
    const plain = String(selector)
      .replace(/\\([0-9a-fA-F]{1,6})\s?/g, (m, hex) => String.fromCodePoint(Math.min(parseInt(hex, 16), 0x10ffff) || 0xfffd))
      .replace(/\\(.)/g, "$1");
    if (!/\[\s*(?:[^\]|=\s]*\|)?value\s*(?:[~|^$*]?=|\])/i.test(plain)) return;
    for (const el of document.querySelectorAll("input")) if (isPassword(el)) throw new Error(PASSWORD_SELECTOR);
  };
  // A search for a text that carries on where the last probe stopped, so a
  // large document is searched across several probes.
  let textSearch = null;

  window.MAVO_BROWSER = {
    _refMap: [],
    _snapshotUrl: null,
    async snapshot(options) {
      const o = options || {};
      const limit = typeof o.limit === "number" && isFinite(o.limit) ? o.limit : 50;
      const maxLen = typeof o.max_text_len === "number" && isFinite(o.max_text_len) ? o.max_text_len : 80;
      const includeUrls = o.include_urls !== false;
      const interactiveOnly = o.interactive_only !== false;
      let root = document;
      if (typeof o.selector === "string" && o.selector) {
        guardSelector(o.selector);
        root = document.querySelector(o.selector);
        if (!root) throw new Error("Snapshot selector not found: " + o.selector);
      }
      const sel = interactiveOnly ? INTERACTIVE : INTERACTIVE + ", " + CONTENT;
      const candidates = Array.from(root.querySelectorAll(sel));
      this._refMap = [];
      this._snapshotUrl = window.location.href;
      const origin = window.location.origin;
      const entries = [];
      // Each candidate costs a layout query: a huge document gets a time
      // budget, and the candidates after it are left out.
      const deadline = performance.now() + 2500;
      for (let index = 0; index < candidates.length; index++) {
        if ((index & 255) === 255 && performance.now() > deadline) break;
        const el = candidates[index];
        const box = el.getBoundingClientRect();
        if (box.width <= 0 || box.height <= 0) continue;
        const style = getComputedStyle(el);
        if (style.visibility === "hidden" || style.display === "none") continue;
        const tag = el.tagName.toLowerCase();
        const role = el.getAttribute("role") || null;
        const type = el.type ? String(el.type) : null;
        const pair = this._labelFor(el);
        const text = this._truncate(pair.text, maxLen);
        const name = this._truncate(pair.name, maxLen);
        let value = null;
        if (tag === "input" || tag === "textarea" || tag === "select") {
          const raw = el.value == null ? "" : String(el.value);
          // A password never leaves the page: its length in bullets only.
          value = isPassword(el) ? (raw ? bullets(raw) : null) : this._truncate(raw, maxLen);
        }
        let url = null;
        if (includeUrls) {
          const h = typeof el.href === "string" ? el.href : "";
          url = h || el.getAttribute("href") || el.getAttribute("data-href") || null;
          if (url && origin && origin !== "null" && url.startsWith(origin)) url = url.slice(origin.length) || "/";
        }
        const disabled = el.disabled === true || el.getAttribute("aria-disabled") === "true";
        if (interactiveOnly && text === null && name === null && value === null && url === null &&
            !["input", "textarea", "select", "button"].includes(tag) && !role) continue;
        let score = 0;
        if (["input", "textarea", "select", "button", "a"].includes(tag)) score += 20;
        if (role) score += 12;
        if (text !== null || name !== null) score += 10;
        if (url !== null) score += 4;
        if (disabled) score -= 20;
        score -= Math.min(index / 1000, 5);
        entries.push({ el, index, score, rec: { tag, type, role, name, value, url, text, disabled } });
      }
      entries.sort((a, b) => b.score - a.score || a.index - b.index);
      const taken = entries.slice(0, Math.max(0, Math.trunc(limit)));
      const seen = new Set();
      const result = [];
      taken.forEach((entry, p) => {
        const r = entry.rec;
        const key = [r.tag, r.role, r.type, r.name, r.text, r.url].map((v) => (v == null ? "" : v)).join("\u0001");
        if (seen.has(key)) return;
        seen.add(key);
        const ref = "e" + (p + 1);
        this._refMap.push({ ref, selector: this._getSelector(entry.el), url: this._snapshotUrl });
        result.push({ ref, tag: r.tag, type: r.type, role: r.role, name: r.name, value: r.value, url: r.url, text: r.text, disabled: r.disabled });
      });
      console.log("MAVO_BROWSER snapshot:", result.length, "elements");
      const api = window.__TARNEL_IPC__;
      if (api && typeof api.invoke === "function") {
        try { await api.invoke("save_snapshot_result", { result }); }
        catch (err) { console.error("Failed to send snapshot result:", err); }
      }
      return result;
    },
    _resolveRef(ref) {
      const r = String(ref).replace(/^@/, "");
      const entry = this._refMap.find((x) => x.ref === r);
      if (!entry) throw new Error("Element " + r + " not found");
      if (entry.url !== window.location.href) throw new Error("Element " + r + " is stale after navigation; run snapshot again");
      const el = document.querySelector(entry.selector);
      if (!el) throw new Error("Element " + r + " not found in DOM");
      return el;
    },
    click(ref) {
      const el = this._resolveRef(ref);
      const role = el.getAttribute("role");
      console.log("MAVO_BROWSER click:", ref, "tag:", el.tagName, "role:", role);
      if (role === "row" || el.tagName === "TR") {
        console.log("Detected Gmail row element");
        const t = el.querySelector("[data-thread-id]");
        const id = t && t.getAttribute("data-thread-id");
        if (id) {
          console.log("Found Gmail thread ID:", id);
          const clean = id.replace("#thread-f:", "");
          window.location.hash = "inbox/" + clean;
          console.log("Navigated to Gmail thread:", clean);
          return;
        }
        const link = el.querySelector("a[href]");
        if (link) {
          const href = link.getAttribute("href");
          console.log("Found link in row:", href);
          if (href && !href.startsWith("javascript:")) { window.location.href = href; return; }
        }
      }
      el.focus();
      el.click();
    },
    // The element a fill writes into: a label stands for its control; what
    // takes no text is refused rather than answered with a fill that did
    // nothing.
    _fillTarget(ref) {
      let el = this._resolveRef(ref);
      const name = String(ref).replace(/^@/, "");
      if (el.tagName === "LABEL") {
        const control = el.control;
        if (!control) throw new Error("Element " + name + " is a label without a form control to fill");
        el = control;
      }
      if (el.tagName === "INPUT") {
        const t = String(el.type).toLowerCase();
        if (["button", "submit", "reset", "image", "checkbox", "radio", "file", "hidden"].includes(t))
          throw new Error("Element " + name + " is an input of type " + t + " and cannot be filled");
      } else if (el.tagName !== "TEXTAREA" && el.tagName !== "SELECT" && !el.isContentEditable) {
        throw new Error("Element " + name + " (" + el.tagName.toLowerCase() + ") cannot be filled");
      }
      if (el.disabled === true) throw new Error("Element " + name + " is disabled");
      return el;
    },
    fill(ref, text) {
      const el = this._fillTarget(ref);
      console.log("MAVO_BROWSER fill:", ref, isPassword(el) ? "(password)" : text);
      el.focus();
      if (el.isContentEditable && el.tagName !== "INPUT" && el.tagName !== "TEXTAREA") {
        el.textContent = text;
      } else {
        el.value = "";
        const proto = el.tagName === "INPUT" ? HTMLInputElement.prototype : el.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : null;
        const setter = proto && Object.getOwnPropertyDescriptor(proto, "value");
        if (setter && setter.set) setter.set.call(el, text); else el.value = text;
      }
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
      el.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true }));
      el.dispatchEvent(new KeyboardEvent("keyup", { bubbles: true }));
      // Rich editors and input masks read what was typed from the input
      // event's kind and data, not from the value.
      el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: text }));
    },
    type(ref, text) {
      const el = this._fillTarget(ref);
      el.focus();
      const current = el.isContentEditable && el.value === undefined ? el.textContent : el.value == null ? "" : String(el.value);
      this.fill(ref, current + text);
    },
    press(key) {
      const target = document.activeElement || document.body;
      target.dispatchEvent(new KeyboardEvent("keydown", { key, code: key, bubbles: true, cancelable: true }));
      target.dispatchEvent(new KeyboardEvent("keyup", { key, code: key, bubbles: true, cancelable: true }));
      if (key === "Enter" && target.form) {
        if (typeof target.form.requestSubmit === "function") target.form.requestSubmit(); else target.form.submit();
      }
    },
    focus(ref) { this._resolveRef(ref).focus(); },
    hover(ref) {
      const el = this._resolveRef(ref);
      el.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
      el.dispatchEvent(new MouseEvent("mousemove", { bubbles: true }));
    },
    check(ref, checked) {
      const el = this._resolveRef(ref);
      if ("checked" in el) {
        el.checked = !!checked;
        el.dispatchEvent(new Event("input", { bubbles: true }));
        el.dispatchEvent(new Event("change", { bubbles: true }));
      } else {
        el.click();
      }
    },
    select(ref, value) {
      const el = this._resolveRef(ref);
      if (el.tagName !== "SELECT") throw new Error("Element " + ref + " is not a select");
      el.value = value;
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
    },
    getText(ref) {
      const el = this._resolveRef(ref);
      let text;
      if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") {
        text = isPassword(el) ? bullets(el.value) : (el.value || el.innerText || "");
      } else {
        text = el.innerText || el.textContent || "";
      }
      console.log("MAVO_BROWSER getText:", ref, text.slice(0, 100));
      return text;
    },
    getValue(ref) {
      const el = this._resolveRef(ref);
      if (isPassword(el)) return bullets(el.value);
      return el.value == null ? "" : String(el.value);
    },
    getAttr(ref, attr) {
      const el = this._resolveRef(ref);
      const name = String(attr);
      const lower = name.toLowerCase();
      if (lower === "href" && typeof el.href === "string") return el.href;
      // Attribute names do not depend on case (getAttribute("VALUE") reads
      // "value"): a password's value, current or default, is masked
      // whatever the case it is asked in.
      if (isPassword(el) && (lower === "value" || lower === "defaultvalue"))
        return bullets(lower === "value" ? el.value : el.defaultValue);
      return el.getAttribute(name) || "";
    },
    count(selector) {
      guardSelector(selector);
      return String(document.querySelectorAll(selector).length);
    },
    // Whether an element matches `selector` (a wait for an element).
    hasElement(selector) {
      guardSelector(selector);
      return !!document.querySelector(selector);
    },
    getUrl() { return window.location.href; },
    getTitle() { return document.title; },
    back() { console.log("MAVO_BROWSER back"); history.back(); },
    forward() { console.log("MAVO_BROWSER forward"); history.forward(); },
    scroll(direction) {
      const docEl = document.scrollingElement || document.documentElement || document.body;
      let target = docEl;
      let best = Math.max(0, docEl.scrollHeight - docEl.clientHeight);
      const deadline = performance.now() + 500;
      let steps = 0;
      for (const el of document.querySelectorAll("*")) {
        if ((++steps & 255) === 0 && performance.now() > deadline) break;
        const oy = getComputedStyle(el).overflowY;
        if (oy !== "auto" && oy !== "scroll" && oy !== "overlay") continue;
        const extent = el.scrollHeight - el.clientHeight;
        if (extent > best && el.clientHeight > 0) { best = extent; target = el; }
      }
      const max = Math.max(0, target.scrollHeight - target.clientHeight);
      const h = target === docEl ? window.innerHeight : target.clientHeight;
      const step = Math.max(300, Math.floor(0.9 * h));
      const pos = target.scrollTop;
      let next;
      if (direction === "up") next = Math.max(0, pos - step);
      else if (direction === "top") next = 0;
      else if (direction === "bottom" || direction === "end") next = max;
      else next = Math.min(max, pos + step);
      target.scrollTop = next;
      if (target === docEl || target === document.documentElement || target === document.body) window.scrollTo(0, next);
      console.log("MAVO_BROWSER scroll:", direction, "top:", next, "max:", max);
    },
    state() { return { url: window.location.href, title: document.title, readyState: document.readyState }; },
    // The page's main text: at most `maxChars` characters are returned (the
    // cut is made while collecting), with the count of all of them.
    getContent(maxChars) {
      const max = typeof maxChars === "number" && maxChars >= 0 ? Math.floor(maxChars) : Infinity;
      const whole = (text) => {
        const trimmed = text.trim();
        return { text: cutPoints(trimmed, max), total: countPoints(trimmed), complete: true };
      };
      if (!isLarge()) {
        for (const s of CONTENT_SELECTORS) {
          const el = document.querySelector(s);
          if (!el) continue;
          const text = el.innerText || "";
          if (text.length > 100) return whole(text);
        }
        if (!document.body) return { text: "", total: 0, complete: true };
        const copy = document.body.cloneNode(true);
        copy.querySelectorAll(EXCLUDED).forEach((n) => n.remove());
        return whole(blockText(copy));
      }
      const deadline = performance.now() + 2500;
      for (const s of CONTENT_SELECTORS) {
        const el = document.querySelector(s);
        if (!el) continue;
        if (boundedText(el, null, 101, performance.now() + 200).total > 100) return boundedText(el, null, max, deadline);
      }
      if (!document.body) return { text: "", total: 0, complete: true };
      return boundedText(document.body, EXCLUDED, max, deadline);
    },
    // Whether the page's text holds `needle`; false until the search has
    // covered the whole document.
    hasText(needle) {
      const wanted = String(needle);
      if (!isLarge()) return document.body ? document.body.innerText.includes(wanted) : false;
      const flat = wanted.replace(/\s+/g, " ");
      if (!textSearch || textSearch.needle !== flat || !document.body) {
        if (!document.body) return false;
        textSearch = { needle: flat, walker: textWalker(document.body, null), tail: "", node: null, offset: 0 };
      }
      const deadline = performance.now() + 250;
      const search = textSearch;
      let steps = 0;
      for (;;) {
        if (!search.node) {
          search.node = search.walker.nextNode();
          search.offset = 0;
          if (!search.node) break;
        }
        const data = search.node.data;
        while (search.offset < data.length) {
          const piece = data.slice(search.offset, search.offset + 65536).replace(/\s+/g, " ");
          search.offset += 65536;
          const joined = search.tail + piece;
          if (joined.includes(flat)) { textSearch = null; return true; }
          search.tail = joined.slice(Math.max(0, joined.length - flat.length));
          if (data.length > 65536 && performance.now() > deadline) return false;
        }
        search.node = null;
        if ((++steps & 1023) === 0 && performance.now() > deadline) return false;
      }
      textSearch = null;  // covered: the next probe starts again from the top
      return false;
    },
    _getSelector(el) {
      if (el.id) return "#" + this._cssEscape(el.id);
      const tag = el.tagName.toLowerCase();
      for (const attr of ["data-testid", "data-test", "name", "aria-label"]) {
        const v = el.getAttribute(attr);
        if (!v) continue;
        const candidate = tag + "[" + attr + '="' + this._attrEscape(v) + '"]';
        try { if (document.querySelectorAll(candidate).length === 1) return candidate; } catch (e) {}
      }
      const parts = [];
      let node = el;
      while (node && node.nodeType === 1) {
        if (node !== el && node.id) { parts.unshift("#" + this._cssEscape(node.id)); break; }
        let part = node.tagName.toLowerCase();
        let n = 1;
        for (let s = node.previousElementSibling; s; s = s.previousElementSibling) if (s.tagName === node.tagName) n += 1;
        if (n > 1) part += ":nth-of-type(" + n + ")";
        parts.unshift(part);
        node = node.parentElement;
      }
      return parts.join(" > ");
    },
    _labelFor(el) {
      let name = el.getAttribute("aria-label") || el.getAttribute("title") || el.getAttribute("placeholder") || (typeof el.name === "string" ? el.name : "") || "";
      if (!name && el.id) {
        const label = document.querySelector('label[for="' + this._attrEscape(el.id) + '"]');
        if (label) name = renderedText(label);
      }
      const text = name || el.getAttribute("data-tooltip") || renderedText(el) || "";
      return { name: name.trim(), text: text.replace(/\s+/g, " ").trim() };
    },
    // Cut by characters (code points): a cut through a pair of UTF-16
    // halves would leave half a character that no reader takes.
    _truncate(text, maxLen) {
      const t = (text || "").replace(/\s+/g, " ").trim();
      if (countPoints(t) <= maxLen) return t || null;
      return cutPoints(t, Math.max(0, maxLen - 1)).replace(/\s+$/, "") + "\u2026";
    },
    _cssEscape(text) {
      if (window.CSS && typeof CSS.escape === "function") return CSS.escape(text);
      return String(text).replace(/[^a-zA-Z0-9_-]/g, (c) => "\\" + c);
    },
    _attrEscape(text) { return String(text).replace(/\\/g, "\\\\").replace(/"/g, '\\"'); },
  };
  void origOpen;
  console.log("[Mavo Browser] Helper script loaded");
})();
)MAVOJS";
}  // namespace mavo_agent_lib::browser
