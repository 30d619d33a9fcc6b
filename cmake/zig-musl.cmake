# Shared part of the static musl toolchains: the includer sets
# CMAKE_SYSTEM_PROCESSOR, CMAKE_CXX_COMPILER_TARGET and CONN_WATCHDOG_ELF_MACHINE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")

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
# build of musl to link.
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. \
-fno-unwind-tables -fno-asynchronous-unwind-tables -DCONN_WATCHDOG_NO_DEMANGLER")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")

# Whole-program optimisation across the program, musl and the C++ runtime
# (Zig builds all of them as bitcode) is full LTO; CMake's default for
# Clang is the thin kind, which leaves about 7 KB more behind.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-rules.cmake")
