#!/bin/sh
# check-doc.sh <wine launcher> <generator> <module> <committed page> [generator options]
# Fails when the committed page (a reference page, or with
# "--constants vbscript|jscript" a constants file) is not what the module's
# type library says.
set -e
launcher=$1 generator=$2 module=$3 page=$4
shift 4
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$launcher" "$generator" "$@" "$module" "$out"
if ! cmp -s "$out" "$page"; then
    echo "$page is out of date with $module; regenerate it with ./run docs" >&2
    diff "$page" "$out" | head -40 >&2 || true
    exit 1
fi
