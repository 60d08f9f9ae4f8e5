#!/usr/bin/env bash
# Runs the recipe for a fixed Chromium extension ID as docs/integration.md writes it:
# the ID line must give the test extension's ID (the one Chromium runs it under in the
# browser tests), and the key lines must make a key of the same DER form whose ID the
# same line reads back.
#   extension_id_test.sh INTEGRATION_MD EXTENSION_DIR EXPECTED_ID
set -euo pipefail
doc=$1 extension=$2 expected=$3

fail() { echo "extension_id_test: $*" >&2; exit 1; }
for tool in openssl base64 sha256sum python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done

# The shell block under the recipe's heading.
block=$(awk '/^### A fixed Chromium extension ID/ { found = 1 }
             found && /^```sh/ { inside = 1; next }
             inside && /^```/ { exit }
             inside' "$doc")
[ -n "$block" ] || fail "no sh block under \"A fixed Chromium extension ID\" in $doc"
id_line=$(grep -F 'sha256sum' <<<"$block") || fail "no ID line (sha256sum) in the recipe"
genkey_line=$(grep -F 'openssl genpkey' <<<"$block") || fail "no openssl genpkey line in the recipe"
pubkey_line=$(grep -F 'openssl pkey' <<<"$block") || fail "no openssl pkey line in the recipe"

got=$(cd "$extension" && bash -euo pipefail -c "$id_line")
[ "$got" = "$expected" ] || fail "the recipe gives $got for $extension, Chromium runs it as $expected"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && bash -euo pipefail -c "$genkey_line" 2>/dev/null) || fail "the genpkey line failed"
key=$(cd "$work" && bash -euo pipefail -c "$pubkey_line")
[ -n "$key" ] || fail "the pkey line printed nothing"
# Same algorithm, same size: the DER header (SubjectPublicKeyInfo, RSA, 2048 bits, up to
# the modulus) is the test extension's, byte for byte.
header() { base64 -d | head -c 33 | od -An -tx1; }
test_key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["key"])' "$extension/manifest.json")
[ "$(header <<<"$key")" = "$(header <<<"$test_key")" ] ||
  fail "the made key is not DER of the test extension's form: $key"
printf '{"key": "%s"}\n' "$key" >"$work/manifest.json"
made=$(cd "$work" && bash -euo pipefail -c "$id_line")
[[ "$made" =~ ^[a-p]{32}$ ]] || fail "the ID line gives \"$made\" for the made key"
[ "$made" != "$expected" ] || fail "a fresh key gave the test extension's ID"
echo "recipe gives $got for the test extension and $made for a fresh key"
