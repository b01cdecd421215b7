// The account profile, the credit history with its statements, and the conversation export.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "identity_fixture.hpp"
#include "services/account.hpp"
#include "services/account_profile/account_profile.hpp"
#include "services/conversation_export.hpp"
#include "services/credit_history/credit_history.hpp"
#include "services_harness.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::services {
namespace {

using namespace std::string_literals;

using testing::Call;
using testing::Harness;
using testing::ServiceFixture;

using testing::SignedIn;
using testing::coded;

// A lossless WebP head of the given size, padded to `bytes`.
std::string webp(std::uint32_t width, std::uint32_t height, std::size_t bytes = 40) {
    // The s suffix keeps the embedded NULs; as a plain C string the text would end after RIFF.
    // Both four-byte size fields stay zero, so the head carries real dimensions but no real
    // lengths. It takes 21 bytes, and the dimension word fills the next four.
    std::string b = "RIFF\0\0\0\0WEBPVP8L\0\0\0\0\x2f"s;
    // A lossless WebP stores width minus one in the low 14 bits and height minus one in the next
    // 14. For 300 by 200 that is 299 | (199 << 14) = 3260715, or 0x31C12B.
    std::uint32_t bits = (width - 1) | ((height - 1) << 14);
    // The word goes out lowest byte first: 0x31C12B becomes 2B C1 31 00.
    for (int i = 0; i < 4; ++i) b += static_cast<char>((bits >> (8 * i)) & 0xff);
    // This pads with NULs, but it would also cut the head if `bytes` were under 25.
    b.resize(bytes, '\0');
    return b;
}

// The argument is spliced in as raw text, so it must be a complete JSON object.
std::string profile_body(const std::string& profile) { return R"({"profile":)" + profile + "}"; }

TEST(AccountProfile, AnswersTheSignedInAccountsProfile) {
    SignedIn s("profile");
    // The body is captured by value because the handler runs after this lambda has returned. Each
    // call registers the same route again, and the later expectations need the newest body to be
    // the one served.
    auto answer = [&](std::string body) {
        s.f.on("GET /api/account/session", [body](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_content(body, "application/json");
        });
    };
    answer(profile_body(R"({"accountId":"user-1","email":""})"));
    auto plain = account_profile(s.call.ctx, s.state(), "user-1");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(json::to_text(*plain),
              R"({"accountId":"user-1","email":"","nickname":null,"avatar":null,"avatarDataUrl":null})");
    EXPECT_EQ(s.f.last_bearer("GET /api/account/session"), ServiceFixture::token('a', 9));
    // With no avatar in the profile, the avatar route must not be asked at all.
    EXPECT_EQ(s.f.count("GET /api/account/avatar"), 0);

    // A preset avatar is passed through as its id, and `avatarDataUrl` stays null because there is
    // no image to fetch.
    answer(profile_body(R"({"accountId":"user-1","email":"a@b","nickname":"Ann","avatar":{"kind":"preset","id":"globe"}})"));
    EXPECT_EQ(json::to_text(account_profile(s.call.ctx, s.state(), "user-1").value()),
              R"({"accountId":"user-1","email":"a@b","nickname":"Ann","avatar":{"kind":"preset","id":"globe"},"avatarDataUrl":null})");

    // Braces, capitals and hyphens are all accepted in a version and must reach the avatar route
    // unchanged; the next test uses 32 bare digits for the same field.
    const std::string version = "{0A1B2C3D-0000-4000-8000-00000000000F}";
    // This image sits at both limits at once, 512 pixels a side and 524288 bytes. The next test
    // refuses 513 pixels and 524289 bytes.
    const std::string image = webp(512, 512, 524288);
    s.f.on("GET /api/account/avatar", [&](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
        EXPECT_EQ(req.get_param_value("v"), version) << "sent as received";
        // Spaces around the media type and a parameter after it are tolerated. The data URL below
        // still carries the bare `image/webp`, not the header as received.
        res.set_content(image, " image/webp ; q=1");
    });
    // The closing text ends the version string, the avatar object and the profile object;
    // `profile_body` adds the outermost brace.
    answer(profile_body(R"({"accountId":"user-1","email":"a@b","avatar":{"kind":"upload","version":")" + version + "\"}}"));
    auto uploaded = account_profile(s.call.ctx, s.state(), "user-1");
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(*uploaded->avatarDataUrl, "data:image/webp;base64," + base64::encode(image));

    // The session still answers user-1 here, so an empty expected id is treated as a mismatch and
    // not as "whichever account is signed in".
    EXPECT_EQ(coded(account_profile(s.call.ctx, s.state(), "").error()), "ACCOUNT_CHANGED 账号已切换，请重试");
}

TEST(AccountProfile, RefusesAnswersOutsideTheLimits) {
    struct Case {
        const char* name;
        std::string profile;  // the session body
        int avatar_status;
        std::string avatar_type;
        std::string avatar_body;
        std::string expected;  // "CODE message", or "ok"
    };
    // The fragment starts with a comma and ends with two braces, one for the avatar and one for
    // the profile that `p` leaves open.
    const std::string upload = R"(,"avatar":{"kind":"upload","version":"0a1b2c3d00004000800000000000000f"}})";
    // `p` opens the profile object without closing it, so each fragment given to it must supply
    // the final brace.
    auto p = [](const std::string& members) { return profile_body(R"({"accountId":"user-1","email":"e")" + members); };
    // Limits come in pairs, the last accepted value beside the first refused: 254 and 255 for the
    // email, 40 and 41 for the nickname. An avatar answering 404 still yields a profile, while 401
    // and 500 fail the whole call with different codes, although both send the same type and an
    // empty body. "ok" claims only success; the returned fields are not compared here.
    const Case cases[] = {
        {"other account", profile_body(R"({"accountId":"user-2","email":"e"})"), 0, "", "", "ACCOUNT_CHANGED 账号已切换，请重试"},
        {"email 254", profile_body(R"({"accountId":"user-1","email":")" + std::string(254, 'e') + "\"}"), 0, "", "", "ok"},
        {"email 255", profile_body(R"({"accountId":"user-1","email":")" + std::string(255, 'e') + "\"}"), 0, "", "",
         "PROFILE_RESPONSE 账号资料响应无效"},
        {"nickname 40", p(R"(,"nickname":")" + std::string(40 * 3 / 3, 'n') + "\"}"), 0, "", "", "ok"},
        {"nickname 41", p(R"(,"nickname":")" + std::string(41, 'n') + "\"}"), 0, "", "", "PROFILE_RESPONSE 账号昵称响应无效"},
        {"nickname empty", p(R"(,"nickname":""})"), 0, "", "", "PROFILE_RESPONSE 账号昵称响应无效"},
        {"nickname spaced", p(R"(,"nickname":" a"})"), 0, "", "", "PROFILE_RESPONSE 账号昵称响应无效"},
        {"preset capital", p(R"(,"avatar":{"kind":"preset","id":"Globe"}})"), 0, "", "", "PROFILE_RESPONSE 账号头像预设无效"},
        {"unknown kind", p(R"(,"avatar":{"kind":"emoji","id":"x"}})"), 0, "", "", "PROFILE_RESPONSE 账号资料响应无效"},
        {"short version", p(R"(,"avatar":{"kind":"upload","version":"0a1b2c3d"}})"), 0, "", "", "PROFILE_RESPONSE 账号头像版本无效"},
        {"avatar missing", p(upload), 404, "", "", "ok"},
        {"avatar 401", p(upload), 401, "image/webp", "", "AUTH_REQUIRED 请重新登录 Tellan"},
        {"avatar 500", p(upload), 500, "image/webp", "", "PROFILE_UNAVAILABLE 账号资料暂未同步，请稍后重试"},
        {"avatar upper type", p(upload), 200, "IMAGE/WEBP", webp(8, 8), "PROFILE_RESPONSE 账号头像响应无效"},
        {"avatar png", p(upload), 200, "image/png", "\x89PNG\r\n\x1a\n" + std::string(32, '\0'), "PROFILE_RESPONSE 账号头像响应无效"},
        {"avatar too long", p(upload), 200, "image/webp", webp(8, 8, 524289), "PROFILE_RESPONSE 账号头像响应无效"},
        {"avatar 513 wide", p(upload), 200, "image/webp", webp(513, 8), "PROFILE_RESPONSE 账号头像尺寸无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row keeps handlers and request counts from carrying over.
        SignedIn s("profile-limits");
        s.f.on("GET /api/account/session", [&c](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_content(c.profile, "application/json");
        });
        s.f.on("GET /api/account/avatar", [&c](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.status = c.avatar_status;
            res.set_content(c.avatar_body, c.avatar_type.empty() ? "text/plain" : c.avatar_type);
        });
        auto out = account_profile(s.call.ctx, s.state(), "user-1");
        EXPECT_EQ(out ? "ok" : coded(out.error()), c.expected);
        if (std::string(c.name) == "other account") EXPECT_EQ(s.f.count("GET /api/account/avatar"), 0);
    }
    // A body of 16385 bytes is refused unread; 16384 are parsed.
    for (std::size_t size : {16384u, 16385u}) {
        SignedIn s("profile-size");
        std::string body = profile_body(R"({"accountId":"user-1","email":"e"})");
        // The padding goes just before the last brace, where JSON allows whitespace, so the two
        // bodies differ in length alone. The unpadded body has 46 bytes, so 16338 spaces bring it
        // to 16384.
        body.insert(body.size() - 1, std::string(size - body.size(), ' '));
        s.f.on("GET /api/account/session", [body](const ::tellan::testing::Request&, ::tellan::testing::Response& res) {
            res.set_content(body, "application/json");
        });
        auto out = account_profile(s.call.ctx, s.state(), "user-1");
        EXPECT_EQ(out.has_value(), size == 16384) << size;
    }
    // Unequal sides are used so that swapping width and height would show.
    EXPECT_EQ(webp_dimensions(webp(300, 200)), (std::pair<std::uint32_t, std::uint32_t>{300, 200}));
}

TEST(CreditHistory, BuildsThePathFromTheFilter) {
    struct Case {
        CreditHistoryQuery query;
        bool export_csv;
        std::string expected;  // the path, or "invalid"
    };
    // The query fields are positional: kind, from, to, cursor, limit. Absent ones are left out of
    // the path, but an empty cursor is refused rather than dropped. An equal from and to (5, 5) is
    // refused, as are limits of 0 and 201, while 200 passes. The cursor is form-encoded, so `a&b=
    // c` becomes `a%26b%3D+c`. An export takes the time range but neither a cursor nor a limit.
    const Case cases[] = {
        {{"orders"}, false, "/v1/payments/history/orders"},
        {{"orders", 1, std::nullopt, std::nullopt, 20}, false, "/v1/payments/history/orders?from=1&limit=20"},
        {{"usage", std::nullopt, std::nullopt, "a&b= c"}, false, "/v1/payments/history/usage?cursor=a%26b%3D+c"},
        {{"usage", 5, 9}, true, "/v1/payments/history/usage/export.csv?from=5&to=9"},
        {{"refunds", std::nullopt, std::nullopt, std::string(2048, 'c'), 200}, false,
         "/v1/payments/history/refunds?cursor=" + std::string(2048, 'c') + "&limit=200"},
        {{"Orders"}, false, "invalid"},
        {{"usage", 5, 5}, false, "invalid"},
        {{"usage", -1}, false, "invalid"},
        {{"usage", 8640000000000001}, false, "invalid"},
        {{"usage", std::nullopt, std::nullopt, std::nullopt, 0}, false, "invalid"},
        {{"usage", std::nullopt, std::nullopt, std::nullopt, 201}, false, "invalid"},
        {{"usage", std::nullopt, std::nullopt, ""}, false, "invalid"},
        {{"usage", std::nullopt, std::nullopt, std::nullopt, 5}, true, "invalid"},
        {{"usage", std::nullopt, std::nullopt, "c"}, true, "invalid"},
    };
    for (const auto& c : cases) {
        auto path = credit_history_path(c.query, c.export_csv);
        if (c.expected == "invalid") EXPECT_EQ(coded(path.error()), "PAYMENT_HISTORY_INVALID 记录筛选无效，请重新查询");
        else EXPECT_EQ(path.value(), c.expected);
    }
    auto dir = testing::fresh_dir("statement-paths");
    // The path must be absolute, lie in an existing folder and end in .csv in either case; the
    // file itself need not exist. `.csv` alone fails, since std::filesystem reads a leading-dot
    // name as a stem with no extension.
    for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{
             {(dir / "a.CSV").string(), true}, {(dir / "a.csv.txt").string(), false}, {(dir / ".csv").string(), false},
             {"a.csv", false}, {(dir / "missing" / "a.csv").string(), false}})
        EXPECT_EQ(check_statement_path(path).has_value(), ok) << path;
}

TEST(CreditHistory, ExportReplacesTheFileOnlyWhenItChecksOut) {
    // 18 bytes: a heading line and two records.
    const std::string csv = "id,tokens\n1,5\n2,7\n";
    struct Case {
        const char* name;
        std::string type;
        std::string digest;
        std::string count;
        std::string body;          // sent
        std::string length;        // Content-Length declared; empty: chunked
        std::string expected;      // "ok" or "CODE message"
    };
    const std::string good = sha256_hex(csv);
    std::string upper = good;
    // The cast to unsigned char is needed because `toupper` is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string size = std::to_string(csv.size());
    // The same two-record body passes with a count of 3 and of 100000, so the header's count is
    // not compared with the rows; 100001 is over the limit. The media type is read more strictly
    // than for avatars: a space before the semicolon is refused. The short row declares 18 bytes
    // and sends 17. The chunked row declares no length and is refused as too large, even though
    // its body is the good one.
    const Case cases[] = {
        {"charset parameter", "text/csv; charset=utf-8", good, "3", csv, size, "ok"},
        {"upper-case digest", "text/csv", upper, "+100000", csv, size, "ok"},
        {"other media type", "text/plain", good, "3", csv, size, "PAYMENT_STATEMENT_INVALID 记录导出内容无效，原文件未修改"},
        {"space before parameter", "text/csv ;charset=utf-8", good, "3", csv, size,
         "PAYMENT_STATEMENT_INVALID 记录导出内容无效，原文件未修改"},
        {"count too high", "text/csv", good, "100001", csv, size, "PAYMENT_STATEMENT_INVALID 记录导出内容无效，原文件未修改"},
        {"wrong digest", "text/csv", sha256_hex("other"), "3", csv, size,
         "PAYMENT_STATEMENT_INVALID 记录导出核验失败，原文件未修改，请重试"},
        {"one byte short", "text/csv", good, "3", csv.substr(0, csv.size() - 1), size,
         "PAYMENT_STATEMENT_INTERRUPTED 记录导出中断，原文件未修改，请重试"},
        {"chunked", "text/csv", good, "3", csv, "", "PAYMENT_STATEMENT_TOO_LARGE 导出过大，请缩小时间范围后重试"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedIn s("statement");
        // The statement gets a folder of its own so that the entry count at the end sees nothing
        // but the export's files.
        auto dest = s.h.dir / "out";
        std::filesystem::create_directories(dest);
        // The old contents show afterwards whether a failed export touched the destination.
        testing::write_file(dest / "statement.csv", "old contents");
        s.f.on("GET /v1/payments/history/usage/export.csv", [&c](const ::tellan::testing::Request& req, ::tellan::testing::Response& res) {
            // A compressed answer would make Content-Length count encoded bytes instead of the
            // CSV's own.
            EXPECT_EQ(req.get_header_value("Accept-Encoding"), "identity");
            res.set_header("x-tellan-statement-sha256", c.digest);
            res.set_header("x-tellan-record-count", c.count);
            // The leading plus is accepted and disappears in the parsed `asOf` below.
            res.set_header("x-tellan-statement-as-of", "+1700000000000");
            if (c.length.empty()) {
                std::string body = c.body;
                // The provider is called repeatedly: the first call, at offset 0, writes the whole
                // body and the next one ends the stream. The body is copied in because the handler
                // has returned by then.
                res.set_chunked_content_provider(c.type, [body](size_t offset, ::tellan::testing::Sink& sink) {
                    if (offset == 0) sink.write(body.data(), body.size());
                    else sink.done();
                    return true;
                });
                return;
            }
            std::string body = c.body;
            const std::size_t declared = std::stoul(c.length);
            res.set_content_provider(declared, c.type, [body](size_t offset, size_t, ::tellan::testing::Sink& sink) {
                // In the short row the first call writes 17 bytes; the next arrives at offset 17,
                // has nothing left to write and returns false with one declared byte outstanding.
                if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
                return offset < body.size();  // a short body breaks the connection
            });
        });
        auto out = agent_credit_history_export(s.call.ctx, s.state(), CreditHistoryQuery{"usage", 1, 2},
                                               (dest / "statement.csv").string());
        std::ifstream in(dest / "statement.csv");
        std::stringstream contents;
        contents << in.rdbuf();
        if (c.expected == "ok") {
            ASSERT_TRUE(out) << out.error();
            // The comparison with '+' gives 0 or 1, which `substr` uses as its start, so "+100000"
            // is expected back as 100000. The digest is expected exactly as the header sent it,
            // capitals included.
            EXPECT_EQ(json::to_text(*out), "{\"records\":" + std::to_string(std::stoul(c.count.substr(c.count[0] == '+'))) +
                                               ",\"bytes\":" + size + ",\"asOf\":1700000000000,\"sha256\":\"" + c.digest + "\"}");
            EXPECT_EQ(contents.str(), csv);
        } else {
            EXPECT_EQ(out ? "ok" : coded(out.error()), c.expected);
            EXPECT_EQ(contents.str(), "old contents");
        }
        // One entry must remain after success and failure alike: statement.csv itself.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest), std::filesystem::directory_iterator()), 1)
            << "no temporary file stays behind";
    }
}

TEST(ConversationExport, WritesWholeFilesOnly) {
    Harness h("export");
    const std::string target = (h.dir / "chat.md").string();
    struct Case {
        std::string path;
        std::size_t size;
        // Empty when the write succeeds; otherwise the whole error text, compared directly and
        // without a code in front.
        std::string expected;
    };
    // The extension is case-sensitive here, so `chat.MD` is refused where the statement export
    // accepts `a.CSV`. A relative path and a missing extension give the same message. A size of
    // exactly `kExportLimit` is written and one byte more is refused.
    const Case cases[] = {
        {(h.dir / "chat.MD").string(), 1, "请选择 JSON 或 Markdown 文件保存位置。"},
        {"chat.md", 1, "请选择 JSON 或 Markdown 文件保存位置。"},
        {(h.dir / "chat").string(), 1, "请选择 JSON 或 Markdown 文件保存位置。"},
        {(h.dir / "big.json").string(), kExportLimit + 1, "会话导出超过 16 MB，请分批导出。"},
        {(h.dir / "none" / "chat.md").string(), 1, "保存目录不存在。"},
        {target, kExportLimit, ""},
    };
    for (const auto& c : cases) {
        auto out = conversation_export_write(c.path, std::string(c.size, 'x'), h.dir / "app-data");
        // A successful write answers with the number of bytes written.
        if (c.expected.empty()) EXPECT_EQ(out.value(), c.size);
        else EXPECT_EQ(out.error(), c.expected) << c.path;
    }
    EXPECT_FALSE(std::filesystem::exists(h.dir / "big.json"));
    // A missing parent folder is reported, not created.
    EXPECT_FALSE(std::filesystem::exists(h.dir / "none"));
    EXPECT_EQ(std::filesystem::file_size(target), kExportLimit);
    // The conversation is readable by its user only, whatever the session's umask gives.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A write that cannot be put in place (a folder holds the name) leaves no partial file.
    const auto blocked = h.dir / "blocked.json";
    std::filesystem::create_directory(blocked);
    // A file cannot replace a folder, so this path passes the name checks and fails only when the
    // export is to be stored.
    EXPECT_EQ(conversation_export_write(blocked.string(), "{}", h.dir / "app-data").error(),
              "无法保存会话文件，请检查目录和磁盘空间。");
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.dir), std::filesystem::directory_iterator()), 2)
        << "the export and the folder, no temporary file";

    Call call;
    // The save command goes through the context and needs a signed-in account, which this bare
    // `Call` lacks; the plain write function above takes no context and has no such check.
    EXPECT_EQ(conversation_export_save(call.ctx, target, "x").error(), "请先登录 Tellan");
}

TEST(ConversationExport, NeverWritesIntoTheDataFolder) {
    Harness h("export-data");
    const auto data = h.dir / "app-data";
    std::filesystem::create_directories(data / "ai-channels");
    // This name begins with the data folder's name, so a check that compared paths as plain text
    // prefixes would wrongly refuse it.
    std::filesystem::create_directories(h.dir / "app-data-2");
    // The link lies outside the data folder but leads into it, so the check has to resolve links
    // before comparing.
    std::filesystem::create_directory_symlink(data / "ai-channels", h.dir / "linked");
    {
        // The temporary stream closes at the end of the statement, so the contents are on file
        // before the link is made and read back.
        std::ofstream(data / "agent-services.json") << "{\"kept\":true}";
    }
    // A name in the user's own folder hard-linked to a store: the export replaces the name only.
    std::filesystem::create_hard_link(data / "agent-services.json", h.dir / "store.json");
    const std::string refused = "不能保存到程序数据目录，请选择其他位置。";
    struct Case {
        std::filesystem::path path;
        std::string expected;  // empty: written
    };
    // The refused rows reach the data folder directly, through a subfolder, through the symbolic
    // link and through `..`. The last two rows must be written: the neighbour with the similar
    // name, and the hard link, whose own location is outside the data folder.
    const Case cases[] = {
        {data / "agent-services.json", refused},
        {data / "ai-channels" / "chat.md", refused},
        {h.dir / "linked" / "chat.md", refused},
        {h.dir / "app-data-2" / ".." / "app-data" / "chat.json", refused},
        {h.dir / "app-data-2" / "chat.md", ""},
        {h.dir / "store.json", ""},
    };
    for (const auto& c : cases) {
        auto out = conversation_export_write(c.path.string(), "{}", data);
        // "{}" is two bytes. `value_or(0)` turns an unexpected refusal into a failed comparison,
        // so the remaining rows still run.
        if (c.expected.empty()) EXPECT_EQ(out.value_or(0), 2u) << c.path;
        else EXPECT_EQ(out.error(), c.expected) << c.path;
    }
    std::ifstream store(data / "agent-services.json");
    // Read through the data folder's own name, this covers both the refused direct write and the
    // replaced hard link.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(store), {}), "{\"kept\":true}");
    // This one file is the target of two rows, the direct path and the one through `linked`; the
    // check after it covers the `..` row.
    EXPECT_FALSE(std::filesystem::exists(data / "ai-channels" / "chat.md"));
    EXPECT_FALSE(std::filesystem::exists(data / "chat.json"));
}

}  // namespace
}  // namespace tellan::services
