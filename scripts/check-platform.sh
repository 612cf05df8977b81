#!/usr/bin/env bash
# Fails when code above the platform layer includes a POSIX or Win32 header: everything but
# src/core/platform must build for Linux and Windows from the same source.
#   scripts/check-platform.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The system headers only the platform layer may include: POSIX and Linux ones, then Win32.
posix='unistd|fcntl|poll|termios|dlfcn|grp|pwd|signal|pthread|spawn|semaphore|dirent|pty|utmp|'
posix+='syslog|libudev|mntent|glob|fnmatch|sched|ifaddrs|netdb|(sys|linux|asm|netinet|arpa)/.*'
win32='windows|winbase|windef|winnt|winuser|winsock2?|ws2tcpip|winioctl|setupapi|cfgmgr32|'
win32+='devguid|initguid|dbt|shlobj|shellapi|knownfolders|objbase|tchar|io|direct|process|ntddser'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](${posix}|${win32})\\.h[>\"]"

# The simulator's pseudo-terminal host is Linux-only host code: it stands a simulated handheld
# behind a pty; the tests that must also run on Windows use the in-process link instead.
host_only=(sim/lib/PtyLink.cpp sim/kestrix_sim_main.cpp)

status=0
while IFS= read -r file; do
  case "$file" in
    src/core/platform/*) continue ;;
  esac
  for skip in "${host_only[@]}"; do
    [ "$file" = "$skip" ] && continue 2
  done
  if hits=$(grep -nE "$pattern" "$file"); then
    while IFS= read -r hit; do
      echo "$file:$hit: a system header above the platform layer" >&2
    done <<<"$hits"
    status=1
  fi
done < <(git ls-files 'src/*' 'apps/*' 'sim/*' | grep -E '\.(c|cc|cpp|h|hpp)$')
exit "$status"
