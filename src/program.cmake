# The desktop program's executable, linking the feature libraries of src/.
add_library(tellan-desktop-program STATIC ${CMAKE_CURRENT_SOURCE_DIR}/desktop_program.cpp)
target_include_directories(tellan-desktop-program PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tellan-desktop-program PUBLIC tellan-app tellan-desktop-window tellan-background-runtime tellan-services tellan-data-jobs tellan-imagery-task-cleanup
  tellan-imagery-recovery tellan-imagery-partition tellan-raster-exports)
add_executable(tellan-agent-desktop ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(tellan-agent-desktop PRIVATE tellan-desktop-program)

# The program with the census service at a loopback fixture, for the window tests only.
add_executable(tellan-agent-desktop-census-test ${CMAKE_CURRENT_SOURCE_DIR}/tests/census_desktop_main.cpp)
target_link_libraries(tellan-agent-desktop-census-test PRIVATE tellan-desktop-program)

# The real window driven through WebKitWebDriver (front end's window tests); screenshots are
# kept in the build folder. It runs alone: WebKitWebDriver ends the session when a starved
# page does not answer in time.
add_test(NAME frontend-window
  COMMAND ${PROJECT_SOURCE_DIR}/frontend/window-tests/run.sh $<TARGET_FILE:tellan-agent-desktop>
          ${CMAKE_BINARY_DIR}/window-artefacts)
set_tests_properties(frontend-window PROPERTIES LABELS frontend TIMEOUT 600 RUN_SERIAL TRUE)
