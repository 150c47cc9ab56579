#!/bin/sh
# Checks a built DLL with objdump: a DLL of the given format (pei-i386 for
# the x86 build, pei-x86-64 for the x64 one) whose export table holds
# exactly the given names (no others, none by ordinal only).
# usage: check-exports.sh <objdump> <format> <dll> <name>...
set -u
objdump=$1; format=$2; dll=$3; shift 3
dump=$("$objdump" -p "$dll") || { echo "check-exports: $objdump -p $dll failed"; exit 2; }
status=0

echo "$dump" | grep -q "file format $format\$" || { echo "check-exports: $dll is not $format"; status=1; }
echo "$dump" | sed -n '/^Characteristics/,/^$/p' | grep -qx "[[:space:]]*DLL" || { echo "check-exports: $dll is not marked as a DLL"; status=1; }

# Names from the name pointer table; entries of the address table.
names=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] \([A-Za-z_0-9@?]*\).*/\1/p' | sort)
entries=$(echo "$dump" | sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' | grep -c '+base\[')
expected=$(for n in "$@"; do echo "$n"; done | sort)

for n in $expected; do
  echo "$names" | grep -qx "$n" || { echo "check-exports: missing export: $n"; status=1; }
done
for n in $names; do
  echo "$expected" | grep -qx "$n" || { echo "check-exports: unexpected export: $n"; status=1; }
done
count=$(echo "$expected" | grep -c .)
[ "$entries" -eq "$count" ] || { echo "check-exports: the export address table has $entries entries, expected $count"; status=1; }

[ $status -eq 0 ] && echo "check-exports: $dll: $format DLL exporting exactly:" $expected
exit $status
