#!/usr/bin/env python3
"""Turns text_table.tsv into the C++ source holding the rows of the UI text table.

Usage: generate_text_table.py <table.tsv> <output.cpp>

The table format is described in the table's own header. Every row is checked here, so a
malformed table fails the build instead of shipping a wrong text: exactly two non-empty
columns, known escapes only, no literal blank at either end of a text (it must be written
\\s), no control characters, valid UTF-8, and no Korean text twice.
"""

import os
import sys

ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", "s": " "}


class TableError(Exception):
    pass


def unescape(field, column):
    if field == "":
        raise TableError(f"empty {column} text")
    if field[0] == " " or field[-1] == " ":
        raise TableError(f"{column} text has a literal blank at its edge; write it as \\s")
    out = []
    index = 0
    while index < len(field):
        char = field[index]
        if char == "\\":
            if index + 1 == len(field) or field[index + 1] not in ESCAPES:
                raise TableError(f"unknown escape in {column} text at column {index + 1}")
            out.append(ESCAPES[field[index + 1]])
            index += 2
            continue
        if ord(char) < 0x20 or ord(char) == 0x7F:
            raise TableError(f"control character U+{ord(char):04X} in {column} text")
        out.append(char)
        index += 1
    return "".join(out)


def parse(lines):
    rows = []
    seen = {}
    for number, line in enumerate(lines, start=1):
        if line.endswith("\n"):
            line = line[:-1]
        if line == "" or line.startswith("#"):
            continue
        try:
            columns = line.split("\t")
            if len(columns) != 2:
                raise TableError(f"expected 2 tab-separated columns, found {len(columns)}")
            korean = unescape(columns[0], "Korean")
            english = unescape(columns[1], "English")
            if korean in seen:
                raise TableError(f"Korean text repeats the row on line {seen[korean]}")
        except TableError as error:
            raise TableError(f"line {number}: {error}") from None
        seen[korean] = number
        rows.append((korean, english))
    if not rows:
        raise TableError("the table has no rows")
    return rows


def cpp_literal(text):
    # Every byte outside printable ASCII becomes a three-digit octal escape, so the compiler's
    # source and execution character sets cannot change a single byte of a text.
    out = ['"']
    for byte in text.encode("utf-8"):
        if byte == 0x22:
            out.append('\\"')
        elif byte == 0x5C:
            out.append("\\\\")
        elif byte == 0x0A:
            out.append("\\n")
        elif 0x20 <= byte < 0x7F and byte != 0x3F:  # "?" escaped too: no trigraph surprises
            out.append(chr(byte))
        else:
            out.append(f"\\{byte:03o}")
    out.append('"')
    return "".join(out)


def render(rows, source_name):
    lines = [
        f"// Generated from {source_name} by generate_text_table.py. Do not edit.",
        '#include "language/translations.h"',
        "",
        "namespace tovrelin::language {",
        "namespace {",
        "",
        "constexpr TranslationRow kRows[] = {",
    ]
    for korean, english in rows:
        lines.append(f"    {{{cpp_literal(korean)}, {cpp_literal(english)}}},")
    lines += [
        "};",
        "",
        "}  // namespace",
        "",
        "std::span<const TranslationRow> translationRows() { return kRows; }",
        "",
        "}  // namespace tovrelin::language",
        "",
    ]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    table_path, output_path = argv[1], argv[2]
    try:
        with open(table_path, encoding="utf-8", errors="strict", newline="") as table:
            rows = parse(table.readlines())
    except UnicodeDecodeError as error:
        print(f"{table_path}: not valid UTF-8: {error}", file=sys.stderr)
        return 1
    except TableError as error:
        print(f"{table_path}: {error}", file=sys.stderr)
        return 1
    text = render(rows, os.path.basename(table_path))
    # Write beside the target and rename, so an interrupted build never leaves half a table.
    directory = os.path.dirname(os.path.abspath(output_path))
    os.makedirs(directory, exist_ok=True)
    temporary = output_path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as output:
        output.write(text)
    os.replace(temporary, output_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
