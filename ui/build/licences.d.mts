export interface LicenceRow {
  name: string;
  version: string;
  licence: string;
  source: "debian" | "npm";
}
export function shellArray(script: string, name: string): string[];
export function debianLicence(text: string): string;
export function collectLicences(root: string, docDir?: string): LicenceRow[];
export function licencesPlugin(root: string): {
  name: string;
  resolveId(source: string): string | null;
  load(this: { addWatchFile(path: string): void }, source: string): string | null;
};
