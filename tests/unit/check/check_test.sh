#!/usr/bin/env bash
# tools/check.sh on a small tree made here: every kind of finding it must
# report, and the look-alikes it must leave alone.
#   check_test.sh CHECK_SH
set -u
check=$1
work=$(mktemp -d /tmp/check-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work"/{modules/rudp/src,modules/rudp/include/rudp,devicelib/include,player,tools/x,tests/unit/x}
cd "$work"

# Banned calls: in product code only, never in comments, strings or longer names.
cat >modules/rudp/src/calls.cpp <<'END'
// Calls.
#include <stdio.h>
void f(char* b, const char* s) {
  sprintf(b, "%s", s);
  std::strcpy(b, s);
  strcat (b, s);
  snprintf(b, 4, "sprintf(");  // sprintf( in a comment
  /* strcpy(b, s); */
  strncpy(b, s, 4);
  fgets(b, 4, stdin);
  my_gets(b);
  const char* t = R"(gets(x))";
}
END
cat >tools/x/tool.cpp <<'END'
// A tool may use them.
void g(char* b) { sprintf(b, "x"); }
END

# Opening notes.
printf '#include <stdio.h>\n' >player/bare.cpp
printf '\n\n#ifndef X_H\n#define X_H\n#endif\n' >player/bare.h
printf '/* A note in a block comment. */\nint x;\n' >player/block.cpp
printf '#!/bin/sh\n# A note after the shebang.\n' >tools/x/run.sh
printf '#!/bin/sh\nexit 0\n' >tools/x/bare.sh
printf '#!/usr/bin/env python3\n"""A docstring note."""\n' >tests/unit/x/doc.py
printf 'import os\n' >tests/unit/x/bare.py
printf '#include <gtest/gtest.h>\n' >tests/unit/x/waiting_test.cpp
printf 'int stray;\n' >other.cpp   # outside the checked folders

# Scripts a README names: there, and with their run bit.
printf '#!/bin/sh\n# Runs.\n' >tools/x/ok.sh
chmod +x tools/x/ok.sh
printf '# Read me\n\n    tools/x/run.sh  tools/x/ok.sh\n    tests/unit/x/gone.py (not tools/x/ok.shx)\n' >README.md

# Globals of public headers.
cat >devicelib/include/globals.h <<'END'
// Globals, good and bad.
#ifndef GLOBALS_H
#define GLOBALS_H
#define NOT_A_VARIABLE(x) int x
extern int counter;
extern int speer_counter;
int bare = 1;
static int hidden;
inline int inlined = 0;
const int K = 3;
constexpr int K2 = 3;
extern const char text[];
const char* ptr;
const char* const fixedPtr = "x";
int function(int a);
extern void* (*alloc_hook)(size_t);
extern void* (*psocket_alloc)(size_t);
struct S { int a; static int member; };
struct { int a; } anon_state;
struct Fwd;
enum E { A, B };
typedef int T;
using U = int;
int rudp_first, second[4];
void body() { int local = 0; }
template <class V> V tv = V();
class C {
 public:
  int field;
};
namespace ns {
extern int inner;
extern int qem_inner;
}  // namespace ns
extern "C" {
extern int cvar;
}
int table[] = {1, 2, 3};
RudpHost* RudpDefault;
extern int timeBase;
#endif
END
cp devicelib/include/globals.h modules/rudp/src/private.h   # not a public header

cat >tools/check-allow.txt <<'END'
# Exceptions.
note tests/unit/x/waiting_test.cpp   # waiting for its note
global timeBase
END

out=$(bash "$check" "$work")
rc=$?
expected='README.md:3: names tools/x/run.sh, which has no run bit (git update-index --chmod=+x)
README.md:4: names tests/unit/x/gone.py, which is not there
devicelib/include/globals.h:5: global "counter" without a project prefix
devicelib/include/globals.h:7: global "bare" without a project prefix
devicelib/include/globals.h:12: global "text" without a project prefix
devicelib/include/globals.h:13: global "ptr" without a project prefix
devicelib/include/globals.h:16: global "alloc_hook" without a project prefix
devicelib/include/globals.h:19: global "anon_state" without a project prefix
devicelib/include/globals.h:24: global "second" without a project prefix
devicelib/include/globals.h:32: global "inner" without a project prefix
devicelib/include/globals.h:36: global "cvar" without a project prefix
devicelib/include/globals.h:38: global "table" without a project prefix
modules/rudp/src/calls.cpp:4: sprintf (use snprintf, a bounded copy or std::string)
modules/rudp/src/calls.cpp:5: strcpy (use snprintf, a bounded copy or std::string)
modules/rudp/src/calls.cpp:6: strcat (use snprintf, a bounded copy or std::string)
player/bare.cpp:1: no opening note (a comment saying what the file holds)
player/bare.h:1: no opening note (a comment saying what the file holds)
tests/unit/x/bare.py:1: no opening note (a comment saying what the file holds)
tools/x/bare.sh:1: no opening note (a comment saying what the file holds)
check: 19 finding(s); see STYLE.md, exceptions in tools/check-allow.txt'
[ "$rc" -eq 1 ] || fail "exit $rc with findings, want 1"
diff -u <(echo "$expected") <(echo "$out") || fail "findings differ"

# Once they are mended (or allowed), the check passes.
rm player/bare.cpp player/bare.h tests/unit/x/bare.py tools/x/bare.sh modules/rudp/src/calls.cpp
chmod +x tools/x/run.sh
sed -i '/gone.py/d' README.md
sed -i '5,38{/counter\|bare\|text\|ptr\|alloc_hook\|anon_state\|second\|inner\|cvar\|table/d}' devicelib/include/globals.h
grep -q 'speer_counter\|qem_inner' devicelib/include/globals.h && fail "the sed took a good line" || true
sed -i 's/^int rudp_first.*/int rudp_first;/' devicelib/include/globals.h
out=$(bash "$check" "$work")
rc=$?
[ "$rc" -eq 0 ] && [ "$out" = "check: ok" ] || fail "clean tree: exit $rc: $out"

# An exception whose file has been mended is pointed out, without failing.
printf '// Now with its note.\n' >tests/unit/x/waiting_test.cpp
out=$(bash "$check" "$work")
rc=$?
[ "$rc" -eq 0 ] || fail "stale exception: exit $rc"
[ "$out" = "check: note: tests/unit/x/waiting_test.cpp has its opening note now; remove its line from tools/check-allow.txt
check: ok" ] || fail "stale exception: '$out'"

# A malformed allow-list line is an error, not silently ignored.
echo 'notes player/x.cpp' >>tools/check-allow.txt
out=$(bash "$check" "$work")
rc=$?
[ "$rc" -eq 1 ] || fail "bad allow-list line: exit $rc"
case "$out" in "tools/check-allow.txt:4: "*) ;; *) fail "bad allow-list line: '$out'" ;; esac

echo PASS
