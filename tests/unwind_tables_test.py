#!/usr/bin/env python3
"""The program is compiled with unwind tables for every instruction (asynchronous ones), as
the compiler itself says for the exact command that compiles it in this build: g++ through
-Q --help=common, clang++ through the options that -### passes on (-funwind-tables=2).

    unwind_tables_test.py COMPILE_COMMANDS SOURCE COMPILER_ID
"""
import json
import shlex
import subprocess
import sys


def fail(message):
    sys.exit(f"unwind tables: {message}")


def main(commands_path, source, compiler_id):
    with open(commands_path) as f:
        entries = [e for e in json.load(f) if e["file"] == source]
    if len(entries) != 1:
        fail(f"{len(entries)} commands compile {source} in {commands_path}, not one")
    entry = entries[0]
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # The same compiler and options, without what names the input and the output.
    options, skip = [], False
    for w in words:
        if skip:
            skip = False
        elif w in ("-o", "-MT", "-MQ", "-MF"):
            skip = True  # and the word after it
        elif w not in ("-c", "-MD", source, "-Werror"):
            options.append(w)  # -Werror aside: with no input, g++ warns that -std=c++20 is not for C
    if compiler_id == "GNU":
        out = subprocess.run(options + ["-Q", "--help=common"], cwd=entry["directory"], capture_output=True,
                             text=True, check=True).stdout
        state = [line.split()[-1] for line in out.splitlines() if line.split()[:1] == ["-fasynchronous-unwind-tables"]]
        if state != ["[enabled]"]:
            fail(f"g++ says -fasynchronous-unwind-tables is {state or 'not listed'} for: {shlex.join(options)}")
    elif "Clang" in compiler_id:
        out = subprocess.run(options + ["-###", "-c", source, "-o", "/dev/null"], cwd=entry["directory"],
                             capture_output=True, text=True, check=True).stderr
        if "-funwind-tables=2" not in out:
            fail(f"clang++ passes no -funwind-tables=2 to its compiler for: {shlex.join(options)}")
    else:
        fail(f"no way to ask a {compiler_id} compiler")
    print(f"unwind tables: {source} is compiled with asynchronous unwind tables by {options[0]}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
