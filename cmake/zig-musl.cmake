# Toolchain of the static release builds: Zig's C++ driver for one platform
# of cmake/platforms.cmake, named by CONN_WATCHDOG_PLATFORM.
include("${CMAKE_CURRENT_LIST_DIR}/platforms.cmake")
if(NOT CONN_WATCHDOG_PLATFORM IN_LIST CONN_WATCHDOG_PLATFORMS)
  list(JOIN CONN_WATCHDOG_PLATFORMS " " platforms_)
  if(CONN_WATCHDOG_PLATFORM STREQUAL "")
    message(FATAL_ERROR "Set CONN_WATCHDOG_PLATFORM to one of: ${platforms_}")
  endif()
  message(FATAL_ERROR "No platform ${CONN_WATCHDOG_PLATFORM}; set CONN_WATCHDOG_PLATFORM to one of: ${platforms_}")
endif()
# The compiler checks read this file again in a project of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CONN_WATCHDOG_PLATFORM)
set(platform_ CONN_WATCHDOG_${CONN_WATCHDOG_PLATFORM})

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${${platform_}_PROCESSOR})
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
set(CMAKE_CXX_COMPILER_TARGET ${${platform_}_ZIG})
if(${platform_}_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${${platform_}_EMULATOR})
endif()

# The compiler checks only compile: a linked check would have Zig build the
# whole C runtime once more, unoptimised, for nothing but the check.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Size first; fully static and stripped, so nothing is loaded at run time.
# The prefix map keeps the build folder out of the output.
#
# No unwind tables: nothing here catches an exception, so they would only
# serve backtraces. Zig rebuilds musl without them too.
#
# CONN_WATCHDOG_NO_DEMANGLER: see the source; it only makes sense against
# the LLVM C++ runtime linked in statically, as here.
#
# CMake passes these flags to the link step too, where they tell Zig which
# build of musl and the C++ runtime to link: the same flags, the same build
# from Zig's cache.
set(flags_ -mcpu=${${platform_}_CPU} ${${platform_}_FLAGS})
string(REPLACE ";" " " flags_ "${flags_}")
# The map is quoted for the shell: the folder's name may have a blank.
set(CMAKE_CXX_FLAGS_INIT "${flags_} \"-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.\" \
-fno-unwind-tables -fno-asynchronous-unwind-tables -DCONN_WATCHDOG_NO_DEMANGLER")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")
unset(platform_)
unset(flags_)

# Whole-program optimisation across the program, musl and the C++ runtime
# (Zig builds all of them as bitcode) is full LTO; CMake's default for
# Clang is the thin kind, which leaves about 7 KB more behind.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-rules.cmake")
