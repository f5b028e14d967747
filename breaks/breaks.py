#!/usr/bin/env python3
"""The table of the program's deliberate breaks (breaks.toml, beside this file), for the build:

    breaks.py list               KIND<TAB>NAME<TAB>TESTS<TAB>MADE, one row a line: KIND is
                                 variant for a row with the model's switch, else break; TESTS a
                                 GoogleTest filter, or - for none; MADE is made for a row that
                                 the model's runs must reject, else -
    breaks.py apply NAME IN OUT  write IN, with the row's changes made, to OUT
    breaks.py strip IN OUT       write IN without its comments to OUT

A change's text is found by the program's tokens, not its characters: whitespace, line breaks
and comments, in the text or in IN, make no difference. The tokens that it finds are replaced,
from the first to the last, with what the text becomes. A change whose tokens are not found
exactly once in IN makes nothing, and says which row, which text, and where to mend it.
"""
import os
import re
import sys
import tomllib

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "breaks.toml")

# C++'s tokens, as far as a row's text and the program need them: a comment (dropped), a
# string or character literal with its escapes, a number, a name, and the punctuators, the
# longest first. Anything else is a token of one character.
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
    """The tokens of a C++ text, each (token, start, end) in it; comments and space left out."""
    found = []
    for m in TOKEN.finditer(text):
        if m.lastgroup == "token":
            found.append((m.group(), m.start(), m.end()))
    return found


def strip(text):
    """The text without its comments: each is replaced by a space, or by its line breaks, so
    that a preprocessor line stays a line."""
    return "".join(m.group() if m.lastgroup != "comment" else (" " if "\n" not in m.group() else
                                                              "\n" * m.group().count("\n"))
                   for m in TOKEN.finditer(text))


def occurrences(haystack, needle):
    """Where the token sequence needle is found in haystack: the indices of its first token."""
    n = len(needle)
    return [i for i in range(len(haystack) - n + 1) if haystack[i:i + n] == needle]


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
        found = occurrences([t for t, _, _ in have], wanted)
        if len(found) != 1:
            where = "is not in" if not found else f"is found {len(found)} times in"
            raise Unapplied(f"break {row['name']}: the code that it changes {where} {source_name}, which it must be "
                            f"once (mend the row in breaks/breaks.toml to the code as it is now):\n"
                            f"{old.strip()}")
        first, last = have[found[0]], have[found[0] + len(wanted) - 1]
        text = text[:first[1]] + new.strip() + text[last[2]:]
    return text


def apply(row, source, target):
    with open(source) as f:
        text = f.read()
    try:
        text = apply_text(row, os.path.basename(source), text)
    except Unapplied as e:
        sys.exit(str(e))
    with open(target, "w") as f:
        f.write(text)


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
        apply(table[argv[2]], argv[3], argv[4])
    elif len(argv) == 4 and argv[1] == "strip":
        with open(argv[2]) as f:
            text = strip(f.read())
        with open(argv[3], "w") as f:
            f.write(text)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
