# Read after CMake's own rules for the compiler, so these win.
set(CMAKE_CXX_COMPILE_OPTIONS_IPO -flto=full)
