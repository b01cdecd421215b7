// The Voyage AI provider against a loopback embeddings and rerank fixture.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.hpp"
#include "llm/provider/voyage/voyage.hpp"
#include "tellan/base/json/reader.hpp"

namespace llm::voyage {
namespace {

using llm::testing::Fixture;
using llm::testing::QuickOptions;

const std::string kKey = "pa-test0123456789abcdefghijklmnop";

// The given model becomes the client's default and shows up as "model" in the request bodies
// checked below. An empty model is passed on as it is, which the refusal test uses. A client that
// can't be made is reported with the provider's own error text.
std::unique_ptr<Client> client_for(const std::string& url, const std::string& model = "voyage-3.5") {
    Options o = QuickOptions(url, kKey);
    o.Model = model;
    auto c = NewClient("voyage", o);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
}

// Answers embeddings with the items a request's first input names: "0,1" gives items 0 and 1.
void serve(Fixture& f) {
    // The first input string steers the answer, so one handler plays both the good and the broken
    // server. A body without "input" falls back to "0", a single item at index 0.
    auto embed = [](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        auto v = tellan::json::parse(req.body);
        std::string first = v->find("input") ? (*v)["input"].as_array().at(0).as_string() : "0";
        // The prefix is seven characters long, so "status:400" answers with status 400. The
        // "detail" text comes back at the end of the client's error message.
        if (first.starts_with("status:")) {
            res.status = std::stoi(first.substr(7));
            res.set_content(R"({"detail":"bad input"})", "application/json");
            return;
        }
        std::string data;
        // The end counts as a comma too. For "0,1" the first round takes "0" and moves to 2, the
        // second finds no comma, takes "1" up to the size 3 and moves to 4, which ends the loop.
        for (std::size_t at = 0; at <= first.size();) {
            std::size_t comma = std::min(first.find(',', at), first.size());
            if (!data.empty()) data += ",";
            // Each piece is used twice, as the whole part of the vector's number and as the index:
            // "1" gives the embedding [1.5] at index 1. A value therefore tells which item it came
            // from.
            data += R"({"embedding":[)" + first.substr(at, comma - at) + R"(.5],"index":)" + first.substr(at, comma - at) + "}";
            at = comma + 1;
        }
        res.set_content(R"({"data":[)" + data + R"(],"usage":{"total_tokens":3}})", "application/json");
    };
    f.Post("/v1/embeddings", embed);
    f.Post("/v1/multimodalembeddings", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"data":[{"embedding":[1],"index":0}],"usage":{"total_tokens":2}})", "application/json");
    });
    // The second document is ranked first and only that entry carries its text, so a client that
    // sorted by index or filled in results by position would be noticed.
    f.Post("/v1/rerank", [](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
        res.set_content(R"({"data":[{"index":1,"relevance_score":0.9,"document":"b"},{"index":0,"relevance_score":0.1}],)"
                        R"("usage":{"total_tokens":5}})",
                        "application/json");
    });
}

TEST(Voyage, Embeddings) {
    Fixture f;
    serve(f);
    f.start();
    auto c = client_for(f.url("/v1"));
    struct Case {
        std::vector<std::string> texts;
        std::string error;
    };
    // Each of the first three cases sends two texts, so exactly the indexes 0 and 1 must come
    // back. "0" leaves index 1 without a vector, and "0,2" names an index past the end.
    for (const Case& k : std::vector<Case>{
             {{"0,1", "x"}, ""},
             {{"0", "x"}, "voyage: missing embedding at index 1"},
             {{"0,2", "x"}, "voyage: embedding index out of range"},
             {{"status:400"}, "voyage (400): voyage: HTTP 400: bad input"},
         }) {
        auto r = c->EmbedBatch(Context::Background(), k.texts);
        if (k.error.empty()) {
            ASSERT_TRUE(r) << r.error().Text();
            EXPECT_EQ(*r, (std::vector<Embedding>{{0.5}, {1.5}}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Text(), k.error);
        }
    }
    // The first request recorded belongs to the first case, so the successful case must stay at
    // the head of the list.
    EXPECT_EQ(f.received().front().body, R"({"input":["0,1","x"],"model":"voyage-3.5"})");
    EXPECT_EQ(f.received().front().header("Authorization"), "Bearer " + kKey);
    // Four batches have run by now and three of them failed, two after an answer that also
    // reported 3 tokens. The total still has to be 3.
    EXPECT_EQ(c->Usage().TotalTokens, 3);

    MultimodalEmbedRequest mm;
    // The image is given as raw bytes, here the three letters "png", and the client encodes them:
    // "cG5n" in the expected body is their base64 form. The MIME type doesn't appear in that body.
    mm.Inputs = {{{{"text", "cat"}, {"image_base64", "", "", "png", "image/png"}}}};
    auto ext = std::make_shared<Extension>();
    ext->InputType = "query";
    ext->OutputDimension = 256;
    mm.Extensions = {ext};
    auto v = c->EmbedMultimodal(Context::Background(), mm);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(f.received().back().body,
              R"({"inputs":[{"content":[{"type":"text","text":"cat"},{"type":"image_base64","image_base64":"cG5n"}]}],)"
              R"("model":"voyage-3.5","input_type":"query","output_dimension":256})");
    // The count is taken before the bad request and compared after it, which proves that an
    // unknown content type is refused without anything being sent.
    std::size_t sent = f.count();
    mm.Inputs[0].Content.push_back({"video"});
    EXPECT_EQ(c->EmbedMultimodal(Context::Background(), mm).error().Text(),
              "voyage: unsupported multimodal content type \"video\"");
    EXPECT_EQ(f.count(), sent);
}

TEST(Voyage, RerankModelsPingAndRefusals) {
    Fixture f;
    serve(f);
    f.start();
    auto c = client_for(f.url("/v1"), "rerank-2.5");
    // Results are expected in the server's order, best score first, with Index pointing back into
    // the documents sent: index 1 is "b".
    auto r = c->Rerank(Context::Background(), {"q", {"a", "b"}});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Results.size(), 2u);
    EXPECT_EQ(r->Results[0].Index, 1);
    EXPECT_EQ(r->Results[0].Document, "b");
    EXPECT_DOUBLE_EQ(r->Results[0].RelevanceScore, 0.9);
    EXPECT_EQ(r->Usage.TotalTokens, 5);
    EXPECT_EQ(f.received().back().body, R"({"query":"q","documents":["a","b"],"model":"rerank-2.5"})");

    // Several capabilities narrow the list: a model must have all of those named. No option at all
    // gives the whole list of 12.
    auto ids = [&](ListModelsOptions o) { return *c->ListModels(Context::Background(), o); };
    EXPECT_EQ(ids({WithCapabilities({"reranking"})}), (std::vector<std::string>{"rerank-2.5", "rerank-2.5-lite"}));
    EXPECT_EQ(ids({WithCapabilities({"embeddings", "multimodal_embeddings"})}), (std::vector<std::string>{"voyage-multimodal-3"}));
    EXPECT_EQ(ids({}).size(), 12u);

    struct Case {
        int status;
        bool fails;
    };
    // Ping's result converts to true when it holds an error. A 422 counts as a reachable service
    // with an accepted key, while 401 and 503 are failures. Each status gets its own fixture, so
    // the first request recorded there is that ping's.
    for (const Case& k : std::vector<Case>{{422, false}, {401, true}, {503, true}}) {
        Fixture p;
        p.Post("/v1/embeddings", [k](const ::tellan::testing::Request&, ::tellan::testing::Response& res) { res.status = k.status; });
        p.start();
        Options o = QuickOptions(p.url("/v1"), kKey);
        // Without this the client could send the 503 case again before reporting it.
        o.Retry.Disabled = true;
        auto pc = std::move(*NewClient("voyage", o));
        EXPECT_EQ(static_cast<bool>(pc->Ping(Context::Background())), k.fails) << k.status;
        EXPECT_NE(p.received().at(0).body.find("voyage-3.5-lite"), std::string::npos);
    }

    EXPECT_TRUE(Is(c->Chat(Context::Background(), {}).error(), ErrNotSupported));
    EXPECT_TRUE(Is(client_for(f.url("/v1"), "")->Rerank(Context::Background(), {}).error(), ErrInvalidRequest));
    ::unsetenv("VOYAGE_API_KEY");
    // The options carry no key, so the environment is the remaining source. The variable is
    // cleared first, or a key set on the machine running the test would let the creation succeed,
    // as the check after this one shows. It is cleared again at the end so that no later test
    // inherits it.
    EXPECT_EQ(NewClient("voyage", Options{}).error().Text(),
              "voyage: Voyage API key is required (Options.APIKey or VOYAGE_API_KEY)");
    ::setenv("VOYAGE_API_KEY", "pa-from-environment", 1);
    EXPECT_TRUE(NewClient("voyage", Options{}));
    ::unsetenv("VOYAGE_API_KEY");
}

}  // namespace
}  // namespace llm::voyage
