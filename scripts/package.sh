#!/usr/bin/env bash
# Builds the Debian package brivexd_<version>_<arch>.deb from a build folder.
#
#   scripts/package.sh [--build DIR] [--out DIR] [--version V] [--add SRC:DEST]...
#
#   --build DIR    the CMake build folder (default: build); it must hold
#                  bin/brivexd, bin/brivex-passwd, lib/libbrivex64.so.1.0.1
#                  and lib/jmx/brivexjmxd.jar
#   --out DIR      where the .deb goes (default: the build folder)
#   --version V    the package's Version (default: the agent's version in
#                  base/version.h, the text the running agent reports, so
#                  that dpkg --compare-versions orders packages and agents
#                  alike); another version also gets its changelog entry
#   --add SRC:DEST one more file, SRC copied to the absolute path DEST of the
#                  package (mode 0644); may be repeated (tests mark a
#                  package with it)
#
# Prints the path of the package on its last line. The package is built with
# dpkg-deb --root-owner-group (every file root:root, no fakeroot needed);
# its Depends come from dpkg-shlibdeps over the programs and the library,
# plus the programs the agent runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

build=build
out=
version=
adds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --add) adds+=("$2"); shift 2 ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
out=${out:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

agent_version=$(sed -n 's/^inline constexpr const char kZvVersion\[\] = "\(.*\)";.*/\1/p' \
  "$top/base/version.h")
if [ -z "$agent_version" ]; then
  echo "package.sh: no kZvVersion in base/version.h" >&2
  exit 1
fi
version=${version:-$agent_version}
arch=$(dpkg --print-architecture)
lib_dir=usr/share/brivex/lib/secure/64

for f in bin/brivexd bin/brivex-passwd lib/libbrivex64.so.1.0.1 lib/jmx/brivexjmxd.jar; do
  if [ ! -f "$build/$f" ]; then
    echo "package.sh: $build/$f is missing (build the targets brivexd, brivex-passwd," \
      "brivex64 and brivexjmxd first)" >&2
    exit 1
  fi
done

umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/brivexd-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/DEBIAN"

# Programs and the intercept library, stripped as dh_strip would.
install -D -m 0755 "$build/bin/brivexd" "$root/usr/sbin/brivexd"
install -D -m 0755 "$build/bin/brivex-passwd" "$root/usr/sbin/brivex-passwd"
strip --remove-section=.comment --remove-section=.note "$root/usr/sbin/brivexd" \
  "$root/usr/sbin/brivex-passwd"
install -D -m 0644 "$build/lib/libbrivex64.so.1.0.1" "$root/$lib_dir/libbrivex64.so.1.0.1"
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$root/$lib_dir/libbrivex64.so.1.0.1"
mkdir -p "$root/$lib_dir/jmx" "$root/$lib_dir/plugins"
install -m 0644 "$build"/lib/jmx/*.jar "$root/$lib_dir/jmx/"
# The options the agent's own update passes to dpkg -i, one a line: keep a
# changed conffile, take the default answer for everything else, never ask.
printf 'force-confold\nforce-confdef\n' >"$root/$lib_dir/overwrite.conf"
chmod 0644 "$root/$lib_dir/overwrite.conf"

install -D -m 0644 "$top/packaging/brivex.conf" "$root/etc/brivex/brivex.conf"
printf '/etc/brivex/brivex.conf\n' >"$root/DEBIAN/conffiles"
install -D -m 0644 "$top/packaging/brivexd.service" "$root/lib/systemd/system/brivexd.service"

doc=$root/usr/share/doc/brivexd
install -D -m 0644 "$top/packaging/copyright" "$doc/copyright"
{
  if [ "$version" != "$agent_version" ]; then
    # Dated a minute after the entry below it, so that the same sources
    # always give the same package.
    last=$(sed -n 's/^ -- .*>  //p' "$top/packaging/changelog" | head -n 1)
    printf 'brivexd (%s) stable; urgency=medium\n\n' "$version"
    printf '  * Built from the agent %s.\n\n' "$agent_version"
    printf ' -- Zentrova <agent@zentrova.example>  %s\n\n' \
      "$(LC_ALL=C date -u -R -d "@$(($(date -d "$last" +%s) + 60))")"
  fi
  cat "$top/packaging/changelog"
} | gzip -9n >"$doc/changelog.gz"
install -D -m 0644 "$top/packaging/lintian-overrides" "$root/usr/share/lintian/overrides/brivexd"
mkdir -p "$root/usr/share/man/man8"
gzip -9n <"$top/packaging/brivexd.8" >"$root/usr/share/man/man8/brivexd.8.gz"
gzip -9n <"$top/packaging/brivex-passwd.8" >"$root/usr/share/man/man8/brivex-passwd.8.gz"

for add in ${adds[@]+"${adds[@]}"}; do
  src=${add%%:*}
  dest=${add#*:}
  case "$dest" in
    /*) ;;
    *) echo "package.sh: --add $add: the destination must be absolute" >&2; exit 2 ;;
  esac
  install -D -m 0644 "$src" "$root$dest"
done

for s in postinst prerm postrm; do
  install -m 0755 "$top/packaging/debian/$s" "$root/DEBIAN/$s"
done

# Depends: the shared libraries the binaries need (the lean build links
# libcurl, OpenSSL, zlib and libstdc++ statically, so only what they need
# in turn remains), then the programs the agent starts.
mkdir -p "$work/shlibs/debian"
printf 'Source: brivexd\n\nPackage: brivexd\nArchitecture: any\n' >"$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O -e "$root/usr/sbin/brivexd" \
  -e "$root/usr/sbin/brivex-passwd" -e "$root/$lib_dir/libbrivex64.so.1.0.1" 2>"$work/shlibdeps.err" |
  sed -n 's/^shlibs:Depends=//p') || {
  cat "$work/shlibdeps.err" >&2
  exit 1
}
depends="$shlibs, adduser, bzip2, procps"
# Recommends: libsystemd0 serves JOURNAL log sources; the agent loads it at
# run time (dlopen), so it starts and runs without it.

installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: brivexd
Version: $version
Architecture: $arch
Maintainer: Zentrova <agent@zentrova.example>
Installed-Size: $installed_size
Depends: $depends
Recommends: ca-certificates, libsystemd0, default-jre-headless | java17-runtime-headless
Section: admin
Priority: optional
Description: brivex host monitoring agent
 brivexd samples the host (processors, memory, disks, disk I/O, network
 interfaces) and its processes every collection period, writes the samples
 as JSON data directories and uploads them over HTTPS to its collector,
 whose answers it obeys. It also tails log files, receives syslog, reads
 what its intercept library records inside monitored programs, and runs
 scheduled scripts and JMX queries.
 .
 The package holds the agent, its intercept library, the JMX daemon and a
 systemd unit; the configuration is /etc/brivex/brivex.conf.
EOF

(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"
find "$root" -type d -exec chmod 0755 {} +

deb=$out/brivexd_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
