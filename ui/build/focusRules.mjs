// Some style rules make the page's engine answer every focus change (a click into a field, a
// menu opened, Tab) with a walk of the whole page: half a second and more with a long
// conversation on it. Two forms were measured so: something styled under an element that is
// NOT focused within, and a nested rule's "focused within" (`&:focus-within .x`) above
// something. Written as "focused within" on a plain selector, the same look costs nothing.
// The page's own sheets use neither form (a test reads them); of the widgets' sheets, the
// build writes nested rules out in full (CSS_TARGET), and the code editor's hover sheet has
// one rule of the first form, which it writes in the cheap form here.

/** A selector of the costly form. */
export const NOT_FOCUSED_WITHIN_ABOVE = /:not\([^)]*:focus-within[^)]*\)[^\s>+~]*(?:\s*[>+~]\s*|\s+)[^\s>+~]/;
/** A nested rule's "focused within" above something: the engine reads the parent as one
 * opaque condition and walks the page at each focus change as for the form above. */
export const NESTED_FOCUSED_WITHIN_ABOVE = /&[^\s>+~,{]*:focus-within[^\s>+~,{]*(?:\s*[>+~]\s*|\s+)[^\s>+~]/;
/** The engines the style sheets are written for: old enough that the bundler writes nested
 * rules out in full (as plain selectors), which the page's engine reads cheaply. */
export const CSS_TARGET = ["safari15"];

// The editor's hover pointer is drawn thicker while its hover is locked and not focused;
// the rule right after it sets the border for a focused hover, with the same specificity,
// so dropping the "not focused within" changes nothing drawn while that rule follows.
const HOVER_LOCKED = ".workbench-hover-container:not(:focus-within).locked .workbench-hover-pointer:after";
const HOVER_LOCKED_CHEAP = ".workbench-hover-container.locked .workbench-hover-pointer:after";
const HOVER_FOCUSED = /\.workbench-hover-container:focus-within \.workbench-hover-pointer:after\s*\{[^}]*border-right:[^}]*border-bottom:/;

/** The sheet with its costly rules that have a cheap form of the same look written that way. */
export function cheapFocusRules(css) {
  const at = css.indexOf(HOVER_LOCKED);
  if (at < 0 || !HOVER_FOCUSED.test(css.slice(at))) return css;
  return css.slice(0, at) + HOVER_LOCKED_CHEAP + css.slice(at + HOVER_LOCKED.length);
}

/** The costly selectors left in a sheet. */
export function costlyFocusSelectors(css) {
  const bare = css.replace(/\/\*[\s\S]*?\*\//g, "");
  return [...bare.matchAll(/([^{}]+)\{/g)]
    .flatMap((m) => m[1].split(",").map((s) => s.trim()))
    .filter((s) => s && (NOT_FOCUSED_WITHIN_ABOVE.test(s) || NESTED_FOCUSED_WITHIN_ABOVE.test(s)));
}

/** The build step: every style sheet in its cheap form, with a warning naming what is left. */
export function focusRulesPlugin() {
  return {
    name: "tarnel:focus-rules",
    // After the bundler's own style sheet step, which writes the page's one style sheet in its
    // generateBundle; a plugin of the normal order would run before it and not see the sheet.
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "asset" || !file.fileName.endsWith(".css")) continue;
        const css = cheapFocusRules(String(file.source));
        file.source = css;
        const left = costlyFocusSelectors(css);
        if (left.length) this.warn(`${file.fileName} styles under an element not focused within (each focus change walks the page): ${left.join(", ")}`);
      }
    },
  };
}
