# lwIP's core as a static library, built from Debian's lwip source package
# (fetched by scripts/deps/lwip.sh into third_party-src/) with our own
# options and port layer from src/mesh/lwip_port, and our patches from
# scripts/deps/lwip-patches applied to a copy in the build tree. Debian's binary liblwip0
# is not used: its PBUF_POOL heap overflow, fixed 64 KiB windows and GPL port
# headers rule it out.
if(TARGET kiv_lwip)
  return()
endif()

set(KIV_LWIP_SOURCE_DIR "" CACHE PATH "Unpacked lwIP source package (default: from scripts/deps/lwip.sh)")
set(_kiv_lwip_stamp ${PROJECT_SOURCE_DIR}/third_party-src/lwip.fetched)
if(NOT KIV_LWIP_SOURCE_DIR)
  if(NOT EXISTS ${_kiv_lwip_stamp})
    message(STATUS "lwIP sources missing; running scripts/deps/lwip.sh")
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/deps/lwip.sh RESULT_VARIABLE _kiv_lwip_rc)
  endif()
  if(EXISTS ${_kiv_lwip_stamp})
    file(STRINGS ${_kiv_lwip_stamp} _kiv_lwip_dir LIMIT_COUNT 1)
  endif()
else()
  set(_kiv_lwip_dir ${KIV_LWIP_SOURCE_DIR})
endif()
if(NOT _kiv_lwip_dir OR NOT EXISTS ${_kiv_lwip_dir}/src/core/tcp.c)
  message(FATAL_ERROR "lwIP sources not found: run 'bash scripts/deps/lwip.sh' (or scripts/install-deps.sh)")
endif()
# Our patches (scripts/deps/lwip-patches) go onto a copy in the build tree.
file(GLOB _kiv_lwip_patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/deps/lwip-patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kiv_lwip_patches}
  ${PROJECT_SOURCE_DIR}/scripts/deps/lwip.sh)
set(_kiv_lwip_patched ${CMAKE_BINARY_DIR}/lwip-patched)
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/deps/lwip.sh --patched-copy ${_kiv_lwip_dir} ${_kiv_lwip_patched}
  RESULT_VARIABLE _kiv_lwip_patch_rc)
if(NOT _kiv_lwip_patch_rc EQUAL 0)
  message(FATAL_ERROR "lwIP: our patches do not apply to ${_kiv_lwip_dir}")
endif()
set(_kiv_lwip_dir ${_kiv_lwip_patched})

file(GLOB _kiv_lwip_sources
  ${_kiv_lwip_dir}/src/core/*.c
  ${_kiv_lwip_dir}/src/core/ipv4/*.c
  ${_kiv_lwip_dir}/src/core/ipv6/*.c)
pkg_check_modules(KIV_LWIP_SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(kiv_lwip STATIC ${_kiv_lwip_sources} ${PROJECT_SOURCE_DIR}/src/mesh/lwip_port/port.c
  ${PROJECT_SOURCE_DIR}/src/mesh/lwip_port/kiv_lwip_stats.c)
# Third-party code: warnings are its maintainers' business, not errors here.
target_compile_options(kiv_lwip PRIVATE -w)
target_include_directories(kiv_lwip SYSTEM PUBLIC
  ${PROJECT_SOURCE_DIR}/src/mesh/lwip_port
  ${_kiv_lwip_dir}/src/include)
target_link_libraries(kiv_lwip PRIVATE PkgConfig::KIV_LWIP_SODIUM)
set_target_properties(kiv_lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Benchmark builds only: lwIP's counters plus our count of retransmission
# timeouts and fast retransmits (see lwipopts.h), read by bench/wan.
# Debugging our patches: the sender's SACK scoreboard (lwip-patches/0001)
# keeps running figures as segments enter and leave the unacked queue; this
# checks them against a full recount on every ACK (aborts on a mismatch).
option(KIV_LWIP_VERIFY "Check lwIP's SACK scoreboard on every ACK (slow; debugging)" OFF)
if(KIV_LWIP_VERIFY)
  target_compile_definitions(kiv_lwip PRIVATE LWIP_TCP_SACK_VERIFY=1)
endif()
option(KIV_LWIP_STATS "Keep lwIP statistics (benchmark builds)" OFF)
if(KIV_LWIP_STATS)
  # Private: the options it switches change no structure that other code sees.
  target_compile_definitions(kiv_lwip PRIVATE KIV_LWIP_STATS=1)
endif()
