# The third-party libraries the modules link, as agent::fmt, agent::re2 and
# agent::uuid. A normal build takes Debian's shared libraries. With
# AGENT_STATIC_DEPS (the release preset) the executable carries what the
# machines it is copied to may lack: fmt header-only (Debian ships no static
# fmt), RE2 and libuuid from Debian's static archives, and the C++ standard
# library (-static-libstdc++). What stays shared is what every target system
# has: glibc (no symbol version newer than 2.34, RHEL 9's), libgcc_s.so.1,
# libcurl.so.4, libssl.so.3 and libcrypto.so.3. tests/repo/release_deps.py
# checks the result.
#
# libgcc stays shared: Debian 12's static unwinder (libgcc_eh.a) finds
# exception tables through _dl_find_object, a glibc 2.35 symbol, while the
# system's own libgcc_s.so.1 is built against the system's own glibc.
if(AGENT_STATIC_DEPS AND (NOT AGENT_SANITIZE STREQUAL "" OR AGENT_FUZZ))
  message(FATAL_ERROR "AGENT_STATIC_DEPS is for release builds: it cannot be combined with sanitizers or fuzzing")
endif()

add_library(agent_dep_fmt INTERFACE)
add_library(agent::fmt ALIAS agent_dep_fmt)
add_library(agent_dep_re2 INTERFACE)
add_library(agent::re2 ALIAS agent_dep_re2)
add_library(agent_dep_uuid INTERFACE)
add_library(agent::uuid ALIAS agent_dep_uuid)

# agent_static_runtime(<executable>): what an executable linked this way needs
# beside the libraries, a stand-in for glibc 2.36's arc4random (see
# cmake/compat/arc4random.c). Nothing in other builds.
function(agent_static_runtime target)
  if(AGENT_STATIC_DEPS)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/compat/arc4random.c)
  endif()
endfunction()

if(NOT AGENT_STATIC_DEPS)
  target_link_libraries(agent_dep_fmt INTERFACE fmt::fmt)
  target_link_libraries(agent_dep_re2 INTERFACE PkgConfig::RE2)
  target_link_libraries(agent_dep_uuid INTERFACE PkgConfig::UUID)
  return()
endif()

target_link_libraries(agent_dep_fmt INTERFACE fmt::fmt-header-only)

# agent_static_archive(<target> <lib> <pkg-config prefix>): <target> links
# lib<lib>.a, with the compile flags and include folders pkg-config gives.
function(agent_static_archive target lib prefix)
  find_library(AGENT_${prefix}_ARCHIVE NAMES lib${lib}.a HINTS ${${prefix}_LIBRARY_DIRS})
  if(NOT AGENT_${prefix}_ARCHIVE)
    message(FATAL_ERROR "AGENT_STATIC_DEPS needs lib${lib}.a (Debian package: ${ARGN})")
  endif()
  target_include_directories(${target} INTERFACE ${${prefix}_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${prefix}_CFLAGS_OTHER})
  target_link_libraries(${target} INTERFACE ${AGENT_${prefix}_ARCHIVE})
endfunction()
agent_static_archive(agent_dep_re2 re2 RE2 libre2-dev)
target_link_libraries(agent_dep_re2 INTERFACE Threads::Threads)
agent_static_archive(agent_dep_uuid uuid UUID uuid-dev)

add_link_options(-static-libstdc++)

