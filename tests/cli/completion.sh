#!/usr/bin/env bash
# The completions of bash, zsh and fish, asked as each shell asks them on a
# typed line: subcommands, each subcommand's options exactly as its --help
# lists them, the values of --system and --genesis, and files.
#   completion.sh QUORVANE_CLI COMPLETIONS_FOLDER WORK_FOLDER
# A shell that is not installed is skipped; with none of them, exit 77.
set -uo pipefail
cli=$(realpath "$1")
completions=$(realpath "$2")
work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/card" "$work/emulator"
: >"$work/Zelda.srm"
: >"$work/cart.sav"
cd "$work" || exit 1
failed=0
shells=0

# The options one --help lists, sorted: "-f,--force" gives -f and --force.
help_options() {
  "$cli" "$@" --help | sed -n '/^Options:/,/^$/p' |
    grep -oE '^  (-[a-zA-Z],)?--[a-z-]+' | tr ',' '\n' | tr -d ' ' | sort
}

complete_bash() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    COMP_LINE=$2
    COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _quorvane_cli quorvane-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$completions/quorvane-cli.bash" "$1" | sed '/^$/d' | sort -u
}
complete_zsh() {
  timeout 30 zsh -f "$here/zsh_complete.zsh" "$completions" "$1"
}
complete_fish() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completions/quorvane-cli.fish" "$1" |
    cut -f1 | sort -u
}

# Each case: the typed line, then what must be offered, sorted.
cases=(
  "quorvane-cli |blank info read write"
  "quorvane-cli r|read"
  "quorvane-cli -v |blank info read write"
  "quorvane-cli read --system |auto gba genesis"
  "quorvane-cli write --system |gba genesis"
  "quorvane-cli blank --system g|gba genesis"
  "quorvane-cli read --system genesis --genesis |compact doubled odd"
  "quorvane-cli write --genesis d|doubled"
  "quorvane-cli read Ze|Zelda.srm"
  "quorvane-cli write c|card/ cart.sav"
  "quorvane-cli info -r Zelda.srm c|card/ cart.sav"
  "quorvane-cli write -o c|card/"
  "quorvane-cli read --output-dir e|emulator/"
  "quorvane-cli blank --like Z|Zelda.srm"
)
for shell in bash zsh fish; do
  case $shell in
    bash) [ -f /usr/share/bash-completion/bash_completion ] ;;
    *) command -v "$shell" >/dev/null ;;
  esac || { echo "$shell: not installed, skipped"; continue; }
  shells=$((shells + 1))
  check() {
    local line=$1 want=$2 got
    # Shells differ in how they show a folder: with its slash or without.
    got=$("complete_$shell" "$line" | sed 's|/$||' | sort -u | tr '\n' ' ')
    want=$(printf '%s\n' $want | sed 's|/$||' | sort -u | tr '\n' ' ')
    if [ "$got" != "$want" ]; then
      echo "FAIL: $shell: '$line' offers [$got], not [$want]" >&2
      failed=1
    fi
  }
  for c in "${cases[@]}"; do
    check "${c%%|*}" "${c#*|}"
  done
  # Every option --help lists, and no other, for the program and each subcommand.
  check "quorvane-cli -" "$(help_options)"
  for sub in write read blank info; do
    check "quorvane-cli $sub -" "$(help_options "$sub")"
  done
  echo "$shell: checked"
done
[ "$shells" -gt 0 ] || exit 77
exit "$failed"
