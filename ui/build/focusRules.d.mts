export const NOT_FOCUSED_WITHIN_ABOVE: RegExp;
export const NESTED_FOCUSED_WITHIN_ABOVE: RegExp;
export const CSS_TARGET: string[];
export function cheapFocusRules(css: string): string;
export function costlyFocusSelectors(css: string): string[];
export function focusRulesPlugin(): {
  name: string;
  enforce: "post";
  generateBundle(
    this: { warn(message: string): void },
    options: unknown,
    bundle: Record<string, { type: string; fileName: string; source?: string | Uint8Array }>,
  ): void;
};
