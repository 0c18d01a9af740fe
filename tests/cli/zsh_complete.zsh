# zsh -f zcomplete.zsh FOLDER_OF_COMPLETION LINE: the matches zsh offers at
# the end of LINE, one a line, typed into an interactive zsh in a pseudo-terminal.
zmodload zsh/zpty
fdir=$1 line=$2 out=$(mktemp)
zpty z zsh -f -i
zpty -w z "PS1= PROMPT= RPROMPT=; fpath=(${(q)fdir} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)out}.dump"
zpty -w z "compadd() { if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi; local -a hits; builtin compadd -A hits \"\$@\"; (( \$#hits )) && print -rl -- \$hits >> ${(q)out}; builtin compadd \"\$@\"; }"
zpty -w z "zstyle ':completion:*' menu no; bindkey '^I' complete-word"
# Typed before the line editor has the terminal, a line meets the terminal's
# own editing, which takes ^U as erasing it: the line is typed once the
# editor has begun the next line and said so in a file.
zpty -w z "zle-line-init() { (( \${+go} )) && { : >| ${(q)out}.ready; unset go; } }; zle -N zle-line-init"
# The tty echoes what is typed while zsh is busy, so the marker is spelled
# so that only its output, never its echo, matches.
zpty -w z "go=1; print -r \${:-ready}-$$"
zpty -r -m z ignored "*ready-$$*"
for _ in {1..600}; do [[ -e $out.ready ]] && break; sleep 0.05; done
zpty -w -n z "$line"$'\t'
zpty -w -n z $'\C-u'"print -r \${:-done}-$$"$'\n'
zpty -r -m z ignored "*done-$$*"
zpty -d z
sort -u "$out"
rm -f "$out" "$out.dump" "$out.ready"
