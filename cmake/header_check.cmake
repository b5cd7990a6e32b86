# agent_header_check()
#
# Every header must compile on its own: a header that leans on what its
# includer happened to include first breaks the next module that includes it
# in another order. For each header below src/ and tests/ this generates one
# translation unit that includes that header and nothing else, and compiles
# them all in the object library `agent_header_check`, part of the default
# build. Call it once, after every module has been added (it borrows the
# include paths and definitions of all agent_* libraries).
function(agent_header_check)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/*.h
    ${PROJECT_SOURCE_DIR}/tests/*.h)
  list(SORT headers)

  set(gen_dir ${PROJECT_BINARY_DIR}/generated/header_check)
  set(sources "")
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${header})
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" stem "${rel}")
    set(tu ${gen_dir}/${stem}.cpp)
    file(CONFIGURE OUTPUT ${tu} CONTENT "// Generated: ${rel} compiles on its own.\n#include \"${header}\"\n")
    list(APPEND sources ${tu})
  endforeach()

  # Every static library of ours, for its include paths and definitions.
  set(libs "")
  set(pending ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  while(pending)
    list(POP_FRONT pending dir)
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(t MATCHES "^agent_" AND type MATCHES "^(STATIC_LIBRARY|INTERFACE_LIBRARY)$")
        list(APPEND libs ${t})
      endif()
    endforeach()
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
  endwhile()

  add_library(agent_header_check OBJECT ${sources})
  # Only whether each header compiles matters: no optimisation, no debug info.
  target_compile_options(agent_header_check PRIVATE -O0 -g0)
  target_link_libraries(agent_header_check PRIVATE agent_options ${libs})
  if(TARGET GTest::gtest)
    target_link_libraries(agent_header_check PRIVATE GTest::gtest GTest::gmock)
  endif()
endfunction()
