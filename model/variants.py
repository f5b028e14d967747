"""The broken variants of sigexit: the rows of the program's table of breaks
(breaks/breaks.toml) that are a step of the protocol, each with the switch that sigexit.pml
is compiled with to break the same step in the model.

verify.py checks the model's variants (make verify ARGS="--variant NAME"), and with --real
runs the variant's own program, which that table makes from a copy of src/main.cpp in the
build tree (breaks/build.sh).
"""

import os
import tomllib

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "breaks", "breaks.toml")

with open(TABLE, "rb") as f:
    # name: the row, whose "switch" is the model's and "wrong" says what the step does wrong
    VARIANTS = {row["name"]: row for row in tomllib.load(f)["break"] if "switch" in row}
