# The uv executable the agent carries and writes out for its Python set-up.
#
# AGENT_UV_PATH names either uv's release archive for Linux x86-64 (.tar.gz,
# as published, from which the executable `uv` is taken at configure time) or
# the executable itself. AGENT_UV_SHA256 is the file's SHA-256: for an archive
# the digest its publisher gives beside it. The build refuses a file whose
# digest differs, and re-checks it whenever the file changes. Empty
# AGENT_UV_PATH: the build carries none (set-up then fails, and the help says
# so). Builds with tests default to the offline stand-in tests/fakes/uv/uv,
# whose digest is computed here.
#
# Sets AGENT_UV_FILE (the executable to embed, or empty) and
# AGENT_UV_SHA256_EFFECTIVE (the checked digest, or empty).
if(AGENT_BUILD_TESTS)
  set(_agent_uv_default "${CMAKE_CURRENT_LIST_DIR}/../tests/fakes/uv/uv")
  cmake_path(NORMAL_PATH _agent_uv_default)
else()
  set(_agent_uv_default "")
endif()
set(AGENT_UV_PATH "${_agent_uv_default}" CACHE FILEPATH "uv release archive (.tar.gz) or executable carried inside the agent (empty: none)")
set(AGENT_UV_SHA256 "" CACHE STRING "SHA-256 of AGENT_UV_PATH as published with it (for an archive, the archive's digest)")

set(AGENT_UV_FILE "")
set(AGENT_UV_SHA256_EFFECTIVE "")
if(NOT AGENT_UV_PATH STREQUAL "")
  if(NOT EXISTS "${AGENT_UV_PATH}" OR IS_DIRECTORY "${AGENT_UV_PATH}")
    message(FATAL_ERROR "AGENT_UV_PATH names a file that does not exist: ${AGENT_UV_PATH}")
  endif()
  file(SHA256 "${AGENT_UV_PATH}" _agent_uv_actual)
  string(TOLOWER "${AGENT_UV_SHA256}" _agent_uv_expected)
  if(_agent_uv_expected STREQUAL "" AND AGENT_UV_PATH STREQUAL _agent_uv_default)
    set(_agent_uv_expected "${_agent_uv_actual}")
  endif()
  if(_agent_uv_expected STREQUAL "")
    message(FATAL_ERROR "AGENT_UV_SHA256 is empty: give the SHA-256 published with ${AGENT_UV_PATH} "
                        "(for uv's release archives, the .sha256 file beside each archive)")
  endif()
  if(NOT _agent_uv_expected MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "AGENT_UV_SHA256 must be a SHA-256 digest in hex (64 digits), not \"${AGENT_UV_SHA256}\"")
  endif()
  string(LENGTH "${_agent_uv_expected}" _agent_uv_len)
  if(NOT _agent_uv_len EQUAL 64)
    message(FATAL_ERROR "AGENT_UV_SHA256 must be a SHA-256 digest in hex (64 digits), not \"${AGENT_UV_SHA256}\"")
  endif()
  if(NOT _agent_uv_actual STREQUAL _agent_uv_expected)
    message(FATAL_ERROR "AGENT_UV_PATH ${AGENT_UV_PATH} has SHA-256 ${_agent_uv_actual}, not the expected "
                        "AGENT_UV_SHA256 ${_agent_uv_expected}: refusing to carry it (a damaged download, "
                        "another release or another platform's file)")
  endif()
  # A later change of the file re-runs this check before the build embeds it.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${AGENT_UV_PATH}")
  set(AGENT_UV_SHA256_EFFECTIVE "${_agent_uv_actual}")

  if(AGENT_UV_PATH MATCHES "\\.(tar\\.gz|tgz)$")
    set(_agent_uv_dir "${CMAKE_BINARY_DIR}/uv-release")
    file(REMOVE_RECURSE "${_agent_uv_dir}")
    file(ARCHIVE_EXTRACT INPUT "${AGENT_UV_PATH}" DESTINATION "${_agent_uv_dir}")
    file(GLOB_RECURSE _agent_uv_found LIST_DIRECTORIES false "${_agent_uv_dir}/*")
    list(FILTER _agent_uv_found INCLUDE REGEX "/uv$")
    list(LENGTH _agent_uv_found _agent_uv_count)
    if(NOT _agent_uv_count EQUAL 1)
      message(FATAL_ERROR "AGENT_UV_PATH ${AGENT_UV_PATH} holds ${_agent_uv_count} files named uv, not one: "
                          "is it uv's release archive?")
    endif()
    set(AGENT_UV_FILE "${_agent_uv_found}")
  else()
    set(AGENT_UV_FILE "${AGENT_UV_PATH}")
  endif()
endif()
