// Cutting text between characters: a character outside the first plane (an
// emoji, "𠮷") is two UTF-16 code units, and half of one shows as a broken mark.

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/** `end`, or one less when it falls between the two halves of a character. */
export function cutEnd(text: string, end: number): number {
  return end > 0 && end < text.length && isHighSurrogate(text.charCodeAt(end - 1)) && isLowSurrogate(text.charCodeAt(end))
    ? end - 1
    : end;
}

/** `start`, or one more when it falls between the two halves of a character. */
export function cutStart(text: string, start: number): number {
  return start > 0 && start < text.length && isHighSurrogate(text.charCodeAt(start - 1)) && isLowSurrogate(text.charCodeAt(start))
    ? start + 1
    : start;
}

// Direction controls that reorder what follows them: embeddings and
// overrides (U+202A-U+202E) and isolates (U+2066-U+2069). Obeyed, a file
// named "invoice\u202Etxt.exe" reads as "invoiceexe.txt". The direction marks
// (U+200E, U+200F, U+061C) are not among them: they only lend a direction to
// the neutral characters beside them, as ordinary Hebrew and Arabic text
// carries them, and are shown as written.
export const BIDI_CONTROL = /[\u202A-\u202E\u2066-\u2069]/;
const BIDI_CONTROLS = new RegExp(BIDI_CONTROL.source, "g");

/**
 * The text with each direction control written as a visible mark ("[U+202E]"):
 * how every view shows a name or text the user did not write.
 */
export function showBidiControls(text: string): string {
  return BIDI_CONTROL.test(text)
    ? text.replace(BIDI_CONTROLS, (c) => `[U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}]`)
    : text;
}
