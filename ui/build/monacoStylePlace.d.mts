export const STYLE_MODULE: RegExp;
export function withStylePlace(code: string): string | null;
export function monacoStylePlacePlugin(): {
  name: string;
  transform(this: { error(message: string): never }, code: string, id: string): { code: string; map: null } | null;
};
