#!/usr/bin/env bash
# The Debian packages end to end: builds kelvora and kelvora-cloudsim with CPack, checks them with
# lintian, installs them with apt into a fresh Debian 12 root made by debootstrap, runs the service
# as its system user with Kelvora's own service manager and walks the first run the README gives
# for both clouds: the simulated cloud with "kelvoractl authorize", and a CalDAV server (Debian's
# Radicale on loopback, over TLS with a password) with "kelvoractl test-cloud"; each time it reads
# /Lists and runs the PHP line of an IP-Symcon script with the real php against the installed PHP
# library. Then it removes and purges both packages and checks that nothing of them is left.
#   packages.sh BUILD_DIR
# Needs root, debootstrap, lintian, php, radicale, python3-caldav, openssl and the Debian mirror
# that the machine's apt uses. The
# debootstrapped base root is kept in BUILD_DIR/package-test-cache (KELVORA_PACKAGE_TEST_CACHE names
# another folder), as are the packages apt fetched, so a rerun only unpacks them.
set -euo pipefail

build=$(realpath "$1")
cache=${KELVORA_PACKAGE_TEST_CACHE:-$build/package-test-cache}
root=$build/package-test-root
work=$build/package-test-work
started=$SECONDS

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the package test installs packages into a root of its own and needs root"
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $* ($((SECONDS - started)) s)"; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
# Owner, group and mode as the root's own users and groups name them.
owner_mode() { in_root stat -c '%U:%G %a' "$1"; }
# The service account's view: what the unit runs the service as.
as_kelvora() { chroot --userspec=kelvora:kelvora "$root" env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 "$@"; }

# Every process that runs inside the test's root is one this test started.
stop_root_processes() {
  local proc
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${proc#/proc/}" 2>/dev/null || true
    fi
  done
}
unmount_root() {
  local point
  for point in "$root/var/cache/apt/archives" "$root/proc"; do
    if mountpoint -q "$point"; then umount "$point"; fi
  done
}
dav_pid=
cleanup() {
  stop_root_processes
  if [ -n "$dav_pid" ]; then
    kill -TERM "$dav_pid" 2>/dev/null || true
    wait "$dav_pid" 2>/dev/null || true
  fi
  unmount_root
  # Only once nothing is mounted inside it any more.
  if ! grep -q " $root/" /proc/mounts; then
    rm -rf --one-file-system "$root" "$work"
  fi
}
trap cleanup EXIT
cleanup
mkdir -p "$cache/archives" "$work"

step "building the packages"
(cd "$build" && cpack --config CPackConfig.cmake >"$work/cpack.log") || {
  cat "$work/cpack.log"
  fail "cpack failed"
}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
kelvora_deb=$build/packages/kelvora_${version}_${arch}.deb
cloudsim_deb=$build/packages/kelvora-cloudsim_${version}_${arch}.deb
for deb in "$kelvora_deb" "$cloudsim_deb"; do
  [ -f "$deb" ] || fail "$deb was not made"
done
depends=$(dpkg-deb -f "$kelvora_deb" Depends)
for dependency in adduser libc6 libcurl4 libsystemd0; do
  grep -qw "$dependency" <<<"$depends" || fail "kelvora does not depend on $dependency: $depends"
done

step "lintian"
lintian --fail-on error,warning --tag-display-limit 0 "$kelvora_deb" "$cloudsim_deb" || fail "lintian"

# The mirror and suites of the machine's own apt, so the root resolves what the build linked.
mapfile -t sources < <(apt-cache policy | awk '$3 ~ /^bookworm(-updates|-security)?\/main$/ && $4 == "amd64" {
  split($3, s, "/"); print "deb " $2 " " s[1] " main" }' | sort -u)
mirror=$(printf '%s\n' "${sources[@]}" | awk '$3 == "bookworm" { print $2 }')
[ -n "$mirror" ] || fail "the machine's apt knows no bookworm mirror"

if [ ! -f "$cache/base-root.tar" ]; then
  step "debootstrap bookworm (once; kept in $cache)"
  rm -rf "$cache/base-root"
  debootstrap --variant=minbase bookworm "$cache/base-root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -20 "$work/debootstrap.log"
    fail "debootstrap failed"
  }
  tar -C "$cache/base-root" -cf "$cache/base-root.tar.part" .
  mv "$cache/base-root.tar.part" "$cache/base-root.tar"
  rm -rf "$cache/base-root"
fi

step "a fresh root"
mkdir -p "$root"
tar -C "$root" -xf "$cache/base-root.tar"
mount -t proc proc "$root/proc"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '%s\n' "${sources[@]}" >"$root/etc/apt/sources.list"
in_root apt-get update -qq >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  fail "apt-get update"
}

# What a purge must restore: every path outside the bookkeeping of apt, dpkg and the logs, the
# backups that the user tools keep of /etc/passwd and its kin, and /run (a tmpfs on a real system).
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /run -o -path /tmp -o -path /var/cache -o -path /var/lib/apt -o \
    -path /var/lib/dpkg -o -path /var/log -o -path /etc/ld.so.cache -o -path '/etc/*-' \) -prune -o -print | sort
}
snapshot >"$work/before"

step "apt-get install of both packages"
mkdir -p "$root/tmp/debs"
cp "$kelvora_deb" "$cloudsim_deb" "$root/tmp/debs/"
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q --no-install-recommends \
  "/tmp/debs/$(basename "$kelvora_deb")" "/tmp/debs/$(basename "$cloudsim_deb")" >"$work/install.log" 2>&1 || {
  tail -40 "$work/install.log"
  fail "apt-get install"
}

step "what the packages installed"
for file in /usr/bin/kelvora /usr/bin/kelvoractl /usr/bin/kelvora-cloudsim /lib/systemd/system/KelvoraService.service \
  /usr/share/man/man8/kelvora.8.gz /usr/share/man/man8/kelvoractl.8.gz /usr/share/man/man1/kelvora-cloudsim.1.gz \
  /usr/share/kelvora/php/__Nesko.inc.php /usr/share/kelvora-cloudsim/demo-seed.json \
  /usr/share/doc/kelvora/copyright /usr/share/doc/kelvora/README.md; do
  [ -f "$root$file" ] || fail "$file is missing"
done
if grep -qx 'KELVORA_CONSOLE:BOOL=ON' "$build/CMakeCache.txt"; then
  # The console's document links: the rendered pages, and every picture and page they refer to.
  docs=/usr/share/doc/kelvora
  for file in /usr/share/applications/kelvora.desktop /usr/share/icons/hicolor/scalable/apps/kelvora.svg \
    $docs/README.html $docs/docs/command-protocol.html; do
    [ -f "$root$file" ] || fail "$file is missing"
  done
  mapfile -t referred < <(grep -oE '(src|href)="[^"]*"' "$root$docs/README.html" |
    sed -E -e 's/^[a-z]+="//' -e 's/"$//' -e 's/#.*//' | grep -v ':' | grep . | sort -u)
  ((${#referred[@]})) || fail "README.html refers to no picture"
  for file in "${referred[@]}"; do
    [ -f "$root$docs/$file" ] || fail "README.html refers to $file, which is not installed"
  done
fi
IFS=: read -r _ _ uid _ _ home shell < <(in_root getent passwd kelvora) || fail "no user kelvora"
((uid < 1000)) || fail "kelvora is no system user (uid $uid)"
[ "$home" = /var/lib/kelvora ] && [ "$shell" = /usr/sbin/nologin ] || fail "kelvora: home $home, shell $shell"
[ "$(owner_mode /var/lib/kelvora)" = "kelvora:kelvora 750" ] || fail "data folder: $(owner_mode /var/lib/kelvora)"
[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/KelvoraService.service")" = \
  /lib/systemd/system/KelvoraService.service ] || fail "the unit is not enabled"

step "kelvoractl status without a service manager's registration"
rc=0
in_root kelvoractl status >"$work/status.out" || rc=$?
[ "$rc" -eq 4 ] && grep -qx "Kelvora is not installed" "$work/status.out" || fail "status: exit $rc, $(cat "$work/status.out")"

step "the simulated cloud and the settings, written by root"
chroot "$root" env -i PATH=/usr/bin:/bin kelvora-cloudsim --port 0 --cert-out /var/lib/kelvora/cloudsim.pem \
  >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -qx ready "$work/sim.out" && break
  sleep 0.1
done
cloud_port=$(sed -n 's/^port=//p' "$work/sim.out")
[ -n "$cloud_port" ] || fail "the simulated cloud did not start: $(cat "$work/sim.out")"
seed=$root/usr/share/kelvora-cloudsim/demo-seed.json
json() { php -r '$s = json_decode(file_get_contents($argv[1]), true); echo $argv[2] === "code" ? $s["codes"][0] : $s[$argv[2]];' "$seed" "$1"; }
# A port nothing answers on, as kelvoractl itself tells.
port=
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 40000))
  if in_root kelvoractl test-port "$candidate" >/dev/null 2>&1; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || fail "no free port found"
in_root kelvoractl settings set "Port=$port" "ClientID=$(json client_id)" ClientSecret=- \
  "APIHost=127.0.0.1:$cloud_port" "AuthHost=127.0.0.1:$cloud_port" "AuthorizeHost=127.0.0.1:$cloud_port" \
  RedirectURI=http://localhost/kelvora CAFile=/var/lib/kelvora/cloudsim.pem <<<"$(json client_secret)" \
  >"$work/settings.out" 2>&1 || fail "settings set: $(cat "$work/settings.out")"
[ "$(owner_mode /var/lib/kelvora/Settings.cfg)" = "kelvora:kelvora 600" ] ||
  fail "Settings.cfg written by root: $(owner_mode /var/lib/kelvora/Settings.cfg)"

step "kelvoractl authorize, with curl as the browser on the simulated cloud's consent page"
coproc authorize { in_root kelvoractl authorize 2>"$work/authorize.err"; }
authorize_pid=$authorize_PID
read -r -t 30 -u "${authorize[0]}" consent || fail "authorize printed no address: $(cat "$work/authorize.err")"
allow=$(curl -sS --max-time 30 --cacert "$root/var/lib/kelvora/cloudsim.pem" "$consent" |
  sed -n 's/.*id="allow" href="\([^"]*\)".*/\1/p' | sed 's/&amp;/\&/g')
[ -n "$allow" ] || fail "no Allow link on the consent page of $consent"
sent_to=$(curl -sS --max-time 30 --cacert "$root/var/lib/kelvora/cloudsim.pem" -o /dev/null -w '%{redirect_url}' \
  "https://127.0.0.1:$cloud_port$allow")
echo "$sent_to" >&"${authorize[1]}"
wait "$authorize_pid" || fail "authorize: exit $?, $(cat "$work/authorize.err")"
grep -qx "The authorization code was stored." "$work/authorize.err" || fail "authorize: $(cat "$work/authorize.err")"
in_root kelvoractl test-cloud >"$work/test-cloud.out" 2>&1 || fail "test-cloud: $(cat "$work/test-cloud.out")"

# IP-Symcon's folder with its own autoinclude file, as kelvoractl finds it through the setting Dir.
symcon=/opt/symcon
mkdir -p "$root$symcon/scripts"
printf '<?php\r\n?>\r\n' >"$root$symcon/scripts/__autoinclude.inc.php"
in_root kelvoractl settings set Dir=$symcon >"$work/ctl.out" 2>&1 || fail "settings set Dir: $(cat "$work/ctl.out")"
in_root kelvoractl autoinclude on >"$work/ctl.out" 2>&1 || fail "autoinclude on: $(cat "$work/ctl.out")"
cmp -s "$root/usr/share/kelvora/php/__Nesko.inc.php" "$root$symcon/scripts/__Nesko.inc.php" ||
  fail "autoinclude on did not write the PHP library"
# One line of an IP-Symcon script, with what IP-Symcon gives every script: its folder and the
# autoinclude file. Prints the first field of each row, the list IDs of /Lists.
php_line() {
  php -d display_errors=stderr -r 'function IPS_GetKernelDir() { return $GLOBALS["argv"][1]; }
    require IPS_GetKernelDir() . "/scripts/__autoinclude.inc.php";
    foreach (GetNeskoArray("http://127.0.0.1:" . $argv[2] . "/Lists") as $row) echo $row[0], "\n";' \
    "$root$symcon" "$port"
}

step "the service as kelvora with Kelvora's own service manager"
registry=/run/kelvora-test-services
in_root install -d -o kelvora -g kelvora "$registry"
as_kelvora KELVORA_SERVICE_DIR=$registry kelvoractl install >"$work/ctl.out" 2>&1 || fail "install: $(cat "$work/ctl.out")"
as_kelvora KELVORA_SERVICE_DIR=$registry kelvoractl start >"$work/ctl.out" 2>&1 || fail "start: $(cat "$work/ctl.out")"
as_kelvora KELVORA_SERVICE_DIR=$registry kelvoractl status >"$work/status.out" || fail "status: $(cat "$work/status.out")"
grep -qx "Kelvora is running" "$work/status.out" || fail "status: $(cat "$work/status.out")"
curl -sS --max-time 30 "http://127.0.0.1:$port/Lists" | tr -d '\r' >"$work/lists.out"
expected=$(php -r '$s = json_decode(file_get_contents($argv[1]), true); foreach ($s["lists"] as $l) echo $l["id"], "\n";' "$seed" | sort)
actual=$(sed -n "s/^'\([0-9]*\)';.*/\1/p" "$work/lists.out" | sort)
[ -n "$actual" ] && [ "$actual" = "$expected" ] || fail "/Lists answered: $(cat "$work/lists.out")"
[ "$(php_line | sort)" = "$expected" ] || fail "the PHP line printed: $(php_line 2>&1)"
as_kelvora KELVORA_SERVICE_DIR=$registry kelvoractl stop >"$work/ctl.out" 2>&1 || fail "stop: $(cat "$work/ctl.out")"

step "CalDAV: Radicale over TLS with a password, kelvoractl test-cloud, the service, /Lists, the PHP line"
dav_dir=$work/dav
mkdir -p "$dav_dir"
dav_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
dav_password=$(openssl rand -hex 12)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dav_dir/key.pem" \
  -out "$dav_dir/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
(umask 077 && echo "anna:$dav_password" >"$dav_dir/users")
cat >"$dav_dir/radicale.conf" <<CONF
[server]
hosts = 127.0.0.1:$dav_port
ssl = True
certificate = $dav_dir/cert.pem
key = $dav_dir/key.pem
[auth]
type = htpasswd
htpasswd_filename = $dav_dir/users
htpasswd_encryption = plain
[rights]
type = owner_only
[storage]
filesystem_folder = $dav_dir/collections
[web]
type = none
[logging]
level = warning
CONF
radicale -C "$dav_dir/radicale.conf" 2>"$dav_dir/radicale.log" &
dav_pid=$!
dav_url=https://127.0.0.1:$dav_port/
for _ in $(seq 1 100); do
  curl -s -o /dev/null --cacert "$dav_dir/cert.pem" "$dav_url" && break
  kill -0 "$dav_pid" 2>/dev/null || fail "Radicale did not start: $(cat "$dav_dir/radicale.log")"
  sleep 0.1
done
# The seed's lists as task collections, written by python3-caldav as any CalDAV client would.
/usr/bin/python3 - "$dav_url" anna "$dav_password" "$dav_dir/cert.pem" "$seed" <<'PY' || fail "filling Radicale"
import json, sys
import caldav
url, user, password, cafile, seed = sys.argv[1:]
data = json.load(open(seed, encoding="utf-8"))
principal = caldav.DAVClient(url, username=user, password=password, ssl_verify_cert=cafile).principal()
for n, lst in enumerate(data["lists"]):
    calendar = principal.make_calendar(name=lst["title"], cal_id="list%d" % n,
                                       supported_calendar_component_set=["VTODO"])
    for task in (t for t in data["tasks"] if t["list_id"] == lst["id"]):
        calendar.save_todo(summary=task["title"], status="COMPLETED" if task["completed"] else "NEEDS-ACTION")
PY
# Where the README puts a CA file: outside /root, /home and /tmp, which the unit hides.
in_root install -d -m 0755 /etc/kelvora
install -m 0644 "$dav_dir/cert.pem" "$root/etc/kelvora/dav.pem"
in_root kelvoractl settings set Backend=CalDAV "CalDAVURL=$dav_url" CalDAVUser=anna CalDAVPassword=- \
  CalDAVCAFile=/etc/kelvora/dav.pem <<<"$dav_password" >"$work/settings.out" 2>&1 ||
  fail "settings set: $(cat "$work/settings.out")"
in_root kelvoractl test-cloud >"$work/test-cloud.out" 2>&1 || fail "test-cloud: $(cat "$work/test-cloud.out")"
expected_titles=$(php -r '$s = json_decode(file_get_contents($argv[1]), true); foreach ($s["lists"] as $l) echo $l["title"], "\n";' "$seed" | sort)
[ "$(sed -n '2,$s/^[0-9]* //p' "$work/test-cloud.out" | sort)" = "$expected_titles" ] ||
  fail "test-cloud printed: $(cat "$work/test-cloud.out")"
# What root's test-cloud made is the service's to go on with.
for file in CalDAV.ids CalDAV.ids.lock; do
  [ "$(owner_mode "/var/lib/kelvora/$file")" = "kelvora:kelvora 600" ] || fail "$file: $(owner_mode "/var/lib/kelvora/$file")"
done
as_kelvora KELVORA_SERVICE_DIR=$registry kelvoractl start >"$work/ctl.out" 2>&1 || fail "start: $(cat "$work/ctl.out")"
curl -sS --max-time 30 "http://127.0.0.1:$port/Lists" | tr -d '\r' >"$work/lists.out"
[ "$(sed -n "s/^'[0-9]*';'\(.*\)'$/\1/p" "$work/lists.out" | sed "s/''/'/g" | sort)" = "$expected_titles" ] ||
  fail "/Lists answered: $(cat "$work/lists.out")"
[ "$(php_line | sort)" = "$(sed -n "s/^'\([0-9]*\)';.*/\1/p" "$work/lists.out" | sort)" ] ||
  fail "the PHP line printed: $(php_line 2>&1)"
# A brand-new setup had no IDs to lose.
! grep -q 'CalDAV: no ID file' "$root/var/lib/kelvora/Kelvora.log" || fail "the log: $(cat "$root/var/lib/kelvora/Kelvora.log")"
as_kelvora KELVORA_SERVICE_DIR=$registry kelvoractl stop >"$work/ctl.out" 2>&1 || fail "stop: $(cat "$work/ctl.out")"
as_kelvora KELVORA_SERVICE_DIR=$registry kelvoractl uninstall >"$work/ctl.out" 2>&1 ||
  fail "uninstall: $(cat "$work/ctl.out")"
rm -rf "${root:?}$registry"
tr -d '\r' <"$root/var/lib/kelvora/Kelvora.log" | grep -q 'Service stopped$' || fail "the log: $(cat "$root/var/lib/kelvora/Kelvora.log")"
for file in Settings.cfg Kelvora.log; do
  [[ "$(owner_mode "/var/lib/kelvora/$file")" == kelvora:kelvora* ]] || fail "$file: $(owner_mode "/var/lib/kelvora/$file")"
done

step "a service registered by root with Kelvora's own manager, running while the package goes"
in_root kelvoractl install >"$work/ctl.out" 2>&1 || fail "install: $(cat "$work/ctl.out")"
in_root kelvoractl start >"$work/ctl.out" 2>&1 || fail "start: $(cat "$work/ctl.out")"
service_pid=$(sed -n 's/^Pid=//p' "$root/var/lib/kelvora-services/KelvoraService.status")
[ -n "$service_pid" ] && kill -0 "$service_pid" || fail "the service does not run"

step "apt-get remove"
DEBIAN_FRONTEND=noninteractive in_root apt-get remove -y -q kelvora kelvora-cloudsim >"$work/remove.log" 2>&1 || {
  tail -20 "$work/remove.log"
  fail "apt-get remove"
}
! kill -0 "$service_pid" 2>/dev/null || fail "the service still runs after the removal"
[ ! -e "$root/var/lib/kelvora-services/KelvoraService.service" ] || fail "the registration outlived the removal"
[ ! -e "$root/usr/bin/kelvora" ] || fail "/usr/bin/kelvora outlived the removal"
[ -f "$root/var/lib/kelvora/Settings.cfg" ] || fail "the removal took the settings"
in_root getent passwd kelvora >/dev/null || fail "the removal took the user"
kill -TERM "$sim_pid"
wait "$sim_pid" || fail "the simulated cloud ended with exit status $?"

step "apt-get purge"
# IP-Symcon's folder, with the PHP library in it, and the CA file are the administrator's.
rm -rf "${root:?}$symcon" "${root:?}/etc/kelvora"
# kelvora-cloudsim has nothing to purge, so the removal took all of it.
DEBIAN_FRONTEND=noninteractive in_root apt-get purge -y -q --autoremove kelvora >"$work/purge.log" 2>&1 || {
  tail -20 "$work/purge.log"
  fail "apt-get purge"
}
! in_root dpkg-query -W kelvora kelvora-cloudsim >/dev/null 2>&1 || fail "dpkg still knows the packages"
! in_root getent passwd kelvora >/dev/null || fail "the user kelvora outlived the purge"
! in_root getent group kelvora >/dev/null || fail "the group kelvora outlived the purge"
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/left"; then
  cat "$work/left"
  fail "the purge left this behind"
fi

echo "package test passed in $((SECONDS - started)) s"
