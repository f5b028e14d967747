#!/usr/bin/env python3
"""The table of the program's deliberate breaks (breaks.toml, beside this file), for the build:

    breaks.py list               KIND<TAB>NAME<TAB>TESTS<TAB>MADE_RUNS, one row a line: KIND is
                                 variant for a row with the model's switch, else break; TESTS a
                                 GoogleTest filter; MADE_RUNS what make verify says of a run of
                                 the model that the row's program does not make, or nothing
    breaks.py apply NAME IN OUT  write IN, with the row's changes made, to OUT

A change whose text is not found exactly once in IN makes nothing, and says which row and
which text.
"""
import os
import sys
import tomllib

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "breaks.toml")


def rows():
    with open(TABLE, "rb") as f:
        return {row["name"]: row for row in tomllib.load(f)["break"]}


def apply(row, source, target):
    with open(source) as f:
        text = f.read()
    for old, new in row["changes"]:
        found = text.count(old)
        if found != 1:
            where = "is not in" if found == 0 else f"is found {found} times in"
            sys.exit(f"break {row['name']}: the text that it changes {where} {os.path.basename(source)}, "
                     f"which it must be once:\n{old}")
        text = text.replace(old, new)
    with open(target, "w") as f:
        f.write(text)


def main(argv):
    table = rows()
    if argv[1:] == ["list"]:
        for name, row in table.items():
            print(f"{'variant' if 'switch' in row else 'break'}\t{name}\t{row['tests']}\t{row.get('made_runs', '')}")
    elif len(argv) == 5 and argv[1] == "apply" and argv[2] in table:
        apply(table[argv[2]], argv[3], argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
