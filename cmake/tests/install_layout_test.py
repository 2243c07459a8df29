#!/usr/bin/env python3
"""Installs the built program into a temporary prefix and checks what the
desktop reads: every icon folder is one the hicolor theme's index lists, the
scalable icon is there, and the desktop entry names exactly one main
category."""
import os
import subprocess
import sys
import tempfile

# The desktop menu's main categories: an entry names at most one.
MAIN_CATEGORIES = {"AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics", "Network",
                   "Office", "Science", "Settings", "System", "Utility"}
THEME_INDEX = "/usr/share/icons/hicolor/index.theme"


def theme_directories():
    with open(THEME_INDEX) as f:
        for line in f:
            if line.startswith("Directories="):
                return set(line.strip().split("=", 1)[1].split(","))
    return set()


def main():
    build = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="tarnel-install-") as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        icons = os.path.join(prefix, "share", "icons", "hicolor")
        listed = theme_directories()
        found = []
        for root, _dirs, files in os.walk(icons):
            if "tarnel.png" in files or "tarnel.svg" in files:
                folder = os.path.relpath(root, icons)
                found.append(folder)
                if listed and folder not in listed:
                    failures.append(f"icon folder {folder} is not in hicolor's index")
        if "scalable/apps" not in found:
            failures.append("no scalable icon")
        if "512x512/apps" not in found:
            failures.append("no 512x512 icon")
        with open(os.path.join(prefix, "share", "applications", "tarnel.desktop")) as f:
            entry = dict(line.strip().split("=", 1) for line in f if "=" in line)
        main_ones = [c for c in entry.get("Categories", "").split(";") if c in MAIN_CATEGORIES]
        if len(main_ones) != 1:
            failures.append(f"the desktop entry names {len(main_ones)} main categories: {main_ones}")
    for failure in failures:
        print("FAIL -", failure)
    if not listed:
        print("note: no hicolor index on this machine; icon folders not checked against it")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
