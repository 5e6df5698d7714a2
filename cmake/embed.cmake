# inkra_embed(TARGET LOOKUP FILES...): a static library TARGET holding every
# file as a byte array, served byte for byte. For each file
# resources/foo-bar.txt the generated source holds the bytes in res_foo_bar_txt
# (file-local) and the lookup function LOOKUP(name) -> {data, len}, keyed by
# the file name, that resources/embedded.h declares.
function(inkra_embed target lookup)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_data.cpp)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DLOOKUP=${lookup} "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding resources into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out_cpp})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
