# Every platform a release is built for, one platform() each: what Zig
# builds, for the oldest processor the executable must run on, how the
# release files name the platform, how the tests run it on this machine, and
# what the static check must find in the executable. Read by the toolchain
# file, the static check, the tests (which run the suites against each) and
# the release tools; as a script it lists them:
#   cmake -P cmake/platforms.cmake      NAME OCI-PLATFORM DEBIAN-ARCH (or -)
#
#   NAME       file names (conn-watchdog-linux-NAME), the CONN_WATCHDOG_PLATFORM
#              of the release and e2e presets, build folders (build/release-NAME)
#              and the names of its tests (NAME/...)
#   ZIG CPU    Zig's target and -mcpu (a CPU model, then +feature/-feature)
#   FLAGS      further compiler flags for the platform
#   PROCESSOR  CMAKE_SYSTEM_PROCESSOR
#   OCI DEB    the platform in the image index, the Debian architecture
#   EMULATOR   the command that runs it here: qemu with the model of that
#              oldest processor (none: the machine's own)
#   ELF        regexes the file header must match
#   REQUIRE    regexes the architecture's attributes (readelf -A) must match
#   REFUSE     regexes they must not match
#   MAX_BYTES  size budget of the executable
#   SOURCES    further sources of the program on this platform only

function(platform name)
  set(keys ZIG CPU FLAGS PROCESSOR OCI DEB MAX_BYTES EMULATOR ELF REQUIRE REFUSE SOURCES)
  cmake_parse_arguments(PARSE_ARGV 1 p "" "ZIG;CPU;PROCESSOR;OCI;DEB;MAX_BYTES"
    "FLAGS;EMULATOR;ELF;REQUIRE;REFUSE;SOURCES")
  # An entry without these would build, or pass the static check, on
  # nothing but defaults.
  foreach(key ZIG CPU PROCESSOR OCI DEB MAX_BYTES ELF)
    if("${p_${key}}" STREQUAL "")
      message(FATAL_ERROR "Platform ${name} has no ${key}")
    endif()
  endforeach()
  if(p_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "Platform ${name}: unknown ${p_UNPARSED_ARGUMENTS}")
  endif()
  foreach(key ${keys})
    set(CONN_WATCHDOG_${name}_${key} "${p_${key}}" PARENT_SCOPE)
  endforeach()
  set(CONN_WATCHDOG_PLATFORMS ${CONN_WATCHDOG_PLATFORMS} ${name} PARENT_SCOPE)
endfunction()

set(CONN_WATCHDOG_PLATFORMS "")
set(le "Data:[ ]+2's complement, little endian")

# x86-64 as the first processors had it (SSE2, no later extension): what
# Debian's amd64 promises.
platform(amd64 ZIG x86_64-linux-musl CPU x86_64 PROCESSOR x86_64
  OCI linux/amd64 DEB amd64
  ELF "Class:[ ]+ELF64" "${le}" "Machine:[ ]+Advanced Micro Devices X86-64\n" "Flags:[ ]+0x0\n"
  MAX_BYTES 98304)

# ARMv8.0-A, as on a Cortex-A53 (Raspberry Pi 3), Debian's arm64 baseline.
platform(arm64 ZIG aarch64-linux-musl CPU generic PROCESSOR aarch64
  OCI linux/arm64/v8 DEB arm64 EMULATOR qemu-aarch64-static -cpu cortex-a53
  ELF "Class:[ ]+ELF64" "${le}" "Machine:[ ]+AArch64\n" "Flags:[ ]+0x0\n"
  MAX_BYTES 98304)

# Debian's armhf: ARMv7-A with the VFPv3-D16 unit, hard-float calls, no NEON
# (Tegra 2, a Cortex-A9 without NEON, is why). Zig would add NEON and 32
# double registers for this triple; qemu 7.2 can take away only NEON.
platform(armv7 ZIG arm-linux-musleabihf CPU generic+v7a+vfp3d16-neon-d32 PROCESSOR armv7
  OCI linux/arm/v7 DEB armhf EMULATOR qemu-arm-static -cpu cortex-a9,neon=off
  ELF "Class:[ ]+ELF32" "${le}" "Machine:[ ]+ARM\n" "Flags:[ ]+0x5000400, Version5 EABI, hard-float ABI\n"
  REQUIRE "Tag_CPU_arch: v7\n" "Tag_CPU_arch_profile: Application\n"
          "Tag_FP_arch: VFPv3-D16\n" "Tag_ABI_VFP_args: VFP registers\n"
  REFUSE "Tag_Advanced_SIMD_arch"
  MAX_BYTES 81920)

# The Raspberry Pi 1 and Zero: ARMv6 with VFPv2, hard-float calls, as
# Raspberry Pi OS and Alpine build for them. No Debian architecture.
platform(armv6 ZIG arm-linux-musleabihf CPU arm1176jzf_s PROCESSOR armv6
  OCI linux/arm/v6 DEB - EMULATOR qemu-arm-static -cpu arm1176
  ELF "Class:[ ]+ELF32" "${le}" "Machine:[ ]+ARM\n" "Flags:[ ]+0x5000400, Version5 EABI, hard-float ABI\n"
  REQUIRE "Tag_CPU_arch: v6\n" "Tag_FP_arch: VFPv2\n" "Tag_ABI_VFP_args: VFP registers\n"
  REFUSE "Tag_Advanced_SIMD_arch" "Tag_THUMB_ISA_use: Thumb-2"
  MAX_BYTES 81920)

# Debian's armel: ARMv5TE without a floating-point unit (Marvell Kirkwood,
# the ARM926EJ-S). It has no atomic instructions and no thread register: the
# kernel's user helpers stand in for both.
platform(armv5 ZIG arm-linux-musleabi CPU generic+v5te PROCESSOR armv5
  OCI linux/arm/v5 DEB armel EMULATOR qemu-arm-static -cpu arm926
  ELF "Class:[ ]+ELF32" "${le}" "Machine:[ ]+ARM\n" "Flags:[ ]+0x5000200, Version5 EABI, soft-float ABI\n"
  REQUIRE "Tag_CPU_arch: v5TE\n"
  REFUSE "Tag_FP_arch" "Tag_ABI_VFP_args" "Tag_Advanced_SIMD_arch"
  SOURCES cmake/arm_kernel_helpers.cpp
  MAX_BYTES 81920)

# Debian's i386: the i686 (Pentium Pro) without MMX or SSE.
platform(i386 ZIG x86-linux-musl CPU i686 PROCESSOR i686
  OCI linux/386 DEB i386 EMULATOR qemu-i386-static -cpu pentium2
  ELF "Class:[ ]+ELF32" "${le}" "Machine:[ ]+Intel 80386\n" "Flags:[ ]+0x0\n"
  MAX_BYTES 90112)

# POWER8, the first little-endian POWER and Debian's ppc64el baseline.
platform(ppc64le ZIG powerpc64le-linux-musl CPU pwr8 PROCESSOR ppc64le
  OCI linux/ppc64le DEB ppc64el EMULATOR qemu-ppc64le-static -cpu power8
  ELF "Class:[ ]+ELF64" "${le}" "Machine:[ ]+PowerPC64\n" "Flags:[ ]+0x2, abiv2\n"
  REQUIRE "Tag_GNU_Power_ABI_FP: hard float, 64-bit long double\n"
  MAX_BYTES 122880)

# The z196 (2010), what Debian's s390x compiler targets. qemu's model of it
# names facilities its emulation lacks: crypto functions, decimal and
# hexadecimal floating point and system controls, none of which a compiler
# emits here, so they are switched off.
platform(s390x ZIG s390x-linux-musl CPU z196 PROCESSOR s390x
  OCI linux/s390x DEB s390x
  EMULATOR qemu-s390x-static -cpu z196-base,klmd-sha-1=off,kimd-sha-1=off,km-tdea-192=off,km-tdea-128=off,km-dea=off,kmc-tdea-192=off,kmc-tdea-128=off,kmc-dea=off,kmac-tdea-192=off,kmac-tdea-128=off,kmac-dea=off,dateh2=off,cmpsceh=off,pfpo=off,dfphp=off,dfp=off,emon=off,parseh=off,hfpue=off,hfpm=off,nonqks=off,csske=off,asnlxr=off,tods=off
  ELF "Class:[ ]+ELF64" "Data:[ ]+2's complement, big endian" "Machine:[ ]+IBM S/390\n" "Flags:[ ]+0x0\n"
  MAX_BYTES 102400)

# RV64GC with the LP64D calls, Debian's riscv64; the SiFive U54 is exactly
# that. Nothing beyond G and C (no vector, no bit manipulation).
platform(riscv64 ZIG riscv64-linux-musl CPU baseline_rv64 PROCESSOR riscv64
  OCI linux/riscv64 DEB riscv64 EMULATOR qemu-riscv64-static -cpu sifive-u54
  ELF "Class:[ ]+ELF64" "${le}" "Machine:[ ]+RISC-V\n" "Flags:[ ]+0x5, RVC, double-float ABI\n"
  REQUIRE "Tag_RISCV_arch: \"rv64i[0-9p]+_m[0-9p]+_a[0-9p]+_f[0-9p]+_d[0-9p]+_c[0-9p]+(_z(icsr|ifencei|mmul|aamo|alrsc|ca|cd)[0-9p]+)*\"\n"
  MAX_BYTES 90112)

# MIPS64 release 2 with the n64 calls and a double-precision FPU, Debian's
# mips64el. Zig asks for code that is not position-independent, which the
# n64 calls cannot do, and the compiler warns that it ignores that: a
# warning about the toolchain, not the program.
platform(mips64le ZIG mips64el-linux-muslabi64 CPU mips64r2 FLAGS -Wno-option-ignored PROCESSOR mips64el
  OCI linux/mips64le DEB mips64el EMULATOR qemu-mips64el-static -cpu MIPS64R2-generic
  ELF "Class:[ ]+ELF64" "${le}" "Machine:[ ]+MIPS R3000\n" "Flags:[ ]+0x80000005, noreorder, cpic, mips64r2\n"
  REQUIRE "ISA: MIPS64r2\n" "GPR size: 64\n" "FP ABI: Hard float \\(double precision\\)\n"
          "ASEs:\n[\t ]+None\n"
  MAX_BYTES 163840)

# LoongArch64 v1.0 with the LP64D calls but without the LSX vectors, which
# qemu 7.2 cannot run (its la464 lacks them); the program gains nothing from
# them.
platform(loong64 ZIG loongarch64-linux-musl CPU la64v1_0-lsx PROCESSOR loongarch64
  OCI linux/loong64 DEB loong64 EMULATOR qemu-loongarch64-static -cpu la464
  ELF "Class:[ ]+ELF64" "${le}" "Machine:[ ]+LoongArch\n" "Flags:[ ]+0x43, DOUBLE-FLOAT, OBJ-v1\n"
  MAX_BYTES 106496)

unset(le)

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  set(table "")
  foreach(name ${CONN_WATCHDOG_PLATFORMS})
    string(APPEND table "${name} ${CONN_WATCHDOG_${name}_OCI} ${CONN_WATCHDOG_${name}_DEB}\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${table}")
endif()
