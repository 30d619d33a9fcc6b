set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-musl)
set(CONN_WATCHDOG_ELF_MACHINE "Advanced Micro Devices X86-64")
include("${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake")
