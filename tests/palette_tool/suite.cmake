# Smoke tests of tools/palette on the sample artwork (label "tool").
if(INKRA_TOOLS)
  set(sample ${PROJECT_SOURCE_DIR}/tests/fixtures/sample-artwork.png)
  add_test(NAME tool_palette_sample_exact COMMAND palette ${sample} inks=4 eff=1 bg=0)
  set_tests_properties(tool_palette_sample_exact PROPERTIES LABELS tool
    PASS_REGULAR_EXPRESSION "\"shirt\":\\[255,255,255\\].*\"plate_order\":\\[[0-9]")
  inkra_expect_exit(tool_palette_rejects_unknown_key 2 "palette: unknown setting 'colour=3' \\(keys: bg cm "
                    $<TARGET_FILE:palette> ${sample} colour=3)
  string(REPEAT "0" 320 zeros)
  add_test(NAME tool_palette_refuses_denormal_width COMMAND palette ${sample} cm=0.${zeros}5)
  set_tests_properties(tool_palette_refuses_denormal_width PROPERTIES LABELS tool
    PASS_REGULAR_EXPRESSION "print width cm must be above 0")
endif()
