// The conversation routes: the user of a request, the bodies and the answers.
#include "conversations/handler.hpp"

#include <optional>

#include "httperror/httperror.hpp"
#include "jsontext/jsontext.hpp"
#include "tellan/base/json/reader.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::conversations {
namespace {

// Answers the HTTP requests that list, read, create, change and delete a user's conversations.
// RegisterRoutes picks a handler by path and method, and each handler then works in a fixed order:
// method, session user, id and body where needed, store call, JSON answer. A helper that fails has
// already written the error response, so the handler just returns and must not write again. The
// user name from the session token goes into every store call, and store errors are turned into
// status codes by their wording.
constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
// Serves both as the registered route and as the part item_id cuts off, so the two cannot drift
// apart.
constexpr std::string_view kItemPrefix = "/api/conversations/";

// A 405 answer has to name the allowed methods, so Allow is set before the response is written.
// RegisterRoutes has already chosen by method; this check also covers a handler called directly.
bool method_is(web::ResponseWriter& w, const web::Request& r, const char* method) {
    if (r.method == method) return true;
    w.Header().Set("Allow", method);
    httperror::Write(w, 405, "Method not allowed");
    return false;
}

// The user name of the request's session token; answers 401 when there is none.
std::optional<std::string> extract_username(web::ResponseWriter& w, const web::Request& r,
                                            const auth::UserStore& users) {
    auto header = r.headers.Get("Authorization");
    if (header.empty()) {
        httperror::Write(w, 401, "missing Authorization header");
        return std::nullopt;
    }
    // The match is exact, including case and the single space; the 7 further down is the length of
    // this prefix.
    if (!header.starts_with("Bearer ")) {
        httperror::Write(w, 401, "invalid Authorization header format");
        return std::nullopt;
    }
    auto name = users.ValidateSessionToken(header.substr(7));
    if (!name) {
        httperror::Write(w, 401, "invalid or expired session");
        return std::nullopt;
    }
    return *name;
}

// The id after the item prefix; answers 400 when it is empty.
std::optional<std::string> item_id(web::ResponseWriter& w, const web::Request& r) {
    // Takes everything after the prefix: "/api/conversations/abc" gives "abc" and
    // "/api/conversations/a/b" gives "a/b". The bare prefix gives an empty id and so a 400.
    std::string id = r.path.starts_with(kItemPrefix) ? r.path.substr(kItemPrefix.size()) : std::string();
    if (id.empty()) {
        httperror::Write(w, 400, "Conversation ID required");
        return std::nullopt;
    }
    return id;
}

// The first JSON value of the body; answers 413 or 400 when there is none.
std::optional<json::Value> decode_body(web::ResponseWriter& w, web::Request& r) {
    auto body = r.ReadBody(kMaxBody);
    // Told apart from other read failures, which end in the shared 400 at the bottom.
    if (body.outcome == web::Body::Outcome::too_large) {
        httperror::Write(w, 413, "Request body too large");
        return std::nullopt;
    }
    if (body.outcome == web::Body::Outcome::ok) {
        try {
            json::TextReader reader(body.bytes);
            // Only one value is read, and what may follow it in the body is not looked at here. A
            // parse failure is caught and falls through to the same 400 as a failed read.
            return reader.value();
        } catch (const json::Failure&) {
        }
    }
    httperror::Write(w, 400, "Invalid request body");
    return std::nullopt;
}

void send(web::ResponseWriter& w, int status, jsontext::Out& out) { web::WriteJSON(w, status, out.Take() + "\n"); }

void send_success(web::ResponseWriter& w) {
    jsontext::Out out;
    out.BeginObject();
    out.Key("success");
    out.Bool(true);
    out.EndObject();
    send(w, 200, out);
}

void send_conversation(web::ResponseWriter& w, int status, const Conversation& c) {
    jsontext::Out out;
    WriteConversation(out, c);
    send(w, status, out);
}

// Store errors are told apart by their text alone. Rewording "not found" or "access denied" in the
// store would turn the 404 and 403 answers here into 500.
bool contains(const tellan::CommandError& e, std::string_view part) { return e.message.find(part) != std::string::npos; }

}  // namespace

// The lambdas capture this, so the Handler must outlive the router's use of them. Both routes pass
// through wrap, so the middleware applies to collection and item requests alike.
void Handler::RegisterRoutes(web::Router& router, const web::Middleware& wrap) {
    router.Handle("/api/conversations", wrap([this](web::ResponseWriter& w, web::Request& r) {
        if (r.method == "GET") return HandleList(w, r);
        if (r.method == "POST") return HandleCreate(w, r);
        if (r.method == "DELETE") {
            auto q = web::ParseQuery(r.query);
            auto all = q.find("all");
            // Deleting the whole collection needs exactly all=true; a plain DELETE or all=1 gets a
            // 400 and removes nothing.
            if (all != q.end() && all->second == "true") return HandleDeleteAll(w, r);
            return httperror::Write(w, 400, "Use ?all=true to delete all conversations");
        }
        w.Header().Set("Allow", "GET, POST, DELETE");
        httperror::Write(w, 405, "Method not allowed");
    }));
    router.Handle(std::string(kItemPrefix), wrap([this](web::ResponseWriter& w, web::Request& r) {
        if (r.method == "GET") return HandleGet(w, r);
        if (r.method == "PUT") return HandleUpdate(w, r);
        if (r.method == "PATCH") return HandleRename(w, r);
        if (r.method == "DELETE") return HandleDelete(w, r);
        w.Header().Set("Allow", "GET, PUT, PATCH, DELETE");
        httperror::Write(w, 405, "Method not allowed");
    }));
}

void Handler::HandleList(web::ResponseWriter& w, web::Request& r) {
    if (!method_is(w, r, "GET")) return;
    auto user = extract_username(w, r, userStore_);
    if (!user) return;
    auto q = web::ParseQuery(r.query);
    // Defaults that stand when a parameter is missing, unparsable or out of range: limit=0 and
    // limit=abc both leave 50, and offset=-5 leaves 0.
    std::int64_t limit = 50, offset = 0;
    if (auto it = q.find("limit"); it != q.end()) {
        if (auto n = textfmt::ParseDecimal(it->second); n && *n > 0) limit = *n;
    }
    if (auto it = q.find("offset"); it != q.end()) {
        if (auto n = textfmt::ParseDecimal(it->second); n && *n >= 0) offset = *n;
    }
    auto list = store_.List(*user, limit, offset);
    // Tests for a store failure, not for an empty list; a user without conversations gets an empty
    // array.
    if (!list) return httperror::Write(w, 500, "Failed to list conversations");
    jsontext::Out out;
    out.BeginObject();
    out.Key("conversations");
    out.BeginArray();
    for (const auto& s : *list) WriteSummary(out, s);
    out.EndArray();
    out.EndObject();
    send(w, 200, out);
}

void Handler::HandleGet(web::ResponseWriter& w, web::Request& r) {
    if (!method_is(w, r, "GET")) return;
    auto user = extract_username(w, r, userStore_);
    if (!user) return;
    auto id = item_id(w, r);
    if (!id) return;
    auto c = store_.Get(*id, *user);
    if (!c) {
        // Only "not found" has its own status; every other store error, whatever its text, becomes
        // a 500.
        if (contains(c.error(), "not found")) return httperror::Write(w, 404, "Conversation not found");
        return httperror::Write(w, 500, "Failed to get conversation");
    }
    send_conversation(w, 200, *c);
}

void Handler::HandleCreate(web::ResponseWriter& w, web::Request& r) {
    if (!method_is(w, r, "POST")) return;
    auto user = extract_username(w, r, userStore_);
    if (!user) return;
    auto body = decode_body(w, r);
    if (!body) return;
    auto req = DecodeChangeRequest(*body);
    if (!req) return httperror::Write(w, 400, "Invalid request body");
    // Absent messages and an empty list are refused alike. The presence test must come first,
    // since the second test reads the value.
    if (!req->messages || req->messages->empty()) return httperror::Write(w, 400, "Messages required");
    auto c = store_.Create(*user, req->provider, req->model, req->connection, req->messages);
    if (!c) return httperror::Write(w, 500, "Failed to create conversation");
    send_conversation(w, 201, *c);
}

void Handler::HandleUpdate(web::ResponseWriter& w, web::Request& r) {
    if (!method_is(w, r, "PUT")) return;
    auto user = extract_username(w, r, userStore_);
    if (!user) return;
    auto id = item_id(w, r);
    if (!id) return;
    auto body = decode_body(w, r);
    if (!body) return;
    auto req = DecodeChangeRequest(*body);
    if (!req) return httperror::Write(w, 400, "Invalid request body");
    // Unlike HandleCreate, this does not insist on messages: a request without them reaches the
    // store with the field unset.
    auto c = store_.Update(*id, *user, req->provider, req->model, req->connection, req->messages);
    if (!c) {
        if (contains(c.error(), "not found")) return httperror::Write(w, 404, "Conversation not found");
        // Update reports a refused user as 403, whereas HandleRename and HandleDelete fold that
        // case into 404.
        if (contains(c.error(), "access denied")) return httperror::Write(w, 403, "Access denied");
        return httperror::Write(w, 500, "Failed to update conversation");
    }
    send_conversation(w, 200, *c);
}

// Reads the title straight from the JSON instead of using DecodeChangeRequest. A body of null, an
// empty object or a null title ends in "Title required", while an array or a numeric title ends in
// "Invalid request body".
void Handler::HandleRename(web::ResponseWriter& w, web::Request& r) {
    if (!method_is(w, r, "PATCH")) return;
    auto user = extract_username(w, r, userStore_);
    if (!user) return;
    auto id = item_id(w, r);
    if (!id) return;
    auto body = decode_body(w, r);
    if (!body) return;
    std::string title;
    if (body->is_object()) {
        if (const auto* t = jsontext::Field(*body, "title"); t != nullptr && !t->is_null()) {
            if (!t->is_string()) return httperror::Write(w, 400, "Invalid request body");
            title = t->as_string();
        }
    } else if (!body->is_null()) {
        return httperror::Write(w, 400, "Invalid request body");
    }
    if (title.empty()) return httperror::Write(w, 400, "Title required");
    if (auto done = store_.Rename(*id, *user, title); !done) {
        // Both cases get the same answer, so the response does not show whether the id belongs to
        // somebody else.
        if (contains(done.error(), "not found") || contains(done.error(), "access denied"))
            return httperror::Write(w, 404, "Conversation not found");
        return httperror::Write(w, 500, "Failed to rename conversation");
    }
    send_success(w);
}

void Handler::HandleDelete(web::ResponseWriter& w, web::Request& r) {
    if (!method_is(w, r, "DELETE")) return;
    auto user = extract_username(w, r, userStore_);
    if (!user) return;
    auto id = item_id(w, r);
    if (!id) return;
    if (auto done = store_.Delete(*id, *user); !done) {
        // Same folding as in HandleRename: a conversation owned by another user looks like one
        // that does not exist.
        if (contains(done.error(), "not found") || contains(done.error(), "access denied"))
            return httperror::Write(w, 404, "Conversation not found");
        return httperror::Write(w, 500, "Failed to delete conversation");
    }
    send_success(w);
}

// Needs no id; the session user alone sets the scope. With three conversations removed the answer
// is {"deleted":3,"success":true}.
void Handler::HandleDeleteAll(web::ResponseWriter& w, web::Request& r) {
    if (!method_is(w, r, "DELETE")) return;
    auto user = extract_username(w, r, userStore_);
    if (!user) return;
    auto n = store_.DeleteAll(*user);
    // Checks for a store error, not for a count of zero, so having nothing to delete is not
    // treated as a failure here.
    if (!n) return httperror::Write(w, 500, "Failed to delete conversations");
    jsontext::Out out;
    out.BeginObject();
    out.Key("deleted");
    out.Int(*n);
    out.Key("success");
    out.Bool(true);
    out.EndObject();
    send(w, 200, out);
}

}  // namespace movrel::conversations
