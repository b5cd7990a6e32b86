# cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<file.cpp> [-DREVISION=<text>] -P git_revision.cmake
#
# Writes the source of agent::config::gitRevision(): the commit the checkout
# is at (12 hex digits), "-modified" when tracked files differ from it,
# "unknown" outside a git checkout, or REVISION when given (a build from a
# source archive). Run at every build; the file is rewritten only when the text
# changes, so an unchanged revision rebuilds nothing.
if(NOT REVISION STREQUAL "")
  set(rev "${REVISION}")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0 OR rev STREQUAL "")
    set(rev "unknown")
  else()
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT changes STREQUAL "")
      string(APPEND rev "-modified")
    endif()
  endif()
endif()
if(NOT rev MATCHES "^[A-Za-z0-9._+-]+$")
  message(FATAL_ERROR "git revision text must be plain (letters, digits and ._+-): \"${rev}\"")
endif()
set(content "// Generated at build time; do not edit.
#include \"config/version.h\"

namespace agent::config {
std::string_view gitRevision() { return \"${rev}\"; }
}  // namespace agent::config
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
