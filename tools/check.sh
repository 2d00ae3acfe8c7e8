#!/usr/bin/env bash
# tools/check.sh: the checks a reviewer would otherwise repeat (see STYLE.md).
#
#   1. Product code (modules/, devicelib/, player/) calls none of sprintf,
#      strcpy, strcat and gets.
#   2. Every source file under modules/, devicelib/, player/, tools/ and tests/
#      opens with a note: its first line (after a "#!" line) is a comment.
#   3. Public headers (modules/*/include/, devicelib/include/) define or
#      declare no variable at file scope with external linkage whose name
#      starts with none of the project's prefixes.
#   4. Every script a README names (tools/... or tests/... ending in .sh or
#      .py) is there and can be run: it has its run bit.
#
# tools/check-allow.txt lists the exceptions, each with its reason. Prints
# one line per finding ("FILE:LINE: what") and exits 1 when there is any.
#
#   tools/check.sh [TOP]     TOP: the checkout (default: this script's)
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
exec python3 - "$top" <<'PYTHON'
import os
import re
import subprocess
import sys

top = sys.argv[1]
os.chdir(top)

C_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")
SCRIPT_EXT = (".sh", ".py")
NOTE_DIRS = ("modules/", "devicelib/", "player/", "tools/", "tests/")
PRODUCT_DIRS = ("modules/", "devicelib/", "player/")
PUBLIC_HEADERS = re.compile(r"^(modules/[^/]+/include/|devicelib/include/).*\.(h|hpp)$")

# Prefixes of the project's names: the transport (rudp_, RUDP_, RudpX), the
# socket layer (psocket_, PSOCKET_, phost_, PHOST_, psmutex_), the core's
# areas (speer_, spdata_, spbuf_, spsc_, sprd_, spchannel_, sply_, sptime_,
# msg_ for messages, asf_ and rm_ for the framing) and the settings (qem_).
PREFIX = re.compile(r"^((rudp|RUDP|psocket|PSOCKET|phost|PHOST|psmutex|speer|SPEER|spdata|spbuf|spsc|sprd|"
                    r"spchannel|sply|sptime|msg|MSG|asf|ASF|rm|RM|qem|QEM)_|Rudp[A-Z])")
README_SCRIPT = re.compile(r"(?<![\w/.-])((?:tools|tests)/[\w/.-]+\.(?:sh|py))\b")
BANNED = re.compile(r"(?<![A-Za-z0-9_])(sprintf|strcpy|strcat|gets)\s*\(")


def files():
    try:
        out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, text=True, check=True).stdout.split("\n")
        names = [f for f in out if f and os.path.isfile(f)]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for root, dirs, fs in os.walk("."):
            dirs[:] = [d for d in dirs if d not in (".git", "build")]
            names += [os.path.relpath(os.path.join(root, f)) for f in fs]
    return sorted(set(n for n in names if not n.startswith("build/")))


def load_allow():
    """check-allow.txt: "KIND PATH-OR-NAME  # reason" lines."""
    allow = {"note": set(), "global": set(), "call": set()}
    path = os.path.join("tools", "check-allow.txt")
    if not os.path.exists(path):
        return allow
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or parts[0] not in allow:
                print("%s:%d: not \"note PATH\", \"global NAME\" or \"call PATH:FUNCTION\"" % (path, n))
                sys.exit(1)
            allow[parts[0]].add(parts[1])
    return allow


def strip_c(text):
    """Comments and string and character literals blanked out (line breaks kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", "", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def has_note(path, lines):
    body = lines
    if body and body[0].startswith("#!"):
        body = body[1:]
    for line in body:
        s = line.strip()
        if not s:
            continue
        if path.endswith(C_EXT):
            return s.startswith("//") or s.startswith("/*")
        if path.endswith(".py"):
            return (s.startswith("#") and not s.startswith("#!")) or s.startswith('"""') or s.startswith("'''")
        return s.startswith("#")
    return False


def file_scope_statements(code):
    """(line, text) of each statement at file scope; the insides of braces
    other than namespace and extern "C" blocks become "{}"."""
    code = re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: "\n" * m.group(0).count("\n"), code)
    stmts = []
    stack = []  # True: a block whose inside is file scope
    cur, start_line, line = "", None, 1
    depth_opaque = 0
    i = 0
    while i < len(code):
        c = code[i]
        if c == "\n":
            line += 1
        if depth_opaque:
            if c == "{":
                depth_opaque += 1
            elif c == "}":
                depth_opaque -= 1
                if depth_opaque == 0:
                    cur += "{}"
                    # A function body (or a type without a declarator after
                    # it) ends the statement here.
                    head = cur[:-2]
                    if re.search(r"\)\s*(const|noexcept|override|final|->[^{]*)?\s*$", head) and "=" not in head:
                        stmts.append((start_line, cur))
                        cur, start_line = "", None
            i += 1
            continue
        if c == "{":
            if re.search(r'(\bnamespace\b[\w\s:]*|\bextern\s*""\s*)$', cur):
                stack.append(True)
                cur, start_line = "", None
            else:
                depth_opaque = 1
            i += 1
            continue
        if c == "}":
            if stack:
                stack.pop()
            cur, start_line = "", None
            i += 1
            continue
        if c == ";":
            if cur.strip():
                stmts.append((start_line, cur))
            cur, start_line = "", None
            i += 1
            continue
        if start_line is None and not c.isspace():
            start_line = line
        cur += c
        i += 1
    return stmts


def split_top(text, sep):
    parts, depth, cur = [], 0, ""
    for c in text:
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        if c == sep and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += c
    parts.append(cur)
    return parts


def external_variables(stmt):
    """Names of the variables with external linkage a file-scope statement
    defines or declares (empty for types, functions, aliases, ...)."""
    s = " ".join(stmt.split())
    if not s or re.match(r"(typedef|using|template|static_assert|friend|namespace|static|inline|constexpr)\b", s):
        return []
    if re.search(r"\b(static|inline|constexpr|thread_local)\b", s.split("=")[0]) and "extern" not in s:
        return []
    is_extern = re.match(r"extern\b", s) is not None
    # Function pointer variables: type (*name)(args).
    m = re.search(r"\(\s*\*\s*([A-Za-z_]\w*)\s*\)\s*\(", s)
    if m:
        return [m.group(1)]
    body = re.sub(r"\{\}", " ", s)
    if re.match(r"(struct|class|union|enum)\b", body):
        # struct X; / struct X {...}; declare types; struct X {...} v; a variable.
        if "{}" not in s:
            return []
        body = s.split("{}", 1)[1]
        if not body.strip():
            return []
        body = "T " + body
    names = []
    for i, part in enumerate(split_top(body, ",")):
        decl = part.split("=", 1)[0]
        if "(" in decl:
            return []  # a function declaration or a macro call
        decl = re.sub(r"\[[^\]]*\]", "", decl)
        ids = re.findall(r"[A-Za-z_]\w*", decl)
        if not ids:
            continue
        if i == 0 and len(ids) < 2:
            return []
        if not is_extern and re.search(r"\bconst\b", decl) and ("*" not in decl or re.search(r"\*\s*const\b", decl)):
            return []  # const at file scope: internal linkage
        names.append(ids[-1])
    return names


def readme_scripts(names):
    """Findings for scripts the READMEs name that are missing or not executable."""
    out = []
    for path in names:
        if os.path.basename(path) != "README.md":
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                for m in README_SCRIPT.finditer(line):
                    script = m.group(1)
                    if not os.path.isfile(script):
                        out.append("%s:%d: names %s, which is not there" % (path, n, script))
                    elif not os.access(script, os.X_OK):
                        out.append("%s:%d: names %s, which has no run bit (git update-index --chmod=+x)" %
                                   (path, n, script))
    return sorted(set(out))


def main():
    allow = load_allow()
    names = files()
    findings = readme_scripts(names)
    for path in names:
        if not path.endswith(C_EXT + SCRIPT_EXT):
            continue
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            findings.append("%s: cannot read: %s" % (path, e))
            continue
        lines = text.split("\n")
        if path.startswith(NOTE_DIRS) and path not in allow["note"] and not has_note(path, lines):
            findings.append("%s:1: no opening note (a comment saying what the file holds)" % path)
        if not path.endswith(C_EXT):
            continue
        code = None
        if path.startswith(PRODUCT_DIRS):
            code = strip_c(text)
            for n, line in enumerate(code.split("\n"), 1):
                for m in BANNED.finditer(line):
                    if "%s:%s" % (path, m.group(1)) not in allow["call"]:
                        findings.append("%s:%d: %s (use snprintf, a bounded copy or std::string)" %
                                        (path, n, m.group(1)))
        if PUBLIC_HEADERS.match(path):
            code = code if code is not None else strip_c(text)
            for line, stmt in file_scope_statements(code):
                for name in external_variables(stmt):
                    if not PREFIX.match(name) and name not in allow["global"]:
                        findings.append("%s:%d: global \"%s\" without a project prefix" % (path, line, name))
    # Stale exceptions are only reported, so that mending a file never
    # breaks the check.
    for path in sorted(allow["note"]):
        if not os.path.isfile(path):
            print("check: note: tools/check-allow.txt names %s, which is gone; remove the line" % path)
        else:
            with open(path, encoding="utf-8", errors="replace") as f:
                if has_note(path, f.read().split("\n")):
                    print("check: note: %s has its opening note now; remove its line from tools/check-allow.txt" %
                          path)
    for f in findings:
        print(f)
    if findings:
        print("check: %d finding(s); see STYLE.md, exceptions in tools/check-allow.txt" % len(findings))
        return 1
    print("check: ok")
    return 0


sys.exit(main())
PYTHON
