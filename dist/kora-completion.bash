# Bash completion for kora-klang and kora-demo-server. The options come from the program's own
# --help, so a new option completes without a change here; what follows only says which kind of
# value an option takes.

_kora_complete()
{
    local cur prev words cword
    _init_completion || return

    case $prev in
        --set)
            _filedir xml
            return
            ;;
        --record)
            _filedir wav
            return
            ;;
        --replay | --record-values | --write-drive)
            _filedir csv
            return
            ;;
        --plot)
            _filedir '@(svg|png)'
            return
            ;;
        --definitions)
            _filedir ini
            return
            ;;
        --base)
            _filedir -d
            return
            ;;
        --server | --listen)
            _known_hosts_real -- "$cur"
            return
            ;;
        --audio)
            mapfile -t COMPREPLY < <(compgen -W 'default null' -- "$cur")
            return
            ;;
        --resampler)
            mapfile -t COMPREPLY < <(compgen -W 'sinc cubic linear' -- "$cur")
            return
            ;;
        --device)
            local IFS=$'\n'
            mapfile -t COMPREPLY < <(compgen -W '$("$1" --list-devices 2>/dev/null)' -- "$cur")
            return
            ;;
        --port | --seconds | --rate | --block | --hello-result | --needed-result)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        # Once each: descriptions that wrap can begin a line with another option's name.
        mapfile -t COMPREPLY < <(compgen -W '$(_parse_help "$1" | sort -u)' -- "$cur")
    elif [[ ${1##*/} == kora-klang ]]; then
        _filedir xml # the sound set, as the one argument
    fi
} &&
    complete -F _kora_complete kora-klang kora-demo-server
