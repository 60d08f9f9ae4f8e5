#!/usr/bin/env bash
# scripts/register in a temporary HOME: what it writes, where, and what it refuses or
# leaves alone. Every run is compared with a listing of the whole HOME taken before,
# so a file written or removed anywhere else shows up as a failure.
#   tests/kit/register_test.sh <path of scripts/register>
set -uo pipefail

register=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tab-bridge-register.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the script with HOME=$home; sets status, out and err.
run() {
  out=$(HOME=$home "$register" "$@" 2>"$tmp/err")
  status=$?
  err=$(<"$tmp/err")
}

# Every path under HOME with the content of each file.
snapshot() {
  (cd "$home" && find . -print0 | sort -z | while IFS= read -r -d '' p; do
    if [ -L "$p" ]; then echo "$p -> $(readlink "$p")"
    elif [ -f "$p" ]; then echo "$p $(cksum <"$p")"
    else echo "$p"; fi
  done)
}

expect_unchanged() {
  local now
  now=$(snapshot)
  [ "$now" = "$1" ] || fail "$2: HOME changed: $(diff <(echo "$1") <(echo "$now"))"
}

expect_contains() {
  case "$1" in *"$2"*) ;; *) fail "$3: \"$2\" not in: $1" ;; esac
}

chrome_id=abcdefghijklmnopabcdefghijklmnop
firefox_id=tab-bridge@example.org

# An executable whose path needs escaping in JSON.
exe_dir="$tmp/bin dir"
mkdir -p "$exe_dir"
exe="$exe_dir/tab \"bridge\""
printf '#!/bin/sh\n' >"$exe"
chmod +x "$exe"
escaped_exe="$exe_dir/tab \\\"bridge\\\""

chromium_manifest() {
  cat <<EOF
{
  "name": "$1",
  "description": "tab-bridge: exchanges messages between the extension and the host application",
  "path": "$escaped_exe",
  "type": "stdio",
  "allowed_origins": [
    "chrome-extension://$chrome_id/"
  ]
}
EOF
}

firefox_manifest() {
  cat <<EOF
{
  "name": "$1",
  "description": "tab-bridge: exchanges messages between the extension and the host application",
  "path": "$escaped_exe",
  "type": "stdio",
  "allowed_extensions": [
    "$firefox_id"
  ]
}
EOF
}

expect_manifest() {
  local file=$1 family=$2 name=$3
  if [ ! -f "$file" ]; then
    fail "no manifest at $file"
  elif [ "$(<"$file")" != "$("${family}_manifest" "$name")" ]; then
    fail "$file holds: $(<"$file")"
  fi
}

### Linux: three browsers found, three not; a Flatpak Firefox; another host's manifest.
home="$tmp/linux"
mkdir -p "$home/.config/google-chrome" "$home/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts" \
         "$home/.mozilla" "$home/.var/app/org.mozilla.firefox" "$home/.config/unrelated"
other="$home/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.other.host.json"
echo '{"name": "com.other.host"}' >"$other"
ids=(--executable "$exe" --chromium-id "$chrome_id" --firefox-id "$firefox_id")
chrome="$home/.config/google-chrome/NativeMessagingHosts/com.orvex.tab_bridge.json"
brave="$home/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.orvex.tab_bridge.json"
firefox="$home/.mozilla/native-messaging-hosts/com.orvex.tab_bridge.json"
before=$(snapshot)

run --dry-run "${ids[@]}"
[ "$status" -eq 0 ] || fail "dry run: status $status: $err"
expect_unchanged "$before" "dry run"
expect_contains "$out" "Chrome: would register: $chrome" "dry run"
expect_contains "$out" "Firefox: would register: $firefox" "dry run"

run "${ids[@]}"
[ "$status" -eq 0 ] || fail "register: status $status: $err"
expect_manifest "$chrome" chromium com.orvex.tab_bridge
expect_manifest "$brave" chromium com.orvex.tab_bridge
expect_manifest "$firefox" firefox com.orvex.tab_bridge
for line in "Chrome: registered: $chrome" "Brave: registered: $brave" "Firefox: registered: $firefox" \
            ".var/app/org.mozilla.firefox is a sandboxed"; do
  expect_contains "$out" "$line" "register"
done
case "$out" in *Chromium:*|*Edge:*|*Vivaldi:*) fail "register speaks of a browser not found: $out" ;; esac
for absent in .config/chromium .config/microsoft-edge .config/vivaldi .var/app/org.mozilla.firefox/NativeMessagingHosts; do
  [ ! -e "$home/$absent" ] || fail "register created $absent"
done
[ "$(<"$other")" = '{"name": "com.other.host"}' ] || fail "another host's manifest changed"
registered=$(snapshot)
[ "$(echo "$registered" | wc -l)" -eq $(($(echo "$before" | wc -l) + 5)) ] ||
  fail "register wrote more than two folders and three files: $(diff <(echo "$before") <(echo "$registered"))"

run "${ids[@]}"
[ "$status" -eq 0 ] || fail "second register: status $status"
expect_contains "$out" "Chrome: already registered" "second register"
expect_unchanged "$registered" "second register"

### Refusals: nothing may change, the reason goes to stderr, the status is not 0.
touch "$tmp/not-executable"
plain="$tmp/plain-exe"  # the cases are split at spaces
cp "$exe" "$plain"
refusals=(
  "no executable at $tmp/missing|--executable $tmp/missing --chromium-id $chrome_id"
  "not an executable file|--executable $tmp/not-executable --chromium-id $chrome_id"
  "not an executable file|--executable $tmp --chromium-id $chrome_id"
  "invalid host name|--name Com.orvex.tab_bridge --executable $plain --chromium-id $chrome_id"
  "invalid host name|--name ../../evil --executable $plain --chromium-id $chrome_id"
  "invalid host name|--name com..orvex --executable $plain --chromium-id $chrome_id"
  "invalid host name|--name com-orvex --unregister --executable $plain"
  "invalid Chromium extension ID|--executable $plain --chromium-id chrome-extension://$chrome_id/"
  "invalid Firefox extension ID|--executable $plain --firefox-id tab-bridge"
  "no extension ID|--executable $plain --build $tmp/no-build")
for refusal in "${refusals[@]}"; do
  reason=${refusal%%|*}
  IFS=' ' read -r -a args <<<"${refusal#*|}"
  run "${args[@]}"
  [ "$status" -ne 0 ] || fail "accepted: ${args[*]}"
  expect_contains "$err" "$reason" "refusal of ${args[*]}"
  [ -z "$out" ] || fail "refusal of ${args[*]} wrote to stdout: $out"
  expect_unchanged "$registered" "refusal of ${args[*]}"
done

### A manifest of our name that names another executable, or is a link, stays.
ln -s "$tmp/elsewhere.json" "$home/.config/google-chrome/NativeMessagingHosts/com.orvex.link.json"
echo outside >"$tmp/elsewhere.json"
run --name com.orvex.link "${ids[@]}"
[ "$status" -ne 0 ] || fail "register through a link: status 0"
expect_contains "$err" "not a regular file" "register through a link"
[ "$(<"$tmp/elsewhere.json")" = outside ] || fail "register wrote through a link"
run --unregister --name com.orvex.link --executable "$exe"
if [ "$(<"$tmp/elsewhere.json")" != outside ] ||
   [ ! -L "$home/.config/google-chrome/NativeMessagingHosts/com.orvex.link.json" ]; then
  fail "unregister touched a link"
fi
rm "$home/.config/google-chrome/NativeMessagingHosts/com.orvex.link.json"

run --unregister --executable "$tmp/another/tab-bridge"
[ "$status" -ne 0 ] || fail "unregister of another executable: status 0"
expect_contains "$err" "left $chrome alone: it names $exe" "unregister of another executable"
expect_unchanged "$registered" "unregister of another executable"

run --unregister --dry-run --executable "$exe"
[ "$status" -eq 0 ] || fail "dry unregister: status $status: $err"
expect_contains "$out" "Chrome: would remove: $chrome" "dry unregister"
expect_unchanged "$registered" "dry unregister"

run --unregister --executable "$exe"
[ "$status" -eq 0 ] || fail "unregister: status $status: $err"
for file in "$chrome" "$brave" "$firefox"; do
  [ ! -e "$file" ] || fail "unregister left $file"
  expect_contains "$out" "removed: $file" "unregister"
done
[ "$(<"$other")" = '{"name": "com.other.host"}' ] || fail "unregister touched another host's manifest"

run --unregister --executable "$exe"
[ "$status" -eq 0 ] || fail "second unregister: status $status"
expect_contains "$out" "nothing to remove" "second unregister"

### macOS folders, with spaces in them, and another host name.
home="$tmp/macos"
mkdir -p "$home/Library/Application Support/Google/Chrome" "$home/Library/Application Support/Mozilla" \
         "$home/Library/Application Support/Microsoft Edge"
run --os macos --name org.example.kit "${ids[@]}"
[ "$status" -eq 0 ] || fail "macOS register: status $status: $err"
expect_manifest "$home/Library/Application Support/Google/Chrome/NativeMessagingHosts/org.example.kit.json" chromium org.example.kit
expect_manifest "$home/Library/Application Support/Microsoft Edge/NativeMessagingHosts/org.example.kit.json" chromium org.example.kit
expect_manifest "$home/Library/Application Support/Mozilla/NativeMessagingHosts/org.example.kit.json" firefox org.example.kit
[ ! -e "$home/Library/Application Support/Chromium" ] || fail "macOS register created Chromium's folder"
run --os macos --name org.example.kit --unregister --executable "$exe"
[ "$status" -eq 0 ] || fail "macOS unregister: status $status: $err"
[ -z "$(find "$home" -name '*.json')" ] || fail "macOS unregister left: $(find "$home" -name '*.json')"

### No browser at all.
home="$tmp/empty"
mkdir -p "$home"
run "${ids[@]}"
[ "$status" -eq 0 ] || fail "no browser: status $status"
expect_contains "$out" "no browser found" "no browser"
[ -z "$(find "$home" -mindepth 1)" ] || fail "no browser: HOME changed"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all register checks passed"
