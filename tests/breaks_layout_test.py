#!/usr/bin/env python3
"""Every row of the table of breaks applies to the program however it is laid out: run through
clang-format in each of its styles, with its comments stripped, or with comments and blank
lines added, and each row's program is then the one that it makes of the program as it is,
token for token, so that the break is still the one intended. A row whose code is gone from
the program fails its own test alone: here it is named, with its code, on one line.

    breaks_layout_test.py SOURCE_DIR [TABLE]   the rows of TABLE (breaks/breaks.toml unless given)
    breaks_layout_test.py SOURCE_DIR --stale-row
                                               the same, run on a table of the first row and one
                                               whose code is not in the program: that row alone
                                               is named, and the first is checked
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

source = sys.argv[1]
sys.path.insert(0, os.path.join(source, "breaks"))
import breaks  # noqa: E402

STYLES = ("LLVM", "GNU", "Mozilla", "WebKit", "Google", "Chromium")

if shutil.which("clang-format") is None:
    print("skipped: clang-format not found (make deps, or apt-get install clang-format)")
    sys.exit(77)

GONE = "int no_such_code_in_the_program = 0;"


def stale_row():
    """This test, run on a table of the real table's first row that applies to the program as
    it is, and a row whose code is gone."""
    with open(os.path.join(source, "src", "main.cpp")) as f:
        program = f.read()

    def applies(row):
        try:
            breaks.apply_text(row, "main.cpp", program)
            return True
        except breaks.Unapplied:
            return False

    first = next((row for row in breaks.rows().values() if applies(row)), None)
    if first is None:
        print("skipped: no row of breaks/breaks.toml applies to the program as it is (each row's own test says why)")
        sys.exit(77)
    # What this test reads of a row: its name, its code and what it becomes, and its tests.
    first = {key: first[key] for key in ("name", "wrong", "tests", "switch", "changes") if key in first}
    rows = [first, {"name": "gone_row", "wrong": "changes code that the program does not have", "tests": "NormalRun.*",
                    "changes": [[GONE, ""]]}]
    # JSON's strings are TOML's basic strings.
    table = "".join("[[break]]\n" + "".join(f"{key} = {json.dumps(value)}\n" for key, value in row.items())
                    for row in rows)
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "breaks.toml")
        with open(path, "w") as f:
            f.write(table)
        r = subprocess.run([sys.executable, __file__, source, path], capture_output=True, text=True)
    named = [line for line in r.stdout.splitlines() if "gone_row" in line]
    expected = (f"breaks_layout: left to its own test, break/gone_row: break gone_row: the code that it changes is not "
                f"in main.cpp, which it must be once (mend the row in breaks/breaks.toml to the code as it is now): "
                f"{GONE}")
    checked = f"breaks: each of the 1 rows that apply makes the same program of main.cpp in "
    if r.returncode != 0 or named != [expected] or not any(line.startswith(checked) for line in r.stdout.splitlines()):
        sys.exit(f"breaks_layout: a table with a stale row: expected status 0, the stale row named on one line, "
                 f"{expected!r}, and the row {first['name']} checked; status {r.returncode}, standard output "
                 f"{r.stdout!r}, standard error {r.stderr!r}")
    print(f"breaks_layout: a stale row is named on one line, with its code, and the row {first['name']} is checked")


if sys.argv[2:] == ["--stale-row"]:
    stale_row()
    sys.exit(0)
if len(sys.argv) > 2:
    breaks.TABLE = sys.argv[2]

with open(os.path.join(source, "src", "main.cpp")) as f:
    program = f.read()


def row_test(name, row):
    """The row's own test, as CTest names it (breaks/CMakeLists.txt)."""
    return f"{'variant' if 'switch' in row else 'break'}/{name}"


def formatted(text, style):
    return subprocess.run(["clang-format", f"--style={style}", "--assume-filename=main.cpp"], input=text,
                          capture_output=True, text=True, check=True).stdout


def stripped(text):
    """The text without its comments, as the compiler's preprocessor strips them."""
    return subprocess.run(["g++", "-fpreprocessed", "-dD", "-E", "-P", "-w", "-x", "c++", "-"], input=text,
                          capture_output=True, text=True, check=True).stdout


def commented(text):
    """A comment and a blank line after every line that ends a statement or opens a block."""
    return re.sub(r"([;{])[ \t]*\n", r"\1  // a comment\n\n/* and another */\n", text)


layouts = {"as it is": program, "comments stripped": stripped(program), "comments added": commented(program)}
for style in STYLES:
    layouts[style] = formatted(program, style)
    layouts[f"{style}, comments stripped"] = formatted(stripped(program), style)

rows = breaks.rows()
wrong, stale = [], []
for name, row in rows.items():
    # A row whose code is gone from the program fails its own test, which says so; here it is
    # named on one line, and the other rows are checked.
    try:
        made = [t for t, _, _ in breaks.tokens(breaks.apply_text(row, "main.cpp", program))]
    except breaks.Unapplied as e:
        stale.append(name)
        print(f"breaks_layout: left to its own test, {row_test(name, row)}: {e}".replace("\n", " "))
        continue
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
checked = len(rows) - len(stale)
if not checked:
    print(f"skipped: no row of the table of breaks applies to the program as it is ({len(rows)} stale)")
    sys.exit(77)
print(f"breaks: each of the {checked} rows that apply makes the same program of main.cpp in {len(layouts)} layouts: "
      f"{', '.join(layouts)}" + (f"; {len(stale)} stale, left to their own tests" if stale else ""))
