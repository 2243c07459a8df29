// The few Node.js interfaces the page's tests and its build configuration
// call (the page itself runs in the web view and has none of them).
declare module "node:child_process" {
  export function execFileSync(
    file: string,
    args: string[],
    options: { input?: string; encoding: "utf-8" },
  ): string;
}
declare module "node:fs" {
  export function existsSync(path: string): boolean;
  export function realpathSync(path: string): string;
  export function readFileSync(path: string, encoding: "utf-8"): string;
  export function mkdtempSync(prefix: string): string;
  export function writeFileSync(path: string, text: string): void;
  export function rmSync(path: string, options: { recursive: boolean; force: boolean }): void;
  export function readdirSync(path: string): string[];
  export function statSync(path: string): { isDirectory(): boolean };
}
declare module "node:os" {
  export function tmpdir(): string;
}
declare module "node:path" {
  export function join(...parts: string[]): string;
  export function dirname(path: string): string;
  export function resolve(...parts: string[]): string;
}
declare module "node:module" {
  export function createRequire(path: string): { resolve(request: string): string };
}
declare const process: { env: Record<string, string | undefined>; cwd(): string };
