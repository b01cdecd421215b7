// The identity service, the gateway and an AI channel's provider on one loopback address, as a
// process of its own for the window tests, signing in `--user ID` (else user-1). It prints one JSON line {"origin"}, then answers
// lines on standard input, one JSON line each:
//   generation <JSON>  queues a gateway generation: {"deltas": [texts], "holdAfter": n,
//                      "toolCalls": [{"name", "arguments", "namespace"}]}; with holdAfter the stream stops
//                      after n deltas until "release". A string "$prev" or "$prev.<path>" anywhere
//                      in it is replaced, when the generation is asked for, by that part of the
//                      last tool output the request carried back (a delta by its text)
//   response <JSON>    queues a Responses answer of the provider: {"text", "deltas"}; with
//                      "cutAfter": n the connection breaks after n of its events; {"status",
//                      "body", "headers": {name: value}} answers that failure instead; {"hold":
//                      true} answers nothing until "release" or "clear"
//   release            lets a held generation go on
//   clear              drops the generations and answers still queued, answering how many there were, and
//                      lets the held ones go on
//   answer <METHOD> <path> <JSON>   answers that request with the JSON from now on
//   hold <METHOD> <path>, open <METHOD> <path>   requests of that path wait unanswered (counted)
//                      from "hold" until "open"
//   answer-file <METHOD> <path> <JSON>   answers it with {"type", "headers": {name: value}, "body"}
//   count <METHOD> <path>, bodies <METHOD> <path>, keys   what was received
//   outputs            the tool outputs the last generation request carried back, in order:
//                      [{callId, tool, output}], each output read as JSON where it is JSON
//   received <METHOD> <path>   [{query, body}] of the requests an `answer` served
// It ends when standard input closes.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "identity_fixture.hpp"
#include "llm/tests/fixture.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace {

using tellan::json::Value;
namespace svc = tellan::services::testing;

struct Generation {
    std::vector<std::string> deltas;
    int hold_after = -1;
    std::string tool_calls = "[]";  // the gateway's form
};

std::string text_of(const Value& value, std::string_view key) {
    const Value* member = value.find(key);
    return member && member->is_string() ? member->as_string() : std::string();
}

// Tool calls are numbered across the run: call ids stay unique within a conversation.
Generation generation_of(const Value& script, int& calls_made) {
    Generation g;
    if (const Value* deltas = script.find("deltas"); deltas && deltas->is_array())
        for (const auto& d : deltas->as_array()) g.deltas.push_back(d.is_string() ? d.as_string() : tellan::json::to_text(d));
    if (const Value* hold = script.find("holdAfter"); hold && hold->is_number()) g.hold_after = static_cast<int>(hold->to_f64());
    tellan::json::Array calls;
    if (const Value* tools = script.find("toolCalls"); tools && tools->is_array()) {
        for (const auto& tool : tools->as_array()) {
            const Value* arguments = tool.find("arguments");
            auto call = tellan::json::object(
                {{"id", "call_" + std::to_string(++calls_made)},
                 {"function", tellan::json::object({{"name", text_of(tool, "name")},
                                                    {"arguments", arguments ? tellan::json::to_text(*arguments) : "{}"}})}});
            // A tool of a server Codex hosts, named within its namespace.
            if (const std::string ns = text_of(tool, "namespace"); !ns.empty()) call["namespace"] = ns;
            calls.push_back(std::move(call));
        }
    }
    g.tool_calls = tellan::json::to_text(Value(std::move(calls)));
    return g;
}

// One answer of the provider's `POST /v1/responses`.
struct ProviderAnswer {
    llm::testing::ResponsesTurn turn{"fixture answer"};
    int cut_after = -1;
    int status = 0;  // a failure's status, else the scripted stream
    std::string body;
    tellan::testing::Headers headers;
    bool hold = false;
};

ProviderAnswer provider_answer_of(const Value& script) {
    ProviderAnswer a;
    a.turn = llm::testing::ResponsesTurn{text_of(script, "text")};
    if (const Value* d = script.find("deltas"); d && d->is_number()) a.turn.deltas = static_cast<int>(d->to_f64());
    if (const Value* cut = script.find("cutAfter"); cut && cut->is_number()) a.cut_after = static_cast<int>(cut->to_f64());
    if (const Value* status = script.find("status"); status && status->is_number()) a.status = static_cast<int>(status->to_f64());
    a.body = text_of(script, "body");
    if (const Value* h = script.find("headers"); h && h->is_object())
        for (const auto& [name, value] : h->as_object())
            if (value.is_string()) a.headers.emplace(name, value.as_string());
    if (const Value* hold = script.find("hold"); hold && hold->is_bool()) a.hold = hold->as_bool();
    return a;
}

std::string quoted(const std::string& text) { return tellan::json::to_text(Value(text)); }

}  // namespace

int main(int argc, char** argv) {
    // What the handlers share outlives the server, whose threads end before it goes.
    std::mutex mutex;
    std::condition_variable released;
    int releases = 0;
    int holding = 0;  // streams held now
    bool closed = false;
    std::deque<Value> generations;  // scripts, filled in when asked for
    std::deque<ProviderAnswer> responses;
    std::vector<std::string> keys;
    std::map<std::string, tellan::json::Array> received;
    int calls_made = 0;
    svc::ServiceFixture fixture;
    if (argc > 2 && std::string_view(argv[1]) == "--user") fixture.user_id = argv[2];
    // The hosted route's model limits, which the context settings dialog shows.
    fixture.capabilities =
        R"({"model":"tellan-test","contextWindow":200000,"maxOutputTokens":8000,"providerName":"Tellan hosted model","inputModalities":["text"]})";

    fixture.on("GET /api/account/session", [&](const auto&, auto& res) {
        res.set_content(R"({"profile":{"accountId":")" + fixture.user_id + R"(","email":"window@example.com","nickname":"Window"}})",
                        "application/json");
    });
    fixture.on("POST /api/agent/codex/generations/stream", [&](const auto& req, auto& res) {
        Generation g;
        {
            std::lock_guard lock(mutex);
            if (!generations.empty()) {
                auto filled = svc::fill_from_previous(generations.front(), req.body);
                generations.pop_front();
                for (const auto& missing : filled.missing) std::cerr << "service fixture: " << missing << std::endl;
                g = generation_of(filled.script, calls_made);
            } else {
                g.deltas = {"fixture answer"};
            }
        }
        auto shared = std::make_shared<Generation>(std::move(g));
        res.set_chunked_content_provider("text/event-stream", [&, shared, request = req.body](size_t, tellan::testing::Sink& sink) {
            std::string content;
            for (std::size_t i = 0; i < shared->deltas.size(); ++i) {
                if (static_cast<int>(i) == shared->hold_after) {
                    std::unique_lock lock(mutex);
                    ++holding;
                    // A client that went away is seen on the next look.
                    while (!released.wait_for(lock, std::chrono::milliseconds(100),
                                              [&] { return releases > 0 || closed || !sink.is_writable(); })) {
                    }
                    --holding;
                    if (releases > 0) --releases;
                }
                content += shared->deltas[i];
                const std::string frame = "event: content_delta\ndata: {\"text\":" + quoted(shared->deltas[i]) + "}\n\n";
                if (!sink.write(frame)) return false;
            }
            const std::string record = svc::generation_record_for(svc::generation_record(content, shared->tool_calls), request);
            const std::string frame = "event: generation\ndata: " + record + "\n\n";
            if (!sink.write(frame)) return false;
            sink.done();
            return true;
        });
    });
    auto key_of = [&](const tellan::testing::Request& req) {
        std::lock_guard lock(mutex);
        keys.push_back(req.get_header_value("Authorization"));
    };
    fixture.on("GET /v1/models", [&](const auto& req, auto& res) {
        key_of(req);
        res.set_content(R"({"object":"list","data":[{"id":"loop-model","object":"model"}]})", "application/json");
    });
    fixture.on("POST /v1/responses", [&](const auto& req, auto& res) {
        key_of(req);
        ProviderAnswer answer;
        {
            std::unique_lock lock(mutex);
            if (!responses.empty()) {
                answer = std::move(responses.front());
                responses.pop_front();
            }
            if (answer.hold) {
                ++holding;
                released.wait(lock, [&] { return releases > 0 || closed; });
                --holding;
                if (releases > 0) --releases;
            }
        }
        if (answer.status != 0) {
            llm::testing::Answer(answer.status, answer.body, "application/json", answer.headers)(req, res);
            return;
        }
        auto events = llm::testing::ResponsesEvents(answer.turn);
        const bool cut = answer.cut_after >= 0 && answer.cut_after < static_cast<int>(events.size());
        if (cut) events.resize(static_cast<std::size_t>(answer.cut_after));
        llm::testing::EventStream(std::move(events), cut)(req, res);
    });

    std::cout << tellan::json::to_text(tellan::json::object({{"origin", fixture.origin()}})) << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        std::string rest;
        std::getline(words >> std::ws, rest);
        Value answer = true;
        if (verb == "generation" || verb == "response") {
            auto script = tellan::json::parse(rest);
            if (!script) {
                answer = tellan::json::object({{"error", "not JSON"}});
            } else if (verb == "generation") {
                std::lock_guard lock(mutex);
                generations.push_back(std::move(*script));
            } else {
                std::lock_guard lock(mutex);
                responses.push_back(provider_answer_of(*script));
            }
        } else if (verb == "clear") {
            std::lock_guard lock(mutex);
            answer = generations.size() + responses.size();
            generations.clear();
            responses.clear();
            releases = holding;
            released.notify_all();
        } else if (verb == "release") {
            std::lock_guard lock(mutex);
            ++releases;
            released.notify_all();
        } else if (verb == "answer" || verb == "answer-file") {
            // "<METHOD> <path> <JSON>": the key is the first two words.
            const auto space = rest.find(' ', rest.find(' ') + 1);
            auto body = space == std::string::npos ? std::nullopt : std::optional(tellan::json::parse(rest.substr(space + 1)));
            if (!body || !*body || (verb == "answer-file" && !(*body)->is_object())) {
                answer = tellan::json::object({{"error", "not JSON"}});
            } else {
                const std::string key = rest.substr(0, space);
                std::string type = "application/json", text = tellan::json::to_text(**body);
                std::vector<std::pair<std::string, std::string>> headers;
                if (verb == "answer-file") {
                    type = text_of(**body, "type");
                    text = text_of(**body, "body");
                    if (const Value* h = (*body)->find("headers"); h && h->is_object())
                        for (const auto& [name, value] : h->as_object())
                            if (value.is_string()) headers.emplace_back(name, value.as_string());
                }
                fixture.on(key, [&, key, text, type, headers](const auto& req, auto& res) {
                    {
                        std::lock_guard lock(mutex);
                        const auto q = req.target.find('?');
                        received[key].push_back(tellan::json::object(
                            {{"query", q == std::string::npos ? std::string() : req.target.substr(q)}, {"body", req.body}}));
                    }
                    for (const auto& [name, value] : headers) res.set_header(name, value);
                    res.set_content(text, type);
                });
            }
        } else if (verb == "hold") {
            fixture.hold(rest);
        } else if (verb == "open") {
            fixture.open(rest);
        } else if (verb == "received") {
            std::lock_guard lock(mutex);
            auto it = received.find(rest);
            answer = it == received.end() ? Value(tellan::json::Array{}) : Value(it->second);
        } else if (verb == "count") {
            answer = fixture.count(rest);
        } else if (verb == "bodies") {
            tellan::json::Array all;
            for (auto& body : fixture.bodies(rest)) all.push_back(std::move(body));
            answer = Value(std::move(all));
        } else if (verb == "outputs") {
            const auto bodies = fixture.bodies("POST /api/agent/codex/generations/stream");
            tellan::json::Array all;
            for (auto& output : bodies.empty() ? std::vector<svc::ToolOutput>{} : svc::tool_outputs(bodies.back()))
                all.push_back(tellan::json::object(
                    {{"callId", output.call_id}, {"tool", output.tool}, {"output", std::move(output.output)}}));
            answer = Value(std::move(all));
        } else if (verb == "keys") {
            std::lock_guard lock(mutex);
            tellan::json::Array all(keys.begin(), keys.end());
            answer = Value(std::move(all));
        } else {
            answer = tellan::json::object({{"error", "unknown: " + verb}});
        }
        std::cout << tellan::json::to_text(answer) << std::endl;
    }
    std::lock_guard lock(mutex);
    closed = true;
    released.notify_all();
}
