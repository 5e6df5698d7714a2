# The HTTP client against a loopback TLS server (Node's https, certificates
# made by openssl for each run).
if(TARGET inkra_http)
  find_program(NODE_EXECUTABLE node)
  find_program(OPENSSL_EXECUTABLE openssl)
  if(NODE_EXECUTABLE AND OPENSSL_EXECUTABLE)
    inkra_test_suite(test_platform ${CMAKE_CURRENT_LIST_DIR} inkra_http)
    target_compile_definitions(test_platform PRIVATE INKRA_NODE="${NODE_EXECUTABLE}"
                               INKRA_TLS_SERVER="${CMAKE_CURRENT_LIST_DIR}/tls_server.mjs")
  endif()
endif()
