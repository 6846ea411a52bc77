#!/usr/bin/env bash
# The package as a user gets it: built from this build tree, checked by lintian, its
# dependencies resolved by apt, unpacked into a throw-away root (the machine itself is left
# alone) and started there as an ordinary user with an empty home folder: the server, the
# command-line tool beside it and after it, and the window under a virtual display.
set -euo pipefail

build="$(cd "$1" && pwd)"
work="$(mktemp -d /tmp/voramo-package.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# Polls a condition until it holds or the seconds run out.
wait_for() {
  local secs="$1"; shift
  local end=$((SECONDS + secs))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

step "package"
(cd "$build" && cpack -B "$work/pkg" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$(ls "$work"/pkg/voramo_*_amd64.deb)"
echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"

depends="$(dpkg-deb -f "$deb" Depends)"
for needed in libc6 libcurl4 libsqlite3-0 libzip4 chromium-headless-shell chromium fonts-noto-cjk libwebkit2gtk-4.1-0; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
listing="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/voramo ./usr/bin/voramo-server ./usr/bin/voramo-cli ./usr/share/voramo/app/static/index.html \
  ./usr/share/voramo/.env.example ./usr/share/applications/voramo.desktop \
  ./usr/share/icons/hicolor/scalable/apps/voramo.svg ./usr/share/icons/hicolor/48x48/apps/voramo.png \
  ./usr/share/voramo/node_modules/chart.js/dist/chart.umd.js ./usr/share/doc/voramo/copyright; do
  grep -q " $path\$" <<<"$listing" || fail "the package lacks $path"
done

if command -v lintian >/dev/null; then
  step "lintian"
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian found errors"; }
  grep -c '^W:' "$work/lintian.log" | xargs echo "lintian warnings:"
fi
if command -v desktop-file-validate >/dev/null; then
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/voramo.desktop >"$work/voramo.desktop"
  desktop-file-validate "$work/voramo.desktop" || fail "the desktop entry is invalid"
fi
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  step "apt resolves the dependencies"
  apt-get install -s -qq "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt cannot install the package"; }
fi

step "unpack into a throw-away root"
root="$work/root"
dpkg-deb -x "$deb" "$root"
home="$work/home"
mkdir -p "$home"
touch "$work/unpacked"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chown 65534:65534 "$home"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
user_env=(env -i HOME="$home" PATH="$root/usr/bin:/usr/bin:/bin" LANG=C.UTF-8
  ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1)
run() { "${as_user[@]}" "${user_env[@]}" "$@"; }
# Started in the background of this shell, so that $! is the program itself.
start() { "${as_user[@]}" "${user_env[@]}" "$@" & }
data="$home/.local/share/Voramo"

step "server as an ordinary user"
start "$root/usr/bin/voramo-server" >"$work/server.out" 2>&1
server=$!
pids+=("$server")
wait_for 60 grep -q '^Voramo: http://127.0.0.1:' "$work/server.out" || { cat "$work/server.out"; fail "the server did not start"; }
url="$(grep -o 'http://127.0.0.1:[0-9]*' "$work/server.out" | head -1)"
curl -sf "$url/health" | grep -q '"status"' || fail "/health did not answer"
curl -sf "$url/" | grep -q '<html' || fail "the user interface did not answer"
curl -sf "$url/vendor/chart.js/chart.umd.js" >/dev/null || fail "the chart library is not served"
[ -f "$data/.env" ] || fail ".env was not created in $data"
cmp -s "$data/.env" "$root/usr/share/voramo/.env.example" || fail ".env differs from the example"
[ -f "$data/data/voramo.db" ] || fail "the database is not in $data/data"
[ -f "$data/logs/app.log" ] || fail "the log is not in $data/logs"
[ -f "$data/data/app.lock" ] || fail "the server holds no lock"
[ -z "$(find "$root" -newer "$work/unpacked" -print -quit)" ] || fail "something was written below the installed files"

step "command-line tool beside the running server"
run voramo-cli companies export >"$work/export1.csv" || fail "export beside the server failed"
printf '会社名,都道府県,企業URL\n株式会社パッケージ試験,東京都,https://www.pkg.localhost/\n' >"$work/one.csv"
chmod 644 "$work/one.csv"
set +e
run voramo-cli companies import "$work/one.csv" >/dev/null 2>"$work/refused.err"
code=$?
set -e
[ "$code" = 3 ] || fail "import beside the server ended with $code, expected 3"
grep -q '起動中' "$work/refused.err" || fail "the refusal does not say Voramo is running"

kill -TERM "$server"
wait "$server" || true
[ ! -f "$data/data/app.lock" ] || fail "the server left its lock behind"

step "command-line tool alone"
run voramo-cli companies import "$work/one.csv" >/dev/null || fail "import failed"
run voramo-cli companies export | grep -q '株式会社パッケージ試験' || fail "the imported company is not exported"
run voramo-cli --help | grep -q '終了コード' || fail "--help is not the Japanese help"

step "window under a virtual display"
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1360x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
display=":$(head -1 "$work/display")"
start env DISPLAY="$display" voramo >"$work/window.out" 2>&1
window=$!
pids+=("$window")
found() { DISPLAY="$display" xdotool search --name '^Voramo$' >/dev/null 2>&1; }
wait_for 60 found || { cat "$work/window.out"; fail "the window did not open"; }
# The page has drawn once the screen shows more than its background colour.
drawn() {
  DISPLAY="$display" import -window root "$work/window.png" 2>/dev/null &&
    [ "$(identify -format '%k' "$work/window.png")" -gt 16 ]
}
wait_for 60 drawn || { cat "$work/window.out"; fail "the window stayed empty"; }
if [ -n "${E2E_SCREENSHOT_DIR:-}" ]; then
  mkdir -p "$E2E_SCREENSHOT_DIR"
  cp "$work/window.png" "$E2E_SCREENSHOT_DIR/package-window.png"
fi
kill -TERM "$window" 2>/dev/null || true
echo "OK"
