#!/usr/bin/env python3
"""Writes cmake/unity_apart.cmake: for every library folder, the sources that define a file-local
name (in the anonymous namespace, or static at file scope; enumerators of file-local enums and
macros too) that another library source of the same folder defines as well. With UNITY on such
sources go into different units. Run from the top folder: python3 cmake/unity_apart.py

The scan reads declarations that start a line at file scope, the way this tree is formatted; a unit
The test UnityApart.TableIsCurrent runs it with --check. A unit
that still fails with a "redefinition" error, or warns that a file-local function is "defined but
not used", names a source this scan missed."""
import collections
import itertools
import os
import re
import sys
import textwrap

LIBRARY_ROOTS = ["platform", "base", "security", "privacy", "nano", "measurement", "conversion",
                 "plugins", "app", "tests/support"]
TYPE = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)\s*(?:final\s*)?[:{]")
ALIAS = re.compile(r"^using\s+(\w+)\s*=")
DEFINITION = re.compile(
    r"^(?:static\s+|inline\s+|constexpr\s+|const\s+|thread_local\s+|\[\[\w+\]\]\s*)*[\w:<>,\*&\s]+?[\s\*&](\w+)\s*(\(|=|\[|\{|;)")
MACRO = re.compile(r"^\s*#\s*define\s+(\w+)")
ENUMERATOR = re.compile(r"^\s+(\w+)\s*(=|,|$)")
KEYWORDS = {"if", "for", "while", "return", "switch", "else", "namespace", "using", "operator", "case",
            "default"}


def file_local_names(path):
    names = set()
    in_anonymous = in_enum = False
    for line in open(path, encoding="utf-8", errors="replace").read().split("\n"):
        macro = MACRO.match(line)
        if macro:
            names.add(macro.group(1))
        if re.match(r"^namespace\s*\{", line):
            in_anonymous = True
            continue
        if in_anonymous and re.match(r"^\}\s*//\s*namespace\s*$", line):
            in_anonymous = False
            continue
        if in_anonymous and re.match(r"^enum\b[^;]*\{", line) and not re.search(r"\}\s*;", line):
            in_enum = True
            continue
        if in_enum:
            if line.startswith("}"):
                in_enum = False
            else:
                enumerator = ENUMERATOR.match(line)
                if enumerator:
                    names.add(enumerator.group(1))
            continue
        if not in_anonymous and not line.startswith("static "):
            continue
        if not line or line[0] in " \t}/#":
            continue
        for pattern in (TYPE, ALIAS, DEFINITION):
            match = pattern.match(line)
            if match:
                if match.group(1) not in KEYWORDS:
                    names.add(match.group(1))
                break
    return names


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    os.chdir(top)
    folders = collections.defaultdict(list)
    for root in LIBRARY_ROOTS:
        for folder, _, files in os.walk(root):
            for name in files:
                if name.endswith(".cc") and not name.endswith(("_test.cc", "_fuzz.cc")):
                    folders[folder].append(os.path.join(folder, name))
    clashes = collections.defaultdict(set)
    for sources in folders.values():
        names = {source: file_local_names(source) for source in sources}
        for a, b in itertools.combinations(sorted(sources), 2):
            shared = names[a] & names[b]
            clashes[a] |= shared
            clashes[b] |= shared
    with open("cmake/unity_apart.cmake", encoding="utf-8") as f:
        header = f.read().split("\n\n", 1)[0]
    lines = [header]
    folder = None
    for source in sorted(s for s in clashes if clashes[s]):
        if os.path.dirname(source) != folder:
            folder = os.path.dirname(source)
            lines.append("")
        call = "vlx_unity_apart(%s %s)" % (source, " ".join(sorted(clashes[source])))
        lines.extend(textwrap.wrap(call, 100, subsequent_indent=" " * 16, break_on_hyphens=False,
                                   break_long_words=False))
    text = "\n".join(lines) + "\n"
    if "--check" in sys.argv[1:]:
        with open("cmake/unity_apart.cmake", encoding="utf-8") as f:
            if f.read() == text:
                return 0
        print("cmake/unity_apart.cmake is out of date: a library source gained or lost a file-local "
              "name that another source of its folder defines; run python3 cmake/unity_apart.py")
        return 1
    with open("cmake/unity_apart.cmake", "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
