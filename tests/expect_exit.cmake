# Script mode: runs CMD (a ;-list) and passes only when it exits with EXIT
# and its standard error matches STDERR (a regular expression).
#   cmake -DEXIT=2 "-DSTDERR=unknown setting" "-DCMD=prog;arg;..." -P expect_exit.cmake
execute_process(COMMAND ${CMD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL EXIT)
  message(FATAL_ERROR "exit ${rc}, expected ${EXIT}\nstderr: ${err}")
endif()
if(NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "stderr does not match '${STDERR}':\n${err}")
endif()
