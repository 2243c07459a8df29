import { beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import licences from "virtual:licences";
import { carriedPackages, debianLicence, parsePackages, shellArray } from "../../build/licences.mjs";
import { useAppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import { CreditsDialog, HelpDialog } from "./HelpDialogs";

const pristine = useAppStore.getState();
beforeEach(async () => {
  useAppStore.setState(pristine, true);
  await i18n.changeLanguage("en");
});

describe("help dialog", () => {
  it("lists the shortcuts with English key caps in both languages, and the version", async () => {
    await i18n.changeLanguage("zh");
    useAppStore.getState().setShowHelp(true);
    render(<HelpDialog />);
    const caps = [...document.querySelectorAll(".key-cap")].map((e) => e.textContent);
    expect(caps).toEqual(["Enter", "Shift + Enter", "Ctrl + C", "Ctrl/Cmd + M", "Tab", "Ctrl + Tab / Ctrl + Shift + Tab", "F1", "Esc"]);
    // The way out of the terminal, which keeps Tab for the shell, is told in the user's language.
    expect(screen.getByText("离开终端（终端内的其他按键，包括 Tab 和 Esc，留给 shell）")).toBeTruthy();
    expect(screen.getByText("Tarnel - 一个 AI 智能体。")).toBeTruthy();
    expect(screen.getByTestId("help-version").textContent).toMatch(/: 1\.0\.2$/);
    fireEvent.click(screen.getByTestId("help-dialog"));
    expect(useAppStore.getState().showHelp).toBe(false);
  });
});

describe("licences dialog", () => {
  it("shows one row per package of this build with its licence", () => {
    useAppStore.getState().setShowCredits(true);
    render(<CreditsDialog />);
    expect(screen.getByText("This project uses the following open source packages:")).toBeTruthy();
    const rows = screen.getAllByTestId("credits-row");
    expect(rows).toHaveLength(licences.length);
    const names = licences.map((r) => r.name);
    expect(new Set(names).size).toBe(names.length);
    // The three lists all reach the dialog: the Debian list, the grammar packs and the page's packages.
    const byName = new Map(licences.map((r) => [r.name, r]));
    expect(byName.get("libwebkit2gtk-4.1-0")?.source).toBe("debian");
    expect(byName.get("libcurl4")?.version).toMatch(/^\d/);
    // Headers compiled in are named by their library, not by the package that builds with them.
    expect(byName.get("boost1.81")?.licence).toBe("BSL-1.0");
    expect(licences.filter((r) => r.source === "debian" && r.name.endsWith("-dev")).map((r) => r.name)).toEqual([]);
    expect(byName.get("tree-sitter-c")?.licence).toBe("MIT");
    expect(byName.get("react")).toMatchObject({ source: "npm", licence: "MIT" });
    expect(byName.get("dompurify")?.version).toMatch(/^\d+\.\d+\.\d+$/);
    expect(byName.get("tiktoken")?.source).toBe("npm");
    // Build tools, test frameworks, test-only tools and a library nothing includes are not packages of the program.
    for (const tool of ["build-essential", "cmake", "ccache", "git", "ninja-build", "xvfb", "libgtest-dev", "ripgrep", "pandoc", "fonts-noto-cjk", "vite", "vitest", "typescript", "jsdom", "libdtl-dev"])
      expect(byName.has(tool), tool).toBe(false);
    fireEvent.click(screen.getByText("Close"));
    expect(useAppStore.getState().showCredits).toBe(false);
  });

  it("reads the package list and the copyright files as the build finds them", () => {
    const script = 'X=1\nDEB_PACKAGES=(\n  a b   # c d\n  # whole line\n  e\n)\nOTHER=(f)\n';
    expect(shellArray(script, "DEB_PACKAGES")).toEqual(["a", "b", "e"]);
    expect(shellArray("P=(one two) # x", "P")).toEqual(["one", "two"]);
    expect(shellArray("P=(\n  one # (see two)\n  two\n)\n", "P")).toEqual(["one", "two"]);
    const dep5 = [
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
      "Upstream-Name: x",
      "",
      "Files: debian/*",
      "License: GPL-2+",
      "",
      "Files: *",
      "Copyright: someone",
      "License: BSD-3-clause",
      "",
      "License: BSD-3-clause",
      " text",
    ].join("\n");
    expect(debianLicence(dep5)).toBe("BSD-3-clause");
    expect(debianLicence("Format: x\n\nFiles: *\nLicense:\n text\n\nFiles: a\nLicense: MIT\n")).toBe("MIT");
    expect(debianLicence("This package is under the GNU Lesser General Public License")).toBe("LGPL");
    expect(debianLicence("nothing known here")).toBe("see copyright");
    // A file that offers the GPL instead names its main licence first.
    const dual = "Redistribution and use in source and binary forms ...\nmay be distributed under the terms of the GNU General Public License (GPL)";
    expect(debianLicence(dual)).toBe("BSD");
  });

  it("names what the program carries of a development package: its shared libraries, or the headers' library", () => {
    const packages = parsePackages(
      [
        "libcurl4-openssl-dev\tcurl\t7.88\tlibcurl4 (= 7.88)",
        "libcurl4\tcurl\t7.88\tlibc6 (>= 2.34), libssl3 (>= 3)",
        "libssl3\topenssl\t3.0\t",
        "libicu-dev\ticu\t72.1\tlibicu72 (= 72.1), icu-devtools (>= 72.1), libc6-dev | libc-dev",
        "libicu72\ticu\t72.1\t",
        "icu-devtools\ticu\t72.1\t",
        "libboost1.81-dev\tboost1.81\t1.81.0-5\tlibstdc++-12-dev",
        "libwebkit2gtk-4.1-dev\twebkit2gtk\t2.50\tlibwebkit2gtk-4.1-0 (= 2.50), gir1.2-webkit2-4.1 (= 2.50), libjavascriptcoregtk-4.1-dev (= 2.50)",
        "libwebkit2gtk-4.1-0\twebkit2gtk\t2.50\t",
        "gir1.2-webkit2-4.1\twebkit2gtk\t2.50\t",
        "libjavascriptcoregtk-4.1-dev\twebkit2gtk\t2.50\t",
        "zlib1g-dev\tzlib\t1:1.2.13\tzlib1g (= 1:1.2.13), libc6-dev | libc-dev",
        "zlib1g\tzlib\t1:1.2.13\t",
        "",
      ].join("\n"),
    );
    const cases: [string, { name: string; version: string }[]][] = [
      ["libcurl4-openssl-dev", [{ name: "libcurl4", version: "7.88" }]],
      ["libicu-dev", [{ name: "libicu72", version: "72.1" }]],
      ["libboost1.81-dev", [{ name: "boost1.81", version: "1.81.0-5" }]],
      ["libwebkit2gtk-4.1-dev", [{ name: "libwebkit2gtk-4.1-0", version: "2.50" }]],
      ["zlib1g-dev", [{ name: "zlib1g", version: "1:1.2.13" }]],
      ["libunknown-dev", [{ name: "libunknown-dev", version: "" }]],
    ];
    for (const [dev, carried] of cases) expect(carriedPackages(dev, packages), dev).toEqual(carried);
    // Without dpkg's records the list still builds, with the packages' own names.
    expect(carriedPackages("libcurl4-openssl-dev", new Map())).toEqual([{ name: "libcurl4-openssl-dev", version: "" }]);
  });
});
