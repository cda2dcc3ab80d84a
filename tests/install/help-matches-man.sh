#!/usr/bin/env bash
# Checks that a program's --help and its man page's source tell the same options:
#   tests/install/help-matches-man.sh PROGRAM MAN_SOURCE
# Every option the page documents must appear in the help of its scope, and every option the
# help shows must be documented. An option term is a line of the page's OPTIONS or COMMANDS
# section that starts (after tabs) with a bold option, e.g. "*-f*, *--foreground*" or
# "	*--target* _DIR_". In COMMANDS, an unindented bold word starts a command: the tab-indented
# option terms below it belong to "PROGRAM COMMAND --help", and the command itself must be
# listed in "PROGRAM --help".
set -uo pipefail

program=$1
source=$2
name=$(basename "$program")
failures=0
fail() {
  echo "FAIL $name: $*" >&2
  failures=$((failures + 1))
}

# "SCOPE<TAB>OPTION" lines, SCOPE empty for the program's own options, and "SCOPE<TAB>"
# for each command.
documented=$(awk '
  /^# / { section = $2; command = ""; next }
  section == "COMMANDS" && /^\*[a-z][a-z-]*\*/ {
    match($0, /^\*[a-z][a-z-]*\*/); command = substr($0, 2, RLENGTH - 2)
    print command "\t"; next
  }
  (section == "OPTIONS" || section == "COMMANDS") && /^\t*\*-/ {
    line = $0; scope = (section == "COMMANDS") ? command : ""
    sub(/_.*/, "", line)  # options come before the first argument name
    while (match(line, /\*--?[A-Za-z0-9][A-Za-z0-9-]*\*/)) {
      print scope "\t" substr(line, RSTART + 1, RLENGTH - 2)
      line = substr(line, RSTART + RLENGTH)
    }
  }' "$source")
if [ -z "$documented" ]; then
  fail "no options found in $source"
fi

# The options of a help text: the words starting with "-" at the start of its option lines
# ("  -f,--foreground ...", "  -o OPTIONS ...").
help_options() {
  awk '
    /^[A-Za-z].*:$/ { in_options = ($0 == "Options:"); next }
    in_options && /^  -/ {
      n = split($1, names, ",")
      for (i = 1; i <= n; i++) if (names[i] ~ /^-/) print names[i]
    }'
}

help_of() {  # help_of [COMMAND]: the help text of the program or one of its commands
  "$program" "$@" --help 2>&1
}

main_help=$(help_of) || fail "--help exited with $?"
scopes=$(printf '%s\n' "$documented" | cut -f1 | sort -u)
while IFS= read -r scope; do
  if [ -n "$scope" ]; then
    if ! printf '%s\n' "$main_help" | awk -v c="$scope" '$1 == c { found = 1 } END { exit !found }'; then
      fail "the page documents the command '$scope', which --help does not list"
      continue
    fi
    help=$(help_of "$scope") || { fail "$scope --help exited with $?"; continue; }
  else
    help=$main_help
  fi
  shown=$(printf '%s\n' "$help" | help_options | sort -u)
  wanted=$(printf '%s\n' "$documented" | awk -F'\t' -v s="$scope" '$1 == s && $2 != "" { print $2 }' | sort -u)
  # The program's own options hold in every scope (-h,--help is shown by each command).
  own=$(printf '%s\n' "$documented" | awk -F'\t' '$1 == "" && $2 != "" { print $2 }' | sort -u)
  for option in $wanted; do
    printf '%s\n' "$shown" | grep -qxF -- "$option" ||
      fail "the page documents ${scope:+$scope }$option, which ${scope:+$scope }--help does not show"
  done
  for option in $shown; do
    printf '%s\n%s\n' "$wanted" "$own" | grep -qxF -- "$option" ||
      fail "${scope:+$scope }--help shows $option, which the page does not document"
  done
done <<< "$scopes"

# Commands the program has and the page does not describe.
if printf '%s\n' "$main_help" | grep -qx 'Subcommands:'; then
  for command in $(printf '%s\n' "$main_help" | awk '/^Subcommands:$/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF { print $1 }'); do
    printf '%s\n' "$scopes" | grep -qxF -- "$command" || fail "--help lists the command '$command', which the page does not describe"
  done
fi

if [ "$failures" -eq 0 ]; then
  echo "ok $name: --help and $(basename "$source") agree ($(printf '%s\n' "$documented" | awk -F'\t' '$2 != ""' | wc -l) options)"
fi
exit $((failures > 0))
