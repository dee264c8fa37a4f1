#!/usr/bin/env bash
# Installs into a temporary prefix, runs the installed binary once with empty
# standard input, and renders the installed man page with warnings on.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
bin="$work/prefix/bin/dorbin"
page="$work/prefix/share/man/man1/dorbin.1.gz"
docs="$work/prefix/share/doc/dorbin"
[ -x "$bin" ] || { echo "not installed: $bin"; exit 1; }
for f in "$page" "$docs/changelog.gz" "$docs/copyright"; do
  [ -f "$f" ] || { echo "not installed: $f"; exit 1; }
done
gzip -dc "$page" | cmp -s - "$src/docs/dorbin.1" || { echo "installed man page differs"; exit 1; }

mkdir "$work/project"
cd "$work/project"
set +e
env -i PATH="$PATH" PWD="$work/project" OPENAI_API_KEY=k "$bin" </dev/null >"$work/out" 2>"$work/err"
status=$?
set -e
printf 'Dorbin agent \xe2\x80\x94 model=gpt-4o-mini  root=%s\nType your request and press Enter. Ctrl+D or /exit to quit.\n\n> \n' \
  "$work/project" >"$work/want"
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$work/err"; exit 1; }
cmp "$work/out" "$work/want" || { echo "unexpected output:"; od -c "$work/out" | head; exit 1; }
[ ! -s "$work/err" ] || { echo "unexpected standard error:"; cat "$work/err"; exit 1; }

warnings=$(gzip -dc "$page" | groff -ww -man -Tutf8 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "groff warnings: $warnings"; exit 1; }
if command -v mandoc >/dev/null 2>&1; then
  lint=$(gzip -dc "$page" | mandoc -T lint -W warning 2>&1) || { echo "mandoc: $lint"; exit 1; }
fi
MANWIDTH=80 man -l "$page" >"$work/man.txt" 2>"$work/man.err"
grep -q "OPENAI_BASE_URL" "$work/man.txt" || { echo "man -l rendered nothing useful"; exit 1; }
[ ! -s "$work/man.err" ] || { echo "man -l warnings:"; cat "$work/man.err"; exit 1; }
echo "installed binary and man page OK"
