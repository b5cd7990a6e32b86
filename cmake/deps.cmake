# The third-party libraries the modules link, as agent::fmt, agent::re2,
# agent::uuid and agent::curl. A normal build takes Debian's shared libraries. With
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
add_library(agent_dep_curl INTERFACE)
add_library(agent::curl ALIAS agent_dep_curl)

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
  target_link_libraries(agent_dep_curl INTERFACE CURL::libcurl)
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

# libcurl stays shared, but Red Hat's libcurl carries no symbol versions while
# Debian's carries CURL_OPENSSL_4: an executable linked against Debian's makes
# the loader there print "libcurl.so.4: no version information available" at
# every start. The executables are therefore linked against a stand-in
# libcurl.so.4 without versions (the same function names, each of which only
# aborts), made here from the names Debian's libcurl exports; at run time the
# system's libcurl.so.4 answers the unversioned references (on Debian through
# its default version). The stand-in is never installed, and executables get
# no build RPATH, so that no run can load it (every shared library they need is
# a system one).
set(CMAKE_SKIP_BUILD_RPATH ON)
get_target_property(_agent_curl_real CURL::libcurl IMPORTED_LOCATION_RELEASE)
if(NOT _agent_curl_real)
  get_target_property(_agent_curl_real CURL::libcurl IMPORTED_LOCATION)
endif()
if(NOT _agent_curl_real)
  set(_agent_curl_real "${CURL_LIBRARY}")
endif()
execute_process(COMMAND readelf --wide --dyn-syms "${_agent_curl_real}"
  OUTPUT_VARIABLE _agent_curl_syms RESULT_VARIABLE _agent_rc)
if(NOT _agent_rc EQUAL 0)
  message(FATAL_ERROR "readelf cannot read ${_agent_curl_real} (package binutils)")
endif()
string(REGEX MATCHALL "FUNC +GLOBAL +DEFAULT +[0-9]+ +curl_[A-Za-z0-9_]+" _agent_curl_funcs "${_agent_curl_syms}")
set(_agent_curl_stub "/* Generated from ${_agent_curl_real}: link-time stand-in only. */\n#include <stdlib.h>\n")
foreach(_f IN LISTS _agent_curl_funcs)
  string(REGEX REPLACE ".* (curl_[A-Za-z0-9_]+)$" "\\1" _f "${_f}")
  string(APPEND _agent_curl_stub "void ${_f}(void) { abort(); }\n")
endforeach()
list(LENGTH _agent_curl_funcs _agent_curl_count)
if(_agent_curl_count LESS 20)
  message(FATAL_ERROR "found only ${_agent_curl_count} functions in ${_agent_curl_real}")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/curl-link/curl_link.c CONTENT "${_agent_curl_stub}")
add_library(agent_curl_link SHARED ${CMAKE_BINARY_DIR}/curl-link/curl_link.c)
set_target_properties(agent_curl_link PROPERTIES OUTPUT_NAME curl VERSION 4 SOVERSION 4
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/curl-link)
target_compile_options(agent_curl_link PRIVATE -w)
get_target_property(_agent_curl_inc CURL::libcurl INTERFACE_INCLUDE_DIRECTORIES)
if(_agent_curl_inc)
  target_include_directories(agent_dep_curl INTERFACE ${_agent_curl_inc})
endif()
target_link_libraries(agent_dep_curl INTERFACE agent_curl_link)

