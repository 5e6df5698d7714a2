# The real program under Xvfb (label "shell"): single instance, windows, a job
# through the bridge script, the windows' icon and urgency hint. Screenshots
# go to build/shell-artefacts/.
if(TARGET inkra)
  find_package(X11 REQUIRED)
  add_executable(x_close ${CMAKE_CURRENT_LIST_DIR}/x_close.cpp)
  target_link_libraries(x_close PRIVATE X11::X11)
  set_target_properties(x_close PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/shell)
  add_executable(x_window ${CMAKE_CURRENT_LIST_DIR}/x_window.cpp)
  target_link_libraries(x_window PRIVATE X11::X11)
  set_target_properties(x_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/shell)
  add_executable(hold_name ${CMAKE_CURRENT_LIST_DIR}/hold_name.cpp)
  set_target_properties(hold_name PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/shell)
  find_program(XVFB_EXECUTABLE Xvfb)
  find_program(XDOTOOL_EXECUTABLE xdotool)
  find_program(XCLIP_EXECUTABLE xclip)
  if(XVFB_EXECUTABLE AND XDOTOOL_EXECUTABLE AND XCLIP_EXECUTABLE)
    add_test(NAME shell_desktop
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/shell_test.sh $<TARGET_FILE:inkra> $<TARGET_FILE:x_close>
                     ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/shell-artefacts)
    set_tests_properties(shell_desktop PROPERTIES LABELS shell TIMEOUT 300)
    # The windows' icon and the urgency hint, under a window manager that
    # refuses to raise windows.
    add_test(NAME shell_window
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_test.sh $<TARGET_FILE:inkra> $<TARGET_FILE:x_window>
                     $<TARGET_FILE:x_close> ${PROJECT_SOURCE_DIR})
    set_tests_properties(shell_window PROPERTIES LABELS shell TIMEOUT 300)
    # The single-instance lock of the real program: starts from different
    # environments, another user's name, a lock folder not the user's own.
    add_test(NAME shell_instance
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/instance_test.sh $<TARGET_FILE:inkra>
                     $<TARGET_FILE:x_close> $<TARGET_FILE:hold_name> ${PROJECT_SOURCE_DIR})
    set_tests_properties(shell_instance PROPERTIES LABELS shell TIMEOUT 300)
  endif()
endif()
