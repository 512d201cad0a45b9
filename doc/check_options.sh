#!/bin/bash
# Keeps the manual page and the bash completion in step with the program:
# every long option of "tapwarden --help" (and the deprecated aliases) must
# be documented as an option of the manual page, and the completion must
# offer every option of the help text when asked to complete "--" and "-".
# Usage: check_options.sh TAPWARDEN PAGE COMPLETION
set -u
bin=$1 page=$2 completion=$3
fail=0

help=$("$bin" --help) || { echo "tapwarden --help failed"; exit 1; }
mapfile -t longs < <(grep -oE -- '--[a-z0-9][a-z0-9-]*' <<<"$help" | sort -u)
mapfile -t shorts < <(grep -oE -- '^-[a-z0-9],' <<<"$help" | tr -d , | sort -u)
if ((${#longs[@]} < 1)); then
    echo "no long options found in the help text"
    exit 1
fi
deprecated=(--no-host-loopback --create-sandbox)

# The option tags of the rendered page: the lines that start an item of the
# OPTIONS section ("-c, --configure", "--cidr=CIDR", ...).
rendered=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null) || { echo "cannot render $page"; exit 1; }
tags=$(awk '/^OPTIONS/{on=1; next} /^[A-Z]/{on=0} on && /^       -/' <<<"$rendered")
for opt in "${longs[@]}" "${deprecated[@]}"; do
    if ! grep -qE -- "(^|[ ,])${opt}(=|\$)" <<<"$tags"; then
        echo "manual page: no item for $opt in OPTIONS"
        fail=1
    fi
done
for opt in "${deprecated[@]}"; do
    if ! awk -v o="$opt" '$0 ~ "^       " o "$" {getline; print}' <<<"$rendered" | grep -qi deprecated; then
        echo "manual page: $opt is not marked deprecated"
        fail=1
    fi
done
for opt in "${shorts[@]}"; do
    if ! grep -qE -- "(^|[ ,])${opt}(,|\$)" <<<"$tags"; then
        echo "manual page: no item for $opt in OPTIONS"
        fail=1
    fi
done

# What the completion offers for "tapwarden --" and "tapwarden -".
# shellcheck source=/dev/null
source "$completion" || { echo "cannot source $completion"; exit 1; }
offered() {
    COMP_WORDS=(tapwarden "$1")
    COMP_CWORD=1
    COMPREPLY=()
    _tapwarden
    printf '%s\n' "${COMPREPLY[@]}" | sed 's/=$//'
}
got=$(offered -- ; offered -)
for opt in "${longs[@]}" "${shorts[@]}"; do
    if ! grep -qxF -- "$opt" <<<"$got"; then
        echo "completion: $opt is not offered"
        fail=1
    fi
done
# Nothing that the program does not know.
while read -r opt; do
    [[ -z $opt ]] && continue
    if ! printf '%s\n' "${longs[@]}" "${shorts[@]}" | grep -qxF -- "$opt"; then
        echo "completion: offers $opt, which tapwarden --help does not list"
        fail=1
    fi
done <<<"$got"

((fail)) && exit 1
echo "${#longs[@]} long and ${#shorts[@]} short options documented and completed"
