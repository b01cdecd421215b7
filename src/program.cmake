# The desktop program's executable, linking the feature libraries of src/.
add_executable(tellan-agent-desktop ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(tellan-agent-desktop PRIVATE tellan-app tellan-desktop-window tellan-background-runtime tellan-services tellan-data-jobs tellan-imagery-task-cleanup)
