// The list of open-source packages that the program ships or links, read at
// build time from the build's own package lists: the libraries of the Debian
// list of scripts/setup.sh, named as the program carries them (the shared
// libraries their development packages bring, licences from those packages'
// copyright files), the grammar packs compiled in, and the runtime dependencies of the
// page and of the token rank table with their lock files. Build tools, test
// frameworks and the reference tools of the tests are not part of the program
// and are left out. The page imports the result as the module
// "virtual:licences".
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

/** Words of the `NAME=( ... )` array of a shell script, comments left out. */
export function shellArray(script, name) {
  const start = script.indexOf(`${name}=(`);
  if (start < 0) return [];
  const words = [];
  const lines = script.slice(start + name.length + 2).split("\n");
  for (const line of lines) {
    // A comment may hold a parenthesis of its own: drop it before looking for the end.
    const code = line.replace(/#.*$/, "");
    const end = code.indexOf(")");
    const text = end >= 0 ? code.slice(0, end) : code;
    words.push(...text.split(/\s+/).filter(Boolean));
    if (end >= 0) break;
  }
  return words;
}

/** The quoted entries of such an array ("name version sum" lines). */
function quotedEntries(script, name) {
  const start = script.indexOf(`${name}=(`);
  if (start < 0) return [];
  const end = script.indexOf("\n)", start);
  return [...script.slice(start, end < 0 ? undefined : end).matchAll(/"([^"]+)"/g)].map((m) => m[1].split(/\s+/));
}

const KNOWN = [
  [/GNU Lesser General Public License|\bLGPL/, "LGPL"],
  [/GNU General Public License|\bGPL/, "GPL"],
  [/Apache License/, "Apache-2.0"],
  [/Boost Software License/, "BSL-1.0"],
  [/Permission is hereby granted, free of charge/, "MIT"],
  [/\bBSD\b|Redistribution and use in source and binary forms/, "BSD"],
  [/public domain/i, "public-domain"],
];

// Libraries in the Debian list that the program neither links nor includes:
// the test frameworks, and the diff library (the program's diffs are its own).
const NOT_IN_PROGRAM = new Set(["libgtest-dev", "libgmock-dev", "libdtl-dev"]);

/**
 * Whether a Debian package of the list is a library the program links (or
 * compiles in, for header-only ones): its development package. Compilers,
 * build tools, fonts, the test display and the tests' reference tools are not.
 */
export function linkedLibrary(name) {
  return name.endsWith("-dev") && !NOT_IN_PROGRAM.has(name);
}

/**
 * The installed Debian packages as dpkg knows them: name -> {source, version,
 * depends (names)}. Empty where dpkg is not there to ask.
 */
export function installedPackages() {
  let out = "";
  try {
    out = execFileSync("dpkg-query", ["-W", "-f=${Package}\t${source:Package}\t${Version}\t${Depends}\n"], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
      maxBuffer: 64 * 1024 * 1024,
    });
  } catch {
    return new Map();
  }
  return parsePackages(out);
}

/** Lines of "name, source, version, depends" (tab-separated) as installedPackages gives them. */
export function parsePackages(text) {
  const packages = new Map();
  for (const line of text.split("\n")) {
    const [name, source, version, depends = ""] = line.split("\t");
    if (!name || !source) continue;
    // "a (>= 1), b | c": each alternative's name.
    const names = depends.split(/[,|]/).map((d) => d.trim().split(/[\s(:]/)[0]).filter(Boolean);
    packages.set(name, { source, version: version ?? "", depends: names });
  }
  return packages;
}

// A Debian shared-library package: named after its library ("libcurl4",
// "zlib1g"), never a development, debug or documentation package.
const SHARED_LIBRARY = /^(?:lib|zlib)[^\s]*$/;
const NOT_RUNTIME = /-(?:dev|dbg|doc|bin|common|data|tools|devtools)$/;

/**
 * What the program carries of a development package of the list: the shared
 * libraries of the same source that it brings (what the program links at
 * run time), each {name, version}; for headers compiled in (no such
 * library), the library's source package itself. Without dpkg's records, the
 * package's own name.
 */
export function carriedPackages(dev, packages) {
  const record = packages.get(dev);
  if (!record) return [{ name: dev, version: "" }];
  const libraries = record.depends.filter((d) => {
    const dep = packages.get(d);
    return dep && dep.source === record.source && SHARED_LIBRARY.test(d) && !NOT_RUNTIME.test(d);
  });
  if (libraries.length === 0) return [{ name: record.source, version: record.version }];
  return libraries.map((name) => ({ name, version: packages.get(name).version }));
}

/** The licence named by a Debian copyright file. */
export function debianLicence(text) {
  if (/^Format:/m.test(text)) {
    const paragraphs = text.split(/\n\s*\n/);
    const ordered = [
      ...paragraphs.filter((p) => /^Files:\s*\*\s*$/m.test(p)),
      ...paragraphs.filter((p) => /^Files:/m.test(p)),
      ...paragraphs,
    ];
    for (const p of ordered) {
      const m = /^License:[ \t]*(\S[^\n]*)$/m.exec(p);
      if (m) return m[1].trim();
    }
  }
  // The licence the text names first: a file that offers a second one
  // ("... may instead be distributed under the GPL") names the main one first.
  let first = { at: Infinity, licence: "see copyright" };
  for (const [pattern, licence] of KNOWN) {
    const at = text.search(pattern);
    if (at >= 0 && at < first.at) first = { at, licence };
  }
  return first.licence;
}

function readText(path) {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return null;
  }
}

/** Rows {name, version, licence, source} from the repository at `root`. */
export function collectLicences(root, docDir = "/usr/share/doc", packages = installedPackages()) {
  const rows = [];
  const seen = new Set();
  const add = (row) => {
    if (seen.has(row.name)) return;
    seen.add(row.name);
    rows.push(row);
  };
  const setup = readFileSync(join(root, "scripts", "setup.sh"), "utf8");
  for (const dev of shellArray(setup, "DEB_PACKAGES").filter(linkedLibrary)) {
    for (const { name, version } of carriedPackages(dev, packages)) {
      const copyright = readText(join(docDir, name, "copyright")) ?? readText(join(docDir, dev, "copyright"));
      add({ name, version, licence: copyright === null ? "see copyright" : debianLicence(copyright), source: "debian" });
    }
  }
  for (const [name, version] of quotedEntries(setup, "GRAMMARS")) {
    const pack = readText(join(root, ".cache", "grammars", `${name}-${version}`, "package.json"));
    let licence = "see package";
    if (pack !== null) licence = JSON.parse(pack).license ?? licence;
    add({ name, version, licence, source: "npm" });
  }
  const lockFiles = [
    [join(root, "ui", "package.json"), join(root, "ui", "package-lock.json")],
    [join(root, "mavo-base", "tokenizer", "package.json"), join(root, "mavo-base", "tokenizer", "package-lock.json")],
  ];
  for (const [manifestPath, lockPath] of lockFiles) {
    if (!existsSync(manifestPath)) continue;
    const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
    const lock = existsSync(lockPath) ? JSON.parse(readFileSync(lockPath, "utf8")) : { packages: {} };
    // What the bundle or the program carries: the dependencies, not the tools that build or test it.
    const names = Object.keys(manifest.dependencies ?? {});
    for (const name of names) {
      const entry = lock.packages?.[`node_modules/${name}`] ?? {};
      add({ name, version: entry.version ?? "", licence: entry.license ?? "see package", source: "npm" });
    }
  }
  return rows;
}

/** The Vite plugin that serves the list as "virtual:licences". */
export function licencesPlugin(root) {
  const id = "virtual:licences";
  const resolved = "\0" + id;
  return {
    name: "tarnel-licences",
    resolveId: (source) => (source === id ? resolved : null),
    load(source) {
      if (source !== resolved) return null;
      for (const f of ["scripts/setup.sh", "ui/package.json", "ui/package-lock.json"]) this.addWatchFile(join(root, f));
      return `export default ${JSON.stringify(collectLicences(root))};`;
    },
  };
}
