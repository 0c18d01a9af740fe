# bash completion for quorvane-cli                         -*- shell-script -*-
# The options are those `quorvane-cli SUBCOMMAND --help` lists; a test holds
# the two together.

_quorvane_cli()
{
    local cur prev words cword
    _init_completion || return

    local subcommand="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            write | read | blank | info)
                subcommand=${words[i]}
                break
                ;;
        esac
    done

    # Past --, every word is a file.
    for ((i = i + 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir
            return
        fi
    done

    case $prev in
        --system)
            case $subcommand in
                read) COMPREPLY=($(compgen -W 'gba genesis auto' -- "$cur")) ;;
                write | blank) COMPREPLY=($(compgen -W 'gba genesis' -- "$cur")) ;;
            esac
            return
            ;;
        --genesis)
            COMPREPLY=($(compgen -W 'odd compact doubled' -- "$cur"))
            return
            ;;
        -o | --output-dir)
            _filedir -d
            return
            ;;
        --like)
            _filedir
            return
            ;;
        -j | --jobs | --size | --fill | --ext)
            return
            ;;
    esac

    local options
    case $subcommand in
        write) options='-h --help --stored -f --force -r --recursive -j --jobs -o --output-dir --ext --system --genesis' ;;
        read) options='-h --help -o --output-dir --ext -r --recursive -j --jobs --size --fill -f --force --system --genesis' ;;
        blank) options='-h --help --size --like --fill --stored --system' ;;
        info) options='-h --help --json -r --recursive -j --jobs' ;;
        *)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '-h --help --version -v --verbose -q --quiet' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'write read blank info' -- "$cur"))
            fi
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        _filedir
    fi
} &&
    complete -F _quorvane_cli quorvane-cli
