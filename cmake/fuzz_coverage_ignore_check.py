#!/usr/bin/env python3
"""Checks the fuzz build's coverage ignore list against what clang does with it.

Coverage instrumentation runs after inlining, so a callable of ours that the compiler inlined into
a standard library template (a std::function handler, an algorithm's predicate wrapper, a variant
visitor) is instrumented only if the ignore list leaves that template alone. The fixture is
compiled with the fuzz build's coverage flags and the list; each of its callables must keep
libFuzzer's instrumentation wherever it landed, and the standard library's own map lookup must
stay without it. The names in the list must also have the right length prefixes.

    fuzz_coverage_ignore_check.py IGNORE_LIST FIXTURE [CLANG++]

Exits 77 (skipped) when clang++ is missing.
"""
import re
import shutil
import subprocess
import sys

SKIPPED = 77

# (what, the constant only that callable compares with)
CALLABLES = [
    ("a lambda called through std::function", 0x1234567),
    ("a predicate passed to std::find_if", 0x2345678),
    ("a comparator passed to std::sort", 0x3456789),
    ("a visitor passed to std::visit", 0x4567890),
]
# Functions of the standard library's own that must stay uninstrumented: std::map's find.
UNINSTRUMENTED = [("std::map's find", re.compile(r"^_ZNK?St8_Rb_tree.*4find"))]


def functions(assembly):
    """Each function's name and body in clang's assembly listing."""
    bodies = {}
    current = None
    for line in assembly.splitlines():
        label = re.match(r'^"?([A-Za-z_][^":\s]*)"?:', line)
        if label:
            current = label.group(1)
            bodies[current] = []
        elif current is not None:
            bodies[current].append(line)
    return {name: "\n".join(lines) for name, lines in bodies.items()}


def miscounted_names(ignore_list):
    """The list's mangled names whose length prefix does not fit the name: a miscounted prefix
    makes a pattern silently match nothing. A name starts after "St", a nested name's N or K, or
    a bracket or bar of the pattern, and runs on through nested names (7__cxx1112basic_string)
    up to template arguments (an upper case letter) or the end of the chunk."""
    wrong = []
    for line in open(ignore_list):
        if not line.startswith("fun:"):
            continue
        for found in re.finditer(r"(?<=[tNK(|?])\d+[A-Za-z_][A-Za-z0-9_]*", line[4:]):
            chunk = found.group(0)
            rest = chunk
            while rest and rest[0].isdigit():
                digits = re.match(r"\d+", rest).group(0)
                length = int(digits)
                name = rest[len(digits):len(digits) + length]
                rest = rest[len(digits) + length:]
                if len(name) < length or (rest and not re.match(r"[A-Z0-9]", rest[0])):
                    wrong.append(chunk)
                    break
    return wrong


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ignore_list, fixture = sys.argv[1], sys.argv[2]
    compiler = sys.argv[3] if len(sys.argv) > 3 else "clang++"
    if shutil.which(compiler) is None:
        print("skipped: %s is not installed, so the fuzz build's ignore list cannot be checked" % compiler)
        return SKIPPED
    # The fuzz build's coverage flags without its sanitizers: they change what gets inlined where,
    # not what the list does, and without them each callable of the fixture lands in a template.
    compiled = subprocess.run(
        [compiler, "-std=c++20", "-O2", "-fsanitize=fuzzer-no-link",
         "-fsanitize-coverage-ignorelist=" + ignore_list, "-S", "-o", "-", fixture],
        capture_output=True, text=True)
    if compiled.returncode != 0:
        print(compiled.stderr)
        print("the fixture did not compile")
        return 1
    bodies = functions(compiled.stdout)

    def instrumented(body):
        return "__sanitizer_cov" in body

    failures = ["%s in the list: its length prefix does not fit the name" % name
                for name in miscounted_names(ignore_list)]
    for what, constant in CALLABLES:
        immediate = re.compile(r"\$%d\b" % constant)
        holders = [name for name, body in bodies.items() if immediate.search(body)]
        if not any(re.match(r"_ZNK?(St|9__gnu_cxx)|_ZSt", name) for name in holders):
            # Inlined only into the fixture's own functions, it would pass whatever the list says.
            failures.append("%s: its constant %#x is in no standard library function (only in %s); "
                            "the fixture needs adjusting" % (what, constant, holders or "none"))
        for name in holders:
            if not instrumented(bodies[name]):
                failures.append("%s was inlined into %s, which the ignore list leaves uninstrumented" % (what, name))
            else:
                print("ok: %s is instrumented in %s" % (what, name))
    for what, pattern in UNINSTRUMENTED:
        matching = [name for name in bodies if pattern.search(name)]
        if not matching:
            failures.append("%s: no such function in the fixture's code; the fixture needs adjusting" % what)
        for name in matching:
            if instrumented(bodies[name]):
                failures.append("%s (%s) is instrumented: the ignore list no longer drops it" % (what, name))
            else:
                print("ok: %s is not instrumented (%s)" % (what, name))
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
