// A private PostgreSQL for the window scenarios, a process of its own: a database with a
// reader account and a small table. It prints one JSON line with the address and the account,
// then serves until standard input closes, and removes the server when it ends.
#include <iostream>
#include <string>

#include "pg_server.hpp"
#include "tellan/base/json/record.hpp"

namespace {

constexpr const char* kDatabase = "window_shop";
constexpr const char* kUser = "window_reader";
constexpr const char* kPassword = "reader-pw-7";

}  // namespace

int main() {
    auto& pg = movrel::testing::PgServer::Shared();
    const bool made = pg.Psql("postgres", std::string("CREATE DATABASE ") + kDatabase) &&
                      pg.Psql("postgres", std::string("CREATE ROLE ") + kUser + " LOGIN PASSWORD '" + kPassword + "'") &&
                      pg.Psql(kDatabase,
                              std::string("CREATE TABLE public.orders (id int PRIMARY KEY, item text NOT NULL);"
                                          "INSERT INTO public.orders VALUES (1, 'maps'), (2, 'tiles');"
                                          "GRANT SELECT ON public.orders TO ") +
                                  kUser);
    if (!made) {
        std::cerr << "database fixture: the database could not be made\n";
        return 2;
    }
    namespace json = tellan::json;
    std::cout << json::to_text(json::object({{"host", pg.host()},
                                             {"port", static_cast<std::uint64_t>(pg.port())},
                                             {"database", kDatabase},
                                             {"user", kUser},
                                             {"password", kPassword}}))
              << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
