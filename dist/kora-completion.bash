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
        --replay | --record-values)
            _filedir csv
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
        --port | --seconds | --rate | --hello-result | --needed-result)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '$(_parse_help "$1")' -- "$cur")
    elif [[ ${1##*/} == kora-klang ]]; then
        _filedir xml # the sound set, as the one argument
    fi
} &&
    complete -F _kora_complete kora-klang kora-demo-server
