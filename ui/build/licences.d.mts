export interface LicenceRow {
  name: string;
  version: string;
  licence: string;
  source: "debian" | "npm";
}
export function shellArray(script: string, name: string): string[];
export function debianLicence(text: string): string;
export interface DebianPackage {
  source: string;
  version: string;
  depends: string[];
}
export function installedPackages(): Map<string, DebianPackage>;
export function parsePackages(text: string): Map<string, DebianPackage>;
export function carriedPackages(dev: string, packages: Map<string, DebianPackage>): { name: string; version: string }[];
export function collectLicences(root: string, docDir?: string, packages?: Map<string, DebianPackage>): LicenceRow[];
export function licencesPlugin(root: string): {
  name: string;
  resolveId(source: string): string | null;
  load(this: { addWatchFile(path: string): void }, source: string): string | null;
};
