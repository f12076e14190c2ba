#!/usr/bin/env bash
# Builds the Debian package with scripts/package and checks it on this machine:
#   - the file name, version and architecture; dependencies from dpkg-shlibdeps;
#     a stripped agent; root-owned files; the settings file as a conffile;
#   - lintian reports no error (E:) tag;
#   - as root: dpkg -i installs it without a running systemd; the installed
#     agent reports the package's version and accepts the installed settings;
#     the installed unit passes systemd-analyze verify; the tmpfiles
#     directories exist; reinstalling keeps the operator's settings edits;
#   - dpkg --purge removes every file the package installed, the agent's state,
#     the directories it created and the unit's enablement link, and keeps what
#     the operator put under /etc/quorvantil.
# The install checks refuse to run (and are counted as skipped) when not root
# or when the machine has the agent installed already (by dpkg or by
# "cmake --install"): purging would destroy that installation.
#
# Usage: package_test.sh SOURCE_DIR [BUILD_DIR]
#   BUILD_DIR: a build tree whose quorvantil-agent is packaged as it is, so the
#   agent is not compiled a second time; without it scripts/package builds its
#   own tree.
# Exit status: 0 all passed, 1 a check failed, 77 no failure but checks skipped.
set -uo pipefail

src=${1:?usage: package_test.sh SOURCE_DIR [BUILD_DIR]}
build=${2:-}
src=$(cd "$src" && pwd)
name=quorvantil-agent

passed=0 failed=0 skipped=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
skip() { echo "skip: $*"; skipped=$((skipped + 1)); }
finish() {
  echo "package: $passed passed, $failed failed"
  if [ "$failed" -ne 0 ]; then exit 1; fi
  if [ "$skipped" -ne 0 ]; then exit 77; fi
  exit 0
}

work=$(mktemp -d /tmp/qv-package-test.XXXXXX)
installing=0
operator_site=/etc/quorvantil/sites.d/operator-site.yaml
wants_link=/etc/systemd/system/multi-user.target.wants/$name.service
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled/$name.service.dsh-also
cleanup() {
  # Leaves the machine as it was, also after a failed check: the package is
  # purged and what it or this test made is removed. /etc/quorvantil and
  # /var/lib/quorvantil did not exist before (the test refuses to run then).
  if [ "$installing" -eq 1 ]; then
    st=$(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null)
    if [ -n "$st" ] && [ "${st:1:1}" != n ]; then dpkg --purge "$name" >/dev/null 2>&1; fi
    rm -rf /etc/quorvantil /var/lib/quorvantil
    [ -s "$work/modsecurity-existed" ] || rmdir /var/log/modsecurity 2>/dev/null
    if [ -L "$wants_link" ]; then rm -f "$wants_link"; fi
    rm -f "$dsh_state"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- build -------------------------------------------------------------------------
version=$(sed -n 's/^project([^)]*VERSION[[:space:]]\{1,\}\([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt" | head -n1)
arch=$(dpkg --print-architecture)
if [ -n "$build" ]; then export QV_PACKAGE_BUILD_DIR=$build; fi
if deb=$(QV_PACKAGE_OUT_DIR=$work/dist "$src/scripts/package" 2>"$work/package.err" | tail -n1) \
   && [ -f "$deb" ]; then
  pass "scripts/package built $(basename "$deb")"
else
  fail "scripts/package: $(cat "$work/package.err")"
  finish
fi

[ "$(basename "$deb")" = "${name}_${version}_${arch}.deb" ] \
  && pass "file name carries version $version and architecture $arch" \
  || fail "package file is $(basename "$deb"), expected ${name}_${version}_${arch}.deb"
field() { dpkg-deb -f "$deb" "$1"; }
if [ "$(field Package)" = "$name" ] && [ "$(field Version)" = "$version" ] && [ "$(field Architecture)" = "$arch" ]; then
  pass "control: $name $version $arch"
else
  fail "control fields: $(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')"
fi
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
if readelf -S "$work/root/usr/bin/$name" 2>/dev/null | grep -Eq '\.(symtab|debug_info)\b'; then
  fail "the packaged agent still has its symbol table or debug information"
elif ! readelf -h "$work/root/usr/bin/$name" >/dev/null 2>&1; then
  fail "usr/bin/$name in the package is not an ELF file"
else
  pass "the packaged agent is stripped"
fi
# Every shared library the agent needs must come from a package in Depends
# (found by dpkg-shlibdeps, not written by hand).
depends=$(field Depends)
depends_pkgs=$(sed -e 's/([^)]*)//g' -e 's/|/,/g' <<<"$depends" | tr ',' '\n' | awk '{print $1}')
bin=$work/root/usr/bin/$name
needed=$(readelf -d "$bin" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
undeclared="" libs=0
for so in $needed; do
  path=$(ldd "$bin" | awk -v so="$so" '$1 == so {print $3}')
  pkg=""
  for p in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
    pkg=$(dpkg-query -S "$p" 2>/dev/null | head -n1 | cut -d: -f1)
    [ -n "$pkg" ] && break
  done
  libs=$((libs + 1))
  [ -n "$pkg" ] && grep -qxF "$pkg" <<<"$depends_pkgs" || undeclared+=" $so (${pkg:-no package})"
done
if [ "$libs" -lt 5 ]; then
  fail "readelf found only $libs shared libraries the agent needs: $needed"
elif [ -n "$undeclared" ]; then
  fail "Depends ($depends) lacks the packages of$undeclared"
else
  pass "Depends covers the packages of all $libs shared libraries the agent needs: $depends"
fi
not_root=$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')
[ -z "$not_root" ] && pass "every file belongs to root:root" || fail "files not owned by root: $not_root"
if [ "$(cat "$work/control/conffiles")" = /etc/quorvantil/quorvantil.yaml ] \
   && cmp -s "$src/deploy/quorvantil.example.yaml" "$work/root/etc/quorvantil/quorvantil.yaml"; then
  pass "conffile /etc/quorvantil/quorvantil.yaml is the example settings"
else
  fail "conffiles: $(cat "$work/control/conffiles" 2>/dev/null); or the packaged settings differ from the example"
fi

# --- lintian ----------------------------------------------------------------------
if command -v lintian >/dev/null 2>&1; then
  # Exit status 1: a tag at the --fail-on level (error); 2: lintian failed.
  lintian --fail-on error --display-info "$deb" > "$work/lintian.out" 2>&1
  rc=$?
  errors=$(grep '^E: ' "$work/lintian.out")
  if [ "$rc" -eq 0 ] && [ -z "$errors" ]; then
    pass "lintian: no error tag"
    sed -n 's/^\([WI]: .*\)/  lintian \1/p' "$work/lintian.out"
  elif [ "$rc" -eq 1 ] || [ -n "$errors" ]; then
    fail "lintian errors:"$'\n'"$errors"
  else
    fail "lintian did not run (status $rc): $(cat "$work/lintian.out")"
  fi
else
  fail "lintian is not installed (scripts/setup installs it)"
fi

# --- install and purge ---------------------------------------------------------------
status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null)
if [ "$(id -u)" -ne 0 ]; then
  skip "install and purge: dpkg -i needs root"
  finish
elif [ -n "$status" ] && [ "${status:1:1}" != n ]; then
  skip "install and purge: $name is already known to dpkg here (status '$status'); not purging it"
  finish
elif [ -e /usr/bin/$name ] || [ -e /etc/quorvantil ] || [ -e /var/lib/quorvantil ] \
     || [ -L "$wants_link" ] || [ -e "$dsh_state" ]; then
  skip "install and purge: an agent installed without the package is here (/usr/bin/$name, /etc/quorvantil, /var/lib/quorvantil or its unit's enablement); purging would remove its settings, state or enablement"
  finish
fi

# Which of the package's paths existed before: after the purge exactly those
# remain (shared directories such as /usr/share/man/man1).
dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's#^\./#/#' -e 's#/$##' | grep -v '^$' | sort -u > "$work/paths"
: > "$work/existed"
while read -r p; do [ -e "$p" ] && echo "$p" >> "$work/existed"; done < "$work/paths"
tmpfiles_dirs() { sed -n 's/^d[[:space:]]\{1,\}\(\/[^[:space:]]*\).*/\1/p' "$src/deploy/quorvantil-agent.tmpfiles.conf"; }
: > "$work/dirs-existed"
for d in $(tmpfiles_dirs); do [ -e "$d" ] && echo "$d" >> "$work/dirs-existed"; done

[ -d /var/log/modsecurity ] && echo yes > "$work/modsecurity-existed"
installing=1
if out=$(dpkg -i "$deb" </dev/null 2>&1); then
  pass "dpkg -i installs the package (systemd is $( [ -d /run/systemd/system ] && echo running || echo not running))"
else
  fail "dpkg -i: $out"
  finish
fi
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$name")" = "ii " ] \
  && pass "dpkg reports the package installed and configured" \
  || fail "status after dpkg -i: $(dpkg-query -W -f='${Status}' "$name")"

if out=$(/usr/bin/$name version 2>&1) && [[ $out == *" $version "* ]]; then
  pass "installed agent reports version $version ($out)"
else
  fail "/usr/bin/$name version: $out"
fi
if out=$(/usr/bin/$name check-config --config /etc/quorvantil/quorvantil.yaml 2>&1) && [ "$out" = "config ok" ]; then
  pass "installed agent accepts /etc/quorvantil/quorvantil.yaml"
else
  fail "check-config of the installed settings: $out"
fi

unit=/usr/lib/systemd/system/$name.service
if [ ! -f "$unit" ]; then
  fail "$unit is not installed"
elif command -v systemd-analyze >/dev/null 2>&1; then
  # Any output fails the check. With systemd 252 on Debian 12, also in a
  # container where systemd is not PID 1, verify prints nothing for this unit
  # and reports real faults (an unparsable setting, an ExecStart program that
  # is missing or not executable); there is no environment noise to accept.
  if out=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$out" ]; then
    pass "systemd-analyze verify $unit"
  else
    fail "systemd-analyze verify $unit: $out"
  fi
else
  skip "systemd-analyze verify: systemd-analyze is not installed"
fi

bad_dirs=""
for line in $(sed -n 's/^d[[:space:]]\{1,\}\(\/[^[:space:]]*\)[[:space:]]\{1,\}\([0-7]\{3,4\}\).*/\1:\2/p' \
                "$src/deploy/quorvantil-agent.tmpfiles.conf"); do
  d=${line%%:*} mode=${line##*:}
  [ -d "$d" ] && [ "$(stat -c '%a %U %G' "$d")" = "${mode#0} root root" ] || bad_dirs+=" $d"
done
ndirs=$(tmpfiles_dirs | wc -l)
[ "$ndirs" -ge 10 ] && [ -z "$bad_dirs" ] && pass "the $ndirs tmpfiles directories exist with their modes" \
  || fail "tmpfiles directories missing or with other modes:$bad_dirs (of $ndirs)"
[ ! -e "$wants_link" ] && pass "the unit is not enabled by the installation" \
  || fail "installation enabled the unit: $wants_link"

# The operator edits the settings, enables the unit, adds a site definition;
# the agent writes state. Reinstalling (an upgrade in place) keeps the edit.
echo "# operator's edit" >> /etc/quorvantil/quorvantil.yaml
if out=$(dpkg -i "$deb" </dev/null 2>&1) && tail -n1 /etc/quorvantil/quorvantil.yaml | grep -qx "# operator's edit"; then
  pass "reinstalling keeps the operator's edit of the conffile"
else
  fail "reinstall: $out; last settings line: $(tail -n1 /etc/quorvantil/quorvantil.yaml)"
fi
echo "name: operator-site" > "$operator_site"
echo 1234 > /var/lib/quorvantil/state/access.offset
if command -v systemctl >/dev/null 2>&1; then
  systemctl enable "$name.service" >/dev/null 2>&1
  [ -L "$wants_link" ] || fail "systemctl enable did not create $wants_link"
fi

dpkg -L "$name" | grep -vx '/\.' | sort -u > "$work/listed"
if cmp -s "$work/listed" "$work/paths"; then
  pass "dpkg -L lists the $(wc -l < "$work/listed") paths of the package"
else
  fail "dpkg -L differs from the package contents: $(diff "$work/listed" "$work/paths" | head)"
fi

# --- purge -------------------------------------------------------------------------
if out=$(dpkg --purge "$name" </dev/null 2>&1); then
  pass "dpkg --purge"
else
  fail "dpkg --purge: $out"
fi
status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null)
[ -z "$status" ] || [ "${status:1:1}" = n ] && pass "dpkg no longer knows the package" \
  || fail "status after purge: $status"

left="" gone=""
while read -r p; do
  if grep -qxF "$p" "$work/existed"; then
    [ -e "$p" ] || gone+=" $p"
  elif [ "$p" = /etc/quorvantil ] || [ "$p" = /etc/quorvantil/sites.d ]; then
    :  # hold the operator's site definition, checked below
  elif [ -e "$p" ] || [ -L "$p" ]; then
    left+=" $p"
  fi
done < "$work/listed"
[ -z "$left" ] && pass "purge removed all $(wc -l < "$work/listed") packaged paths that were not there before" \
  || fail "left after purge:$left"
[ -z "$gone" ] && pass "purge kept the shared directories that existed before" \
  || fail "purge removed directories that existed before the installation:$gone"

[ ! -e /var/lib/quorvantil ] && pass "purge removed the state in /var/lib/quorvantil" \
  || fail "left after purge: $(find /var/lib/quorvantil | head)"
etc_left=$(cd /etc/quorvantil 2>/dev/null && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$etc_left" = "./sites.d ./sites.d/operator-site.yaml " ] \
  && pass "purge kept only the operator's site definition under /etc/quorvantil" \
  || fail "after purge /etc/quorvantil holds: '${etc_left:-nothing}' (expected sites.d/operator-site.yaml alone)"
other_left=""
for d in $(tmpfiles_dirs); do
  case $d in /etc/quorvantil|/etc/quorvantil/sites.d) continue ;; esac
  if grep -qxF "$d" "$work/dirs-existed"; then
    [ -d "$d" ] || other_left+=" $d (existed before, now gone)"
  else
    [ -e "$d" ] && other_left+=" $d"
  fi
done
[ -z "$other_left" ] && pass "purge removed the directories postinst created and kept those that existed" \
  || fail "after purge:$other_left"
if [ -L "$wants_link" ] || [ -e "$dsh_state" ]; then
  fail "purge left the unit's enablement: $(ls -l "$wants_link" "$dsh_state" 2>&1 | tr '\n' ' ')"
else
  pass "purge removed the unit's enablement link"
fi

finish
