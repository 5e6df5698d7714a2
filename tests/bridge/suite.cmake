# The bridge script's Node suites: every tests/bridge/*.test.js is one CTest
# test (label "node"), run from the project root so that node_modules resolves.
find_program(INKRA_NODE node)
if(NOT INKRA_NODE)
  message(WARNING "node not found: the bridge suites are not registered")
  return()
endif()
file(GLOB bridge_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.js)
foreach(f IN LISTS bridge_tests)
  get_filename_component(n ${f} NAME_WE)
  add_test(NAME bridge_${n} COMMAND ${INKRA_NODE} --test ${f} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  # A suite that needs a part not built yet says so and shows as skipped.
  set_tests_properties(bridge_${n} PROPERTIES LABELS node TIMEOUT 120
                       ENVIRONMENT "INKRA_BUILD_DIR=${PROJECT_BINARY_DIR}"
                       SKIP_REGULAR_EXPRESSION "# SKIP [^\n]*is not built")
endforeach()
