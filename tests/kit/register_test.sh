#!/usr/bin/env bash
# tab-bridge-ctl register in a temporary HOME: what it writes, where, and what it refuses
# or leaves alone. Every run is compared with a listing of the whole HOME taken before,
# so a file written or removed anywhere else shows up as a failure. It sees a PATH of
# its own, so that the browsers installed on this machine play no part: only the fake
# browser executables that a case puts on it. Last, scripts/register, the source tree's
# wrapper, runs the same verb.
#   tests/kit/register_test.sh <path of tab-bridge-ctl> <path of scripts/register>
set -uo pipefail

ctl=$1
wrapper=$2
register() { "$ctl" register "$@"; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tab-bridge-register.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The tools the wrapper uses, and nothing else from the system.
tools="$tmp/tools"
mkdir -p "$tools"
for tool in bash env uname dirname sed head cat mktemp chmod mv mkdir rm; do
  ln -s "$(command -v "$tool")" "$tools/$tool" || { echo "no $tool on PATH" >&2; exit 1; }
done
browsers="$tmp/browsers"  # fake browser executables, when a case puts some there
mkdir -p "$browsers"
path="$browsers:$tools"

# Runs the script with HOME=$home and PATH=$path; sets status, out and err.
run() {
  out=$(HOME=$home PATH=$path register "$@" 2>"$tmp/err")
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
# It answers --version as tab-bridge does: register runs it before it writes.
printf '#!/bin/sh\necho "tab-bridge 0.0"\n' >"$exe"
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
  # Which IDs the browsers refuse is one table (tests/support/extension_id_rows.h, used by
  # register_browsers_test); here, that a refused one changes nothing already registered.
  "invalid Firefox extension ID|--executable $plain --chromium-id $chrome_id --firefox-id a+b@example.org"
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
# Folders stay, empty ones too: the browser may have made them (Chromium makes an empty
# NativeMessagingHosts in every new profile).
for kept in .config/google-chrome .mozilla .config/BraveSoftware/Brave-Browser/NativeMessagingHosts \
            .config/google-chrome/NativeMessagingHosts .mozilla/native-messaging-hosts; do
  [ -d "$home/$kept" ] || fail "unregister removed $kept"
done
case "$out" in *folder*) fail "unregister speaks of removing a folder: $out" ;; esac

run --unregister --executable "$exe"
[ "$status" -eq 0 ] || fail "second unregister: status $status"
expect_contains "$out" "nothing to remove" "second unregister"

### macOS folders, with spaces in them, and another host name.
home="$tmp/macos"
# Firefox keeps its profiles in Application Support/Firefox; Mozilla holds only its
# manifest folder.
mkdir -p "$home/Library/Application Support/Google/Chrome" "$home/Library/Application Support/Firefox" \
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

### No browser at all: an error, and HOME untouched.
home="$tmp/empty"
mkdir -p "$home"
run "${ids[@]}"
[ "$status" -ne 0 ] || fail "no browser: status 0"
expect_contains "$err" "no browser found" "no browser"
[ -z "$(find "$home" -mindepth 1)" ] || fail "no browser: HOME changed"

### A fresh account: Chromium and Firefox installed (on PATH) but never run, so none
### of their folders exists yet. The dry run names every browser of the list.
home="$tmp/fresh"
mkdir -p "$home"
for b in chromium firefox-esr; do printf '#!/bin/sh\n' >"$browsers/$b"; chmod +x "$browsers/$b"; done
run --dry-run "${ids[@]}"
[ "$status" -eq 0 ] || fail "fresh dry run: status $status: $err"
[ -z "$(find "$home" -mindepth 1)" ] || fail "fresh dry run: HOME changed"
for line in "Chromium: would register: $home/.config/chromium/NativeMessagingHosts/com.orvex.tab_bridge.json" \
            "Firefox: would register: $home/.mozilla/native-messaging-hosts/com.orvex.tab_bridge.json" \
            "Chrome: skipped: not installed" "Brave: skipped: not installed" "Edge: skipped: not installed" \
            "Vivaldi: skipped: not installed"; do
  expect_contains "$out" "$line" "fresh dry run"
done
run "${ids[@]}"
[ "$status" -eq 0 ] || fail "fresh register: status $status: $err"
expect_manifest "$home/.config/chromium/NativeMessagingHosts/com.orvex.tab_bridge.json" chromium com.orvex.tab_bridge
expect_manifest "$home/.mozilla/native-messaging-hosts/com.orvex.tab_bridge.json" firefox com.orvex.tab_bridge
[ "$(cd "$home" && find . -type f | wc -l)" -eq 2 ] || fail "fresh register wrote: $(cd "$home" && find .)"

# Only a Firefox is there and only a Chromium ID is given: nothing can be registered,
# and the browser skipped for want of an ID is a warning on stderr.
home="$tmp/firefox-only"
mkdir -p "$home"
rm "$browsers/chromium"
run --executable "$exe" --chromium-id "$chrome_id"
[ "$status" -ne 0 ] || fail "nothing registered: status 0"
expect_contains "$err" "warning: Firefox: skipped: no Firefox extension ID" "nothing registered"
expect_contains "$err" "nothing registered" "nothing registered"
[ -z "$(find "$home" -mindepth 1)" ] || fail "nothing registered: HOME changed"
rm "$browsers/firefox-esr"

### Paths: relative, with "." and "..", doubled slashes and a linked folder are all
### written as one absolute, normal path, and --unregister matches any spelling of it.
home="$tmp/paths"
mkdir -p "$home/.config/google-chrome"
mkdir -p "$tmp/work/sub"
ln -s "$exe_dir" "$tmp/link to bin"
manifest="$home/.config/google-chrome/NativeMessagingHosts/com.orvex.tab_bridge.json"
spellings=(
  "../bin dir/tab \"bridge\""
  "sub/../../bin dir/./tab \"bridge\""
  "..//bin dir//tab \"bridge\""
  "$tmp/work/../bin dir/tab \"bridge\""
  "../link to bin/tab \"bridge\""
  "$tmp/link to bin/../bin dir/tab \"bridge\"")
for spelling in "${spellings[@]}"; do
  out=$(cd "$tmp/work" && HOME=$home PATH=$path register --executable "$spelling" --chromium-id "$chrome_id" 2>"$tmp/err")
  status=$?
  [ "$status" -eq 0 ] || fail "register --executable '$spelling': status $status: $(<"$tmp/err")"
  expect_manifest "$manifest" chromium com.orvex.tab_bridge
  expect_contains "$out" "host: $exe (given with --executable)" "register --executable '$spelling'"
done
for spelling in "${spellings[@]}"; do
  run --executable "$exe" --chromium-id "$chrome_id"
  out=$(cd "$tmp/work" && HOME=$home PATH=$path register --unregister --executable "$spelling" 2>"$tmp/err")
  status=$?
  [ "$status" -eq 0 ] || fail "unregister --executable '$spelling': status $status: $(<"$tmp/err")"
  [ ! -e "$manifest" ] || fail "unregister --executable '$spelling' left the manifest"
done
# A manifest written by hand with an unnormal path is still recognised as the same.
mkdir -p "${manifest%/*}"
chromium_manifest com.orvex.tab_bridge | sed "s|\"path\": \"$exe_dir/|\"path\": \"$tmp/./work/../bin dir/|" >"$manifest"
run --unregister --executable "$exe"
[ "$status" -eq 0 ] && [ ! -e "$manifest" ] || fail "unregister of an unnormal manifest path: status $status: $err"

### Which host by default: the installed one (beside tab-bridge-ctl on PATH), else the
### build's; --build names the build's on purpose.
home="$tmp/default"
mkdir -p "$home/.config/chromium"
prefix="$tmp/prefix"
mkdir -p "$prefix/bin" "$prefix/lib/tab-bridge" "$tmp/build"
for file in "$prefix/bin/tab-bridge-ctl" "$prefix/lib/tab-bridge/tab-bridge" "$tmp/build/tab-bridge"; do
  cp "$plain" "$file"
done
path="$prefix/bin:$browsers:$tools"
run --chromium-id "$chrome_id" --dry-run
[ "$status" -eq 0 ] || fail "installed default: status $status: $err"
expect_contains "$out" "host: $prefix/lib/tab-bridge/tab-bridge (the installed host" "installed default"
run --chromium-id "$chrome_id" --dry-run --build "$tmp/build"
expect_contains "$out" "host: $tmp/build/tab-bridge (the build in $tmp/build)" "--build default"
# --build names the host to use: a build without one fails, whether or not a host is
# installed (beside tab-bridge-ctl on PATH here, or system-wide on this machine).
for path in "$browsers:$tools" "$prefix/bin:$browsers:$tools"; do
  run --chromium-id "$chrome_id" --dry-run --build "$tmp/missing-build"
  [ "$status" -ne 0 ] || fail "no host in the build (PATH $path): status 0"
  expect_contains "$err" "no executable at $tmp/missing-build/tab-bridge" "no host in the build (PATH $path)"
done
path="$browsers:$tools"

### scripts/register runs the verb of the build in the source tree's build/, whatever
### the current folder, and says so loudly when there is none.
home="$tmp/wrapper"
mkdir -p "$home/.config/chromium"
mkdir -p "$tmp/repo/scripts"
cp "$wrapper" "$tmp/repo/scripts/register"
out=$(cd / && HOME=$home PATH=$path "$tmp/repo/scripts/register" --dry-run "${ids[@]}" 2>"$tmp/err")
status=$?
err=$(<"$tmp/err")
[ "$status" -ne 0 ] || fail "wrapper without a build: status 0"
expect_contains "$err" "build first" "wrapper without a build"
ln -s "$(cd "$(dirname "$ctl")" && pwd -P)" "$tmp/repo/build"
direct=$(HOME=$home PATH=$path register --dry-run "${ids[@]}" 2>&1)
out=$(cd / && HOME=$home PATH=$path "$tmp/repo/scripts/register" --dry-run "${ids[@]}" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "wrapper: status $status: $out"
[ "$out" = "$direct" ] || fail "wrapper and verb differ: $(diff <(echo "$direct") <(echo "$out"))"
expect_contains "$out" "Chromium: would register: $home/.config/chromium/NativeMessagingHosts" "wrapper"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all register checks passed"
