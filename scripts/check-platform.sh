#!/usr/bin/env bash
# Fails when code above the platform layer includes a POSIX, Win32 or X11 header: everything but
# src/core/platform must build for Linux and Windows from the same source. The benchmarks and
# fuzz targets are held to the same rule, so one that needs Linux says so in a list below.
#   scripts/check-platform.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The system headers only the platform layer may include: POSIX and Linux ones, Win32, then the
# X11 protocol libraries (xcb and Xlib).
posix='unistd|fcntl|poll|termios|dlfcn|grp|pwd|signal|pthread|spawn|semaphore|dirent|pty|utmp|'
posix+='syslog|libudev|mntent|glob|fnmatch|sched|ifaddrs|netdb|(sys|linux|asm|netinet|arpa)/.*'
win32='windows|winbase|windef|winnt|winuser|winsock2?|ws2tcpip|winioctl|setupapi|cfgmgr32|'
win32+='devguid|initguid|dbt|shlobj|shellapi|knownfolders|objbase|tchar|io|direct|process|ntddser'
x11='(xcb|X11)/.*'
include='[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'
pattern="^${include}(${posix}|${win32}|${x11})\\.h[>\"]"
x11_pattern="${include}${x11}\\.h[>\"]"

# Linux-only host code, left out of the Windows build, which may include any of these headers:
host_only=(
  # The simulator's pseudo-terminal host stands a simulated handheld behind a pty; the tests
  # that must also run on Windows use the in-process link instead.
  sim/lib/PtyLink.cpp
  sim/kestrix_sim_main.cpp
  # Benchmarks that stand their handhelds behind pseudo-terminals (PtyLink) and name their
  # folder by the process id (and, for the first-generation one, take the process's CPU time).
  bench/bench_firstgen.cpp
  bench/bench_history.cpp
  bench/bench_parallel.cpp
  # The capture reader's benchmark, which reads the process's peak memory (getrusage).
  bench/bench_capture_read.cpp
  # Fuzz targets, built by clang's libFuzzer on Linux only: one loads our fuzz pass-through
  # library by dlopen, the other writes a fake /proc and lock folder for the busy-port diagnosis
  # (device numbers, FIFOs).
  fuzz/fuzz_obd_device.cpp
  fuzz/fuzz_port_holders.cpp
  # The doctor's and the settings' targets, and their shared fake /proc, which write lock
  # files and settings files with the modes and owners they are checked for.
  fuzz/fuzz_doctor_ports.cpp
  fuzz/fuzz_settings.cpp
  fuzz/support/FakeProc.h
  # Windows-only host code: Wine's own floor for the serial link, the plain Win32 calls a
  # program would make at best, measured beside kestrix-cli.exe.
  bench/win32/WineFloor.cpp
)

# Linux-only GUI code, which may include the X11 headers and nothing else of the list: the
# desktop program's search for a running copy's window on an X11 desktop (the Windows build
# leaves it out and asks the system instead).
x11_only=(src/gui/shell/X11Windows.cpp)

listed() {
  local file=$1 entry
  shift
  for entry in "$@"; do
    [ "$file" = "$entry" ] && return 0
  done
  return 1
}

status=0
while IFS= read -r file; do
  case "$file" in
    src/core/platform/*) continue ;;
  esac
  listed "$file" "${host_only[@]}" && continue
  if hits=$(grep -nE "$pattern" "$file"); then
    if listed "$file" "${x11_only[@]}"; then
      hits=$(grep -vE "^[0-9]+:${x11_pattern}" <<<"$hits") || continue
    fi
    while IFS= read -r hit; do
      echo "$file:$hit: a system header above the platform layer" >&2
    done <<<"$hits"
    status=1
  fi
done < <(git ls-files 'src/*' 'apps/*' 'sim/*' 'bench/*' 'fuzz/*' | grep -E '\.(c|cc|cpp|h|hpp)$')
exit "$status"
