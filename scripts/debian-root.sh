# Throwaway Debian roots for the package tests, sourced by scripts/package-test
# and scripts/service-test. A minimal root of each architecture is made once
# with debootstrap (from the package mirror apt uses on this machine, read from
# its sources at run time) and kept as a tarball under build/package-test/;
# every test unpacks a fresh copy. Programs of another architecture (armhf) run
# in the root through binfmt_misc (scripts/install-deps --armhf sets it up).
# The caller sets `tool` (its name, for messages) and needs root.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$root/build/package-test
codename=bookworm

if [ "$(id -u)" -ne 0 ]; then
  echo "$tool: needs root (chroot and mounts)" >&2
  exit 1
fi

# The first archive URI apt uses here for suite $1 (deb822 and one-line forms).
mirror_for() {
  local f files=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk -v suite="$1" '
      /^[[:space:]]*deb[[:space:]]/ {
        i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++; if ($i ~ /\]$/ && $2 ~ /^\[/) i++
        if ($(i + 1) == suite) { print $i; exit }
      }
      /^URIs:/ { uris = $2 }
      /^Suites:/ { for (j = 2; j <= NF; j++) if ($j == suite && uris != "") { print uris; exit } }
      /^[[:space:]]*$/ { uris = "" }' "${files[@]}"
}

mirror=$(mirror_for "$codename")
security=$(mirror_for "$codename-security")
[ -n "$mirror" ] || { echo "$tool: no apt source for $codename here" >&2; exit 1; }

# Programs of architecture $1 run in its root only natively or through binfmt_misc.
check_runnable() {
  [ "$1" = "$(dpkg --print-architecture)" ] && return 0
  local qemu
  case $1 in
    armhf) qemu=qemu-arm ;;
    *) qemu=qemu-$1 ;;
  esac
  if ! grep -qs '^enabled' "/proc/sys/fs/binfmt_misc/$qemu"; then
    echo "$tool: $1 programs cannot run here: no $qemu in binfmt_misc (scripts/install-deps --armhf)" >&2
    exit 1
  fi
}

# base_root ARCH [PACKAGE...]: the path of the root's tarball, made first if
# missing: a minbase root of ARCH, with PACKAGEs installed when given.
base_root() {
  local arch=$1 name tmp
  shift
  name=minbase-$codename-$arch${1:+-$(printf '%s-' "$@" | sed 's/-$//')}
  if [ ! -f "$work/$name.tar" ]; then
    check_runnable "$arch"
    mkdir -p "$work"
    tmp=$(mktemp -d "$work/.bootstrap.XXXXXX")
    if [ $# -eq 0 ]; then
      command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2
      echo "$tool: debootstrap --arch=$arch --variant=minbase $codename (a few minutes, once)" >&2
      if ! debootstrap --arch="$arch" --variant=minbase "$codename" "$tmp/root" "$mirror" \
        >"$work/debootstrap-$arch.log" 2>&1; then
        tail -n 20 "$work/debootstrap-$arch.log" >&2
        rm -rf "$tmp"
        exit 1
      fi
    else
      echo "$tool: adding $* to the $arch root (once)" >&2
      unpack_root "$tmp/root" "$(base_root "$arch")"
      if ! chroot "$tmp/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends "$@"' \
        sh "$@" >"$work/$name.log" 2>&1; then
        tail -n 20 "$work/$name.log" >&2
        rm -rf "$tmp"
        exit 1
      fi
    fi
    tar -C "$tmp/root" -cf "$work/$name.tar.part" . && mv "$work/$name.tar.part" "$work/$name.tar"
    rm -rf "$tmp"
  fi
  printf '%s\n' "$work/$name.tar"
}

# unpack_root DIR TARBALL: a fresh root in DIR, with this machine's name
# servers and apt sources.
unpack_root() {
  rm -rf "$1"
  mkdir -p "$1"
  tar -C "$1" -xf "$2"
  cp -L /etc/resolv.conf "$1/etc/resolv.conf"
  {
    echo "deb $mirror $codename main"
    echo "deb $mirror $codename-updates main"
    [ -z "$security" ] || echo "deb $security $codename-security main"
  } >"$1/etc/apt/sources.list"
}

failures=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "  ok   $1"; else echo "  FAIL $1"; failures=$((failures + 1)); fi
}
fails() { ! "$@"; }

# repack DEB VERSION OUT [SED]: DEB as VERSION, written to OUT; SED, when
# given, also edits its control file.
repack() {
  local tree
  tree=$(mktemp -d "$work/.repack.XXXXXX")
  dpkg-deb -R "$1" "$tree/pkg"
  sed -i "s/^Version: .*/Version: $2/" "$tree/pkg/DEBIAN/control"
  [ -z "${4-}" ] || sed -i "$4" "$tree/pkg/DEBIAN/control"
  mkdir -p "$(dirname "$3")"
  dpkg-deb --root-owner-group -Zgzip -b "$tree/pkg" "$3" >/dev/null
  rm -rf "$tree"
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$tool: $failures check(s) failed"
    exit 1
  fi
  echo "$tool: all checks passed"
}
