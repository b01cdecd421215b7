// A stand-in for the database server that misbehaves as MOVREL_DB_NAME says: "hang" never
// answers, "linger" never answers nor ends when its input closes, "version" reports another
// version, "no-query" lists no query tool, "auth-exit" fails as a wrong password does before
// answering, "env" writes its arguments and environment to `started-with` in its working
// folder, then reports another version.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

extern char** environ;

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

int main(int argc, char** argv) {
    using namespace tellan;
    const char* name = std::getenv("MOVREL_DB_NAME");
    std::string mode = name ? name : "";
    if (mode == "auth-exit") {
        std::fputs("FATAL: password authentication failed for user \"reader\" (SQLSTATE 28P01)\n", stderr);
        return 1;
    }
    if (mode == "env") {
        std::ofstream out("started-with");
        for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
        for (char** e = environ; *e; ++e) out << "env " << *e << "\n";
    }
    if (mode == "linger") std::signal(SIGTERM, SIG_IGN);
    std::string line;
    while (std::getline(std::cin, line)) {
        auto message = json::parse(line);
        if (!message || !message->is_object() || !message->find("id")) continue;
        const std::string& method = (*message)["method"].as_string();
        json::Value result;
        if (method == "initialize") {
            if (mode == "hang" || mode == "linger") continue;
            result = json::object({{"protocolVersion", (*message)["params"]["protocolVersion"]},
                                   {"capabilities", json::object({{"tools", json::Object{}}})},
                                   {"serverInfo", json::object({{"name", "movrel-postgres-mcp"},
                                                                {"version", mode == "version" || mode == "env" ? "1.1.1" : "1.1.0"}})}});
        } else if (method == "tools/list") {
            result = json::object({{"tools", json::array({json::object({{"name", mode == "no-query" ? "count_rows" : "query_database"},
                                                                        {"inputSchema", json::object({{"type", "object"}})}})})}});
        } else {
            continue;
        }
        std::cout << json::to_text(json::object({{"jsonrpc", "2.0"}, {"id", (*message)["id"]}, {"result", result}})) << std::endl;
    }
    while (mode == "linger") ::pause();
    return 0;
}
