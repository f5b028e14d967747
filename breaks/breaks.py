#!/usr/bin/env python3
"""The table of the program's deliberate breaks (breaks.toml, beside this file), for the build:

    breaks.py list               KIND<TAB>NAME<TAB>TESTS<TAB>MADE a row: KIND variant (a row with
                                 a switch) or break; TESTS its filter or -; MADE made (made_runs) or -
    breaks.py apply NAME IN OUT  write IN, with the row's changes made, to OUT

A change's code is found by its tokens, whatever the space and comments; the tokens found are
replaced, from the first to the last, with what it becomes.
"""
import os
import re
import sys
import tomllib

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "breaks.toml")

# C++'s tokens, as far as a row and the program need them: a comment (dropped), a string or
# character literal, a number, a name, and the punctuators, the longest first.
TOKEN = re.compile(r"""
    (?P<comment> //[^\n]* | /\*.*?\*/ )
  | (?P<token>
        (?:u8|[uUL])?"(?:\\.|[^"\\\n])*"
      | (?:u8|[uUL])?'(?:\\.|[^'\\\n])*'
      | \.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.'])*
      | [A-Za-z_][A-Za-z_0-9]*
      | ->\*? | \.\.\. | <=> | <<=? | >>=? | ::
      | [-+*/%&|^!=<>]= | \+\+ | -- | && | \|\| | \#\# | \.\*
      | \S
    )
  | (?P<space> \s+ )
""", re.VERBOSE | re.DOTALL)


def tokens(text):
    """The tokens of a C++ text, each (token, start, end) in it."""
    return [(m.group(), m.start(), m.end()) for m in TOKEN.finditer(text) if m.lastgroup == "token"]


class Unapplied(Exception):
    pass


def apply_text(row, source_name, text):
    """The text with the row's changes made, in order; Unapplied says why one cannot be."""
    for old, new in row["changes"]:
        wanted = [t for t, _, _ in tokens(old)]
        if not wanted:
            raise Unapplied(f"break {row['name']}: a text that it changes holds no code, only space or comments: "
                            f"{old!r} (mend the row in breaks/breaks.toml)")
        have = tokens(text)
        names = [t for t, _, _ in have]
        found = [i for i in range(len(have) - len(wanted) + 1) if names[i:i + len(wanted)] == wanted]
        if len(found) != 1:
            where = "is not in" if not found else f"is found {len(found)} times in"
            raise Unapplied(f"break {row['name']}: the code that it changes {where} {source_name}, which it must be "
                            f"once (mend the row in breaks/breaks.toml to the code as it is now):\n"
                            f"{old.strip()}")
        first, last = have[found[0]], have[found[0] + len(wanted) - 1]
        text = text[:first[1]] + new.strip() + text[last[2]:]
    return text


def rows():
    with open(TABLE, "rb") as f:
        return {row["name"]: row for row in tomllib.load(f)["break"]}


def main(argv):
    table = rows()
    if argv[1:] == ["list"]:
        for name, row in table.items():
            print(f"{'variant' if 'switch' in row else 'break'}\t{name}\t{row.get('tests', '-')}\t"
                  f"{'made' if 'made_runs' in row else '-'}")
    elif len(argv) == 5 and argv[1] == "apply" and argv[2] in table:
        with open(argv[3]) as f:
            text = f.read()
        try:
            text = apply_text(table[argv[2]], os.path.basename(argv[3]), text)
        except Unapplied as e:
            sys.exit(str(e))
        with open(argv[4], "w") as f:
            f.write(text)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
