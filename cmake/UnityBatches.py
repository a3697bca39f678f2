#!/usr/bin/env python3
"""Groups a binary's sources into batch files that each compile as one translation unit.

usage: UnityBatches.py <source root> <output folder> <stem> <batch size> <source>...

Writes <output folder>/<stem>_<n>.cpp, each including up to <batch size> sources by their path
below <source root>/Components (so the batch files read the same in every clone and the compiler cache
still hits across folders), and prints the files to compile, one per line: the batch files and
any source left on its own. A batch file is rewritten only when its text changes.

Sources of one binary often give file-local helpers the same names (a `Hex` here, a
`FixedClock` there). Two sources that declare the same name at namespace scope never share a
batch, so a batch never meets a redefinition nor silently picks another file's overload; the
same holds between a source's helpers and the project headers another source brings in.
"""

import os
import re
import sys

KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof",
            "static_assert", "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_SUITE",
            "INSTANTIATE_TEST_SUITE_P", "BENCHMARK", "BENCHMARK_MAIN", "operator"}


TOKENS = re.compile(r"""//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|(?<!\w)'(?:\\.|[^'\\\n])*'""", re.S)


def strip(text):
    """The text without comments, and with every string and character literal emptied."""
    return TOKENS.sub(lambda m: " " if m.group(0)[0] == "/" else '""', text)


def declared_name(head):
    """The name a namespace-scope declaration or definition introduces, or None."""
    head = re.sub(r"\[[^\]]*\]", "", head).strip()
    m = re.search(r"\b(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)[^(=]*$", head)
    if m:
        return m.group(1)
    m = re.match(r"namespace\s+(\w+)\s*=", head)
    if m:
        return m.group(1)
    m = re.match(r"using\s+namespace\s+([\w:]+)$", head)
    if m:
        return "using namespace " + m.group(1)
    m = re.match(r"using\s+(\w+)\s*=", head) or re.match(r"using\s+[\w:]*::(\w+)$", head)
    if m:
        return m.group(1)
    if head.startswith(("using ", "namespace", "friend", "static_assert")):
        return None
    paren, equals = head.find("("), head.find("=")
    if equals >= 0 and (paren < 0 or equals < paren):
        m = re.search(r"(\w+)\s*$", head[:equals])
    elif paren >= 0:
        m = re.search(r"(\w+)\s*$", head[:paren])
        if m and (m.group(1) in KEYWORDS or m.group(1).isupper()):
            return None  # a statement-like macro such as INSTANTIATE_TEST_SUITE_P( ... )
    else:
        m = re.search(r"(\w+)\s*$", head)
    if m and m.group(1) not in KEYWORDS:
        return m.group(1)
    return None


HEADERS = {}  # header -> (names it uses unqualified, project headers it includes)


def project_headers(path, roots, found):
    """Adds to found the project headers a file includes, directly or not."""
    with open(path, errors="replace") as f:
        raw = f.read()
    for include in re.findall(r'^\s*#\s*include\s+"([^"]+)"', raw, re.M):
        for root in [os.path.dirname(path)] + roots:
            header = os.path.normpath(os.path.join(root, include))
            if os.path.isfile(header):
                if header not in found:
                    found.add(header)
                    project_headers(header, roots, found)
                break
    return found


def header_declares(header):
    """The names a project header declares at namespace scope; two headers that declare one
    name (test helpers of two components) never meet in a batch."""
    if header not in DECLARED:
        with open(header, errors="replace") as f:
            text = strip(f.read())
        # Class definitions only: forward declarations of one class in many headers agree.
        DECLARED[header] = set(re.findall(r"^(?:class|struct)\s+(\w+)\s*(?:final\s*)?[:{]", text, re.M))
    return DECLARED[header]


DECLARED = {}


def header_uses(header):
    if header not in HEADERS:
        with open(header, errors="replace") as f:
            HEADERS[header] = unqualified_uses(strip(f.read()))
    return HEADERS[header]


def unqualified_uses(text):
    return set(re.findall(r"(?<![\w.>:])(?<!->)([A-Za-z_]\w*)", text))


def namespace_names(path):
    """The names a source declares at namespace scope and its macros, and the names it uses
    unqualified (a use may meet another source's overload)."""
    with open(path, errors="replace") as f:
        raw = f.read().replace("\\\n", " ")
    names = {"#" + m.group(1) for m in re.finditer(r"^\s*#\s*define\s+(\w+)", raw, re.M)}
    lines = strip(raw).split("\n")
    text = "\n".join(line for line in lines if not line.lstrip().startswith("#"))
    uses = unqualified_uses(text)
    scopes = []  # True for a namespace or extern "C" block
    statement = ""
    for ch in text:
        if ch in "{;":
            s = statement.strip()
            is_namespace = ch == "{" and bool(re.search(r'(^|\s)(namespace(\s+[\w:]+)?|extern\s+"")$', s))
            if all(scopes) and s and not is_namespace:
                name = declared_name(s)
                if name:
                    names.add(name)
            if ch == "{":
                scopes.append(is_namespace)
            statement = ""
        elif ch == "}":
            if scopes:
                scopes.pop()
            statement = ""
        else:
            statement += ch
    return names, uses


def defines_before_include(path):
    with open(path, errors="replace") as f:
        directives = re.findall(r"^\s*#\s*(define|include)\b", f.read(), re.M)
    return "define" in directives and "include" in directives[directives.index("define"):]


def main():
    root, out, stem, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    sources = sorted(sys.argv[5:])
    roots = [os.path.join(root, "Components"), root]
    if size <= 1 or len(sources) <= 1:
        print("\n".join(sources))
        return
    # Code sees a helper only after it. A source joins a batch unless its own code or a
    # project header that it brings in first uses a name that an earlier source declared, or it
    # declares a name that a header brought in by an earlier source uses.
    batches = []  # [files, names declared, headers included]
    for source in sources:
        names, uses = namespace_names(source)
        headers = project_headers(source, roots, set())
        # A using-directive reaches into the sources after it and lets the names of the
        # headers before it clash with its namespace's, so such a source stays on its own.
        # So does a source that defines a macro before an include: it may configure a
        # header that an earlier source already brought in without it.
        if any(n.startswith("using namespace ") for n in names) or defines_before_include(source):
            batches.append([[source], set(), set(), True])
            continue
        names = {n.lstrip("#") for n in names}
        for files, declared, included, alone in batches:
            if alone or len(files) >= size or names & declared:
                continue
            seen = set(uses)
            for header in headers - included:
                seen |= header_uses(header)
            if seen & declared:
                continue
            if any(names & header_uses(header) for header in included - headers):
                continue
            theirs = set()
            for header in included - headers:
                theirs |= header_declares(header)
            if any(header_declares(header) & theirs for header in headers - included):
                continue
            files.append(source)
            declared |= names
            included |= headers
            break
        else:
            batches.append([[source], names, headers, False])
    os.makedirs(out, exist_ok=True)
    wanted = set()
    for index, (files, _, _, _) in enumerate(batches):
        if len(files) == 1:
            print(files[0])
            continue
        text = "// Generated: sources compiled as one translation unit to save compile time.\n\n"
        text += "".join('#include "%s"\n' % os.path.relpath(f, roots[0]) for f in files)
        path = os.path.join(out, "%s_%d.cpp" % (stem, index))
        wanted.add(path)
        old = None
        if os.path.exists(path):
            with open(path) as f:
                old = f.read()
        if old != text:
            with open(path, "w") as f:
                f.write(text)
        print(path)
    for name in os.listdir(out):
        path = os.path.join(out, name)
        if name.startswith(stem + "_") and path not in wanted:
            os.remove(path)


if __name__ == "__main__":
    main()
