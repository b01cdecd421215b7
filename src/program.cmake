# The desktop program's executable, linking the feature libraries of src/.
add_executable(tellan-agent-desktop ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(tellan-agent-desktop PRIVATE tellan-app tellan-desktop-window tellan-background-runtime tellan-services tellan-data-jobs tellan-imagery-task-cleanup)

# The real window driven through WebKitWebDriver (front end's window tests); screenshots are
# kept in the build folder.
add_test(NAME frontend-window
  COMMAND ${PROJECT_SOURCE_DIR}/frontend/window-tests/run.sh $<TARGET_FILE:tellan-agent-desktop>
          ${CMAKE_BINARY_DIR}/window-artefacts)
set_tests_properties(frontend-window PROPERTIES LABELS frontend TIMEOUT 600)
