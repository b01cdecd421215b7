// Image attachments from ImageMagick pictures: formats and previews, caps and bombs, a failed
// add that leaves nothing, verified loads, sent listings, data URLs and branch copies.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "image_inputs/image_store.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::image_inputs {
namespace {

namespace stdfs = std::filesystem;

// A picture made by ImageMagick's convert: `args` before the output file.
std::string magick(const std::vector<std::string>& args, const std::string& out_name) {
    // Made once per test process and shared by the tests, so pictures can be reused.
    static const stdfs::path dir = [] {
        auto d = stdfs::temp_directory_path() / ("tellan-images-" + random_uuid_v4());
        stdfs::create_directories(d);
        return d;
    }();
    const stdfs::path out = dir / out_name;
    // The output name acts as the cache key: two calls with the same name must pass the same
    // arguments, or the second gets the first one's picture.
    if (!stdfs::exists(out)) {
        process::Launch convert;
        convert.argv = {"convert"};
        convert.argv.insert(convert.argv.end(), args.begin(), args.end());
        convert.argv.push_back(out.string());
        convert.keep_env = {"PATH", "HOME"};
        auto made = process::run(convert, std::chrono::minutes(1));
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a
        // failed conversion the caller goes on with an empty string.
        EXPECT_TRUE(made && made->exit.ok()) << out_name << (made ? made->err : made.error());
    }
    return fs::read_file(out).value_or("");
}

// GoogleTest builds a new fixture for each test, so each starts with its own data directory and
// conversation id and cannot see another's files.
class ImageStore : public ::testing::Test {
protected:
    ImageStore() : data(stdfs::temp_directory_path() / ("tellan-image-store-" + random_uuid_v4())) {}
    ~ImageStore() override {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        stdfs::remove_all(data, ec);
    }
    Result<ImageAttachment> add(const std::string& bytes, const std::string& name = "photo.png") {
        return add_image_attachment(data, user, conversation, name, base64::encode(bytes));
    }
    // Also creates the folder, so file_count works when no add ever got that far.
    stdfs::path folder() { return chat_images_dir(data, user).value(); }
    std::size_t file_count() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(folder())) ++n;
        return n;
    }
    // A failed ASSERT leaves only this helper; the calling test carries on, marked as failed.
    void send(const ImageAttachment& image) { ASSERT_TRUE(mark_images_sent(data, user, image.conversationId, {image.id})); }

    stdfs::path data;
    std::string user = "user-1";
    std::string conversation = random_uuid_v4();
};

// The ASSERT returns before error() is called on a result that holds a value.
void ExpectError(const auto& result, std::string_view code, std::string_view message) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
}

TEST_F(ImageStore, EachFormatIsStoredAsReceivedWithAPreview) {
    struct Case {
        std::string bytes, mime;
        std::uint32_t width, height, preview_width, preview_height;
    };
    // The last two numbers are the expected preview. 3000 x 1000 gives 512 x 170.67, rounded to
    // 171; 40 x 80 is enlarged by 6.4 to 256 x 512.
    const Case cases[] = {
        {magick({"-size", "100x50", "gradient:red-blue"}, "small.png"), "image/png", 100, 50, 512, 256},
        {magick({"-size", "3000x1000", "plasma:"}, "wide.jpg"), "image/jpeg", 3000, 1000, 512, 171},
        {magick({"-size", "40x80", "xc:green"}, "tall.gif"), "image/gif", 40, 80, 256, 512},
        {magick({"-size", "64x64", "xc:orange"}, "square.webp"), "image/webp", 64, 64, 512, 512},
    };
    for (const auto& c : cases) {
        auto added = add(c.bytes, "pic\t/one");
        ASSERT_TRUE(added) << c.mime << ": " << added.error();
        EXPECT_EQ(added->mimeType, c.mime);
        EXPECT_EQ(added->width, c.width);
        EXPECT_EQ(added->height, c.height);
        // The tab and the slash of "pic\t/one" are dropped, not replaced.
        EXPECT_EQ(added->name, "picone");
        EXPECT_EQ(added->sha256, sha256_hex(c.bytes));
        EXPECT_EQ(fs::read_file(folder() / (added->id + ".image")).value(), c.bytes);
        auto preview = core::read_image_header(fs::read_file(folder() / (added->id + ".preview")).value());
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->format, core::ImageFormat::png);
        EXPECT_EQ(preview->width, c.preview_width) << c.mime;
        EXPECT_EQ(preview->height, c.preview_height) << c.mime;
        auto url = image_preview_data_url(data, user, conversation, added->id);
        ASSERT_TRUE(url);
        // PNG files open with the same signature bytes, so their Base64 text starts alike.
        EXPECT_TRUE(url->starts_with("data:image/png;base64,iVBORw0KGgo"));
    }
    // Made only of dropped characters, so the fallback name is used.
    EXPECT_EQ(image_display_name("\x01/\\"), "图片");
    EXPECT_EQ(image_display_name(std::string(200, 'n')).size(), 120u);
}

// A one-pixel GIF whose logical screen claims 65535 x 65535 pixels.
std::string gif_bomb() {
    std::string gif = magick({"-size", "1x1", "xc:red"}, "one.gif");
    // Bytes 6 to 9, right after the signature, hold the screen width and height as two 16-bit
    // numbers. The length guard keeps replace from throwing when the conversion failed and gave an
    // empty string.
    if (gif.size() > 10) gif.replace(6, 4, "\xff\xff\xff\xff");
    return gif;
}

TEST_F(ImageStore, CapsAndBombsAreRefusedBeforeDecoding) {
    const std::string png = magick({"-size", "64x64", "xc:", "+noise", "Random"}, "noise.png");
    // Each case stops at a different check. 4000 x 8001 is 32,004,000 pixels, just above the cap
    // of 32,000,000. Half of the noise PNG still has a good header and fails only in the decoder,
    // while its first 12 bytes pass as PNG by signature but hold no size.
    const std::pair<std::string, std::pair<std::string_view, std::string_view>> cases[] = {
        {"", {"IMAGE_LIMIT", "图片为空或超过 10 MB"}},
        {"hello world, no picture", {"IMAGE_INVALID", "无法识别图片格式"}},
        {magick({"-size", "8x8", "xc:red"}, "tiny.bmp"), {"IMAGE_FORMAT", "支持 PNG、JPEG、WebP 和 GIF 图片"}},
        {magick({"-size", "8x8", "xc:red"}, "tiny.tiff"), {"IMAGE_FORMAT", "支持 PNG、JPEG、WebP 和 GIF 图片"}},
        // Bombs: a few kilobytes that claim more pixels than the cap.
        {magick({"-size", "4000x8001", "xc:white"}, "tall.png"), {"IMAGE_LIMIT", "图片像素超过当前处理容量"}},
        {gif_bomb(), {"IMAGE_LIMIT", "图片像素超过当前处理容量"}},
        {png.substr(0, png.size() / 2), {"IMAGE_INVALID", "图片内容已损坏或无法解码"}},
        {png.substr(0, 12), {"IMAGE_INVALID", "无法读取图片尺寸"}},
    };
    for (const auto& [bytes, error] : cases) ExpectError(add(bytes), error.first, error.second);
    ExpectError(add_image_attachment(data, user, conversation, "x", "iVBORw0KGgo\n"), "IMAGE_INVALID", "图片数据无效");
    // One character above the text limit, refused by length alone.
    ExpectError(add_image_attachment(data, user, conversation, "x", std::string(kMaxBase64Bytes + 1, 'A')), "IMAGE_LIMIT",
                "单张图片不能超过 10 MB");
    ExpectError(add_image_attachment(data, user, "not-a-uuid", "x", base64::encode(png)), "IMAGE_INVALID", "对话标识无效");
    // 10,485,761 bytes become 13,981,016 Base64 characters, which pass the text limit, so this
    // reaches the check on the decoded size.
    ExpectError(add(std::string(kMaxImageBytes + 1, '\x89')), "IMAGE_LIMIT", "图片为空或超过 10 MB");
    EXPECT_EQ(file_count(), 0u);
}

TEST_F(ImageStore, AFailedWriteLeavesNoFiles) {
    // The image fits under the file size limit, its preview does not.
    const std::string noise = magick({"-size", "600x600", "xc:", "+noise", "Random", "-quality", "20"}, "noise.jpg");
    // If the picture itself grew past the limit, the first write would fail and the cleanup of an
    // already stored file would go untested.
    ASSERT_LT(noise.size(), 200'000u);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // SIGXFSZ ends the process by default. Ignored, it lets the write fail with an error that the
    // store can handle.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old value can be set again afterwards.
    small.rlim_cur = 200'000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is checked only after the limit and the signal handler are restored, so a failing
    // assertion cannot leave them changed for later tests.
    auto added = add(noise);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    ExpectError(added, "IMAGE_STORAGE", "无法保存图片附件");
    EXPECT_EQ(file_count(), 0u);
}

TEST_F(ImageStore, LoadsCheckConversationAccountAndDigest) {
    const auto image = add(magick({"-size", "8x8", "xc:red"}, "tiny.png")).value();
    EXPECT_TRUE(load_image_attachment(data, user, conversation, image.id));
    ExpectError(load_image_attachment(data, user, conversation, "x"), "IMAGE_NOT_FOUND", "未找到此图片附件");
    ExpectError(load_image_attachment(data, user, random_uuid_v4(), image.id), "IMAGE_NOT_FOUND", "未找到当前对话的图片附件");
    // Another user means another folder, so the record is not found at all and the message differs
    // from that for a wrong conversation.
    ExpectError(load_image_attachment(data, "user-2", conversation, image.id), "IMAGE_NOT_FOUND", "图片附件已丢失");
    std::string bytes = fs::read_file(folder() / (image.id + ".image")).value();
    // Flipping one bit keeps the length, so only the digest can reveal the change.
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_TRUE(fs::atomic_write(folder() / (image.id + ".image"), bytes));
    ExpectError(load_image_attachment(data, user, conversation, image.id), "IMAGE_INVALID", "图片附件内容已变化");
    // The preview file is untouched, yet it is refused because its image no longer matches.
    ExpectError(image_preview_data_url(data, user, conversation, image.id), "IMAGE_INVALID", "图片附件内容已变化");
}

TEST_F(ImageStore, SentImagesAreListedAndADamagedOneIsLeftOut) {
    const std::string png = magick({"-size", "8x8", "xc:red"}, "tiny.png");
    // `draft` is never sent and must therefore stay out of the listing.
    auto a = add(png).value(), b = add(png).value(), draft = add(png).value(), damaged = add(png).value();
    EXPECT_TRUE(list_conversation_images(data, user, conversation).value().empty());
    for (const auto& image : {a, b, damaged}) send(image);
    std::ofstream(folder() / (damaged.id + ".json"), std::ios::trunc) << "{";
    // The newline makes this marker differ from the conversation id, so it is passed over before
    // any load is tried.
    std::ofstream(folder() / (random_uuid_v4() + ".sent")) << conversation << "\n";

    ::testing::internal::CaptureStderr();
    auto listed = list_conversation_images(data, user, conversation);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed) << listed.error();
    // The ids are random, so the expected order has to be sorted too.
    std::vector<ImageAttachment> expected{a, b};
    std::ranges::sort(expected, {}, &ImageAttachment::id);
    EXPECT_EQ(*listed, expected);
    EXPECT_NE(err.find(damaged.id), std::string::npos) << err;
    EXPECT_TRUE(list_conversation_images(data, user, random_uuid_v4()).value().empty());
    ExpectError(mark_images_sent(data, user, conversation, {"x"}), "IMAGE_NOT_FOUND", "图片标识无效");
}

TEST_F(ImageStore, TurnDataUrlsShareOneTotal) {
    const std::string png = magick({"-size", "8x8", "xc:red"}, "tiny.png");
    const auto image = add(png).value();
    // Leaves room for exactly one image: the first call lands on the limit, which is allowed, and
    // the second goes over it.
    std::uint64_t total = kMaxTurnImageBytes - png.size();
    auto url = image_data_url(data, user, conversation, image.id, total);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "data:image/png;base64," + base64::encode(png));
    ExpectError(image_data_url(data, user, conversation, image.id, total), "IMAGE_LIMIT", "本轮图片总大小超过 24 MB");
    ExpectError(collect_turn_images(data, user, conversation, std::vector<std::string>(9, image.id)), "IMAGE_LIMIT",
                "每轮最多附加 8 张图片");
    // Unlike a fork, a turn keeps repeated ids.
    EXPECT_EQ(collect_turn_images(data, user, conversation, {image.id, image.id}).value().size(), 2u);
}

TEST_F(ImageStore, BranchCopiesKeepTheSentStateAndRollBack) {
    const std::string png = magick({"-size", "8x8", "xc:red"}, "tiny.png");
    auto sent = add(png).value(), draft = add(png).value();
    send(sent);
    const std::string branch = random_uuid_v4();
    // The same id 201 times would give one copy, but the cap applies to the list as passed.
    ExpectError(fork_conversation_images(data, user, conversation, branch, std::vector<std::string>(201, sent.id)),
                "IMAGE_LIMIT", "分支图片数量超过当前容量");
    // The repeated sent.id adds no third copy.
    auto copies = fork_conversation_images(data, user, conversation, branch, {sent.id, draft.id, sent.id});
    ASSERT_TRUE(copies) << copies.error();
    ASSERT_EQ(copies->size(), 2u);
    EXPECT_EQ((*copies)[0].first, sent.id);
    EXPECT_EQ((*copies)[0].second.conversationId, branch);
    // The draft was copied without a marker, so the branch lists only the sent image.
    EXPECT_EQ(list_conversation_images(data, user, branch).value(), std::vector<ImageAttachment>{(*copies)[0].second});

    const std::size_t before = file_count();
    // The unknown id comes last, so two complete copies exist by then and must be removed again.
    ExpectError(fork_conversation_images(data, user, conversation, random_uuid_v4(), {sent.id, draft.id, random_uuid_v4()}),
                "IMAGE_NOT_FOUND", "图片附件已丢失");
    EXPECT_EQ(file_count(), before);
}

}  // namespace
}  // namespace tellan::image_inputs
