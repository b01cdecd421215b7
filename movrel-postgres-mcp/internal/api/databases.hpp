// The REST routes of database listing and selection.
#pragma once

#include "auth/access.hpp"
#include "database/client.hpp"
#include "web/web.hpp"

namespace movrel::api {

class DatabaseHandler {
public:
    DatabaseHandler(database::ClientManager& manager, const auth::DatabaseAccessChecker* access, bool is_stdio,
                    bool auth_enabled)
        : manager_(manager), access_(access), is_stdio_(is_stdio), auth_enabled_(auth_enabled) {}

    void HandleListDatabases(web::ResponseWriter& w, web::Request& r) const;
    void HandleSelectDatabase(web::ResponseWriter& w, web::Request& r) const;

private:
    // The caller's session key; without authentication every caller shares "default".
    static std::string key(const web::Request& r);

    database::ClientManager& manager_;
    const auth::DatabaseAccessChecker* access_;
    bool is_stdio_;
    bool auth_enabled_;
};

}  // namespace movrel::api
