# pagehost: the host core behind a loopback HTTP server, for the bridge, page
# and shell suites; its own smoke test runs under Node.
if(TARGET inkra_host)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
  add_executable(pagehost ${CMAKE_CURRENT_LIST_DIR}/pagehost.cpp ${CMAKE_CURRENT_LIST_DIR}/test_engine.cpp)
  target_include_directories(pagehost PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(pagehost PRIVATE inkra_host PkgConfig::MHD)
  set_target_properties(pagehost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/harness)
  find_program(NODE_EXECUTABLE node)
  if(NODE_EXECUTABLE)
    add_test(NAME pagehost_smoke
             COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/pagehost.test.mjs)
    set_tests_properties(pagehost_smoke PROPERTIES LABELS harness
                         ENVIRONMENT "PAGEHOST=$<TARGET_FILE:pagehost>" TIMEOUT 60)
    # Also run by the AddressSanitizer pass (label unit there), whose
    # LeakSanitizer fails a record left at exit.
    add_test(NAME pagehost_limits COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/limits.test.mjs)
    set(limits_labels harness)
    if(INKRA_SANITIZE STREQUAL "address")
      list(APPEND limits_labels unit)
    endif()
    set_tests_properties(pagehost_limits PROPERTIES LABELS "${limits_labels}"
                         ENVIRONMENT "PAGEHOST=$<TARGET_FILE:pagehost>" TIMEOUT 120)
    add_test(NAME pagehost_job_folder COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/job_folder.test.mjs)
    set_tests_properties(pagehost_job_folder PROPERTIES LABELS harness
                         ENVIRONMENT "PAGEHOST=$<TARGET_FILE:pagehost>" TIMEOUT 60)
    add_test(NAME pagehost_test_engine
             COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/test_engine.test.mjs)
    set_tests_properties(pagehost_test_engine PROPERTIES LABELS harness
                         ENVIRONMENT "PAGEHOST=$<TARGET_FILE:pagehost>" TIMEOUT 60)
  endif()
endif()
