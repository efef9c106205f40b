# The toolchain's usual hardening for every build: this code runs as root and inside the login window's
# process. scripts/check-release.sh verifies the result on the release binaries.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
# FORTIFY needs optimization (glibc warns without it) and is left to the sanitizers in their builds, which
# intercept the same calls.
if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro,-z,now,-z,noexecstack)
