# Debian's hardening flags (`DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags`), in every
# build that is not a sanitizer or fuzzer build, so that the tests run the code the package ships:
#   -fstack-protector-strong        a canary in every function with an array or an address taken
#   -fstack-clash-protection        large stack allocations probe page by page
#   -fcf-protection                 Intel CET branch and return markers (x86 only)
#   -D_FORTIFY_SOURCE=2             checked memcpy, snprintf, read, ... where the size is known;
#                                   only with optimisation, which glibc needs for it (and warns)
#   -Wformat -Werror=format-security
#   -Wl,-z,relro -Wl,-z,now         full RELRO: every symbol bound at load, the GOT read-only
#   -Wl,--build-id                  the key under which the -dbgsym package files the debug data
# The sanitizers replace what these check (and _FORTIFY_SOURCE hides calls from ASan's
# interceptors); libFuzzer builds with clang and its own runtime.
option(KELVORAN_HARDENING "Build with Debian's hardening flags (not with sanitizers or fuzzers)" ON)

include(CheckCXXCompilerFlag)

if(KELVORAN_HARDENING AND KELVORAN_SANITIZE STREQUAL "" AND NOT KELVORAN_BUILD_FUZZERS)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "KELVORAN_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported})
      add_compile_options(${flag})
    endif()
  endforeach()
  # A _FORTIFY_SOURCE already given (dpkg-buildflags' CPPFLAGS in CXXFLAGS) is left as it is: a
  # second definition would be a redefinition warning, an error with KELVORAN_WERROR.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,--build-id=sha1)
endif()
