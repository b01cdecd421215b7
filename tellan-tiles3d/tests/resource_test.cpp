// Address checks, keys and reference registration.
#include <gtest/gtest.h>

#include "tellan/tiles3d/connection_rule.hpp"
#include "tellan/tiles3d/resource.hpp"

namespace tellan::tiles3d {
namespace {

// Builds a context whose current document is the root itself, so references resolve against `root`
// and count as one step below it. `carry` turns on handing the root's query on to them.
ReferenceContext context_at(const std::string& root, bool carry = false) {
    ReferenceContext c;
    c.root_url = root;
    c.current = root_request(root);
    c.carry_query = carry;
    return c;
}

// The scheme is compared without regard to case and has to be HTTP or HTTPS. User information is
// refused even when the name before the colon is empty, as in ":pw@", and a relative address fails
// because no base is given to resolve it.
TEST(ResourceUrl, AddressRule) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://example.com/t.json", true},     {"HTTP://example.com/t.json", true},
        {"ftp://example.com/t.json", false},      {"file:///tmp/t.json", false},
        {"https://user@example.com/t", false},    {"https://:pw@example.com/t", false},
        {"relative/t.json", false},
    };
    for (const auto& c : cases) {
        auto r = validate_resource_url(c.url);
        EXPECT_EQ(r.has_value(), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_EQ(r.error(), "3D Tiles resources require HTTP(S) without URL user information");
        }
    }
}

// The registrations share one context and its queue grows from step to step, so their order
// matters: the queue must still be empty after the two data forms, and entry 0 is the first
// address registered after them.
TEST(ResourceUrl, RegistrationNamesQueuesAndCarriesQuery) {
    auto c = context_at("https://a.example/set/tileset.json?k=1&v=2", true);
    const WorldTransform t = kIdentity;
    // data: stays and queues nothing; DATA: is an address and fails.
    EXPECT_EQ(*register_resource_reference(c, "data:x", t, ResourceKind::Content), "data:x");
    EXPECT_FALSE(register_resource_reference(c, "DATA:x", t, ResourceKind::Content));
    EXPECT_TRUE(c.queue.empty());

    auto local = register_resource_reference(c, "tiles/a.B3DM?v=9#frag", t, ResourceKind::Content);
    ASSERT_TRUE(local) << local.error();
    ASSERT_EQ(c.queue.size(), 1u);
    // The path joins the root's folder /set/ and the fragment is dropped. Of the root's query
    // k=1&v=2 only k=1 is appended, because the reference brings its own v=9 and that one wins.
    EXPECT_EQ(c.queue[0].url, "https://a.example/set/tiles/a.B3DM?v=9&k=1");
    EXPECT_EQ(*local, c.queue[0].asset_path);
    EXPECT_TRUE(local->ends_with(".b3dm"));
    EXPECT_EQ(c.queue[0].depth, 1u);
    EXPECT_EQ(c.queue[0].ancestors.size(), 2u);

    // Another host does not get the root's query: z=1 stays alone although carrying is on.
    register_resource_reference(c, "https://b.example/x.glb?z=1", t, ResourceKind::Content);
    EXPECT_EQ(c.queue.back().url, "https://b.example/x.glb?z=1");

    // An extension is kept when it is short and plain; otherwise the kind decides, .json for a
    // tileset and .bin for the others here. Eleven letters are too long, a hyphen is not accepted,
    // and the dot in "dir.d/" belongs to the folder and not to the name.
    struct Ext {
        const char* ref;
        ResourceKind kind;
        const char* ext;
    } exts[] = {{"a.abcdefghijk", ResourceKind::Content, ".bin"}, {"a.gl-b", ResourceKind::Auxiliary, ".bin"},
                {"noext", ResourceKind::Tileset, ".json"},         {"dir.d/noext", ResourceKind::Content, ".bin"},
                {"a.png", ResourceKind::Auxiliary, ".png"}};
    for (const auto& e : exts) {
        auto name = register_resource_reference(c, e.ref, t, e.kind);
        ASSERT_TRUE(name);
        EXPECT_TRUE(name->ends_with(e.ext)) << e.ref << " " << *name;
    }
}

TEST(ResourceUrl, SameResourceIsQueuedOnceAndKeysFollowTransforms) {
    auto c = context_at("https://a.example/tileset.json");
    WorldTransform moved = kIdentity;
    // Element 12 is the x translation of a column-major matrix, so `moved` differs from the
    // identity by a shift of 5.
    moved[12] = 5;
    auto first = register_resource_reference(c, "shared.png", kIdentity, ResourceKind::Auxiliary);
    // The key of an auxiliary resource leaves the transform out, so an image used by two
    // differently placed tiles is fetched once.
    auto again = register_resource_reference(c, "shared.png", moved, ResourceKind::Auxiliary);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(c.queue.size(), 1u);
    // For content the transform is part of the key: the two placements of m.glb get two names, and
    // repeating the second finds its entry again. With shared.png that makes three queue entries.
    auto a = register_resource_reference(c, "m.glb", kIdentity, ResourceKind::Content);
    auto b = register_resource_reference(c, "m.glb", moved, ResourceKind::Content);
    auto b2 = register_resource_reference(c, "m.glb", moved, ResourceKind::Content);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*b, *b2);
    EXPECT_EQ(c.queue.size(), 3u);

    // From a document inside assets/ the bare local name is returned.
    c.current = c.queue.back();
    auto nested = register_resource_reference(c, "n.glb", kIdentity, ResourceKind::Content);
    // The name is relative to the document that holds it; with the prefix it would lead to
    // assets/assets/.
    EXPECT_FALSE(nested->starts_with("assets/"));
    // A document that references one of its ancestors is a cycle.
    auto cyclic = register_resource_reference(c, "https://a.example/tileset.json", kIdentity, ResourceKind::Tileset);
    ASSERT_FALSE(cyclic);
    EXPECT_EQ(cyclic.error(), "Cyclic external 3D Tiles reference");
}

TEST(ResourceUrl, ImplicitAddressesCarryTheRootQueryOnly) {
    DownloadOptions o;
    o.carry_query = true;
    auto url = resolve_implicit_resource_url(o, "https://a.example/t/tileset.json?d=1", "https://a.example/t/tileset.json?k=1",
                                             "subtrees/0.0.0.subtree");
    // The document's own d=1 is not passed on; k=1 comes from the root address, the third
    // argument.
    EXPECT_EQ(*url, "https://a.example/t/subtrees/0.0.0.subtree?k=1");
    EXPECT_EQ(resolve_implicit_resource_url(o, "https://a.example/", "https://a.example/", "ftp://x/y").error(),
              "3D Tiles resources require HTTP(S) without URL user information");
}

TEST(ResourceUrl, DownloadLimits) {
    DownloadOptions ok;
    EXPECT_TRUE(check_download_options(ok));
    // Each call changes one field of otherwise default options, which pass above, so a refusal can
    // be put down to that field.
    auto bad = [](auto change) {
        DownloadOptions o;
        change(o);
        auto r = check_download_options(o);
        return !r && r.error() == "Invalid download limits";
    };
    EXPECT_TRUE(bad([](DownloadOptions& o) { o.concurrency = 0; }));
    EXPECT_TRUE(bad([](DownloadOptions& o) { o.concurrency = 65; }));
    EXPECT_TRUE(bad([](DownloadOptions& o) { o.max_retries = 11; }));
    EXPECT_TRUE(bad([](DownloadOptions& o) { o.max_resource_bytes = 0; }));
    EXPECT_TRUE(bad([](DownloadOptions& o) { o.max_total_bytes = 0; }));
    EXPECT_TRUE(bad([](DownloadOptions& o) { o.max_subtree_resources = 0; }));
}

TEST(ConnectionRule, PublicTilesetsStayPublicAndHeadersNeedHttps) {
    struct Case {
        const char* root;
        const char* peer;
        bool allowed;
    } cases[] = {
        {"https://8.8.8.8/t.json", "127.0.0.1", false},
        {"https://8.8.8.8/t.json", "10.1.2.3", false},
        {"https://8.8.8.8/t.json", "1.1.1.1", true},
        {"http://127.0.0.1:8080/t.json", "127.0.0.1", true},
        {"http://192.168.1.4/t.json", "10.0.0.1", true},
        // Names libcurl connects to loopback without asking the resolver are judged so too.
        {"http://tiles.localhost:8080/t.json", "127.0.0.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connection_rule_for(c.root, {}).allows(c.peer), c.allowed) << c.root << " -> " << c.peer;
    // The test seam's name override decides as the real lookup would.
    EXPECT_FALSE(connection_rule_for("https://tiles.example/t.json", {"tiles.example:443:127.0.0.1"}).public_only);

    // The exemption for headers over plain HTTP is narrower than the loopback rule above:
    // tiles.localhost counts as loopback there but gets no headers here. A name that merely begins
    // with "127." is refused as well.
    const std::map<std::string, std::string> headers{{"X-Key", "s"}};
    for (const char* root : {"http://tiles.example/t.json", "http://127.tiles.example/t.json", "http://127.45.6.7:9/t.json",
                             "http://tiles.localhost:9/t.json", "http://localhost.:9/t.json"})
        EXPECT_TRUE(check_connection_headers(root, headers) ==
                    std::unexpected(std::string("3D data connection headers require an HTTPS tileset address")))
            << root;
    for (const char* root : {"http://127.0.0.1:9/t.json", "http://127.1:9/t.json", "http://localhost:9/t.json", "http://[::1]:9/t.json"})
        EXPECT_TRUE(check_connection_headers(root, headers)) << root;
    EXPECT_TRUE(check_connection_headers("https://tiles.example/t.json", headers));
    EXPECT_TRUE(check_connection_headers("http://tiles.example/t.json", {}));
}

}  // namespace
}  // namespace tellan::tiles3d
