# bash completion of qvsso: its commands, each command's options, and the values that can be
# listed (request names for `call`, directories, account names).
_qvsso() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="servers call events login logout status sessions token refresh accounts keygen help version"
    local global="--account --server --event-server --key-dir --tcp --help --version"
    case $prev in
        --key-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --account)
            # The accounts that have a folder of their own.
            local config=${XDG_CONFIG_HOME:-$HOME/.config}/qvsso
            COMPREPLY=($(cd "$config" 2>/dev/null && compgen -d -X keys -- "$cur"))
            return ;;
        --server | --event-server | --user | --scope | --audience | --resource | --min-valid | --spec | --bits | --env)
            return ;;
    esac
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --account | --server | --event-server | --key-dir | --user | --scope | --audience | --resource | --min-valid | --spec | --bits)
                ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done
    local options=""
    case $command in
        servers | events | status | sessions | accounts) options="--json" ;;
        call) options="--no-wait --json" ;;
        login) options="--user --accept-tos --device --no-browser" ;;
        token) options="--scope --audience --resource --min-valid --force --json --env --spec" ;;
        refresh) options="--scope --audience --resource --spec" ;;
        keygen) options="--bits" ;;
        "")
            if [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -W "$commands" -- "$cur"))
                return
            fi ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
    elif [[ $command == help && $cword -eq $((i + 1)) ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $command == keygen ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    elif [[ $command == call && $cword -eq $((i + 1)) ]]; then
        # The request names, from the help page's list of requests.
        local requests
        requests=$("${words[0]}" --help 2>/dev/null | sed -n 's/^  \([A-Z][A-Za-z0-9]*\)\( \[.*\)\{0,1\}$/\1/p')
        COMPREPLY=($(compgen -W "$requests" -- "$cur"))
    fi
}
complete -F _qvsso qvsso
