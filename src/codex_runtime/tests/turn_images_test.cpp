// Real turns with images: the program, Node.js running the host, Codex 0.159.2 and the gateway
// fixture. The images reach the model as input images; a fresh thread is also given the
// history's; a model that reads no images refuses them.
#include "tellan/base/json/record.hpp"
#include "turn_world.hpp"

namespace tellan::codex_runtime::testing {
namespace turn_images_test {

// The image tests differ in this value: with "image" among the input modalities the turn goes
// through, while the refusal test below leaves the fixture's own capabilities in place and gets
// CHANNEL_IMAGE_UNSUPPORTED.
constexpr const char* kImageModel =
    R"({"model":"deepseek-flash","contextWindow":128000,"maxOutputTokens":8192,"providerName":"Tellan hosted model","inputModalities":["text","image"]})";

// Counts matches that don't overlap, since the search resumes after the whole match: "aa" occurs
// twice in "aaaa". The part must not be empty, because the position would then never advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The image URLs of the model request's input images, in order.
std::vector<std::string> input_images(const std::string& body) {
    std::vector<std::string> out;
    const json::Value request = json::parse(body).value()["request"];
    // A std::function, because the lambda calls itself by name. An array is walked item by item
    // and then leaves at the object check; strings and numbers leave there too.
    std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
        if (v.is_array())
            for (const auto& item : v.as_array()) walk(item);
        if (!v.is_object()) return;
        // The type is looked for at every depth, so the result doesn't depend on which message or
        // content list wraps the image.
        if (const json::Value* type = v.find("type"); type && *type == json::Value("input_image"))
            out.push_back(v["image_url"].as_string());
        for (const auto& [key, member] : v.as_object()) walk(member);
    };
    walk(request["input"]);
    return out;
}

TEST(TurnImages, ReachTheModelAsInputImagesAndAFreshThreadAlsoGetsTheHistorys) {
    if (sandbox_hides_build_tree())
        GTEST_SKIP() << "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
    World world("images");
    world.gateway.capabilities = kImageModel;
    const auto earlier = add_image(world, 40);
    const auto now = add_image(world, 200);
    json::Value args = world.turn_args(uuid(50), 1, "what is on these?");
    // The history names an image as an object with an id, while the turn's own images below are
    // plain id strings.
    args["history"] = json::parse(R"([{"role":"user","text":"an older picture","images":[{"id":")" + earlier.id +
                                  R"("}]},{"role":"assistant","text":"noted"}])")
                          .value();
    args["images"] = json::Value(json::Array{json::Value(now.id)});
    world.gateway.script_generation(text_answer("two grey squares"));
    auto first = world.call("codex_turn", args).get();
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(reply_value(first)["text"].as_string(), "two grey squares");
    auto bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    ASSERT_EQ(bodies.size(), 1u);
    // Comparing whole vectors pins the order as well as the number: the history's image comes
    // first, then the turn's own.
    EXPECT_EQ(input_images(bodies[0]), (std::vector<std::string>{image_url(world, earlier), image_url(world, now)}));
    EXPECT_TRUE(image_url(world, now).starts_with("data:image/png;base64,"));
    // Both are the conversation's sent images now.
    EXPECT_EQ(image_marker(world, earlier.id), kConversation);
    // The marker is set for the history's image and for the turn's own alike.
    EXPECT_EQ(image_marker(world, now.id), kConversation);

    // The thread is known: the history's image is not attached a second time.
    const auto third = add_image(world, 90);
    // A new run id on the same conversation, which is why the thread already exists for this turn.
    args = world.turn_args(uuid(51), 2, "and this one?");
    args["history"] = json::parse(R"([{"role":"user","text":"an older picture","images":[{"id":")" + earlier.id +
                                  R"("}]}])")
                          .value();
    args["images"] = json::Value(json::Array{json::Value(third.id)});
    world.gateway.script_generation(text_answer("a darker one"));
    auto second = world.call("codex_turn", args).get();
    ASSERT_TRUE(second.ok) << second.json;
    bodies = world.gateway.bodies("POST /api/agent/codex/generations/stream");
    ASSERT_EQ(bodies.size(), 2u);
    // One occurrence is the copy the thread kept from the first turn. None would mean the thread
    // lost it, two that the history was attached again.
    EXPECT_EQ(occurrences(bodies[1], image_url(world, earlier)), 1u);
    // The thread's earlier images come before it in the request, so the new one is looked for at
    // the end.
    EXPECT_EQ(input_images(bodies[1]).back(), image_url(world, third));
}

TEST(TurnImages, AModelThatReadsNoImagesRefusesThemAndTheyStayTheConversations) {
    World world("images-refused");
    const auto image = add_image(world, 120);
    json::Value args = world.turn_args(uuid(52), 1);
    args["images"] = json::Value(json::Array{json::Value(image.id)});
    auto refused = world.call("codex_turn", args).get();
    // The whole reply is compared, so a change of the code or of the message shows here.
    EXPECT_EQ(refused.json,
              R"({"code":"CHANNEL_IMAGE_UNSUPPORTED","message":"当前模型不支持读取图片，附件已保留，请选择支持图片的模型后发送"})");
    // The refused turn still leaves the image marked as the conversation's, as the message
    // promises.
    EXPECT_EQ(image_marker(world, image.id), kConversation);
    EXPECT_EQ(world.gateway.count("POST /api/agent/codex/generations/stream"), 0);

    // The turn's own images are checked before anything runs: nine, another conversation's, or
    // an id that is not one.
    const std::string other = "0f0e8a52-1c1d-4f7e-9a0b-3c2d1e0f9a12";
    // This image is stored under the other conversation, while the turns below don't name that
    // one.
    const auto elsewhere = add_image(world, 10, other);
    struct Case {
        std::vector<std::string> ids;
        std::string code;
    };
    // Nine copies of one valid id show that repeats count towards the limit. The other two ids
    // share one code, so a caller can't tell a foreign image from a malformed id.
    const Case cases[] = {{std::vector<std::string>(9, image.id), "IMAGE_LIMIT"},
                          {{elsewhere.id}, "IMAGE_NOT_FOUND"},
                          {{"not-an-image"}, "IMAGE_NOT_FOUND"}};
    int run = 53;
    for (const auto& c : cases) {
        // Each case gets its own run id (53, 54, 55), so no case can be answered from an earlier
        // run.
        args = world.turn_args(uuid(run++), 1);
        args["images"] = json::to_value(c.ids);
        auto reply = world.call("codex_turn", args).get();
        EXPECT_FALSE(reply.ok);
        EXPECT_NE(reply.json.find(c.code), std::string::npos) << reply.json;
    }
    // An empty marker shows that the refused turn did not claim the other conversation's image.
    EXPECT_EQ(image_marker(world, elsewhere.id), "");
}

}  // namespace turn_images_test
}  // namespace tellan::codex_runtime::testing
