# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, which
# std::thread and std::mutex need):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKESTRIX_WINDOWS_SYSROOT=<folder with the Windows builds of the libraries>
# scripts/build.sh windows fills that folder and configures this for you.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRIX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRIX_MINGW_TRIPLET}-windres)

# The sysroot, and Qt for Windows (scripts/windows-qt.sh) when the desktop program is built, are
# read again by every try-compile, which sees only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRIX_WINDOWS_SYSROOT KESTRIX_WINDOWS_QT)
if(NOT KESTRIX_WINDOWS_SYSROOT AND DEFINED ENV{KESTRIX_WINDOWS_SYSROOT})
  set(KESTRIX_WINDOWS_SYSROOT $ENV{KESTRIX_WINDOWS_SYSROOT})
endif()
if(NOT KESTRIX_WINDOWS_QT AND DEFINED ENV{KESTRIX_WINDOWS_QT})
  set(KESTRIX_WINDOWS_QT $ENV{KESTRIX_WINDOWS_QT})
endif()

# Headers, libraries and CMake packages come from the compiler's own tree and the sysroot only:
# never the Linux host's (its tinyxml2, libudev or glibc headers would be taken silently).
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRIX_MINGW_TRIPLET} ${KESTRIX_WINDOWS_SYSROOT} ${KESTRIX_WINDOWS_QT})
# Qt's own tools (moc, rcc, uic) run on the build machine: Debian's, of the same version.
if(KESTRIX_WINDOWS_QT)
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(KESTRIX_WINDOWS_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR} ${KESTRIX_WINDOWS_SYSROOT}/lib/pkgconfig)
else()
  # No sysroot: pkg-config finds nothing rather than the host's packages.
  set(ENV{PKG_CONFIG_LIBDIR} /nonexistent)
endif()
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe each: the C++ and thread runtimes linked in, so a program runs from
# any folder (and under Wine) without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# The compiler's own runtime DLLs, for what was linked without -static (a Qt plugin built before
# the line above): the installer and the Wine runs take them from here.
set(KESTRIX_MINGW_RUNTIME_DIRS /usr/lib/gcc/${KESTRIX_MINGW_TRIPLET}/12-posix
    /usr/${KESTRIX_MINGW_TRIPLET}/lib)

# Test programs found by CTest run under Wine when it is there.
find_program(KESTRIX_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(KESTRIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRIX_WINE})
endif()
