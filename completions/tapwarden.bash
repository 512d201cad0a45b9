# bash completion for tapwarden(1)
#
# Completes the options (long ones with a value end in "=" and keep the
# cursor there), the values that have a fixed set (target and namespace
# types) or a natural source (files, interfaces), and the positional
# arguments of the chosen target: a PID and a TAP name, a namespace file
# with --netns-type=path, or a socket path with --target-type=bess.
# Works with or without the bash-completion package, and whether or not
# "=" is a word break.

# Options that take a value, then options that take none (the deprecated
# aliases are recognised but not offered).
_tapwarden_value_opts='-e --exit-fd -r --ready-fd -m --mtu -a --api-socket --cidr --netns-type --userns-path
 --outbound-addr --outbound-addr6 --macaddress --target-type --queues'
_tapwarden_offered_opts='-c --configure -e --exit-fd= -r --ready-fd= -m --mtu= -6 --enable-ipv6 -a --api-socket=
 --cidr= --disable-host-loopback --netns-type= --userns-path= --enable-sandbox --enable-seccomp --outbound-addr=
 --outbound-addr6= --disable-dns --enable-slirp-tcp --enable-slirp-udp --macaddress= --target-type= --queues= -h --help -v --version'

# Prints the candidate values of option $1 that start with $2, one a line.
_tapwarden_values()
{
    local opt=$1 cur=$2
    case $opt in
    --target-type) compgen -W 'netns bess' -- "$cur" ;;
    --netns-type) compgen -W 'path pid' -- "$cur" ;;
    --api-socket | -a | --userns-path) compgen -f -- "$cur" ;;
    --outbound-addr | --outbound-addr6)
        compgen -W "$(command ls /sys/class/net 2>/dev/null)" -- "$cur" ;;
    --cidr) compgen -W '10.0.2.0/24' -- "$cur" ;;
    --mtu | -m) compgen -W '1500 65520' -- "$cur" ;;
    --queues) compgen -W '1 2 4 8' -- "$cur" ;;
    esac
}

# True when $1 is an option (or unambiguous long prefix) that takes a value.
_tapwarden_takes_value()
{
    local o
    case $1 in
    --*=*) return 1 ;;
    -[erma]) return 0 ;;
    --?*)
        for o in $_tapwarden_value_opts; do
            [[ $o == "$1"* && $o == --* ]] && return 0
        done ;;
    esac
    return 1
}

_tapwarden()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev='' opt='' i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # A value after "--opt=": "=" is either its own word (a word break) or
    # part of the current word.
    if [[ $cur == = ]]; then
        opt=$prev cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        opt=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        opt=${cur%%=*} cur=${cur#*=}
    elif _tapwarden_takes_value "$prev"; then
        opt=$prev
    fi
    if [[ -n $opt ]]; then
        case $opt in
        --api-socket | -a | --userns-path) compopt -o filenames 2>/dev/null ;;
        esac
        mapfile -t COMPREPLY < <(_tapwarden_values "$opt" "$cur")
        return 0
    fi

    # Walk the words before the cursor: the target type, the namespace type
    # and how many positional arguments are already there.
    local target=netns nstype=pid npos=0 w next_is_value=0 only_pos=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((next_is_value)); then
            next_is_value=0
            [[ $w == = ]] && next_is_value=1
            continue
        fi
        if ((only_pos)) || [[ $w != -* || $w == - ]]; then
            ((npos++))
            continue
        fi
        case $w in
        --) only_pos=1 ;;
        --target-t*=*) target=${w#*=} ;;
        --netns-t*=*) nstype=${w#*=} ;;
        --target-t*)
            [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))
            target=${COMP_WORDS[i + 1]}; ((i++)) ;;
        --netns-t*)
            [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))
            nstype=${COMP_WORDS[i + 1]}; ((i++)) ;;
        *) _tapwarden_takes_value "$w" && next_is_value=1 ;;
        esac
    done

    if [[ $cur == -* ]] && ((!only_pos)); then
        mapfile -t COMPREPLY < <(compgen -W "$_tapwarden_offered_opts" -- "$cur")
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return 0
    fi

    if [[ $target == bess ]]; then
        ((npos == 0)) && { compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur"); }
    elif ((npos == 0)); then
        if [[ $nstype == pid ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(cd /proc && printf '%s ' [0-9]*)" -- "$cur")
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
    elif ((npos == 1)); then
        mapfile -t COMPREPLY < <(compgen -W 'tap0' -- "$cur")
    fi
    return 0
}

complete -F _tapwarden tapwarden
