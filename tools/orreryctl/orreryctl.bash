# bash completion for orreryctl(1)                          -*- shell-script -*-
#
# Commands, options, switch and module names, on/off, and the versions of
# a module for `restore MODULE`, `diff MODULE` and `history MODULE --before`,
# which it asks the daemon for through `orreryctl --json=short history
# MODULE` (silent when that fails: no daemon, signed out, no answer in 5 s).
# Needs nothing from the bash-completion package.

_orreryctl_versions()
{
    local tool=$1 module=$2 out
    command -v -- "$tool" >/dev/null 2>&1 || tool=orreryctl
    out=$(timeout 5 "$tool" --json=short history "$module" 2>/dev/null </dev/null) || return 0
    printf '%s\n' "$out" | grep -o '"version":"[^"]*"' | sed -e 's/^"version":"//' -e 's/"$//'
}

_orreryctl()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}
    local verbs="status login logout sync switch history diff restore watch"
    local modules="appearance audio background dock launcher network peripherals power
                   screen_edge screensaver updater"
    local json="--json --json=short --json=pretty"
    local -A options=(
        [status]="" [login]="--no-wait --timeout" [logout]="" [sync]="--no-wait --timeout"
        [switch]="" [history]="--limit --before" [diff]="" [restore]="--yes" [watch]=""
    )
    COMPREPLY=()

    # The command and its arguments so far; option values are skipped, also
    # when "=" (in COMP_WORDBREAKS) splits --json=short into three words.
    local i w verb= skip=
    local -a args=()
    for (( i = 1; i < COMP_CWORD; i++ )); do
        w=${COMP_WORDS[i]}
        if [[ $w == = ]]; then skip=1; continue; fi
        if [[ -n $skip ]]; then skip=; continue; fi
        case $w in
            --timeout|--limit|--before) skip=1 ;;
            -*) ;;
            *) if [[ -z $verb ]]; then verb=$w; else args+=("$w"); fi ;;
        esac
    done

    # The value of an option: "--opt VALUE", "--opt=VALUE" in one word or
    # split at the "=".
    local opt= prefix=
    if [[ $cur == = ]]; then
        opt=$prev cur=
    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then
        opt=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $cur == --*=* ]]; then
        opt=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
    elif [[ $prev == --timeout || $prev == --limit || $prev == --before ]]; then
        opt=$prev
    fi
    if [[ -n $opt ]]; then
        local values=
        case $opt in
            --json) values="short pretty" ;;
            --before)
                [[ $verb == history && ${#args[@]} -ge 1 ]] &&
                    values=$(_orreryctl_versions "${COMP_WORDS[0]}" "${args[0]}") ;;
        esac
        COMPREPLY=($(compgen -P "$prefix" -W "$values" -- "$cur"))
        return 0
    fi

    if [[ -z $verb ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$json --version --help" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$verbs" -- "$cur"))
        fi
        return 0
    fi
    [[ " $verbs " == *" $verb "* ]] || return 0
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${options[$verb]} $json --help" -- "$cur"))
        return 0
    fi

    local words=
    case $verb in
        switch)
            case ${#args[@]} in
                0) words="enabled $modules" ;;
                1) words="on off" ;;
            esac ;;
        history)
            (( ${#args[@]} == 0 )) && words=$modules ;;
        diff|restore)
            case ${#args[@]} in
                0) words=$modules ;;
                1) words=$(_orreryctl_versions "${COMP_WORDS[0]}" "${args[0]}") ;;
            esac ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    return 0
}

complete -F _orreryctl orreryctl
