// The custom tool executor.
#include "tools/custom_tool.hpp"

#include <fmt/format.h>

#include <random>

#include "jsontext/jsontext.hpp"
#include "sqltext/sqltext.hpp"
#include "tellan/base/json/reader.hpp"
#include "textfmt/textfmt.hpp"
#include "tsv/tsv.hpp"

namespace movrel::tools {
namespace {

using Clock = database::Clock;
using definitions::ToolDefinition;

// The transaction-local setting through which a DO block hands back its result, since DO itself
// returns no rows. The mcp_return helpers write it and executePLDOTool reads it, so both sides
// must use this one name.
constexpr const char* kResultSetting = "mcp.tool_result";

// ASCII letters, digits and the underscore. Both the keyword scan in customToolMayWrite and the
// placeholder scan in findMaxParamPlaceholder split words with it, so a change here affects both.
bool wordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A statement step that does not start once the call's time is up.
tellan::Result<database::QueryResult> step(database::Lease& lease, const std::string& sql,
                                           const std::vector<std::optional<std::string>>& params,
                                           Clock::time_point deadline) {
    // An expired deadline is reported as an ordinary failure, so callers handle it on the same
    // path as a server error and roll back.
    if (Clock::now() >= deadline) return tellan::fail("DATABASE", "timeout: context deadline exceeded");
    return lease->QueryParams(sql, params, deadline);
}

// Ends a transaction that was not committed, with no deadline.
void rollback(database::Lease& lease) {
    // The three tests make this callable after any failed step, including a failed BEGIN that
    // opened nothing. It does not go through step, because an expired deadline would then also
    // block the cleanup. The outcome is dropped, so the caller reports the first error.
    if (lease.valid() && lease->Healthy() && lease->InTransaction()) (void)lease->Exec("ROLLBACK");
}

std::string errorText(const tellan::CommandError& e) { return e.message; }

// Go's %q form of a text, which Python reads as the same string.
std::string pythonString(const std::string& s) { return textfmt::Quote(s); }

// A single-quoted Perl literal: backslashes and single quotes escaped.
std::string perlString(const std::string& s) {
    // Backslash and single quote are the only characters with a meaning inside a single-quoted
    // Perl string, so it's becomes 'it\'s' and all else, line breaks included, stands as it is.
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// The statement and hash building that give plperl code its $args from $args_json.
constexpr const char* kPerlArgsFromJSON =
    "my $args_rv = spi_exec_query(\"SELECT key, value FROM jsonb_each_text(\" . quote_literal($args_json) . \"::jsonb)\");\n"
    "my $args = {};\n"
    "foreach my $row (@{$args_rv->{rows}}) { $args->{$row->{key}} = $row->{value}; }\n";

// A JSON encoder in plain Perl for plperl, which cannot load the JSON module. Hash keys are sorted
// so that equal data gives equal text. Perl does not tell numbers from strings here, so a scalar
// that looks like a JSON number is written bare: 12 stays 12, while 007 fails the pattern and
// becomes "007". Backslashes are doubled before the other escapes are added; in the reverse order
// the added backslashes would be doubled too.
constexpr const char* kPerlToJSON =
    "sub _to_json {\n"
    "    my ($v) = @_;\n"
    "    return 'null' unless defined $v;\n"
    "    if (ref($v) eq 'HASH') {\n"
    "        return '{' . join(',', map { my $k = $_; $k =~ s/([\\\\\"])/\\\\$1/g; '\"' . $k . '\":' . _to_json($v->{$_}) } sort keys %$v) . '}';\n"
    "    }\n"
    "    if (ref($v) eq 'ARRAY') {\n"
    "        return '[' . join(',', map { _to_json($_) } @$v) . ']';\n"
    "    }\n"
    "    return $v if $v =~ /\\A-?(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\\z/;\n"
    "    my $s = $v;\n"
    "    $s =~ s/\\\\/\\\\\\\\/g;\n"
    "    $s =~ s/\"/\\\\\"/g;\n"
    "    $s =~ s/\\n/\\\\n/g;\n"
    "    $s =~ s/\\r/\\\\r/g;\n"
    "    $s =~ s/\\t/\\\\t/g;\n"
    "    return '\"' . $s . '\"';\n"
    "}\n";

// Builds the Perl mcp_return around an encoder, given as the Perl text that stands before the
// argument list. References are encoded, while plain scalars are stored unchanged, so a tool can
// return ready text. The doubled braces are fmt escapes for single ones in the Perl code.
std::string perlReturn(const char* encoder) {
    return fmt::format(
        "sub mcp_return {{\n"
        "    my ($result) = @_;\n"
        "    my $value = ref($result) ? {}($result) : $result;\n"
        "    my $literal = defined $value ? quote_literal($value) : 'NULL';\n"
        "    spi_exec_query(\"SELECT set_config('{}', \" . $literal . \", true)\");\n"
        "}}\n",
        encoder, kResultSetting);
}

std::string tsvText(const database::QueryResult& r) { return tsv::FormatResults(r.columns, r.rows); }

}  // namespace

// Two 64-bit values, each padded to 16 digits so that the length is fixed: 255 gives
// 00000000000000ff. Each thread has its own generator, so calls need no lock. The identifier goes
// into dollar-quote tags and function names, which keeps concurrent calls apart.
std::string newQuoteID() {
    static thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    return fmt::format("{:016x}{:016x}", gen(), gen());
}

std::string argumentsJSON(const json::Object& args) { return jsontext::Encode(json::Value(args)); }

std::shared_ptr<CustomToolExecutor> NewCustomToolExecutor(database::ClientPtr client,
                                                          const std::vector<std::string>& allowedLanguages) {
    // The constructor is private, so make_shared cannot reach it, but this friend can. Ownership
    // by a shared_ptr is required, because CreateTool calls shared_from_this.
    std::shared_ptr<CustomToolExecutor> e(new CustomToolExecutor());
    e->client_ = std::move(client);
    // Names are stored in lower case and isLanguageAllowed lowers its argument too, so PLpgSQL and
    // plpgsql are the same entry.
    for (const auto& l : allowedLanguages) e->languages_.insert(textfmt::ToLower(l));
    return e;
}

bool CustomToolExecutor::isLanguageAllowed(const std::string& language) const {
    return languages_.contains("*") || languages_.contains(textfmt::ToLower(language));
}

// False without a client, so a tool made without one is described as read-only. The SQL and DO
// paths use this to choose the transaction mode.
bool CustomToolExecutor::writable() const {
    return client_ && client_->AllowWritesFor(client_->GetDefaultConnection());
}

// Feeds only the annotations set in CreateTool; it does not decide how the transaction is opened.
// It leans towards reporting a write: on a writable connection, procedural tools count as writing
// whatever their code does.
bool customToolMayWrite(bool allowWrites, const ToolDefinition& def) {
    if (!allowWrites) return false;
    if (textfmt::ToLower(def.type) != "sql") return true;
    const std::string upper = textfmt::ToUpper(textfmt::TrimSpace(def.sql));
    // A statement that opens with anything else, WITH included, is reported as writing without a
    // look at its body.
    bool reading = false;
    for (const char* p : {"SELECT", "TABLE", "VALUES", "EXPLAIN", "SHOW"}) reading = reading || upper.starts_with(p);
    if (!reading) return true;
    // Words that make a statement with a reading start count as a write, such as EXPLAIN ANALYZE
    // DELETE or SELECT ... INTO.
    static const std::set<std::string> writes = {"INSERT", "UPDATE", "DELETE",   "MERGE", "CREATE", "DROP",
                                                 "ALTER",  "TRUNCATE", "GRANT", "REVOKE", "COPY",   "INTO"};
    // The text is scanned with its literals and comments in place, so the word delete in a literal
    // also counts as a write. Whole words are compared: updated_at is one word and does not match
    // UPDATE.
    const std::string all = textfmt::ToUpper(def.sql);
    for (std::size_t i = 0; i < all.size();) {
        if (!wordChar(all[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < all.size() && wordChar(all[j])) ++j;
        if (writes.contains(all.substr(i, j - i))) return true;
        i = j;
    }
    return false;
}

// Translates one property to its JSON schema form and calls itself for the element type of a list,
// so nested lists work to any depth. Empty descriptions and empty enums are left out instead of
// being sent as empty values.
json::Value convertPropertyToMCP(const definitions::ToolProperty& p) {
    json::Object o{{"type", p.type}};
    if (!p.description.empty()) o["description"] = p.description;
    if (p.default_value) o["default"] = *p.default_value;
    if (!p.enum_values.empty()) {
        json::Array e;
        for (const auto& v : p.enum_values) e.push_back(v);
        o["enum"] = std::move(e);
    }
    if (p.items) o["items"] = convertPropertyToMCP(*p.items);
    return o;
}

Tool CustomToolExecutor::CreateTool(const ToolDefinition& def) const {
    mcp::Tool t;
    t.name = def.name;
    t.description = def.description.empty() ? fmt::format("Custom {} tool", def.type) : def.description;
    json::Object props;
    for (const auto& [name, p] : def.input_schema.properties) props[name] = convertPropertyToMCP(p);
    t.inputSchema.properties = std::move(props);
    t.inputSchema.required = def.input_schema.required;
    mcp::ToolAnnotations a;
    // The hints are fixed when the tool is created, while the executing methods ask writable()
    // again on each call.
    if (customToolMayWrite(writable(), def)) {
        a.readOnlyHint = false;
        a.destructiveHint = true;
    } else {
        a.readOnlyHint = true;
    }
    t.annotations = a;
    // The handler can outlive the caller's reference to the executor, so it takes shared ownership
    // instead of capturing this.
    auto self = shared_from_this();
    Handler h = [self, def](const mcp::Context&, const json::Object& args) { return self->call(def, args); };
    return {std::move(t), std::move(h)};
}

// Turns the timeout into one absolute deadline and picks the method for the tool's type. All
// statements of the call share that deadline, so time spent on BEGIN is taken from what the main
// statement has left.
tellan::Result<mcp::ToolResponse> CustomToolExecutor::call(const ToolDefinition& def, const json::Object& args) const {
    std::chrono::nanoseconds limit = kDefaultTimeout;
    if (!def.timeout.empty()) {
        // A timeout that does not parse leaves the 30 second default in force and raises no error.
        auto d = textfmt::ParseDuration(def.timeout);
        if (d.ok()) limit = std::chrono::nanoseconds(d.nanos);
    }
    // The call's own deadline: the request's cancellation does not reach the statements.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    if (def.type == "sql") return executeSQLTool(def, args, deadline);
    if (def.type == "pl-do") return executePLDOTool(def, args, deadline);
    if (def.type == "pl-func") return executePLFuncTool(def, args, deadline);
    return mcp::NewToolError("unsupported tool type: " + def.type);
}

// Returns the highest number, not how many placeholders there are: a statement with $2 and $10
// gives 10, and buildSQLParams must then fill all ten positions. Without placeholders the result
// is 0.
std::size_t findMaxParamPlaceholder(const std::string& sql) {
    // Literals, quoted names, dollar-quoted bodies and comments are emptied first.
    const std::string masked = sqltext::Strip(sql).first;
    std::size_t most = 0;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        if (masked[i] != '$' || i + 1 >= masked.size() || masked[i + 1] < '0' || masked[i + 1] > '9') continue;
        // "a$1" is a name, not a parameter.
        if (i > 0 && (wordChar(masked[i - 1]) || masked[i - 1] == '$' ||
                      static_cast<unsigned char>(masked[i - 1]) >= 0x80)) continue;
        std::size_t j = i + 1, n = 0;
        while (j < masked.size() && masked[j] >= '0' && masked[j] <= '9') {
            // The cap keeps a long run of digits from overflowing the integer: n is at most
            // 1000000 before each multiplication.
            n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(masked[j] - '0'), 1000000);
            ++j;
        }
        most = std::max(most, n);
        // The loop's own increment then lands on the first character after the digits.
        i = j - 1;
    }
    return most;
}

// Position alone ties a placeholder to an argument. With required = [id] and the properties after,
// id and limit, $1 is id, $2 is after and $3 is limit. Adding an optional property can therefore
// shift the numbers of those that sort after it, and the tool's SQL must follow.
std::vector<std::optional<std::string>> buildSQLParams(const ToolDefinition& def, const json::Object& args,
                                                       std::size_t count) {
    std::vector<std::string> names = def.input_schema.required;
    // Optional properties follow in ascending name order, so each always lands in the
    // same place.
    for (const auto& [name, _] : def.input_schema.properties) {
        // Required names are usually listed among the properties as well; the search keeps them
        // from taking a second position.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // Gives each value the text form PostgreSQL reads for a parameter. A JSON null becomes SQL
    // NULL, which differs from the empty string.
    auto text = [](const json::Value& v) -> std::optional<std::string> {
        switch (v.kind()) {
            case json::Kind::null: return std::nullopt;
            case json::Kind::string: return v.as_string();
            case json::Kind::boolean: return std::string(v.as_bool() ? "true" : "false");
            case json::Kind::unsigned_integer: return std::to_string(v.as_u64());
            case json::Kind::signed_integer: return std::to_string(v.as_i64());
            case json::Kind::floating: {
                std::string out;
                jsontext::AppendFloat(out, v.as_f64());
                return out;
            }
            default: return jsontext::Encode(v, false);  // lists and objects as JSON text
        }
    };
    std::vector<std::optional<std::string>> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A placeholder numbered beyond the known names is bound to NULL, so the count sent still
        // matches the statement.
        if (i >= names.size()) {
            out.push_back(std::nullopt);
            continue;
        }
        const auto& name = names[i];
        // Presence decides here, not the value: an argument passed as an explicit null is sent as
        // NULL and does not fall back to the default.
        if (auto a = args.find(name); a != args.end()) {
            out.push_back(text(a->second));
            continue;
        }
        auto p = def.input_schema.properties.find(name);
        if (p != def.input_schema.properties.end() && p->second.default_value) out.push_back(text(*p->second.default_value));
        else out.push_back(std::nullopt);
    }
    return out;
}

// Runs the fixed statement in its own transaction, with the arguments bound as parameters and
// never pasted into the SQL. The parameters are built and checked before a connection is taken, so
// a bad argument costs no connection.
mcp::ToolResponse CustomToolExecutor::executeSQLTool(const ToolDefinition& def, const json::Object& args,
                                                     Clock::time_point deadline) const {
    if (!client_) return mcp::NewToolError("database client not available");
    auto params = buildSQLParams(def, args, findMaxParamPlaceholder(def.sql));
    for (const auto& p : params) {
        if (p && p->find('\0') != std::string::npos)
            return mcp::NewToolError("query execution failed: an argument holds a NUL byte, which PostgreSQL does not accept");
    }
    auto pool = client_->GetPoolFor(client_->GetDefaultConnection());
    if (!pool) return mcp::NewToolError("connection pool not available");
    auto lease = pool->Acquire();
    if (!lease) return mcp::NewToolError("failed to begin transaction: " + errorText(lease.error()));
    auto begin = step(*lease, writable() ? "BEGIN" : "BEGIN TRANSACTION READ ONLY", {}, deadline);
    if (!begin) {
        rollback(*lease);
        return mcp::NewToolError("failed to begin transaction: " + errorText(begin.error()));
    }
    auto rows = step(*lease, def.sql, params, deadline);
    if (!rows) {
        rollback(*lease);
        return mcp::NewToolError("query execution failed: " + errorText(rows.error()));
    }
    // The text is made before COMMIT but returned only once the commit succeeds, so a caller never
    // sees rows of a change that was not kept.
    std::string text = tsvText(*rows);
    auto commit = step(*lease, "COMMIT", {}, deadline);
    if (!commit) {
        rollback(*lease);
        return mcp::NewToolError("failed to commit transaction: " + errorText(commit.error()));
    }
    return mcp::NewToolSuccess(std::move(text));
}

// Puts language-specific code ahead of the tool's own code that defines args and, except in
// plpgsql, a function mcp_return for the result. The tool's code is passed to fmt as an argument,
// not as part of the format, so braces in it are left alone.
std::string wrapPLDOCode(const std::string& language, const std::string& code, const std::string& argsJSON,
                         const std::string& argsTag) {
    const std::string lang = textfmt::ToLower(language);
    if (lang == "plpgsql") {
        // The arguments sit in a dollar-quoted literal inside the dollar-quoted DO body. This
        // works because argsTag differs from the outer tag, so the inner literal does not end the
        // body. The block label lets the code write mcp_block.args when a column is also called
        // args.
        return fmt::format(
            "\n<<mcp_block>>\nDECLARE\n    args jsonb := {0}{1}{0}::jsonb;\n    result jsonb;\nBEGIN\n"
            "    -- To return a result, use: PERFORM set_config('{2}', result::text, true);\n{3}\nEND mcp_block;\n",
            argsTag, argsJSON, kResultSetting, code);
    }
    // JSON text is also a JavaScript expression, so the arguments are pasted in as an object
    // literal with no parsing step. The result is bound as $1 and needs no quoting.
    if (lang == "plv8") {
        return fmt::format(
            "\nvar args = {0};\n\nfunction mcp_return(result) {{\n"
            "    var value = (typeof result === 'string') ? result : JSON.stringify(result);\n"
            "    plv8.execute(\"SELECT set_config('{1}', $1, true)\", [value]);\n}}\n\n{2}\n",
            argsJSON, kResultSetting, code);
    }
    // The tool's code is placed at the outer indentation level, so its own top-level lines must
    // start without indentation.
    if (lang == "plpythonu" || lang == "plpython3u") {
        return fmt::format(
            "\nimport json\nargs = json.loads({0})\n\ndef mcp_return(result):\n"
            "    \"\"\"Return a result from this tool. Result will be JSON-encoded.\"\"\"\n"
            "    value = result if isinstance(result, str) else json.dumps(result)\n"
            "    plpy.execute(plpy.prepare(\"SELECT set_config('{1}', $1, true)\", [\"text\"]), [value])\n\n{2}\n",
            pythonString(argsJSON), kResultSetting, code);
    }
    if (lang == "plperlu") {
        return fmt::format("\nuse JSON;\nmy $args = JSON->new->decode({0});\n\n{1}\n{2}\n", perlString(argsJSON),
                           perlReturn("JSON->new->canonical->encode"), code);
    }
    // The snippet that builds $args reads $args_json, so that line has to come first. The values
    // come from jsonb_each_text and are flat text: a nested object arrives as its JSON text and a
    // null as undef. Under plperlu the JSON module decodes nested values into Perl structures
    // instead.
    if (lang == "plperl") {
        return fmt::format("\nmy $args_json = {0};\n{1}\n{2}\n{3}\n{4}\n", perlString(argsJSON), kPerlArgsFromJSON,
                           kPerlToJSON, perlReturn("_to_json"), code);
    }
    // Other languages get no args variable and no mcp_return, only a leading comment line. The
    // compact JSON escapes line breaks inside strings, so the comment cannot spill into the code.
    return "-- args: " + argsJSON + "\n" + code;
}

// Builds a DO statement with the arguments written into its text, because DO takes no parameters.
// The block runs, the result setting is read back in the same transaction, and then the
// transaction is committed.
tellan::Result<mcp::ToolResponse> CustomToolExecutor::executePLDOTool(const ToolDefinition& def,
                                                                      const json::Object& args,
                                                                      Clock::time_point deadline) const {
    if (!isLanguageAllowed(def.language))
        return mcp::NewToolError(fmt::format("PL language '{}' is not allowed for this database connection", def.language));
    if (!client_) return mcp::NewToolError("database client not available");
    auto pool = client_->GetPoolFor(client_->GetDefaultConnection());
    if (!pool) return mcp::NewToolError("connection pool not available");
    const std::string id = newQuoteID();
    // Two tags from one identifier: the outer one encloses the whole block, the inner one the
    // plpgsql arguments.
    const std::string codeTag = "$mcp_do_" + id + "$", argsTag = "$mcp_args_" + id + "$";
    const std::string argsText = argumentsJSON(args);
    // A tag inside the quoted text would end the quoting early and turn the rest into SQL. The
    // arguments are tested on their own first, so that the message can say whether they or the
    // tool's code caused the clash.
    if (argsText.find(codeTag) != std::string::npos || argsText.find(argsTag) != std::string::npos)
        return mcp::NewToolError("tool arguments conflict with the generated statement delimiters");
    const std::string wrapped = wrapPLDOCode(def.language, def.code, argsText, argsTag);
    if (wrapped.find(codeTag) != std::string::npos)
        return mcp::NewToolError("tool code conflicts with the generated statement delimiters");
    if (argsText.find('\0') != std::string::npos || wrapped.find('\0') != std::string::npos)
        return mcp::NewToolError("DO block execution failed: the block holds a NUL byte, which PostgreSQL does not accept");
    // The language name stands outside the quoted body as plain SQL; isLanguageAllowed has already
    // compared it with the configured list.
    const std::string statement = fmt::format("DO {0}\n{1}\n{0} LANGUAGE {2};", codeTag, wrapped, def.language);

    auto lease = pool->Acquire();
    if (!lease) return mcp::NewToolError("failed to begin transaction: " + errorText(lease.error()));
    auto begin = step(*lease, writable() ? "BEGIN" : "BEGIN TRANSACTION READ ONLY", {}, deadline);
    if (!begin) {
        rollback(*lease);
        return mcp::NewToolError("failed to begin transaction: " + errorText(begin.error()));
    }
    if (auto r = step(*lease, statement, {}, deadline); !r) {
        rollback(*lease);
        return mcp::NewToolError("DO block execution failed: " + errorText(r.error()));
    }
    // The setting was made local to the transaction, so it must be read before COMMIT, which
    // discards it. The second argument of current_setting gives NULL instead of an error when the
    // block never set a result.
    auto result = step(*lease, fmt::format("SELECT current_setting('{}', true)", kResultSetting), {}, deadline);
    if (!result) {
        rollback(*lease);
        // This is the one failure here returned as an error result and not as a tool response;
        // callers have to handle both forms.
        return tellan::fail("TOOLS", "failed to retrieve tool result: " + errorText(result.error()));
    }
    // Stays the answer when the block set no result or an empty one.
    std::string answer = "Tool executed successfully";
    if (!result->rows.empty() && !result->rows[0].empty()) {
        const auto& cell = result->rows[0][0];
        if (cell.kind != tsv::Cell::Kind::null && !cell.text.empty()) answer = formatJSONResult(cell.text);
    }
    if (auto c = step(*lease, "COMMIT", {}, deadline); !c) {
        rollback(*lease);
        return mcp::NewToolError("failed to commit transaction: " + errorText(c.error()));
    }
    return mcp::NewToolSuccess(std::move(answer));
}

std::string formatJSONResult(const std::string& text) {
    // A plain string passed to mcp_return, such as done, does not parse as JSON and is shown
    // unchanged.
    auto v = tellan::json::parse(text);
    if (!v) return text;
    return jsontext::EncodeIndent(*v);
}

// The counterpart of wrapPLDOCode for a real function. The arguments arrive as the function's
// parameter instead of in the text, and no mcp_return is added, because the code uses the
// language's own return.
std::string wrapPLFuncCode(const std::string& language, const std::string& code) {
    const std::string lang = textfmt::ToLower(language);
    if (lang == "plv8") return "\nvar argsObj = JSON.parse(args);\nvar args = argsObj;\n\n" + code + "\n";
    if (lang == "plperl") return std::string("\nmy $args_json = $_[0];\n") + kPerlArgsFromJSON + "\n" + code + "\n";
    if (lang == "plperlu")
        return "\nuse JSON;\nmy $args_json = $_[0];\nmy $args = JSON->new->decode($args_json);\n\n" + code + "\n";
    // Without the global statement, the assignment would make args a local name, and reading it on
    // the same line would fail.
    if (lang == "plpythonu" || lang == "plpython3u")
        // PL/Python also keeps every parameter in its own global list named args.
        return "\nimport json\nglobal args\nargs = json.loads(args[0] if isinstance(args, list) else args)\n\n" + code + "\n";
    return code;
}

// Prepares the create, call and drop statements together, so that all three use the same function
// name. That name has 49 characters, 17 of prefix and 32 of identifier, which is within
// PostgreSQL's limit of 63 bytes; a longer prefix has to respect it.
tellan::Result<plFuncSQL> buildPLFuncSQL(const ToolDefinition& def, const json::Object& args, const std::string& id) {
    const std::string name = "_mcp_custom_tool_" + id, tag = "$mcp_func_" + id + "$";
    const std::string wrapped = wrapPLFuncCode(def.language, def.code);
    // Only the code needs this test. The arguments are bound to $1 in the call and never stand
    // between the tags.
    if (wrapped.find(tag) != std::string::npos)
        return tellan::fail("TOOLS", "tool code conflicts with the generated statement delimiters");
    plFuncSQL out;
    out.argsJSON = argumentsJSON(args);
    out.createSQL = fmt::format("CREATE OR REPLACE FUNCTION {}(args jsonb) RETURNS {} AS {}\n{}\n{} LANGUAGE {};", name,
                                def.returns, tag, wrapped, tag, def.language);
    // A TABLE(...) function is called in FROM so that its columns come out separately; in the
    // select list each row would be one composite value. Other return types, SETOF included, take
    // the select list form, which gives SETOF one row per value.
    const bool table = textfmt::ToUpper(def.returns).starts_with("TABLE");
    out.callSQL = table ? fmt::format("SELECT * FROM {}($1::jsonb);", name) : fmt::format("SELECT {}($1::jsonb);", name);
    out.dropSQL = fmt::format("DROP FUNCTION IF EXISTS {}(jsonb);", name);
    return out;
}

mcp::ToolResponse CustomToolExecutor::executePLFuncTool(const ToolDefinition& def, const json::Object& args,
                                                        Clock::time_point deadline) const {
    if (!isLanguageAllowed(def.language))
        return mcp::NewToolError(fmt::format("PL language '{}' is not allowed for this database connection", def.language));
    if (!client_) return mcp::NewToolError("database client not available");
    // PostgreSQL refuses CREATE FUNCTION in a read-only transaction, so the call is turned down
    // here with advice instead of failing at the server. It is also why the BEGIN below needs no
    // read-only form.
    if (!writable()) {
        return mcp::NewToolError(
            "pl-func tools create a temporary function and therefore require a database connection configured with "
            "allow_writes: true; use a pl-do tool on a read-only connection");
    }
    auto pool = client_->GetPoolFor(client_->GetDefaultConnection());
    if (!pool) return mcp::NewToolError("connection pool not available");
    auto sql = buildPLFuncSQL(def, args, newQuoteID());
    if (!sql) return mcp::NewToolError(sql.error().message);
    if (sql->createSQL.find('\0') != std::string::npos || sql->argsJSON.find('\0') != std::string::npos)
        return mcp::NewToolError("failed to create function: the statement holds a NUL byte, which PostgreSQL does not accept");

    auto lease = pool->Acquire();
    if (!lease) return mcp::NewToolError("failed to begin transaction: " + errorText(lease.error()));
    if (auto b = step(*lease, "BEGIN", {}, deadline); !b) {
        rollback(*lease);
        return mcp::NewToolError("failed to begin transaction: " + errorText(b.error()));
    }
    // The function exists only inside this uncommitted transaction, so other sessions do not see
    // it.
    if (auto c = step(*lease, sql->createSQL, {}, deadline); !c) {
        rollback(*lease);
        return mcp::NewToolError("failed to create function: " + errorText(c.error()));
    }
    auto rows = step(*lease, sql->callSQL, {sql->argsJSON}, deadline);
    if (!rows) {
        (void)step(*lease, sql->dropSQL, {}, deadline);
        rollback(*lease);  // also removes the function
        return mcp::NewToolError("function execution failed: " + errorText(rows.error()));
    }
    std::string text = tsvText(*rows);
    (void)step(*lease, sql->dropSQL, {}, deadline);
    // If the time ran out before the drop, this step meets the same deadline and fails too, and
    // the rollback then removes the function.
    if (auto c = step(*lease, "COMMIT", {}, deadline); !c) {
        rollback(*lease);
        return mcp::NewToolError("failed to commit transaction: " + errorText(c.error()));
    }
    return mcp::NewToolSuccess(std::move(text));
}

}  // namespace movrel::tools
