#!/bin/sh
# check-doc.sh <wine launcher> <generator> <module> <committed page>
# Fails when the committed page is not what the module's type library says.
set -e
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$1" "$2" "$3" "$out"
if ! cmp -s "$out" "$4"; then
    echo "$4 is out of date with $3; regenerate it with ./run docs" >&2
    diff "$4" "$out" | head -40 >&2 || true
    exit 1
fi
