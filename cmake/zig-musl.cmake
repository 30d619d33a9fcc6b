# Shared part of the static musl toolchains: the includer sets
# CMAKE_SYSTEM_PROCESSOR, CMAKE_CXX_COMPILER_TARGET and CONN_WATCHDOG_ELF_MACHINE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")

# Size first; fully static and stripped, so nothing is loaded at run time.
# The prefix map keeps the build folder out of the output.
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")
