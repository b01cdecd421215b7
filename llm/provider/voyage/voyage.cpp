/*
 * Turns embedding and reranking calls into JSON requests to the Voyage HTTP API and turns the
 * replies back into the library's types; chat is refused. Each request body is built in memory and
 * sent through postJSON, which maps transport failures and non-2xx statuses to provider errors.
 * Text and multimodal embeddings then go through place, which puts the vectors back in input order
 * and checks that none is missing. Per-request options come from a Voyage extension attached to
 * the request. The model, key and base URL are held by the base client, and New must settle the
 * key and URL before a client exists.
 */
#include "llm/provider/voyage/voyage.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "llm/provider/common.hpp"
#include "tellan/base/base64.hpp"

namespace llm::voyage {
namespace {

using llm::provider::BaseClient;
using llm::provider::Int;
using llm::provider::Items;
namespace json = llm::provider::json;
using llm::provider::KindOfStatus;
using llm::provider::Member;
using llm::provider::Number;
using llm::provider::ResolveBaseURL;
using llm::provider::String;

constexpr const char* kProvider = "voyage";

// A fixed table, so listing models needs no request. The model set on a client is not checked
// against it, so an id absent here can still be sent. The rerankers have dimension 0 because they
// return scores, not vectors.
std::vector<ModelInfo> voyageCatalog() {
    auto m = [](const char* id, std::int64_t window, std::int64_t dims, std::vector<ModelCapability> caps) {
        ModelInfo i;
        i.ID = id;
        i.ContextWindow = window;
        i.Dimensions = dims;
        i.Capabilities = std::move(caps);
        return i;
    };
    return {m("voyage-3.5", 32000, 1024, {"embeddings"}),
            m("voyage-3.5-lite", 32000, 1024, {"embeddings"}),
            m("voyage-3-large", 32000, 1024, {"embeddings"}),
            m("voyage-3", 32000, 1024, {"embeddings"}),
            m("voyage-3-lite", 32000, 512, {"embeddings"}),
            m("voyage-code-3", 32000, 1024, {"embeddings"}),
            m("voyage-finance-2", 32000, 1024, {"embeddings"}),
            m("voyage-law-2", 16000, 1024, {"embeddings"}),
            m("voyage-2", 4000, 1024, {"embeddings"}),
            m("voyage-multimodal-3", 32000, 1024, {"embeddings", "multimodal_embeddings"}),
            m("rerank-2.5", 8000, 0, {"reranking"}),
            m("rerank-2.5-lite", 8000, 0, {"reranking"})};
}

// Picks the first entry that has both the provider name and the right type. Null entries and other
// providers' extensions are passed over, and an entry with the right name but another type does
// not stop the search. The result is a copy, so it does not depend on the request's lifetime.
template <class Req>
std::optional<Extension> findExtension(const Req& req) {
    for (const auto& e : req.Extensions) {
        if (!e || e->ProviderName() != kProvider) continue;
        if (auto* x = dynamic_cast<const Extension*>(e.get())) return *x;
    }
    return std::nullopt;
}

// Writes keys into an object the caller has already opened and must close. Unset options are left
// out so that the server's defaults apply. Truncation is an optional, so an explicit false is
// still sent, whereas a dimension of 0 counts as unset.
void writeEmbedOptions(json::Writer& w, const std::optional<Extension>& ext) {
    if (!ext) return;
    if (!ext->InputType.empty()) {
        w.key("input_type");
        w.string(ext->InputType);
    }
    if (ext->Truncation) {
        w.key("truncation");
        w.boolean(*ext->Truncation);
    }
    if (ext->OutputDimension != 0) {
        w.key("output_dimension");
        w.i64(ext->OutputDimension);
    }
    if (!ext->OutputDtype.empty()) {
        w.key("output_dtype");
        w.string(ext->OutputDtype);
    }
}

class VoyageClient : public BaseClient {
public:
    VoyageClient(const Options& o, std::string url) : BaseClient(kProvider, o, std::move(url)) {}

    Result<ChatResponse> Chat(const Context&, const ChatRequest&) override {
        return Fail(notSupported("Voyage does not support chat completions"));
    }
    Result<Stream> ChatStream(const Context&, const ChatRequest&) override {
        return Fail(notSupported("Voyage does not support chat completions"));
    }

    // Sends a batch of one. On success place returns exactly one non-empty vector for it, so
    // taking element 0 needs no further check.
    Result<Embedding> Embed(const Context& ctx, const std::string& text) override {
        auto r = embed(ctx, {text}, model_);
        if (!r) return Fail(r.error());
        return std::move((*r)[0]);
    }
    Result<std::vector<Embedding>> EmbedBatch(const Context& ctx, const std::vector<std::string>& texts) override {
        return embed(ctx, texts, model_);
    }

    // Each input may mix text and image parts but yields a single vector, so the reply is checked
    // against the number of inputs, not of parts. For example, two inputs with three parts each
    // must give two vectors.
    Result<std::vector<Embedding>> EmbedMultimodal(const Context& ctx, const MultimodalEmbedRequest& req) override {
        if (model_.empty()) return Fail(missingModel());
        std::string body;
        {
            json::Writer w(body);
            w.begin_object();
            w.key("inputs");
            w.begin_array();
            for (const auto& in : req.Inputs) {
                w.begin_object();
                w.key("content");
                w.begin_array();
                for (const auto& part : in.Content) {
                    w.begin_object();
                    w.key("type");
                    if (part.Type == "text") {
                        w.string("text");
                        // A part with an empty payload is still sent, with its type alone; the
                        // same holds for both image kinds below.
                        if (!part.Text.empty()) {
                            w.key("text");
                            w.string(part.Text);
                        }
                    } else if (part.Type == "image_url") {
                        w.string("image_url");
                        if (!part.ImageURL.empty()) {
                            w.key("image_url");
                            w.string(part.ImageURL);
                        }
                    } else if (part.Type == "image_base64") {
                        w.string("image_base64");
                        if (!part.ImageData.empty()) {
                            w.key("image_base64");
                            // ImageData holds raw bytes, which JSON cannot carry, so they are
                            // encoded here; every 3 bytes become 4 characters.
                            w.string(tellan::base64::encode(part.ImageData));
                        }
                    } else {
                        // One unknown part type fails the whole call before anything is sent; the
                        // half-written body is dropped.
                        return Fail(NewProviderError(ErrInvalidRequest, 0,
                                                     fmt::format("unsupported multimodal content type \"{}\"", part.Type),
                                                     kProvider));
                    }
                    w.end_object();
                }
                w.end_array();
                w.end_object();
            }
            w.end_array();
            w.key("model");
            w.string(model_);
            writeEmbedOptions(w, findExtension(req));
            w.end_object();
        }
        auto v = postJSON(ctx, "/multimodalembeddings", body);
        if (!v) return Fail(v.error());
        return place(*v, req.Inputs.size());
    }

    // Results keep the order of the reply. Each carries an index from the server, which is how a
    // caller matches a score to its document.
    Result<RerankResponse> Rerank(const Context& ctx, const RerankRequest& req) override {
        if (model_.empty()) return Fail(missingModel());
        std::string body;
        {
            json::Writer w(body);
            w.begin_object();
            w.key("query");
            w.string(req.Query);
            w.key("documents");
            w.begin_array();
            for (const auto& d : req.Documents) w.string(d);
            w.end_array();
            w.key("model");
            w.string(model_);
            if (req.TopK) {
                w.key("top_k");
                w.i64(*req.TopK);
            }
            // Rerank writes its own options instead of using writeEmbedOptions, whose input type
            // and output settings concern embeddings.
            auto ext = findExtension(req);
            if (ext && ext->ReturnDocuments) {
                w.key("return_documents");
                w.boolean(*ext->ReturnDocuments);
            }
            if (ext && ext->Truncation) {
                w.key("truncation");
                w.boolean(*ext->Truncation);
            }
            w.end_object();
        }
        auto v = postJSON(ctx, "/rerank", body);
        if (!v) return Fail(v.error());
        RerankResponse resp;
        for (const auto& d : Items(*v, "data"))
            resp.Results.push_back({Int(d, "index"), Number(d, "relevance_score"), String(d, "document")});
        if (const json::Value* u = Member(*v, "usage")) resp.Usage.TotalTokens = Int(*u, "total_tokens");
        addUsage(resp.Usage);
        return resp;
    }

    Result<std::vector<ModelInfo>> ListModelsWithMetadata(const Context&, const ListModelsOptions& opts) override {
        return FilterModelInfos(voyageCatalog(), opts);
    }

    // Embeds a tiny text to test the connection and the key. With no model set it falls back to a
    // fixed one, so a missing model does not fail the ping.
    Error Ping(const Context& ctx) override {
        auto r = embed(ctx, {"."}, model_.empty() ? std::string("voyage-3.5-lite") : model_);
        if (r) return Error();
        const auto* pe = As<ProviderError>(r.error());
        if (!pe) return r.error();
        // These two statuses mean the key was refused. Other 4xx replies, such as 404 or 429,
        // count as a successful ping because the server was reached and did not reject the key.
        // Everything else, including 5xx and failures with status 0, is returned as an error. This
        // test must come before the range test below, which also covers 401 and 403.
        if (pe->StatusCode == 401 || pe->StatusCode == 403) return r.error();
        if (pe->StatusCode >= 400 && pe->StatusCode <= 499) return Error();
        return r.error();
    }

private:
    Error missingModel() const { return NewProviderError(ErrInvalidRequest, 0, "Voyage requires Options.Model", kProvider); }

    // Takes the model as an argument so that Ping can pass its fallback without changing model_.
    Result<std::vector<Embedding>> embed(const Context& ctx, const std::vector<std::string>& texts, const std::string& model) {
        if (model.empty()) return Fail(missingModel());
        std::string body;
        {
            json::Writer w(body);
            w.begin_object();
            w.key("input");
            w.begin_array();
            for (const auto& t : texts) w.string(t);
            w.end_array();
            w.key("model");
            w.string(model);
            w.end_object();
        }
        auto v = postJSON(ctx, "/embeddings", body);
        if (!v) return Fail(v.error());
        return place(*v, texts.size());
    }

    // Orders vectors by the index in each item, not by their position in the reply. With count 3
    // and items indexed 2, 0, 1, the vectors land in slots 2, 0, 1; an index of 3 or -1 is an
    // error. A repeated index overwrites the earlier vector.
    Result<std::vector<Embedding>> place(const json::Value& v, std::size_t count) {
        std::vector<Embedding> out(count);
        for (const auto& item : Items(v, "data")) {
            std::int64_t i = Int(item, "index");
            if (i < 0 || static_cast<std::size_t>(i) >= count)
                return Fail(NewProviderError(ErrProviderError, 0, "embedding index out of range", kProvider));
            Embedding e;
            for (const auto& x : Items(item, "embedding")) e.push_back(x.is_number() ? x.to_f64() : 0.0);
            out[static_cast<std::size_t>(i)] = std::move(e);
        }
        // An empty slot means no usable vector came for that input. With count 2 and two items
        // both indexed 0, slot 1 stays empty and the call fails, so callers never get a partial
        // batch.
        for (std::size_t i = 0; i < count; ++i)
            if (out[i].empty())
                return Fail(NewProviderError(ErrProviderError, 0, fmt::format("missing embedding at index {}", i), kProvider));
        // Reached only once the whole reply has been accepted, so a rejected reply adds no usage
        // here.
        if (const json::Value* u = Member(v, "usage")) addUsage({0, 0, Int(*u, "total_tokens"), 0, 0});
        return out;
    }

    Result<json::Value> postJSON(const Context& ctx, const std::string& path, const std::string& body) {
        httpclient::Headers h;
        h.Set("Content-Type", "application/json");
        h.Set("Authorization", "Bearer " + apiKey_);
        json::Value v;
        auto r = httpclient::DoJSON(ctx, *httpClient_, "POST", baseURL_ + path, h, body, &v);
        // Checked before the status, because an error here means there is no usable parsed reply,
        // whatever the status. The key is removed from the text since error messages may end up in
        // logs.
        if (r.Err)
            return Fail(NewProviderError(ErrProviderError, r.Status, redact::Message(r.Err.Text(), {apiKey_}), kProvider));
        if (r.Status >= 200 && r.Status <= 299) return v;
        return Fail(NewProviderError(KindOfStatus(r.Status), r.Status, errorMessage(r.Status, r.Body), kProvider));
    }

    // Looks for a "detail" string first, then for "message" inside "error". A 400 with
    // {"detail":"bad input"} gives "voyage: HTTP 400: bad input"; a body that is not JSON, such as
    // a proxy's HTML page, gives just "voyage: HTTP 502".
    std::string errorMessage(int status, const std::string& body) const {
        std::string text;
        if (auto v = json::parse(body); v) {
            text = String(*v, "detail");
            if (text.empty())
                if (const json::Value* e = Member(*v, "error")) text = String(*e, "message");
        }
        text = redact::Message(text, {apiKey_});
        if (text.empty()) return fmt::format("voyage: HTTP {}", status);
        return fmt::format("voyage: HTTP {}: {}", status, text);
    }
};

}  // namespace

// A key in the options wins over the environment variable, which is read only when the option is
// empty. A variable that is set but empty still ends in the missing-key error. The caller's
// options are not changed, since the key is filled in on a copy.
Result<std::unique_ptr<Client>> New(const Options& options) {
    Options o = options.WithDefaults();
    if (o.APIKey.empty())
        if (const char* env = std::getenv("VOYAGE_API_KEY")) o.APIKey = env;
    if (o.APIKey.empty())
        return Fail(NewProviderError(ErrInvalidRequest, 0, "Voyage API key is required (Options.APIKey or VOYAGE_API_KEY)",
                                     kProvider));
    auto url = ResolveBaseURL(o, kProvider, DefaultBaseURL);
    if (!url) return Fail(url.error());
    return std::make_unique<VoyageClient>(o, *url);
}

}  // namespace llm::voyage
