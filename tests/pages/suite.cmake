# The two pages in Debian's chromium through playwright-core, against the
# real host core in pagehost: every tests/pages/*.test.mjs is one CTest test
# (label "pages"), run from the project root so that node_modules resolves.
find_program(INKRA_PAGES_NODE node)
find_program(INKRA_CHROMIUM chromium)
if(NOT INKRA_PAGES_NODE OR NOT INKRA_CHROMIUM OR NOT TARGET pagehost)
  message(WARNING "node, chromium or pagehost missing: the page suites are not registered")
  return()
endif()
file(GLOB page_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
foreach(f IN LISTS page_tests)
  get_filename_component(n ${f} NAME_WE)
  add_test(NAME pages_${n} COMMAND ${INKRA_PAGES_NODE} --test --test-concurrency=1 ${f}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(pages_${n} PROPERTIES LABELS pages TIMEOUT 240
                       ENVIRONMENT "PAGEHOST=$<TARGET_FILE:pagehost>")
endforeach()
