# Smoke tests of the developer tools on the sample artwork (label "tool").
if(INKRA_TOOLS)
  set(sample ${PROJECT_SOURCE_DIR}/tests/fixtures/sample-artwork.png)
  set(out ${PROJECT_BINARY_DIR}/tool-test-out)
  add_test(NAME tool_separate_sample_raster
           COMMAND separate ${sample} ${out}/raster mode=2 lpi=45 angle=22.5)
  set_tests_properties(tool_separate_sample_raster PROPERTIES LABELS tool
    PASS_REGULAR_EXPRESSION "1 plate\\(s\\), film 3600 x 3600")
  add_test(NAME tool_separate_sample_plates
           COMMAND separate ${sample} ${out}/plates cm=5 inks=3 eff=1)
  set_tests_properties(tool_separate_sample_plates PROPERTIES LABELS tool
    PASS_REGULAR_EXPRESSION "4 plate\\(s\\), film 1200 x 1200 at 609.6 DPI, [0-9.]+ s, written in")
  inkra_expect_exit(tool_separate_rejects_unknown_key 2 "separate: unknown setting 'colour=3' \\(keys: bg cm "
                    $<TARGET_FILE:separate> ${sample} ${out}/bad colour=3)
  inkra_expect_exit(tool_separate_reports_engine_error 1 "separate: LPI and print width must be greater than 0\\."
                    $<TARGET_FILE:separate> ${sample} ${out}/lpi0 mode=2 lpi=0)
  # A denormal print width (0.000...05, too small for a finite resolution)
  # is refused like 0 rather than written as an infinite DPI.
  string(REPEAT "0" 320 zeros)
  add_test(NAME tool_separate_refuses_denormal_width
           COMMAND separate ${sample} ${out}/denormal mode=2 cm=0.${zeros}5)
  set_tests_properties(tool_separate_refuses_denormal_width PROPERTIES LABELS tool
    PASS_REGULAR_EXPRESSION "LPI and print width must be greater than 0")
endif()
# The tools' own code (the PNG reader) as a GoogleTest suite.
if(INKRA_TOOLS)
  inkra_test_suite(test_tools ${CMAKE_CURRENT_LIST_DIR} inkra_png)
endif()
