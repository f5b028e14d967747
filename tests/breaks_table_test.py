#!/usr/bin/env python3
"""A row of the table of breaks, applied to a source of its own (so that this holds whatever
the program says): the row's text is changed where it is found once; where it is gone or is
found twice, nothing is made, and the row and its text are named.

    breaks_table_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import tomllib

source = sys.argv[1]
breaks = os.path.join(source, "breaks", "breaks.py")
with open(os.path.join(source, "breaks", "breaks.toml"), "rb") as f:
    row = next(r for r in tomllib.load(f)["break"] if len(r["changes"]) == 1)
name, (text, becomes) = row["name"], row["changes"][0]
before, after = "int before;\n", "int after;\n"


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


with tempfile.TemporaryDirectory() as work:
    status, err, copy = apply(work, "once", before + text + after)
    assert status == 0, (status, err)
    assert copy == before + becomes + after, f"{name} changed more than its text: {copy!r}"

    reworded = text[:len(text) // 2] + "/**/" + text[len(text) // 2:]  # a comment in its middle
    for label, content, found in (("gone", before + reworded + after, "is not in gone.cpp"),
                                  ("twice", before + text + text + after, "is found 2 times in twice.cpp")):
        status, err, copy = apply(work, label, content)
        assert status == 1, f"its text {label}: status {status}, not 1: {err}"
        assert copy is None, f"its text {label}: a copy was made"
        assert f"break {name}: the text that it changes {found}" in err, f"its text {label}: not said so: {err}"
        assert text in err, f"its text {label}: the text is not shown: {err}"
print(f"breaks: the row {name} changes its text; gone or doubled, it names itself and its text, and makes nothing")
