#!/usr/bin/env python3
"""Every row of the table of breaks applies to the program however it is laid out: run through
clang-format in each of its styles, with its comments stripped, or with comments and blank
lines added, and each row's program is then the one that it makes of the program as it is,
token for token, so that the break is still the one intended.

    breaks_layout_test.py SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys

source = sys.argv[1]
sys.path.insert(0, os.path.join(source, "breaks"))
import breaks  # noqa: E402

STYLES = ("LLVM", "GNU", "Mozilla", "WebKit", "Google", "Chromium")

if shutil.which("clang-format") is None:
    print("skipped: clang-format not found (make deps, or apt-get install clang-format)")
    sys.exit(77)

with open(os.path.join(source, "src", "main.cpp")) as f:
    program = f.read()


def formatted(text, style):
    return subprocess.run(["clang-format", f"--style={style}", "--assume-filename=main.cpp"], input=text,
                          capture_output=True, text=True, check=True).stdout


def commented(text):
    """A comment and a blank line after every line that ends a statement or opens a block."""
    return re.sub(r"([;{])[ \t]*\n", r"\1  // a comment\n\n/* and another */\n", text)


layouts = {"as it is": program, "comments stripped": breaks.strip(program), "comments added": commented(program)}
for style in STYLES:
    layouts[style] = formatted(program, style)
    layouts[f"{style}, comments stripped"] = formatted(breaks.strip(program), style)

rows = breaks.rows()
wrong = []
for name, row in rows.items():
    made = [t for t, _, _ in breaks.tokens(breaks.apply_text(row, "main.cpp", program))]
    for layout, text in layouts.items():
        assert [t for t, _, _ in breaks.tokens(text)] == [t for t, _, _ in breaks.tokens(program)], \
            f"{layout}: not the program's tokens, so not only its layout changed"
        try:
            copy = breaks.apply_text(row, f"main.cpp ({layout})", text)
        except breaks.Unapplied as e:
            wrong.append(f"{layout}: {e}".replace("\n", " "))
            continue
        if [t for t, _, _ in breaks.tokens(copy)] != made:
            wrong.append(f"{layout}: break {name} makes another program of it than of the program as it is")
if wrong:
    sys.exit("\n".join(f"breaks_layout: {w}" for w in wrong))
print(f"breaks: each of the {len(rows)} rows makes the same program of main.cpp in {len(layouts)} layouts: "
      f"{', '.join(layouts)}")
