#!/bin/sh
# Renders the manual page with groff, all warnings on, and fails on any
# diagnostic; then renders it through man(1) as a reader would.
# Usage: check_manpage.sh PAGE
set -eu
page=$1
err=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || { echo "groff failed: $err"; exit 1; }
if [ -n "$err" ]; then
    printf 'groff warnings for %s:\n%s\n' "$page" "$err"
    exit 1
fi
if command -v man >/dev/null 2>&1; then
    err=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null) || { echo "man failed: $err"; exit 1; }
    if [ -n "$err" ]; then
        printf 'man warnings for %s:\n%s\n' "$page" "$err"
        exit 1
    fi
fi
echo "$page renders without warnings"
