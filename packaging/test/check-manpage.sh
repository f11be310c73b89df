#!/usr/bin/env bash
# Checks a man page: man and groff format it without a single warning, man-db can index its NAME
# line, and, given the program, every verb, settings key or option that the program's own --help
# names has a place in the page.
#   check-manpage.sh PAGE [PROGRAM]
set -euo pipefail
page=$1
program=${2:-}

words=()
case "$(basename "$program")" in
kelvoractl)
  # "  verb   what it does" under "Verbs:"; the keys under "Keys", some of them on one line.
  mapfile -t words < <(
    "$program" --help | sed -n '/^Verbs:/,/^$/p' | grep -oE '^  [a-z][a-z-]*' | tr -d ' '
    "$program" settings --help | sed -n '/Keys, in any letter case/,/^Every/p' | grep -oE '^  [A-Z][A-Za-z]*(, [A-Z][A-Za-z]*)*' |
      tr -d ' ' | tr ',' '\n'
  )
  ;;
kelvora-cloudsim)
  mapfile -t words < <("$program" --help | sed -n '/^Options:/,/^$/p' | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  ;;
esac
if [ -n "$program" ] && ((${#words[@]} == 0)); then
  echo "$page: found no names in the help of $program" >&2
  exit 1
fi

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
warnings+=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "$page: formatting warnings:" >&2
  echo "$warnings" >&2
  exit 1
fi

if ! lexgrog "$page" >/dev/null; then
  echo "$page: man-db cannot read its NAME section" >&2
  exit 1
fi

# The page's source with roff's escaped hyphens as plain ones, so that clean\-now reads clean-now.
text=$(sed 's/\\-/-/g' "$page")
missing=()
for word in "${words[@]}"; do
  grep -qE -- "(^|[^A-Za-z0-9-])${word}([^A-Za-z0-9-]|\$)" <<<"$text" || missing+=("$word")
done
if ((${#missing[@]})); then
  echo "$page: does not describe ${missing[*]}" >&2
  exit 1
fi
echo "$page: formats without warnings and describes ${#words[@]} names"
