export function escapeRegexLiteral(literal: string): string;
export function asciiRegexLiterals(code: string): string;
export function nonAsciiLines(code: string, limit?: number): number[];
export function asciiOutputPlugin(): {
  name: string;
  generateBundle(
    this: { warn(message: string): void },
    options: unknown,
    bundle: Record<string, { type: string; fileName: string; code?: string }>,
  ): void;
};
