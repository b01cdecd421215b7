# System libraries of tellan-base: libcurl (HTTP clients), SQLite (stores), OpenSSL (hashing, random).
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(tellan-base PUBLIC CURL::libcurl SQLite::SQLite3 OpenSSL::Crypto OpenSSL::SSL)

# The base tests serve loopback HTTP with cpp-httplib; the test target is defined after
# this file is read, so the link is added once the folder is processed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
function(tellan_base_test_libraries)
  if(TARGET tellan-base-tests)
    target_link_libraries(tellan-base-tests PRIVATE PkgConfig::CPP_HTTPLIB)
  endif()
endfunction()
cmake_language(DEFER CALL tellan_base_test_libraries)
