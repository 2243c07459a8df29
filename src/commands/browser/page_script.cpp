// The script every page of the embedded browser carries (isolated world).
#include "src/commands/browser/scripts.hpp"
namespace mavo_agent_lib::commands::browser {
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
        root = document.querySelector(o.selector);
        if (!root) throw new Error("Snapshot selector not found: " + o.selector);
      }
      const sel = interactiveOnly ? INTERACTIVE : INTERACTIVE + ", " + CONTENT;
      const candidates = Array.from(root.querySelectorAll(sel));
      this._refMap = [];
      this._snapshotUrl = window.location.href;
      const origin = window.location.origin;
      const entries = [];
      candidates.forEach((el, index) => {
        const box = el.getBoundingClientRect();
        if (box.width <= 0 || box.height <= 0) return;
        const style = getComputedStyle(el);
        if (style.visibility === "hidden" || style.display === "none") return;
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
          value = isPassword(el) ? (raw ? "\u2022".repeat(Array.from(raw).length) : null) : this._truncate(raw, maxLen);
        }
        let url = null;
        if (includeUrls) {
          const h = typeof el.href === "string" ? el.href : "";
          url = h || el.getAttribute("href") || el.getAttribute("data-href") || null;
          if (url && origin && origin !== "null" && url.startsWith(origin)) url = url.slice(origin.length) || "/";
        }
        const disabled = el.disabled === true || el.getAttribute("aria-disabled") === "true";
        if (interactiveOnly && text === null && name === null && value === null && url === null &&
            !["input", "textarea", "select", "button"].includes(tag) && !role) return;
        let score = 0;
        if (["input", "textarea", "select", "button", "a"].includes(tag)) score += 20;
        if (role) score += 12;
        if (text !== null || name !== null) score += 10;
        if (url !== null) score += 4;
        if (disabled) score -= 20;
        score -= Math.min(index / 1000, 5);
        entries.push({ el, index, score, rec: { tag, type, role, name, value, url, text, disabled } });
      });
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
    fill(ref, text) {
      const el = this._resolveRef(ref);
      console.log("MAVO_BROWSER fill:", ref, isPassword(el) ? "(password)" : text);
      el.focus();
      el.value = "";
      const proto = el.tagName === "INPUT" ? HTMLInputElement.prototype : el.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : null;
      const setter = proto && Object.getOwnPropertyDescriptor(proto, "value");
      if (setter && setter.set) setter.set.call(el, text); else el.value = text;
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
      el.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true }));
      el.dispatchEvent(new KeyboardEvent("keyup", { bubbles: true }));
    },
    type(ref, text) {
      const el = this._resolveRef(ref);
      el.focus();
      const current = el.value == null ? "" : String(el.value);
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
        text = isPassword(el) ? "\u2022".repeat(Array.from(el.value || "").length) : (el.value || el.innerText || "");
      } else {
        text = el.innerText || el.textContent || "";
      }
      console.log("MAVO_BROWSER getText:", ref, text.slice(0, 100));
      return text;
    },
    getValue(ref) {
      const el = this._resolveRef(ref);
      if (isPassword(el)) return "\u2022".repeat(Array.from(el.value || "").length);
      return el.value == null ? "" : String(el.value);
    },
    getAttr(ref, attr) {
      const el = this._resolveRef(ref);
      if (attr === "href" && typeof el.href === "string") return el.href;
      if (attr === "value" && isPassword(el)) return "\u2022".repeat(Array.from(el.value || "").length);
      return el.getAttribute(attr) || "";
    },
    count(selector) { return String(document.querySelectorAll(selector).length); },
    getUrl() { return window.location.href; },
    getTitle() { return document.title; },
    back() { console.log("MAVO_BROWSER back"); history.back(); },
    forward() { console.log("MAVO_BROWSER forward"); history.forward(); },
    scroll(direction) {
      const docEl = document.scrollingElement || document.documentElement || document.body;
      let target = docEl;
      let best = Math.max(0, docEl.scrollHeight - docEl.clientHeight);
      for (const el of document.querySelectorAll("*")) {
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
    getContent() {
      console.log("[MAVO_BROWSER] getContent: starting");
      const sels = ["article", '[role="main"]', "main", ".content", ".post-content", ".article-content", "#content", "#main", ".entry-content", ".blog-post", ".story-body"];
      for (const s of sels) {
        const el = document.querySelector(s);
        console.log("[MAVO_BROWSER] getContent: checking selector", s, el ? "found" : "not found");
        if (!el) continue;
        const text = el.innerText || "";
        if (text.length > 100) {
          const trimmed = text.trim();
          console.log("[MAVO_BROWSER] getContent: found via", s, "length:", trimmed.length);
          return trimmed;
        }
      }
      console.log("[MAVO_BROWSER] getContent: no semantic selector found, using fallback");
      if (!document.body) return "";
      const copy = document.body.cloneNode(true);
      copy.querySelectorAll('script, style, nav, header, footer, aside, .ad, .advertisement, .sidebar, .menu, .nav, .comments, .social, .share, [role="navigation"], [role="banner"], [role="contentinfo"]').forEach((n) => n.remove());
      const text = (copy.textContent || "").trim();
      console.log("[MAVO_BROWSER] getContent: fallback method, length:", text.length);
      return text;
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
    _truncate(text, maxLen) {
      const t = (text || "").replace(/\s+/g, " ").trim();
      if (t.length <= maxLen) return t || null;
      return t.slice(0, Math.max(0, maxLen - 1)).replace(/\s+$/, "") + "\u2026";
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
}  // namespace mavo_agent_lib::commands::browser
