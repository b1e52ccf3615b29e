#!/usr/bin/env bash
# Lets Wine run 16-bit Windows programs on a machine whose kernel refuses
# 32-bit x86 programs ("Exec format error"), as some virtual machines and CI
# runners do: Wine runs 16-bit programs in its 32-bit part, and here qemu's
# user-mode emulator runs that part. See --help.
set -euo pipefail

name=kelhub-i386
home=/var/lib/kelhub-win16
binfmt=/proc/sys/fs/binfmt_misc
qemu=/usr/bin/qemu-i386
real_wine=/usr/bin/wine
backports_list=/etc/apt/sources.list.d/kelhub-bookworm-backports.sources
# The guest address space qemu reserves, up to just below 4 GiB: Wine maps
# its shared user data at 0x7ffe0000 and needs the space below 2 GiB free.
reserved_va=0xffff0000
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  cat <<USAGE
usage: scripts/win16-emulation.sh on|off|status
Lets Wine run 16-bit Windows programs on a machine whose kernel cannot run
32-bit x86 programs, through qemu's user-mode emulator. Not needed (and never
done) where 32-bit programs run; ordinary desktops run them.

  on      (root) installs what is missing: qemu-user 8 or later (on Debian 12
          from bookworm-backports, whose source it adds as
          $backports_list
          when no backports source is configured; only qemu-user is taken
          from there) and gcc-multilib; builds the library in
          scripts/win16-trapno.c; mounts binfmt_misc on $binfmt
          when it is not mounted; registers qemu-i386 for i386 programs under
          the name $name (kernel-wide: every 32-bit program on the
          machine then runs emulated, and slowly). It writes to $home:
            bin/wine    runs $real_wine with QEMU_RESERVED_VA=$reserved_va and
                        the library preloaded; use it as KELHUB_WINE
            bin/wineserver  the Wine server, beside it
            lib/        the library (i386) and an empty 64-bit twin
            env         KELHUB_WINE=$home/bin/wine, for the tests
                        (KELHUB_WIN16_ENV=$home/env) or a shell that
                        wants it (set -a; . $home/env)
            state       what on did, for off
          Nothing else sees the emulator's settings.
  off     (root) removes the registration, unmounts binfmt_misc when on
          mounted it, and removes $home. Installed packages and the
          backports source stay.
  status  says whether 32-bit programs run here natively, through this
          emulation, or not at all; exit code 0 when they run, 1 when not.
USAGE
}

say() { printf 'win16-emulation: %s\n' "$*"; }
die() {
  printf 'win16-emulation: %s\n' "$*" >&2
  exit 1
}

need_root() { [ "$(id -u)" -eq 0 ] || die "$1 needs root (the binfmt_misc registration is kernel-wide)"; }

registered() { [ -e "$binfmt/$name" ]; }

# Whether a tiny i386 program (exit(0) through int 0x80) runs: natively, or
# through any registration for i386 programs (ours included).
runs_32bit() {
  local probe rc=0
  probe=$(mktemp)
  # ELF header (52 bytes), one loadable segment (32 bytes) at 0x08048000,
  # then the code at 0x08048054: mov eax,1; xor ebx,ebx; int 0x80.
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$probe"
  printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' >>"$probe"
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00' >>"$probe"
  printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' >>"$probe"
  printf '\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' >>"$probe"
  printf '\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >>"$probe"
  chmod 700 "$probe"
  "$probe" 2>/dev/null || rc=$?
  rm -f "$probe"
  return "$rc"
}

qemu_new_enough() {
  [ -x "$qemu" ] || return 1
  local major
  major=$("$qemu" --version 2>/dev/null | sed -n 's/^qemu-i386 version \([0-9]*\)\..*/\1/p')
  [ -n "$major" ] && [ "$major" -ge 8 ]
}

has_backports() {
  grep -rqsE '^[^#]*(bookworm-backports)' /etc/apt/sources.list /etc/apt/sources.list.d/
}

install_missing() {
  local updated=no
  export DEBIAN_FRONTEND=noninteractive
  if ! qemu_new_enough; then
    # qemu-user 7.2 of Debian 12 runs Wine's loader, but each of its memory
    # searches takes the better part of a minute.
    . /etc/os-release
    [ "${VERSION_CODENAME-}" = bookworm ] ||
      die "needs qemu-user 8 or later as $qemu (found: $("$qemu" --version 2>/dev/null | head -n 1 || echo none)); install it and run again"
    if ! has_backports; then
      say "adding the source bookworm-backports ($backports_list)"
      cat >"$backports_list" <<'LIST'
# Added by kelhub's scripts/win16-emulation.sh for qemu-user.
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
    fi
    apt-get update -q
    updated=yes
    say "installing qemu-user from bookworm-backports"
    apt-get install -y -q --no-install-recommends qemu-user/bookworm-backports
    qemu_new_enough || die "$qemu is still older than 8 after the install"
  fi
  if ! printf 'int main(void){return 0;}\n' | gcc -m32 -x c -o /dev/null - 2>/dev/null; then
    [ "$updated" = yes ] || apt-get update -q
    say "installing gcc-multilib (to build the i386 library)"
    apt-get install -y -q --no-install-recommends gcc-multilib
  fi
  [ -x /usr/lib/wine/wine ] || say "note: Wine's 32-bit part is not installed (Debian: wine32:i386); Wine cannot run 16-bit programs without it"
}

# The library is loaded through LD_PRELOAD with $LIB in its path, which the
# dynamic loader expands to its own library folder: i386 processes load the
# real one, 64-bit ones (the Wine server, qemu itself) an empty twin.
build_library() {
  local lib32=lib/i386-linux-gnu lib64=lib/x86_64-linux-gnu
  mkdir -p "$home/$lib32" "$home/$lib64" "$home/bin"
  gcc -m32 -shared -fPIC -O2 -Wall -Wextra -Werror -o "$home/$lib32/libkelhub-trapno.so" "$here/win16-trapno.c"
  gcc -shared -fPIC -O2 -x c -o "$home/$lib64/libkelhub-trapno.so" /dev/null
}

write_wine() {
  cat >"$home/bin/wine" <<WRAPPER
#!/bin/sh
# Made by kelhub's scripts/win16-emulation.sh: Wine with what qemu's
# emulator needs for its 32-bit part. Removed by "win16-emulation.sh off".
QEMU_RESERVED_VA=$reserved_va
LD_PRELOAD="$home/\\\$LIB/libkelhub-trapno.so\${LD_PRELOAD:+ \$LD_PRELOAD}"
export QEMU_RESERVED_VA LD_PRELOAD
exec $real_wine "\$@"
WRAPPER
  chmod 755 "$home/bin/wine"
  local server
  server=$(command -v wineserver || true)
  [ -n "$server" ] && ln -sfn "$server" "$home/bin/wineserver"
  printf '# Wine for 16-bit programs through qemu (scripts/win16-emulation.sh)\nKELHUB_WINE=%s\n' \
    "$home/bin/wine" >"$home/env"
}

turn_on() {
  if registered && [ -f "$home/state" ]; then
    say "already on (registration $binfmt/$name)"
    return 0
  fi
  if ! registered && runs_32bit; then
    say "this machine runs 32-bit programs: nothing to do, nothing changed"
    return 0
  fi
  need_root on
  install_missing
  mkdir -p "$home"
  local mounted=no
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" || die "cannot mount binfmt_misc on $binfmt"
    mounted=yes
  fi
  # State first, so that off can undo a half-done on.
  printf 'mounted=%s\n' "$mounted" >"$home/state"
  build_library
  write_wine
  if ! registered; then
    # ELF, 32-bit, little-endian, version 1; type executable or shared
    # object (2 or 3); machine i386 (3). F: the kernel opens qemu now, so it
    # is found whatever the program's file system.
    printf '%s' ":$name:M::"'\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'":"'\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'":$qemu:F" \
      >"$binfmt/register" || die "the kernel refused the registration $name"
  fi
  runs_32bit || die "registered, but a 32-bit program still does not run; turn it off with: $0 off"
  say "on: i386 programs run through $qemu (registration $binfmt/$name)"
  say "Wine for 16-bit programs: KELHUB_WINE=$home/bin/wine (also in $home/env)"
}

turn_off() {
  if ! registered && [ ! -e "$home" ]; then
    say "off (nothing of it is on)"
    return 0
  fi
  need_root off
  local mounted=no
  [ -f "$home/state" ] && mounted=$(sed -n 's/^mounted=//p' "$home/state")
  if registered; then
    echo -1 >"$binfmt/$name"
    say "removed the registration $name"
  fi
  if [ "$mounted" = yes ] && mountpoint -q "$binfmt"; then
    # Only when no registration of anyone else came meanwhile.
    local others
    others=$(find "$binfmt" -mindepth 1 -maxdepth 1 ! -name register ! -name status | wc -l)
    if [ "$others" -eq 0 ]; then
      umount "$binfmt"
      say "unmounted binfmt_misc"
    else
      say "left binfmt_misc mounted: it holds other registrations now"
    fi
  fi
  if [ -e "$home" ]; then
    rm -rf "$home"
    say "removed $home"
  fi
  say "off"
}

status() {
  if registered; then
    local state=registered
    [ -f "$home/state" ] || state="registered, but $home is missing (run on again, or off)"
    say "on: i386 programs run through qemu ($state); Wine for 16-bit programs: KELHUB_WINE=$home/bin/wine"
    return 0
  fi
  if runs_32bit; then
    say "not needed: this machine runs 32-bit programs"
    return 0
  fi
  say "off: this machine cannot run 32-bit programs (so Wine cannot run 16-bit ones); $0 on turns the emulation on"
  return 1
}

case "${1-}" in
  on) turn_on ;;
  off) turn_off ;;
  status) status ;;
  --help | -h) usage ;;
  *)
    usage >&2
    exit 2
    ;;
esac
