// GET /api/databases and POST /api/databases/select.
#include "api/databases.hpp"

#include "httperror/httperror.hpp"
#include "jsontext/jsontext.hpp"
#include "tellan/base/json/reader.hpp"

namespace movrel::api {
namespace {

// Answers the two database routes: one lists the databases a caller may see together with the
// current one, the other records a new choice. Both derive the same session key from the request,
// so a selection made through one shows up in the other. The client manager holds the
// configurations and the selections, and the access checker, when present, narrows the list and
// guards the choice. This constant caps the selection body at 10485760 bytes.
constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

// Zero stands for a port that was not set.
std::int64_t port_or_default(std::int64_t p) { return p == 0 ? 5432 : p; }

// Writes one entry of the listing. A host list takes precedence over the single host: with hosts
// "a" (port 0) and "b" (port 5433), the top-level fields say "a" and 5432, and the array then
// holds both.
void write_info(jsontext::Out& out, const config::NamedDatabaseConfig& c) {
    std::string host = c.host;
    std::int64_t port = port_or_default(c.port);
    if (!c.hosts.empty()) {
        host = c.hosts.front().host;
        port = port_or_default(c.hosts.front().port);
    }
    out.BeginObject();
    out.Member("name", c.name);
    out.Member("host", host);
    out.Key("port");
    out.Int(port);
    out.Member("database", c.database);
    out.Member("user", c.user);
    out.Member("sslmode", c.sslmode);
    out.Key("allow_writes");
    out.Bool(c.allow_writes);
    if (!c.hosts.empty()) {
        out.Key("hosts");
        out.BeginArray();
        for (const auto& h : c.hosts) {
            out.BeginObject();
            out.Member("host", h.host);
            out.Key("port");
            out.Int(port_or_default(h.port));
            out.EndObject();
        }
        out.EndArray();
        // Written just for entries with a host list; otherwise a configured value does not appear
        // in the answer.
        if (!c.target_session_attrs.empty()) out.Member("target_session_attrs", c.target_session_attrs);
    }
    out.EndObject();
}

// Builds the answers of the selection route, good and bad. Empty strings leave their member out,
// so callers pass "" for what does not apply.
void select_answer(web::ResponseWriter& w, int status, bool success, const std::string& current,
                   const std::string& message, const std::string& error) {
    jsontext::Out out;
    out.BeginObject();
    out.Key("success");
    out.Bool(success);
    if (!current.empty()) out.Member("current", current);
    if (!message.empty()) out.Member("message", message);
    if (!error.empty()) out.Member("error", error);
    out.EndObject();
    web::WriteJSON(w, status, out.Take() + "\n");
}

}  // namespace

std::string DatabaseHandler::key(const web::Request& r) {
    return r.ctx.token_hash.empty() ? std::string("default") : r.ctx.token_hash;
}

void DatabaseHandler::HandleListDatabases(web::ResponseWriter& w, web::Request& r) const {
    if (r.method != "GET") {
        w.Header().Set("Allow", "GET");
        return httperror::Write(w, 405, "Method not allowed");
    }
    auto configs = manager_.GetDatabaseConfigs();
    // Without a checker the list stays unfiltered.
    if (access_ != nullptr) configs = access_->GetAccessibleDatabases(r.ctx, configs);
    auto current = manager_.GetCurrentDatabase(key(r));
    // A session that has not chosen yet is shown the default database.
    if (current.empty()) current = manager_.GetDefaultDatabaseName();
    jsontext::Out out;
    out.BeginObject();
    out.Key("databases");
    out.BeginArray();
    for (const auto& c : configs) write_info(out, c);
    out.EndArray();
    out.Member("current", current);
    out.EndObject();
    web::WriteJSON(w, 200, out.Take() + "\n");
}

// Checks run from cheap to specific: method, body, name, existence, access. An unknown name
// therefore gives 404 before access is considered, and the selection is stored after the last
// check has passed.
void DatabaseHandler::HandleSelectDatabase(web::ResponseWriter& w, web::Request& r) const {
    if (r.method != "POST") {
        w.Header().Set("Allow", "POST");
        return select_answer(w, 405, false, "", "", "Method not allowed");
    }
    auto body = r.ReadBody(kMaxBody);
    if (body.outcome == web::Body::Outcome::too_large) return select_answer(w, 413, false, "", "", "Request body too large");
    if (body.outcome == web::Body::Outcome::failed) return select_answer(w, 400, false, "", "", "Invalid request body");
    auto parsed = tellan::json::parse(body.bytes);
    // A JSON null passes here and is treated like an object without a name, so it ends in
    // "Database name is required" rather than "Invalid request body".
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
        return select_answer(w, 400, false, "", "", "Invalid request body");
    }
    std::string name;
    if (parsed->is_object()) {
        // A null name counts as missing, while a number or another type is a malformed body.
        if (const auto* n = jsontext::Field(*parsed, "name"); n != nullptr && !n->is_null()) {
            if (!n->is_string()) return select_answer(w, 400, false, "", "", "Invalid request body");
            name = n->as_string();
        }
    }
    if (name.empty()) return select_answer(w, 400, false, "", "", "Database name is required");
    auto entry = manager_.GetDatabaseConfig(name);
    if (!entry) return select_answer(w, 404, false, "", "", "Database not found");
    if (access_ != nullptr) {
        // Runs before the general check so that a token bound to "a" asking for "b" gets the
        // specific message about its binding.
        if (r.ctx.is_api_token) {
            auto bound = access_->GetBoundDatabase(r.ctx);
            if (!bound.empty() && bound != name) {
                return select_answer(w, 403, false, "", "", "API token is bound to a different database");
            }
        }
        if (!access_->CanAccessDatabase(r.ctx, *entry)) {
            return select_answer(w, 403, false, "", "", "Access denied to this database");
        }
    }
    // Without authentication the selection is recorded under the shared key,
    // the one the listing and the MCP tools read.
    if (auto set = manager_.SetCurrentDatabase(key(r), name); !set) {
        return select_answer(w, 500, false, "", "", set.error().message);
    }
    select_answer(w, 200, true, name, "Database selected successfully", "");
}

}  // namespace movrel::api
