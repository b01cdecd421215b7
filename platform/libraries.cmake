# System libraries of tellan-platform: libsecret for the credential store.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLATFORM_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tellan-platform PRIVATE PkgConfig::PLATFORM_LIBSECRET)

# The Secret Service store against a real gnome-keyring on a private session bus.
if(TELLAN_BUILD_TESTS)
  add_executable(tellan-platform-secret-service-tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/secret_service/secret_service_test.cpp)
  target_include_directories(tellan-platform-secret-service-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(tellan-platform-secret-service-tests PRIVATE tellan-platform GTest::gtest GTest::gtest_main)
  add_test(NAME platform.secret_service
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/secret_service/run-under-keyring
            $<TARGET_FILE:tellan-platform-secret-service-tests> --gtest_filter=SecretServiceStore.*)
  add_test(NAME platform.secret_service_first_use
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/secret_service/run-under-keyring
            $<TARGET_FILE:tellan-platform-secret-service-tests> --gtest_filter=SecretServiceFirstUse.*)
  add_test(NAME platform.secret_service_without_bus
    COMMAND tellan-platform-secret-service-tests --gtest_filter=SecretServiceWithoutBus.*)
  set_tests_properties(platform.secret_service platform.secret_service_first_use platform.secret_service_without_bus
    PROPERTIES LABELS platform TIMEOUT 60)
endif()
