import { describe, expect, it } from "vitest";
import { BIDI_CONTROL, showBidiControls } from "./text";

// Each character a text from outside may carry to change its direction: the
// ones that reorder what follows are shown as codes, the marks that ordinary
// right-to-left text carries are shown as written.
describe("direction controls in text from outside", () => {
  it.each<[string, string, string]>([
    ["left-to-right embedding", "a\u202Ab", "a[U+202A]b"],
    ["right-to-left embedding", "a\u202Bb", "a[U+202B]b"],
    ["pop directional formatting", "a\u202Cb", "a[U+202C]b"],
    ["left-to-right override", "a\u202Db", "a[U+202D]b"],
    ["right-to-left override", "invoice\u202Etxt.exe", "invoice[U+202E]txt.exe"],
    ["left-to-right isolate", "a\u2066b", "a[U+2066]b"],
    ["right-to-left isolate", "a\u2067b", "a[U+2067]b"],
    ["first strong isolate", "a\u2068b", "a[U+2068]b"],
    ["pop directional isolate", "a\u2069b", "a[U+2069]b"],
    ["right-to-left mark", "\u05E9\u05DC\u05D5\u05DD\u200F \u05E2\u05D5\u05DC\u05DD", "\u05E9\u05DC\u05D5\u05DD\u200F \u05E2\u05D5\u05DC\u05DD"],
    ["left-to-right mark", "\u05E9\u05DC\u05D5\u05DD C++\u200E!", "\u05E9\u05DC\u05D5\u05DD C++\u200E!"],
    ["Arabic letter mark", "\u0627\u0644\u061C\u0661\u0662", "\u0627\u0644\u061C\u0661\u0662"],
    ["marks beside an override", "\u200F\u202E\u200E", "\u200F[U+202E]\u200E"],
    ["a character of another plane beside a control", "\u{20BB7}\u202E\u{1F600}", "\u{20BB7}[U+202E]\u{1F600}"],
  ])("%s", (_what, text, shown) => {
    expect(showBidiControls(text)).toBe(shown);
    expect(BIDI_CONTROL.test(shown)).toBe(false);
  });
});
