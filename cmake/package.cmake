# The Debian package of a release build (AGENT_STATIC_DEPS):
#   cmake --build build/release --target package
# gives quellix-agent_<version>_amd64.deb with /usr/bin/agent, its manual page
# made from `agent --help`, and /usr/share/doc/quellix-agent/copyright: the
# agent's notices and the licences of what is linked into the executable.
# tests/repo/package_test.sh builds and checks it.
if(NOT AGENT_STATIC_DEPS OR NOT TARGET agent)
  return()
endif()

set(AGENT_PACKAGE_NAME "quellix-agent" CACHE STRING "Name of the Debian package of a release build")
set(AGENT_PACKAGE_MAINTAINER "Quellix <support@quellix.ai>" CACHE STRING "Maintainer field of the Debian package")

set(_pkg_dir ${PROJECT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${_pkg_dir})

# The manual page, from the help text of the executable just built.
add_custom_command(OUTPUT ${_pkg_dir}/agent.1.gz
  COMMAND ${CMAKE_COMMAND} -DAGENT=$<TARGET_FILE:agent> -DOUTPUT=${_pkg_dir}/agent.1
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMAND gzip -9nf ${_pkg_dir}/agent.1
  DEPENDS agent ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMENT "Writing the manual page from agent --help"
  VERBATIM)
add_custom_target(agent_manpage ALL DEPENDS ${_pkg_dir}/agent.1.gz)

# The copyright file: the agent's own notices, then the Debian copyright files
# of the libraries compiled or linked into the executable.
set(_copyright ${_pkg_dir}/copyright)
file(READ ${PROJECT_SOURCE_DIR}/src/cli/notices_head.txt _notices)
set(_text "The Quellix benchmarking agent (/usr/bin/agent)\n\n${_notices}")
string(APPEND _text "The full text of the Apache License, Version 2.0 is in /usr/share/common-licenses/Apache-2.0;\n"
                    "`agent -license` prints these notices with it.\n")
if(NOT AGENT_UV_FILE STREQUAL "")
  string(APPEND _text "\n===============================================================================\n"
    "uv, carried inside the agent and written out for its Python set-up\n"
    "   Source:  https://github.com/astral-sh/uv\n"
    "   Licence: Apache License, Version 2.0, or MIT licence, at your option\n"
    "   SHA-256 of the file the build took it from: ${AGENT_UV_SHA256_EFFECTIVE}\n")
endif()
foreach(_entry
    "RE2 (linked statically)|libre2-dev"
    "libuuid (linked statically)|uuid-dev"
    "{fmt} (compiled in, header-only)|libfmt-dev"
    "JSON for Modern C++ (compiled in, header-only)|nlohmann-json3-dev"
    "The GNU C++ library (linked statically)|libstdc++-12-dev")
  string(REPLACE "|" ";" _parts "${_entry}")
  list(GET _parts 0 _what)
  list(GET _parts 1 _deb)
  set(_file /usr/share/doc/${_deb}/copyright)
  if(NOT EXISTS ${_file})
    message(FATAL_ERROR "${_file} is missing (Debian package ${_deb}): the package's copyright file needs it")
  endif()
  file(READ ${_file} _body)
  string(APPEND _text "\n===============================================================================\n"
                      "${_what}; Debian's copyright file of ${_deb}:\n\n${_body}")
endforeach()
file(CONFIGURE OUTPUT ${_copyright} CONTENT "${_text}" @ONLY)

install(TARGETS agent RUNTIME DESTINATION bin)
install(FILES ${_pkg_dir}/agent.1.gz DESTINATION share/man/man1)
install(FILES ${_copyright} DESTINATION share/doc/${AGENT_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AGENT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${AGENT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPU server benchmarking and audit agent")
set(CPACK_PACKAGE_DESCRIPTION "Measures and audits a machine's NVIDIA or AMD data-centre GPUs for the
Quellix controller: a quick GPU benchmark with inventory and grading, LLM
inference benchmarks in containers, a GPU health audit and a cluster network
benchmark.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${AGENT_PORTAL_URL}")
# What stays shared (tests/repo/release_deps.py): glibc 2.34 or newer, libgcc_s,
# libcurl 4 with OpenSSL (its URL API: 7.62) and OpenSSL 3. Ubuntu 24.04
# names the last two libcurl4t64 and libssl3t64.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.34), libgcc-s1, libcurl4 (>= 7.62.0) | libcurl4t64 (>= 7.62.0), libssl3 (>= 3.0.0) | libssl3t64 (>= 3.0.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "podman | docker.io")
set(CPACK_STRIP_FILES OFF)
include(CPack)
