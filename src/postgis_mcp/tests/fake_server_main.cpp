// A stand-in for the database server that misbehaves as MOVREL_DB_NAME says: "hang" never
// answers, "version" reports another version, "no-query" lists no query tool, "auth-exit"
// fails as a wrong password does before answering.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

int main() {
    using namespace tellan;
    const char* name = std::getenv("MOVREL_DB_NAME");
    std::string mode = name ? name : "";
    if (mode == "auth-exit") {
        std::fputs("FATAL: password authentication failed for user \"reader\" (SQLSTATE 28P01)\n", stderr);
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        auto message = json::parse(line);
        if (!message || !message->is_object() || !message->find("id")) continue;
        const std::string& method = (*message)["method"].as_string();
        json::Value result;
        if (method == "initialize") {
            if (mode == "hang") continue;
            result = json::object({{"protocolVersion", (*message)["params"]["protocolVersion"]},
                                   {"capabilities", json::object({{"tools", json::Object{}}})},
                                   {"serverInfo", json::object({{"name", "movrel-postgres-mcp"},
                                                                {"version", mode == "version" ? "1.1.1" : "1.1.0"}})}});
        } else if (method == "tools/list") {
            result = json::object({{"tools", json::array({json::object({{"name", mode == "no-query" ? "count_rows" : "query_database"},
                                                                        {"inputSchema", json::object({{"type", "object"}})}})})}});
        } else {
            continue;
        }
        std::cout << json::to_text(json::object({{"jsonrpc", "2.0"}, {"id", (*message)["id"]}, {"result", result}})) << std::endl;
    }
    return 0;
}
