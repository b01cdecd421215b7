// The REST routes under /api/conversations: each request becomes one store
// operation for the user whose session token it carries.
#pragma once

#include "auth/user_store.hpp"
#include "conversations/store.hpp"
#include "web/web.hpp"

namespace movrel::conversations {

class Handler {
public:
    Handler(Store& store, const auth::UserStore& users) : store_(store), userStore_(users) {}

    // "/api/conversations" (the collection) and "/api/conversations/" with an
    // id (one conversation), each passed through `wrap` first.
    void RegisterRoutes(web::Router& router, const web::Middleware& wrap);

    void HandleList(web::ResponseWriter& w, web::Request& r);
    void HandleCreate(web::ResponseWriter& w, web::Request& r);
    void HandleDeleteAll(web::ResponseWriter& w, web::Request& r);
    void HandleGet(web::ResponseWriter& w, web::Request& r);
    void HandleUpdate(web::ResponseWriter& w, web::Request& r);
    void HandleRename(web::ResponseWriter& w, web::Request& r);
    void HandleDelete(web::ResponseWriter& w, web::Request& r);

private:
    Store& store_;
    const auth::UserStore& userStore_;
};

}  // namespace movrel::conversations
