#!/usr/bin/env python3
"""A row of the table of breaks, applied to a source of its own (so that this holds whatever
the program says): the row's code is changed where its tokens are found once, whatever the
space and comments around and inside them; where the code is gone or is found twice, nothing
is made, and the row, its code and the file to mend are named.

    breaks_table_test.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import tomllib

source = sys.argv[1]
breaks = os.path.join(source, "breaks", "breaks.py")
with open(os.path.join(source, "breaks", "breaks.toml"), "rb") as f:
    row = next(r for r in tomllib.load(f)["break"] if len(r["changes"]) == 1 and r["changes"][0][1])
name, (text, becomes) = row["name"], row["changes"][0]
text, becomes = text.strip(), becomes.strip()
before, after = "int before;\n", "\nint after;\n"


def apply(work, label, content):
    """breaks.py apply on a file holding content: (status, standard error, the copy or None)."""
    path, out = os.path.join(work, f"{label}.cpp"), os.path.join(work, "out.cpp")
    with open(path, "w") as f:
        f.write(content)
    r = subprocess.run([sys.executable, breaks, "apply", name, path, out], capture_output=True, text=True)
    copy = None
    if os.path.exists(out):
        with open(out) as f:
            copy = f.read()
        os.unlink(out)
    return r.returncode, r.stderr, copy


# The row's code laid out otherwise: a comment and a line break between each two of its words.
spread = re.sub(r"(\w)(\W)", r"\1 /* a comment */\n  \2", text, count=3)
assert spread != text, f"{name}: its code has too few words to spread out: {text!r}"
# And the code changed: its first name in capitals.
first = re.search(r"[a-z_]+", text).group()
renamed = text.replace(first, first.upper(), 1)
with tempfile.TemporaryDirectory() as work:
    for label, content in (("once", text), ("spread", spread), ("commented", text + "  // after it")):
        status, err, copy = apply(work, label, before + content + after)
        assert status == 0, (label, status, err)
        assert copy.startswith(before + becomes), f"{name}, its code {label}: not changed to {becomes!r}: {copy!r}"
        assert copy.endswith(after), f"{name}, its code {label}: more than its code changed: {copy!r}"

    for label, content, found in (("gone", before + renamed + after, "is not in gone.cpp"),
                                  ("twice", before + text + "\n" + text + after, "is found 2 times in twice.cpp")):
        status, err, copy = apply(work, label, content)
        assert status == 1, f"its code {label}: status {status}, not 1: {err}"
        assert copy is None, f"its code {label}: a copy was made"
        assert f"break {name}: the code that it changes {found}" in err, f"its code {label}: not said so: {err}"
        assert "mend the row in breaks/breaks.toml" in err, f"its code {label}: where to mend it is not said: {err}"
        assert text in err, f"its code {label}: not shown: {err}"

    # A change whose text is a comment alone anchors on nothing that the program does.
    sys.path.insert(0, os.path.dirname(breaks))
    import breaks as table  # noqa: E402
    try:
        table.apply_text({"name": "comment_only", "changes": [["// a comment", "x"]]}, "a.cpp", "// a comment\n")
        sys.exit("a change whose text is only a comment was applied")
    except table.Unapplied as e:
        assert "holds no code" in str(e) and "breaks/breaks.toml" in str(e), f"not said so: {e}"
print(f"breaks: the row {name} changes its code, spread out or commented too; gone or doubled, it names itself, "
      f"its code and where to mend it, and makes nothing; a change of a comment alone is refused")
