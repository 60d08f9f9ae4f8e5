#!/usr/bin/env bash
# Each script a user runs answers --help with its usage on stdout, status 0, and does
# nothing else: scripts/demo --help once ran the whole demo.
set -u
source_dir=$1
status=0
for script in demo; do
  out=$(cd / && timeout 60 "$source_dir/scripts/$script" --help 2>&1)
  rc=$?
  first=${out%%$'\n'*}
  if [ "$rc" -ne 0 ] || [ "$first" != "usage: scripts/$script [--help]" ]; then
    echo "scripts/$script --help: status $rc, first line \"$first\"" >&2
    status=1
  fi
  if [ "$(printf '%s\n' "$out" | wc -l)" -gt 20 ]; then
    echo "scripts/$script --help printed more than its usage:" >&2
    printf '%s\n' "$out" | head -30 >&2
    status=1
  fi
done
exit $status
