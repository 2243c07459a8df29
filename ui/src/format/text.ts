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
