#!/bin/bash
# What the bash completion offers in the places where a user presses Tab:
# option values with and without "=" as a word break, abbreviations, and
# the positional arguments of each target type after options with values.
# Usage: check_completion.sh COMPLETION
set -u
# shellcheck source=/dev/null
source "$1" || { echo "cannot source $1"; exit 1; }
dir=$(mktemp -d /tmp/tw-completion.XXXXXX)
trap 'rm -rf "$dir"' EXIT
touch "$dir/bess.sock" "$dir/netns-file"
fail=0

# complete EXPECTED WORD... : the last word is the one being completed;
# EXPECTED is the offered set, sorted and blank-separated.
complete_is() {
    local want=$1
    shift
    COMP_WORDS=(tapwarden "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _tapwarden
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
    if [[ $got != "$want" ]]; then
        printf 'tapwarden %s<Tab>: offered "%s", expected "%s"\n' "$*" "$got" "$want"
        fail=1
    fi
}

# complete_has WORD WORD... : like complete_is, but WORD need only be among
# the offered words (for lists that depend on the machine).
complete_has() {
    local want=$1
    shift
    COMP_WORDS=(tapwarden "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _tapwarden
    if ! printf '%s\n' "${COMPREPLY[@]}" | grep -qxF -- "$want"; then
        printf 'tapwarden %s<Tab>: "%s" not among "%s"\n' "$*" "$want" "${COMPREPLY[*]}"
        fail=1
    fi
}

complete_is '--enable-ipv6 --enable-sandbox --enable-seccomp --enable-slirp-tcp --enable-slirp-udp' --ena
complete_is '--target-type=' --target
complete_is 'bess netns' --target-type =           # "=" is a word break
complete_is 'bess' --target-type = b
complete_is 'bess' --target-type=b                 # "=" is not a word break
complete_is 'bess netns' --target-type ''
complete_is 'path pid' --netns-type ''
complete_is 'path' --netns-type = pa
complete_is "$dir/bess.sock" --api-socket "$dir/b"
complete_is "$dir/bess.sock" -a "$dir/b"
complete_is "$dir/netns-file" --userns-path = "$dir/n"
complete_has 'lo' --outbound-addr l
complete_is '1500 65520' -m ''
# Positional arguments: a PID first (this shell's is among them), then the
# TAP name; values of options are not counted as positional.
complete_has "$$" -c --mtu 1500 "$$"
complete_is 'tap0' -c -m 1500 "$$" ''
complete_is 'tap0' --mtu = 1500 -a /tmp/x "$$" t
complete_is '' "$$" tap0 ''
# Path semantics and BESS mode complete files.
complete_is "$dir/netns-file" --netns-type=path "$dir/n"
complete_is "$dir/netns-file" --netns-type path -c "$dir/n"
complete_is "$dir/bess.sock" --target-type = bess "$dir/b"
complete_is '' --target-type bess "$dir/bess.sock" ''
# After "--" everything is positional.
complete_is 'tap0' -- "$$" ''

((fail)) && exit 1
echo "completion offers the expected words"
