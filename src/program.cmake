# The desktop program's executable, linking the feature libraries of src/.
add_library(tellan-desktop-program STATIC ${CMAKE_CURRENT_SOURCE_DIR}/desktop_program.cpp)
target_include_directories(tellan-desktop-program PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tellan-desktop-program PUBLIC tellan-app tellan-ai-channels
  tellan-desktop-window tellan-background-runtime tellan-cache-management tellan-services
  tellan-codex-runtime tellan-data-jobs tellan-imagery-task-cleanup tellan-imagery-recovery tellan-history-recovery
  tellan-imagery-partition tellan-raster-exports tellan-mcp-interaction tellan-mcp-oauth
  tellan-rtk-commands tellan-gis-commands tellan-online-inputs tellan-online-exports tellan-headless-tools
  tellan-data-credentials tellan-source-creator tellan-execution-safety tellan-agent-memory
  tellan-context-settings tellan-agent-tasks-setup tellan-ai-schedules-setup
  tellan-planning-requirements tellan-sql-connections tellan-extensions tellan-plugin-package tellan-plugin-hooks tellan-plugin-marketplace tellan-desktop-settings
  tellan-download-telemetry tellan-activity-telemetry tellan-desktop-backups tellan-workflow-verify
  tellan-execution-receipts-store tellan-attachment-inputs tellan-audio-inputs tellan-data-inputs
  tellan-schedules tellan-data-schedules)
add_executable(tellan-agent-desktop ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(tellan-agent-desktop PRIVATE tellan-desktop-program)

if(TELLAN_BUILD_TESTS)
  # The program with the census service at a loopback fixture, for the window tests only.
  add_executable(tellan-agent-desktop-census-test ${CMAKE_CURRENT_SOURCE_DIR}/tests/census_desktop_main.cpp)
  target_link_libraries(tellan-agent-desktop-census-test PRIVATE tellan-desktop-program)

  # The program with the basemap's tile service at a loopback address, for the window tests.
  add_executable(tellan-agent-desktop-basemap-test ${CMAKE_CURRENT_SOURCE_DIR}/tests/basemap_desktop_main.cpp)
  target_link_libraries(tellan-agent-desktop-basemap-test PRIVATE tellan-desktop-program)

  # The program with a fixed account and the raster image service at a loopback fixture, and the
  # tests that run downloads in it as a real background runtime.
  add_executable(tellan-agent-desktop-image-service-test ${CMAKE_CURRENT_SOURCE_DIR}/tests/image_service_desktop_main.cpp)
  target_link_libraries(tellan-agent-desktop-image-service-test PRIVATE tellan-desktop-program)
  find_package(PkgConfig REQUIRED)
  tellan_add_test(tellan-desktop-program-tests data_jobs ${CMAKE_CURRENT_SOURCE_DIR}/tests/data_download_runtime_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop_hooks_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/program_vocabulary_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/store_guards_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/execution_records_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugin_hook_sources_test.cpp)
  target_link_libraries(tellan-desktop-program-tests PRIVATE tellan-desktop-program tellan-test-http)
  target_include_directories(tellan-desktop-program-tests PRIVATE ${PROJECT_SOURCE_DIR}/base/tests
    ${CMAKE_CURRENT_SOURCE_DIR}/raster_exports/tests)
  # A hand-made plug-in whose server is server-everything.
  target_include_directories(tellan-desktop-program-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/extensions/tests
    ${CMAKE_CURRENT_SOURCE_DIR}/extensions/plugin_package/tests ${CMAKE_CURRENT_SOURCE_DIR}/mcp_client/tests)
  tellan_path_definitions(tellan-desktop-program-tests TELLAN_MCP_PEERS="${CMAKE_CURRENT_SOURCE_DIR}/mcp_client/tests/peers")
  # Scheduled imagery runs fetch from the core's loopback tile server.
  pkg_check_modules(PROGRAM_TEST_CODECS REQUIRED IMPORTED_TARGET libpng libwebp libjpeg)
  target_sources(tellan-desktop-program-tests PRIVATE ${PROJECT_SOURCE_DIR}/tellan-core/tests/tile_server_fixture.cpp)
  target_include_directories(tellan-desktop-program-tests PRIVATE ${PROJECT_SOURCE_DIR}/tellan-core/tests)
  target_link_libraries(tellan-desktop-program-tests PRIVATE PkgConfig::PROGRAM_TEST_CODECS)
  add_dependencies(tellan-desktop-program-tests tellan-agent-desktop-image-service-test)
  tellan_path_definitions(tellan-desktop-program-tests
    TELLAN_AGENT_IMAGE_SERVICE_TEST="$<TARGET_FILE:tellan-agent-desktop-image-service-test>")

  # The raster downloads' loopback image service on its own, for the window tests.
  add_executable(tellan-image-service-fixture ${CMAKE_CURRENT_SOURCE_DIR}/tests/image_service_fixture_main.cpp)
  target_link_libraries(tellan-image-service-fixture PRIVATE tellan-raster-exports GTest::gtest tellan-test-http)
  target_include_directories(tellan-image-service-fixture PRIVATE ${PROJECT_SOURCE_DIR}/base/tests
    ${CMAKE_CURRENT_SOURCE_DIR}/raster_exports/tests)

  # The window scenarios' tile server and HTTPS county document, on the programs' server layer.
  add_executable(tellan-window-fixture ${CMAKE_CURRENT_SOURCE_DIR}/tests/window_fixture_main.cpp)
  target_link_libraries(tellan-window-fixture PRIVATE tellan-core tellan-test-http)
  target_include_directories(tellan-window-fixture PRIVATE ${PROJECT_SOURCE_DIR}/base/tests)

  # The window scenarios' private PostgreSQL, started as a program of its own.
  find_package(fmt REQUIRED)
  add_executable(tellan-database-fixture ${CMAKE_CURRENT_SOURCE_DIR}/tests/database_fixture_main.cpp
    ${PROJECT_SOURCE_DIR}/movrel-postgres-mcp/tests/pg_server.cpp)
  target_link_libraries(tellan-database-fixture PRIVATE tellan-base fmt::fmt)
  target_include_directories(tellan-database-fixture PRIVATE ${PROJECT_SOURCE_DIR}/movrel-postgres-mcp/tests)

  # The real window driven through WebKitWebDriver (front end's window tests), one CTest entry a
  # shard of frontend/window-tests/shards.txt; screenshots are kept in the build folder. Each run
  # has a display, session bus, keyring and home of its own, so the shards run side by side and
  # beside the rest of the suite. A window (WebKit's processes, the program, its fixtures) keeps
  # about a third of a core busy over its run, more while it starts: on a larger machine a shard
  # asks for two cores, so that few start at once; on one of two cores that would run each shard
  # with nothing beside it, so there it asks for one. They are the longest entries, so they start
  # first (COST) and the short ones fill the cores around them.
  include(ProcessorCount)
  ProcessorCount(tellan_test_cores)
  set(tellan_window_processors 2)
  if(tellan_test_cores GREATER 0 AND tellan_test_cores LESS_EQUAL 2)
    set(tellan_window_processors 1)
  endif()
  set(tellan_window_shards_file ${PROJECT_SOURCE_DIR}/frontend/window-tests/shards.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tellan_window_shards_file})
  file(STRINGS ${tellan_window_shards_file} tellan_window_shard_lines REGEX "^[^# ]+ ")
  list(TRANSFORM tellan_window_shard_lines REPLACE " .*" "")
  list(REMOVE_DUPLICATES tellan_window_shard_lines)
  set(tellan_window_environment
    "TELLAN_DESKTOP_CENSUS_PROGRAM=$<TARGET_FILE:tellan-agent-desktop-census-test>;TELLAN_DESKTOP_BASEMAP_PROGRAM=$<TARGET_FILE:tellan-agent-desktop-basemap-test>;TELLAN_DESKTOP_IMAGE_SERVICE_PROGRAM=$<TARGET_FILE:tellan-agent-desktop-image-service-test>;TELLAN_IMAGE_SERVICE_FIXTURE=$<TARGET_FILE:tellan-image-service-fixture>;TELLAN_UPDATE_SERVICE_FIXTURE=$<TARGET_FILE:tellan-update-service-fixture>;TELLAN_SERVICE_FIXTURE=$<TARGET_FILE:tellan-service-fixture>;TELLAN_WINDOW_FIXTURE=$<TARGET_FILE:tellan-window-fixture>;TELLAN_DATABASE_FIXTURE=$<TARGET_FILE:tellan-database-fixture>;TELLAN_UPDATE_BUNDLE_MAKER=${PROJECT_SOURCE_DIR}/scripts/make-update-bundle;TELLAN_MESSAGE_BOX_READER=$<TARGET_FILE:tellan-message-box-reader>;TELLAN_MARKETPLACE_FIXTURE=$<TARGET_FILE:tellan-marketplace-fixture>;TELLAN_GIS_PACKED_DIR=${PROJECT_BINARY_DIR}/src/gis-components")
  foreach(shard IN LISTS tellan_window_shard_lines)
    add_test(NAME frontend-window-${shard}
      COMMAND ${PROJECT_SOURCE_DIR}/frontend/window-tests/run.sh $<TARGET_FILE:tellan-agent-desktop>
              ${CMAKE_BINARY_DIR}/window-artefacts-${shard})
    set_tests_properties(frontend-window-${shard} PROPERTIES LABELS "frontend;window" TIMEOUT 600
      PROCESSORS ${tellan_window_processors} COST 1000 ENVIRONMENT "TELLAN_WINDOW_SHARD=${shard};${tellan_window_environment}")
  endforeach()
  # The 3D preview: a window without WebGL shows its "3D unavailable" text and the scenario ends
  # as a skip naming the reason (CI, which sets TELLAN_REQUIRE_WEBGL, fails it instead). Mesa's
  # software renderer draws on threads of its own. It is the longest shard and starts first: a
  # test asking for every slot would otherwise wait for all to be free and run alone at the
  # end. On one or two cores it asks for two of the slots, so that a test runs beside it.
  set(tellan_window_3d_processors 3)
  if(tellan_test_cores GREATER 0 AND tellan_test_cores LESS_EQUAL 2)
    set(tellan_window_3d_processors 2)
  endif()
  set_tests_properties(frontend-window-3d PROPERTIES PROCESSORS ${tellan_window_3d_processors} COST 2000
    SKIP_REGULAR_EXPRESSION "# SKIP WebGL unavailable"
    ENVIRONMENT "TELLAN_WINDOW_SHARD=3d;TELLAN_WINDOW_3D=1;${tellan_window_environment}")
  # The new user's first screen is also laid out at 1920x1080: a screen of that size for its shard.
  set_tests_properties(frontend-window-newuser PROPERTIES
    ENVIRONMENT "TELLAN_WINDOW_SHARD=newuser;TELLAN_WINDOW_SCREEN=1920x1080;${tellan_window_environment}")
  # The small screen's shard: a screen smaller than the window's configured size.
  set_tests_properties(frontend-window-smallscreen PROPERTIES
    ENVIRONMENT "TELLAN_WINDOW_SHARD=smallscreen;TELLAN_WINDOW_SCREEN=1280x800;${tellan_window_environment}")
  # Every scenario in exactly one shard: a scenario of none or of two fails, as does a text of
  # shards.txt that begins no scenario's name.
  add_test(NAME frontend-window-shards
    COMMAND node --test ${PROJECT_SOURCE_DIR}/frontend/window-tests/window.test.mjs)
  set_tests_properties(frontend-window-shards PROPERTIES LABELS "frontend;window"
    ENVIRONMENT "TELLAN_WINDOW_SHARDS_CHECK=1;TELLAN_DESKTOP_PROGRAM=;TELLAN_DESKTOP_BASEMAP_PROGRAM=")
endif()
