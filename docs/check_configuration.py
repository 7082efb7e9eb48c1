#!/usr/bin/env python3
"""Holds docs/configuration.md against the product sources.

Reads the literal names given to the registry, INI and environment reads of the product sources
(not tests/, bench/ or testsupport/), directly or through the suite's named settings helpers, the
CMake options, cache settings and VORT_ variables a build may define, and the VORT_ variables of
scripts/ and install/vortsetup; then compares them, kind by kind, with the Name column of the
page's table. Fails when the code reads a name the page lacks or the page names one the code no
longer reads.

    check_configuration.py <source tree> [<page>]      compare (exit 1 on a difference)
    check_configuration.py --list <source tree>        print what the code reads, with its places
    check_configuration.py --reg <reg program> <page>  run each registry row's `reg add` command in a
                                                       throw-away machine root and query what it wrote
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp")
SKIPPED_FOLDERS = {"tests", "bench", "testsupport", "docs", ".git"}

# (function, kind, index of the name argument, argument count or None, file suffix or None).
# A helper is listed with the file it lives in when its name is a common word.
CALLS = [
    ("RegQueryValueExA", "registry", 1, None, None),
    ("RegQueryValueExW", "registry", 1, None, None),
    ("RegQueryValueEx", "registry", 1, None, None),
    ("RegGetValueA", "registry", 2, None, None),
    ("RegGetValueW", "registry", 2, None, None),
    ("RegGetValue", "registry", 2, None, None),
    ("QueryString", "registry", 1, 3, "platform/crypt/ProviderTable.cpp"),
    ("QueryDword", "registry", 1, 3, "platform/crypt/ProviderTable.cpp"),
    ("ReadText", "registry", 2, 4, None),
    ("ReadValue", "registry", 1, 3, "keyclient/OldDriver.cpp"),
    ("ReadString", "registry", 2, 4, None),
    ("Seam", "registry", 0, 1, None),
    ("SeamText", "registry", 0, 1, None),
    ("SeamNumber", "registry", 0, 1, None),
    ("TestSeam", "registry", 1, 2, None),
    ("RegistryText", "registry", 1, 2, None),
    ("QueryKeyValue", "registry", 2, 4, None),
    ("ReadOrCreate", "registry", 1, 2, None),
    ("BoundSetting", "registry", 0, 2, "cryptoctl/VORTLDAP.cpp"),
    ("GetPrivateProfileStringA", "ini", 1, None, None),
    ("GetPrivateProfileStringW", "ini", 1, None, None),
    ("GetPrivateProfileString", "ini", 1, None, None),
    ("GetPrivateProfileIntA", "ini", 1, None, None),
    ("GetPrivateProfileIntW", "ini", 1, None, None),
    ("GetPrivateProfileInt", "ini", 1, None, None),
    ("IniText", "ini", 1, 2, None),
    ("ProfileGetString", "ini", 1, None, None),
    ("GetValue", "ini", 1, 2, "tokenapi/CDlg_ServerConf.cpp"),
    ("ReadString", "ini", 1, 2, None),
    ("ReadInt", "ini", 1, 3, None),
    ("read", "ini", 0, 4, "tokenapi/keyaccess/DriverTable.cpp"),
    ("getenv", "environment", 0, 1, None),
    ("secure_getenv", "environment", 0, 1, None),
    ("env", "environment", 0, 1, "platform/base/include/vort/StateFile.h"),
]

CALL_NAMES = re.compile(r"(?<![A-Za-z0-9_])(" + "|".join(sorted({c[0] for c in CALLS}, key=len, reverse=True)) +
                        r")\s*\(")

# Calls that name a variable for the caller.
LIBRARY_NAMES = {"X509_get_default_cert_file_env()": "SSL_CERT_FILE"}

# Shell programs of the installation, read like the scripts of scripts/.
SHELL_PROGRAMS = ["install/vortsetup"]

KINDS = ("registry", "ini", "environment", "cmake")

STRING = r'(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"'
CONSTANT = re.compile(r"\b(k[A-Z][A-Za-z0-9_]*)\s*(?:\[\s*\])?\s*=\s*(" + STRING + r")\s*;")


def blank(text):
    """The text's characters as spaces, its line ends kept."""
    return re.sub(r"[^\n]", " ", text)


def strip_comments(text):
    """(code, bare): the text with comments blanked, and the same with the insides of string and
    character literals blanked too; both keep every offset and line of the text."""
    code, bare = [], []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] in "/*":
            if text[i + 1] == "/":
                j = text.find("\n", i)
                j = n if j < 0 else j
            else:
                j = text.find("*/", i + 2)
                j = n if j < 0 else j + 2
            code.append(blank(text[i:j]))
            bare.append(blank(text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            code.append(text[i:j])
            bare.append(c + blank(text[i + 1:j - 1]) + text[j - 1] if j - i >= 2 else text[i:j])
            i = j
        else:
            code.append(c)
            bare.append(c)
            i += 1
    return "".join(code), "".join(bare)


def literal(text):
    """The value of a C string literal (escapes of the names read here are plain), else None."""
    m = re.fullmatch(r"(?:u8|u|U|L)?\"((?:[^\"\\\n]|\\.)*)\"", text.strip())
    if not m:
        return None
    return re.sub(r"\\(.)", r"\1", m.group(1))


def arguments(text, start):
    """The top-level arguments of the call whose '(' is at start, or None when it does not close."""
    args, depth, i, begin = [], 0, start, start + 1
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[begin:i])
                args = [a.strip() for a in args]
                return [] if args == [""] else args
        elif c == "," and depth == 1:
            args.append(text[begin:i])
            begin = i + 1
        i += 1
    return None


def searched(root, folder, dirs):
    """Narrows dirs to the folders below folder that hold product files (no build folder)."""
    dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS and not d.startswith("build")
                     and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))


def product_sources(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        searched(root, folder, dirs)
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel, name)).replace(os.sep, "/")


def code_reads(root):
    """{kind: {name: [places]}} of what the product reads."""
    texts = {}
    for rel in product_sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            texts[rel] = strip_comments(f.read())
    constants = {}
    for text, _ in texts.values():
        for m in CONSTANT.finditer(text):
            constants.setdefault(m.group(1), literal(m.group(2)))
    found = {kind: {} for kind in KINDS}

    def add(kind, name, place):
        found[kind].setdefault(name, []).append(place)

    for rel, (text, bare) in texts.items():
        for m in CALL_NAMES.finditer(bare):
            for function, kind, index, count, only in CALLS:
                if function != m.group(1) or (only is not None and rel != only):
                    continue
                args = arguments(text, m.end() - 1)
                if args is None or (count is not None and len(args) != count) or index >= len(args):
                    continue
                arg = args[index]
                value = literal(arg)
                if value is None:
                    value = LIBRARY_NAMES.get(re.sub(r"\s+", "", arg))
                if value is None:
                    ident = re.fullmatch(r"(?:[A-Za-z_][A-Za-z0-9_]*::)*(k[A-Z][A-Za-z0-9_]*)", arg)
                    value = constants.get(ident.group(1)) if ident else None
                if value is not None:
                    add(kind, value, "%s:%d" % (rel, text.count("\n", 0, m.start()) + 1))
    for folder, dirs, files in os.walk(root):
        # The tests' build settings are settings of the build too.
        dirs[:] = sorted(d for d in dirs if d != ".git" and not d.startswith("build")
                         and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            with open(os.path.join(root, rel), encoding="utf-8") as f:
                text = re.sub(r"#[^\n]*", "", f.read())
            for m in re.finditer(r"\boption\s*\(\s*([A-Za-z0-9_]+)", text, re.I):
                add("cmake", m.group(1), rel)
            for m in re.finditer(r"\bset\s*\(\s*([A-Za-z0-9_]+)[^)]*?\bCACHE\b", text, re.I):
                add("cmake", m.group(1), rel)
            for m in re.finditer(r"\bDEFINED\s+(VORT_[A-Z0-9_]+)", text):
                add("cmake", m.group(1), rel)
    shell = [os.path.join("scripts", n) for n in sorted(os.listdir(os.path.join(root, "scripts")))] \
        if os.path.isdir(os.path.join(root, "scripts")) else []
    for rel in shell + SHELL_PROGRAMS:
        path = os.path.join(root, rel)
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for m in re.finditer(r"\$\{?(VORT_[A-Z0-9_]+)", f.read()):
                add("environment", m.group(1), rel.replace(os.sep, "/"))
    return found


def page_rows(path):
    """[(header, cells)] of the page's table rows that have a Kind and a Name column."""
    rows, header = [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line.startswith("|"):
                header = None
                continue
            cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip("|"))]
            if header is None:
                header = [c.lower() for c in cells]
            elif not set(line) <= set("|-: ") and "kind" in header and "name" in header:
                rows.append((header, cells))
    return rows


def run_reg_commands(reg, page):
    """Runs the `reg add` of every registry row (a <placeholder> becomes "X") in a new machine
    root, then checks with `reg query` that the row's value was written with a type the row
    names. The number of faults."""
    faults, count = 0, 0
    with tempfile.TemporaryDirectory() as root:
        os.chmod(root, 0o700)
        env = dict(os.environ, VORT_ROOT=root)
        env.pop("XDG_DATA_HOME", None)
        for header, cells in page_rows(page):
            if cells[header.index("kind")].lower() != "registry":
                continue
            names = re.findall(r"`([^`]+)`", cells[header.index("name")])
            types = re.findall(r"REG_[A-Z_]+", cells[header.index("type")])
            commands = re.findall(r"`(reg add [^`]+)`", cells[header.index("set with")])
            if not commands and "read-only" in cells[header.index("set with")]:
                continue
            if len(commands) != 1:
                print("row of %s: %d reg add commands, one expected (or the cell says read-only)" % (names, len(commands)))
                faults += 1
                continue
            lexer = shlex.shlex(re.sub(r"<[^>]*>", "X", commands[0]), posix=True)
            lexer.whitespace_split, lexer.escape = True, ""
            argv = list(lexer)
            key = argv[2]
            value = argv[argv.index("/v") + 1] if "/v" in argv else None
            kind = argv[argv.index("/t") + 1] if "/t" in argv else "REG_SZ"
            count += 1
            if value not in names or kind not in types:
                print("%s: sets %r of type %s, the row names %s of %s" % (commands[0], value, kind, names, types))
                faults += 1
            added = subprocess.run([reg] + argv[1:], env=env, capture_output=True, text=True)
            query = subprocess.run([reg, "query", key, "/v", value or ""], env=env, capture_output=True, text=True)
            written = re.compile(r"^\s+" + re.escape(value or "(默认)") + r"\s+" + kind + r"(\s|$)", re.M)
            if added.returncode != 0 or not written.search(query.stdout):
                print("%s: did not write its value (%s%s)" % (commands[0], added.stderr.strip(), query.stdout.strip()))
                faults += 1
    print("%d reg commands run, %d faults" % (count, faults))
    return faults


def page_names(path):
    """{kind: set of names} of the page's table: the Name column's names in backticks, by Kind."""
    names = {kind: set() for kind in KINDS}
    for header, cells in page_rows(path):
        kind = cells[header.index("kind")].lower()
        if kind not in names:
            raise SystemExit("%s: unknown kind %r in row: %s" % (path, kind, " | ".join(cells)))
        names[kind].update(re.findall(r"`([^`]+)`", cells[header.index("name")]))
    return names


def main(argv):
    if len(argv) >= 2 and argv[0] == "--list":
        for kind, reads in code_reads(argv[1]).items():
            for name in sorted(reads):
                print("%-12s %-32s %s" % (kind, name, " ".join(sorted(set(reads[name])))))
        return 0
    if len(argv) == 3 and argv[0] == "--reg":
        return 1 if run_reg_commands(argv[1], argv[2]) else 0
    if not argv or argv[0].startswith("-") or not os.path.isdir(argv[0]):
        print(__doc__)
        return 2
    root = argv[0]
    page = argv[1] if len(argv) > 1 else os.path.join(root, "docs", "configuration.md")
    reads = code_reads(root)
    listed = page_names(page)
    faults = 0
    for kind in KINDS:
        for name in sorted(set(reads[kind]) - listed[kind]):
            print("missing from the page: %s %r (read at %s)" % (kind, name, ", ".join(sorted(set(reads[kind][name])))))
            faults += 1
        for name in sorted(listed[kind] - set(reads[kind])):
            print("on the page but no longer read: %s %r" % (kind, name))
            faults += 1
    total = sum(len(v) for v in reads.values())
    print("%d settings read by the code, %d differences from %s" % (total, faults, page))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
