#!/usr/bin/env bash
# Checks the bash completion of vandrel-send: option names, the values of --format and --mode, no
# file names after an option that takes a number, .vdx files and folders elsewhere, and that
# every option vandrel-send --help names is offered.
#
# Usage: completion_test.sh COMPLETION_FILE VANDREL_SEND
# Exits 77, which ctest reports as skipped, when bash-completion (Debian package bash-completion)
# is not installed.
set -uo pipefail

completion=$1
program=$2
framework=/usr/share/bash-completion/bash_completion
if [[ ! -r $framework ]]; then
  echo "skipped: $framework not found (package bash-completion)"
  exit 77
fi
# shellcheck source=/dev/null
source "$framework"
# shellcheck source=/dev/null
source "$completion"

fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
cd "$fixture" || exit 1
touch a.vdx B.VDX notes.txt
mkdir setups

# Completes LINE, the cursor at its end, as bash would: "=" is a word of its own. Leaves the
# candidates, sorted and joined by blanks, in $got.
complete_line() {
  local line=$1
  local -a words
  read -ra words <<<"${line//=/ = }"
  if [[ $line == *' ' ]]; then
    words+=("")
  fi
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _vandrel_send vandrel-send "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
  got=${got% }
}

failures=0
check() {
  local line=$1 expected=$2
  complete_line "$line"
  if [[ $got != "$expected" ]]; then
    echo "FAILED: '$line' completes to '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}

# Sorted by sort(1) in the C locale.
export LC_ALL=C
check 'vandrel-send --fo' '--format'
check 'vandrel-send --template-' '--template-clash --template-late --template-packets --template-seconds'
check 'vandrel-send --format ' 'ipfix sflow v5 v9'
check 'vandrel-send --format=i' 'ipfix'
check 'vandrel-send --format=' 'ipfix sflow v5 v9'
check 'vandrel-send --mode ' '0 1 2 3'
check 'vandrel-send --port ' ''
check 'vandrel-send --packets=' ''
check 'vandrel-send --domain-id ' ''
check 'vandrel-send --stats ' 'json text'
check 'vandrel-send --spread ' 'datagram exporter'
check 'vandrel-send --templates-to=' 'all first'
check 'vandrel-send --drop=' ''
check 'vandrel-send --sets-per-message ' ''
check 'vandrel-send --records-per-set=' ''
check 'vandrel-send --re' '--real-time --reboot-every --reboot-new-layout --records-per-set --reorder --report'
check 'vandrel-send --version ' ''
check 'vandrel-send ' 'B.VDX a.vdx setups'
check 'vandrel-send a' 'a.vdx'
check 'vandrel-send --print --packets 3 ' 'B.VDX a.vdx setups'

# Every long option of --help, the footer's mentions included, must be offered.
help=$("$program" --help) || {
  echo "FAILED: $program --help"
  exit 1
}
complete_line 'vandrel-send --'
for option in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
  if [[ " $got " != *" $option "* ]]; then
    echo "FAILED: $option (named by --help) is not offered by the completion"
    failures=$((failures + 1))
  fi
done

if ((failures > 0)); then
  exit 1
fi
echo "completion: all checks passed"
