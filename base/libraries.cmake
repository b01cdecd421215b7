# System libraries of tellan-base: libcurl (HTTP clients), SQLite (stores), OpenSSL (hashing,
# random), ICU (international host names), zlib (gzip streams).
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BASE_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(tellan-base PUBLIC CURL::libcurl SQLite::SQLite3 OpenSSL::Crypto OpenSSL::SSL
  PRIVATE PkgConfig::BASE_ICU)

# The HTTP server: Boost.Beast and Boost.Asio (headers only), TLS through OpenSSL.
find_package(Boost 1.74 REQUIRED)
target_link_libraries(tellan-base PRIVATE Boost::headers)

find_package(ZLIB REQUIRED)
target_link_libraries(tellan-base PRIVATE ZLIB::ZLIB)
