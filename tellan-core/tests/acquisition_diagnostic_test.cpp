/*
 * Pins down how a download's diagnostic record is filled, classified, written as JSON and read
 * back. Recording calls act on the diagnostic bound to the current thread, either through
 * with_acquisition_diagnostic, which returns the finished record, or through a DiagnosticBinding
 * around an observer whose snapshot is read later. Without a binding they change nothing. The
 * source list holds eight entries in these tests and the rest are just counted, so failures may
 * lack a source position. Several tests also check that secrets and raw addresses stay out of the
 * written text.
 */
#include "tellan/core/acquisition_diagnostic.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/core/acquisition_observer.hpp"

namespace tellan::core {
namespace {

// The exact text of a fresh record, in the writer's member order. Unset members such as
// failed_source appear as null, but an unset network_cause is left out altogether. Other tests
// build their inputs by editing this text.
const std::string kNewText =
    R"({"version":1,"phase":"prepare","sources":[],"storage":[],"storage_checked_at":null,"failed_source":null,)"
    R"("error_code":null,"error_http_status":null,"additional_sources":0})";

TEST(AcquisitionDiagnosticRecord, WritesTextAndValue) {
    AcquisitionDiagnostic d = new_acquisition_diagnostic();
    EXPECT_EQ(write_acquisition_diagnostic_text(d), kNewText);

    SourceDiagnostic s;
    s.role = "base";
    s.provider = "custom";
    s.endpoint = "xyz-or-other";
    s.fingerprint = std::string(64, 'a');
    // Listed with alpha first, but written with Zeta first, since the map orders by byte and
    // capitals sort before small letters.
    s.options = {{"alpha", "1"}, {"Zeta", "2"}};
    d.sources.push_back(s);
    // Once set, the cause is written just before additional_sources rather than at the end.
    d.network_cause = NetworkCause::response_body;
    std::string text = write_acquisition_diagnostic_text(d);
    EXPECT_NE(text.find(R"("host":null,"options":{"Zeta":"2","alpha":"1"},"authentication_configured":false)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("network_cause":"response_body","additional_sources":0})"), std::string::npos) << text;

    // The value form sorts its members by name, so additional_sources comes first and version
    // last, unlike the text form.
    std::string value_text = json::to_text(write_acquisition_diagnostic_value(d));
    EXPECT_TRUE(value_text.starts_with(R"({"additional_sources":0,"error_code":null,)")) << value_text;
    EXPECT_TRUE(value_text.ends_with(R"("storage_checked_at":null,"version":1})")) << value_text;

    auto back = read_acquisition_diagnostic(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Comparing the records shows that no field is lost in reading; comparing the text again shows
    // that the writer is stable.
    EXPECT_EQ(*back, d);
    EXPECT_EQ(write_acquisition_diagnostic_text(*back), text);
}

TEST(AcquisitionDiagnosticRecord, ReadingRefusesAndAccepts) {
    // Replaces the first match of a fragment in the fresh text. If the fragment is no longer
    // there, replace throws out_of_range, so an outdated case fails instead of quietly testing the
    // unchanged text.
    auto with = [](std::string_view from, std::string_view to) {
        std::string t = kNewText;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // In order: a missing required member, a repeated one, an unknown name, two numbers too large
    // for their fields, a negative count, a count in exponent form, a count as a string, null for
    // a required string, a fractional count, an unknown cause and trailing text after the record.
    const std::string refused[] = {
        with(R"(,"additional_sources":0)", ""),
        with(R"("phase":"prepare")", R"("phase":"prepare","phase":"x")"),
        with(R"("error_code":null)", R"("errorCode":null)"),
        with(R"("version":1)", R"("version":256)"),
        with(R"("error_http_status":null)", R"("error_http_status":70000)"),
        with(R"("additional_sources":0)", R"("additional_sources":-1)"),
        with(R"("additional_sources":0)", R"("additional_sources":1e0)"),
        with(R"("additional_sources":0)", R"("additional_sources":"0")"),
        with(R"("phase":"prepare")", R"("phase":null)"),
        with(R"("sources":[])",
             R"("sources":[{"role":"base","provider":"p","endpoint":"e","fingerprint":"f","options":{},)"
             R"("authentication_configured":false,"observed_responses":1.5}])"),
        with(R"(,"additional_sources":0)", R"(,"network_cause":"eof","additional_sources":0)"),
        kNewText + "{}",
    };
    for (const auto& text : refused) EXPECT_FALSE(read_acquisition_diagnostic(text).has_value()) << text;

    // What the reader tolerates: a null cause, a cause written as an object with one null member,
    // an absent optional member, repeated option names and trailing white space. The last case
    // gives the members by position, where the fifth null in a row stands for network_cause.
    const std::string accepted[] = {
        with(R"(,"additional_sources":0)", R"(,"network_cause":null,"additional_sources":0)"),
        with(R"(,"additional_sources":0)", R"(,"network_cause":{"dns":null},"additional_sources":0)"),
        with(R"("storage_checked_at":null,)", ""),
        with(R"("sources":[])",
             R"("sources":[{"role":"base","provider":"p","endpoint":"e","fingerprint":"f","options":{"a":"1","a":"2"},)"
             R"("authentication_configured":false,"observed_responses":1}])"),
        kNewText + " \n\t\r",
        R"([1,"prepare",[],[],null,null,null,null,null,0])",
    };
    for (const auto& text : accepted) {
        auto read = read_acquisition_diagnostic(text);
        EXPECT_TRUE(read.has_value()) << text << ": " << read.error();
    }
    // These checks index into the list above, so its order matters. Entry 3 repeats option a, and
    // the later value wins, whereas a repeated member of the record itself is refused.
    EXPECT_EQ(read_acquisition_diagnostic(accepted[1])->network_cause, NetworkCause::dns);
    EXPECT_EQ(read_acquisition_diagnostic(accepted[3])->sources[0].options.at("a"), "2");
    EXPECT_FALSE(read_acquisition_diagnostic(accepted[3])->sources[0].host.has_value());

    // A failed try and the tiles tried follow the other members, and only when there are some.
    const auto tried = with(R"(,"additional_sources":0)",
                            R"(,"additional_sources":0,"last_attempt":{"source":0,"host":"tiles.example.invalid",)"
                            R"("error_code":"SOURCE_NETWORK","cause":"dns","attempt":2,"attempts":6,)"
                            R"("retry_at":"2026-01-01T00:00:04Z"},"tiles_tried":3)");
    auto read = read_acquisition_diagnostic(tried);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->last_attempt->cause, NetworkCause::dns);
    // The try in this text has no http_status, so an exact round trip also shows that an unset
    // status is omitted from a try instead of written as null.
    EXPECT_EQ(write_acquisition_diagnostic_text(*read), tried);
    auto negative = tried;
    // 15 is the length of the fragment being replaced, quotes and colon included.
    negative.replace(negative.find(R"("tiles_tried":3)"), 15, R"("tiles_tried":-1)");
    EXPECT_FALSE(read_acquisition_diagnostic(negative).has_value()) << negative;
}

TEST(SetFailure, KeepsCodesAndPositionsInBounds) {
    AcquisitionDiagnostic d;
    // With one source, position 0 is valid and position 1 is just past the end.
    d.sources.resize(1);
    set_failure(d, "SOURCE_HTTP", 0, 403);
    EXPECT_EQ(d.error_code, "SOURCE_HTTP");
    EXPECT_EQ(d.failed_source, 0u);
    EXPECT_EQ(d.error_http_status, 403);
    // An out of range position is dropped, but the code and status of the same call are still
    // stored.
    set_failure(d, "SOURCE_HTTP", 1, 403);
    EXPECT_FALSE(d.failed_source.has_value());
    EXPECT_EQ(d.error_http_status, 403);
    // A call without a status clears the 403 left by the previous one, so nothing from an older
    // failure lingers.
    set_failure(d, "X", std::nullopt, std::nullopt);
    EXPECT_FALSE(d.error_http_status.has_value());

    // A code is kept when it has 1 to 96 characters made of capitals, digits and underscores.
    // Anything else tried here becomes UNKNOWN: empty, small letters, a hyphen, or 97 characters.
    const std::pair<std::string, std::string> codes[] = {
        {"", "UNKNOWN"},           {"source_http", "UNKNOWN"}, {"SOURCE-HTTP", "UNKNOWN"},
        {std::string(97, 'A'), "UNKNOWN"}, {std::string(96, 'A'), std::string(96, 'A')}, {"A_1", "A_1"},
    };
    for (const auto& [in, out] : codes) {
        set_failure(d, in, std::nullopt, std::nullopt);
        EXPECT_EQ(d.error_code, out) << in;
    }
    // The phase still has its default, so recording a failure doesn't move it.
    EXPECT_EQ(d.phase, "prepare");
}

TEST(DiagnosticTexts, HttpStatus) {
    // The status is three digits from 100 to 599 after HTTP in either case, with an optional
    // protocol version, or after the word status. Text may follow directly, as in 500x. In the
    // case with two mentions, the first has no number and the later 404 isn't used.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"request failed: http 503 Service Unavailable", 503},
        {"HTTP/1.1 404 Not Found", 404},
        {"got HTTP/2 429", 429},
        {"server status 500x", 500},
        {"HTTP 099", std::nullopt},
        {"HTTP 600", std::nullopt},
        {"HTTP error, then HTTP 404", std::nullopt},
        {"HTTP 40", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [text, status] : cases) EXPECT_EQ(diagnostic_http_status(text), status) << text;
}

TEST(DiagnosticTexts, VolumeAndHostLabels) {
    // The label keeps the kind of volume and drops the directories. A drive letter survives, also
    // behind the Windows long path prefix; both spellings of a network share give network; the
    // other paths, and an empty one, give filesystem.
    const std::pair<const char*, const char*> volumes[] = {
        {"C:\\work", "C:"}, {"\\\\?\\C:\\work", "C:"}, {"\\\\server\\share", "network"},
        {"\\\\?\\UNC\\server\\share", "network"}, {"/home/u", "filesystem"}, {"/", "filesystem"}, {"", "filesystem"},
    };
    for (auto [path, label] : volumes) EXPECT_EQ(diagnostic_volume_label(path), label) << path;

    const std::pair<const char*, const char*> hosts[] = {
        {"127.0.0.1", "loopback"},  {"127.200.1.1", "loopback"}, {"::1", "loopback"},    {"[::1]", "loopback"},
        {"10.1.2.3", "private"},    {"172.31.0.1", "private"},   {"172.32.0.1", "172.32.0.1"},
        {"192.168.1.1", "private"}, {"169.254.0.9", "private"},  {"MapHost.", "maphost"}, {"", ""},
    };
    for (auto [host, label] : hosts) EXPECT_EQ(diagnostic_host_label(host), label) << host;
}

TEST(SourceDiagnosticBuild, ClassifiesProvidersAndEndpoints) {
    struct Case {
        const char* address;
        const char* provider;
        const char* endpoint;
    };
    // The provider follows from the host and the endpoint from the path, whose letter case doesn't
    // matter. The bare amap.com host is custom, and its path then doesn't count as amap-app
    // either, while the bare tianditu.gov.cn is recognised. Text that isn't an address gives
    // unknown for both.
    const Case cases[] = {
        {"https://webrd01.is.autonavi.com/appmaptile?x={x}", "amap", "amap-app"},
        {"https://wprd.amap.com/AppMapTile", "amap", "amap-app"},
        {"https://amap.com/appmaptile", "custom", "xyz-or-other"},
        {"https://tianditu.gov.cn/x", "tianditu", "xyz-or-other"},
        {"https://t0.tianditu.gov.cn/img_w/wmts", "tianditu", "wmts"},
        {"https://server.arcgisonline.com/ArcGIS/rest/services/World/MapServer/tile/{z}/{y}/{x}", "esri",
         "arcgis-tile"},
        {"https://x.arcgis.com/ImageServer/exportImage", "esri", "arcgis-image"},
        {"https://mt1.google.com/vt", "google", "xyz-or-other"},
        {"https://mt.google.cn/vt", "google", "xyz-or-other"},
        {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", "osm", "xyz-or-other"},
        {"https://a.b/{z}", "custom", "xyz-or-other"},
        {"https://tiles.example.com/{z}/{x}/{y}.png", "custom", "xyz-or-other"},
        {"not a url", "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        auto s = source_diagnostic_build("base", c.address, false);
        EXPECT_EQ(s.provider, c.provider) << c.address;
        EXPECT_EQ(s.endpoint, c.endpoint) << c.address;
        // Holds for the invalid address as well, which still gets a full SHA-256 in hex.
        EXPECT_EQ(s.fingerprint.size(), 64u);
    }
}

TEST(SourceDiagnosticBuild, KeepsOnlyHarmlessOptionsAndNoSecrets) {
    // Mixes options that are kept with ones that must vanish: Key and token, and a scale of nine
    // digits. The capitals and the explicit port 443 check that the address is normalised.
    auto s = source_diagnostic_build("overlay", "https://Tiles.Example.com:443/t?Key=secret&lang=zh_cn&x={x}&y=5&style=7"
                                                "&scale=123456789&size=&token=abc",
                                     false);
    EXPECT_EQ(s.role, "overlay");
    // A tile coordinate is recorded as a binding, not a value: x={x} gives x, while the fixed y=5
    // gives literal-or-other. The empty size is kept as an empty string.
    const std::map<std::string, std::string> expected = {
        {"lang", "zh_cn"}, {"size", ""}, {"style", "7"}, {"x_binding", "x"}, {"y_binding", "literal-or-other"}};
    EXPECT_EQ(s.options, expected);
    EXPECT_EQ(s.host, "tiles.example.com");
    // The flag follows the argument here; the Key and token in the address don't set it.
    EXPECT_FALSE(s.authentication_configured);
    std::string text = json::to_text(s);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("abc"), std::string::npos);
    // The fingerprint covers the address without query, the role as given and the options.
    EXPECT_EQ(s.fingerprint, sha256_hex(R"(https://tiles.example.com/t|overlay|{"lang": "zh_cn", "size": "", )"
                                        R"("style": "7", "x_binding": "x", "y_binding": "literal-or-other"})"));
    // Percent-encoded braces and plain ones must count as the same source.
    EXPECT_EQ(source_diagnostic_build("base", "https://a.example.com/%7Bz%7D", false).fingerprint,
              source_diagnostic_build("base", "https://a.example.com/{z}", false).fingerprint);

    // A placeholder in the host leaves no single host to record, yet the provider is still
    // recognised from the rest of the name.
    auto sub = source_diagnostic_build("base", "https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png", true);
    EXPECT_EQ(sub.provider, "osm");
    EXPECT_FALSE(sub.host.has_value());
    EXPECT_TRUE(sub.authentication_configured);

    auto bad1 = source_diagnostic_build("base", "::", false);
    auto bad2 = source_diagnostic_build("overlay", "also bad", false);
    // Invalid addresses share one fixed fingerprint whatever their text or role, so the bad input
    // can't be traced through it.
    EXPECT_EQ(bad1.fingerprint, bad2.fingerprint);
    EXPECT_EQ(bad1.fingerprint, sha256_hex("invalid-source"));
    EXPECT_FALSE(bad1.host.has_value());
}

// Dereferences the parse result unchecked, so pass valid addresses only.
http::Url url(const char* text) { return *http::parse_url(text); }

TEST(DiagnosticContext, RecordsObservationsOfTheBoundDownload) {
    // Outside a download nothing is recorded.
    source_diagnostic_from_url("3d-tiles", url("https://a.example.com/x"), false, true, 200);
    // Runs with nothing bound. The record made below starts afresh and must not show this phase.
    acquisition_set_phase("verify");

    auto [result, d] = with_acquisition_diagnostic(new_acquisition_diagnostic(), [] {
        acquisition_set_phase("base_download");
        // This request and the next differ in path and query but share a host, so they count as
        // one source with two responses.
        source_diagnostic_from_url("3d-tiles", url("https://a.example.com/t.json?Key=s3cret"), false, true, 200);
        source_diagnostic_from_url("3d-tiles", url("https://a.example.com/b.b3dm"), false, true, 404);
        // Adds nine more hosts to the first, ten in all. The list takes a.example.com and h0 to
        // h6.
        for (int i = 0; i < 9; ++i) {
            auto u = url(("https://h" + std::to_string(i) + ".example.com/").c_str());
            source_diagnostic_from_url("3d-tiles", u, false, true, 200);
        }
        // The ninth distinct source again, with an error: counted once, no failed source.
        source_diagnostic_from_url("3d-tiles", url("https://h7.example.com/z"), false, true, 503, "SOURCE_HTTP");
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(d.phase, "base_download");
    ASSERT_EQ(d.sources.size(), 8u);
    EXPECT_EQ(d.additional_sources, 2u);  // h7 and h8
    const auto& first = d.sources[0];
    EXPECT_EQ(first.endpoint, "3d-tiles");
    EXPECT_EQ(first.observed_responses, 2u);
    // Holds the status of the latest response, here the 404 that followed a 200.
    EXPECT_EQ(first.http_status, 404);
    EXPECT_EQ(first.last_rejection_status, 404);
    EXPECT_TRUE(first.authentication_configured);
    EXPECT_EQ(first.host, "a.example.com");
    EXPECT_EQ(d.error_code, "SOURCE_HTTP");
    // The failing source, h7, isn't in the list, so it has no position to give; the code and
    // status are recorded regardless.
    EXPECT_FALSE(d.failed_source.has_value());
    EXPECT_EQ(d.error_http_status, 503);
    EXPECT_EQ(json::to_text(d).find("s3cret"), std::string::npos);
}

// The cause a data download's failure ended on is its try's: the diagnostic's own network cause
// stays unset, as only an imagery job sets it.
TEST(DiagnosticContext, KeepsTheCauseInTheTryAFailedRequestEndedOn) {
    // The kept members are what the stored try should show, as opposed to what is passed in.
    struct Case {
        const char* name;
        const char* address;
        bool answered;
        std::uint16_t status;
        const char* code;
        std::optional<NetworkCause> cause;
        std::optional<NetworkCause> kept_cause;
        std::optional<std::uint16_t> kept_status;
    };
    // The first request got no answer, so its status of 0 must be stored as unset. The second was
    // answered with 200 before the body broke off, so it keeps both a network cause and a status.
    // The third was refused outright and has a status but no cause.
    const Case cases[] = {
        {"unresolved host", "https://tiles.nowhere.invalid/t.json", false, 0, "SOURCE_NETWORK", NetworkCause::dns,
         NetworkCause::dns, {}},
        {"answer cut off", "http://127.0.0.1:18766/t.json", true, 200, "SOURCE_NETWORK", NetworkCause::response_body,
         NetworkCause::response_body, 200},
        {"refused", "http://127.0.0.1:18766/b.b3dm", true, 404, "SOURCE_HTTP", {}, {}, 404},
    };
    for (const auto& c : cases) {
        // Each case gets its own fresh record, and the try is given as the fourth of four.
        auto [ok, d] = with_acquisition_diagnostic(new_acquisition_diagnostic(), [&] {
            source_diagnostic_failed_try("3d-tiles", url(c.address), false, c.answered, c.status, c.code,
                                         RequestTry{c.cause, 4, 4});
            return true;
        });
        const http::Url address = url(c.address);
        EXPECT_EQ(d.error_code, c.code) << c.name;
        EXPECT_FALSE(d.network_cause.has_value()) << c.name;
        // The member must be absent from the value, not present as null.
        EXPECT_EQ(write_acquisition_diagnostic_value(d).find("network_cause"), nullptr) << c.name;
        ASSERT_TRUE(d.last_attempt.has_value()) << c.name;
        EXPECT_EQ(d.last_attempt->host, diagnostic_host_label(address.host)) << c.name;
        EXPECT_EQ(d.last_attempt->cause, c.kept_cause) << c.name;
        EXPECT_EQ(d.last_attempt->http_status, c.kept_status) << c.name;
        EXPECT_EQ(d.last_attempt->attempt, 4u) << c.name;
        EXPECT_EQ(d.last_attempt->attempts, 4u) << c.name;
        // Recording a failed try also lists its source.
        ASSERT_EQ(d.sources.size(), 1u) << c.name;
    }
}

// A failed record names each source and try by its host label only; the reader knows no other
// member, so a record carrying the address asked beside the label is refused, and one that a
// version stored with it reads once the address is dropped.
TEST(AcquisitionDiagnosticRecord, SourcesAndTriesHoldTheirMembersOnly) {
    // The members here and in the try below follow the writer's order, because the round trip is
    // compared as exact text.
    const std::string source =
        R"({"role":"base","provider":"custom","endpoint":"3d-tiles","fingerprint":"f","host":"loopback",)"
        R"("options":{},"authentication_configured":false,"http_status":404,"last_rejection_status":404,)"
        R"("observed_responses":1})";
    const std::string attempt =
        R"({"source":0,"host":"loopback","error_code":"SOURCE_HTTP","http_status":404,"attempt":1,"attempts":4})";
    const auto record = [](const std::string& source, const std::string& attempt) {
        return R"({"version":1,"phase":"base_download","sources":[)" + source +
               R"(],"storage":[],"storage_checked_at":null,"failed_source":0,"error_code":"SOURCE_HTTP",)"
               R"("error_http_status":404,"additional_sources":0,"last_attempt":)" + attempt + "}";
    };
    const std::string stored = record(source, attempt);
    auto read = read_acquisition_diagnostic(stored);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->sources[0].host, "loopback");
    EXPECT_EQ(read->last_attempt->host, "loopback");
    EXPECT_EQ(write_acquisition_diagnostic_text(*read), stored);

    // Inserts the address right after the host, whose fragment is 18 characters long. The argument
    // is a copy, so the source and attempt texts stay as they were, and the lambda returns a new
    // string.
    const auto with_address = [](std::string entry) {
        return entry.insert(entry.find(R"(,"host":"loopback")") + 18, R"(,"address":"127.0.0.1:18766")");
    };
    // Puts the address in the source, in the try and in both, so that dropping it has to cover
    // both places.
    for (const auto& carried : {record(with_address(source), attempt), record(source, with_address(attempt)),
                                record(with_address(source), with_address(attempt))}) {
        EXPECT_FALSE(read_acquisition_diagnostic(carried).has_value()) << carried;
        // The general JSON parser accepts the extra member that the record reader refuses. This is
        // why the address is removed from the parsed value before that value is turned into a
        // record.
        auto value = json::parse(carried);
        ASSERT_TRUE(value.has_value());
        drop_diagnostic_addresses(*value);
        auto dropped = json::from_value<AcquisitionDiagnostic>(*value);
        ASSERT_TRUE(dropped.has_value()) << dropped.error();
        // Getting back exactly the stored text shows that nothing besides the address was lost.
        EXPECT_EQ(write_acquisition_diagnostic_text(*dropped), stored);
    }

    // What a download records holds no address either, the one a try asked included.
    auto [ok, d] = with_acquisition_diagnostic(new_acquisition_diagnostic(), [] {
        source_diagnostic_failed_try("3d-tiles", *http::parse_url("http://127.0.0.1:18766/b.b3dm"), false, true, 404,
                                     "SOURCE_HTTP", RequestTry{std::nullopt, 1, 4});
        return true;
    });
    const std::string text = write_acquisition_diagnostic_text(d);
    EXPECT_EQ(text.find("address"), std::string::npos) << text;
    // Looking for the port catches an address stored under any other member name.
    EXPECT_EQ(text.find("18766"), std::string::npos) << text;
}

TEST(DiagnosticContext, FollowsTheDownloadToAnotherThread) {
    auto [ok, d] = with_acquisition_diagnostic(new_acquisition_diagnostic(), [] {
        // The capture is evaluated on the calling thread, where the record is bound. The new
        // thread starts with no binding of its own, so it must bind the handle before it records.
        std::thread worker([cell = current_diagnostic()] {
            DiagnosticBinding binding(cell);
            acquisition_set_phase("export");
        });
        // The worker has to finish before the callable returns, because the record is handed back
        // then.
        worker.join();
        return true;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(d.phase, "export");
    // The binding ends with the download, so the calling thread has none left.
    EXPECT_EQ(current_diagnostic(), nullptr);
}

TEST(DataFailureClassify, ByPhaseAndRecordedErrors) {
    // The recorded members and rejections are the state before classification; code, failed and
    // status are what must remain after it.
    struct Case {
        const char* name;
        std::string phase;
        std::optional<std::string> recorded_code;
        std::optional<std::uint16_t> recorded_status;
        std::vector<std::optional<std::uint16_t>> rejections;
        std::string failure;
        std::optional<std::string> code;
        std::optional<std::uint64_t> failed;
        std::optional<std::uint16_t> status;
    };
    // A recorded error is kept when the failure text fits it, even in the prepare phase. Otherwise
    // the text may name a rejected status: one source with that status is blamed, as at position 1
    // for 200 and 403, while two leave the position unset. Failing both, the phase decides the
    // code. Text after the number, as in 403 Forbidden, prevents the match, but a plus sign
    // doesn't.
    const Case cases[] = {
        {"verify", "verify", {}, {}, {}, "checksum", "DATA_VERIFICATION_FAILED", {}, {}},
        {"export", "export", {}, {}, {}, "x", "DATA_PROCESSING_FAILED", {}, {}},
        {"reproject", "reproject", {}, {}, {}, "x", "DATA_PROCESSING_FAILED", {}, {}},
        {"prepare", "prepare", {}, {}, {}, "x", "DATA_PREPARATION_FAILED", {}, {}},
        {"other phase", "cache", {}, {}, {}, "x", "DATA_SOURCE_FAILED", {}, {}},
        {"same status kept", "base_download", "SOURCE_HTTP", 404, {404}, "tile failed: HTTP 404", "SOURCE_HTTP", 0, 404},
        {"no tiles kept", "prepare", "SOURCE_HTTP", 500, {500}, "Vector request failed: No vector tiles were downloaded",
         "SOURCE_HTTP", 0, 500},
        {"failed tiles kept", "base_download", "SOURCE_HTTP", 404, {404},
         "Vector request failed: 4 of 4 tiles failed; successful tiles remain cached for retry", "SOURCE_HTTP", 0, 404},
        {"network kept", "base_download", "SOURCE_NETWORK", {}, {}, "request failed: reset", "SOURCE_NETWORK", 0, {}},
        {"network other text", "base_download", "SOURCE_NETWORK", {}, {}, "disk full", "DATA_SOURCE_FAILED", {}, {}},
        {"two sources rejected", "base_download", {}, {}, {403, 403}, "3D Tiles server returned HTTP 403", "SOURCE_HTTP",
         {}, 403},
        {"one source rejected", "base_download", {}, {}, {200, 403}, "3D Tiles server returned HTTP +403", "SOURCE_HTTP",
         1, 403},
        {"status not recorded", "base_download", {}, {}, {500}, "3D Tiles server returned HTTP 403",
         "DATA_SOURCE_FAILED", {}, {}},
        {"not a number", "base_download", {}, {}, {403}, "3D Tiles server returned HTTP 403 Forbidden",
         "DATA_SOURCE_FAILED", {}, {}},
    };
    for (const auto& c : cases) {
        AcquisitionDiagnostic d;
        d.phase = c.phase;
        // The position in the list becomes the source position, so {200, 403} puts the rejection
        // at 1.
        for (auto r : c.rejections) {
            SourceDiagnostic s;
            s.last_rejection_status = r;
            d.sources.push_back(s);
        }
        // set_failure drops positions past the end, so cases without rejections need one blank
        // source for position 0 to stay valid.
        if (d.sources.empty()) d.sources.resize(1);
        // Must come before classification, which decides whether this error stands or is replaced.
        if (c.recorded_code) set_failure(d, *c.recorded_code, 0, c.recorded_status);
        data_failure_classify(d, c.failure);
        EXPECT_EQ(d.error_code, c.code) << c.name;
        EXPECT_EQ(d.failed_source, c.failed) << c.name;
        EXPECT_EQ(d.error_http_status, c.status) << c.name;
    }
}

// --- observer ------------------------------------------------------------------------

HttpSource endpoint(const std::string& id, bool authenticated = false) {
    HttpSource s;
    s.id = id;
    s.urlTemplate = "https://" + id + ".example.com/{z}/{x}/{y}.png";
    if (authenticated) s.authentication = SourceAuthentication{};
    return s;
}

TEST(AcquisitionObserver, ListsSourcesInOrder) {
    std::vector<HttpSource> overlays;
    // With the base this makes eleven sources: eight are listed and three counted. The base takes
    // position 0, so position 7 is overlay o6.
    for (int i = 0; i < 10; ++i) overlays.push_back(endpoint("o" + std::to_string(i)));
    auto observer = acquisition_observer_new(endpoint("base", true), overlays);
    auto d = observer->snapshot();
    ASSERT_EQ(d.sources.size(), 8u);
    EXPECT_EQ(d.additional_sources, 3u);
    EXPECT_EQ(d.sources[0].role, "base");
    EXPECT_TRUE(d.sources[0].authentication_configured);
    EXPECT_EQ(d.sources[1].role, "overlay");
    EXPECT_EQ(d.sources[7].host, "o6.example.com");
    EXPECT_EQ(d.phase, "prepare");

    // Without a base, the first overlay takes its role.
    auto no_base = acquisition_observer_new(std::nullopt, {endpoint("first")})->snapshot();
    ASSERT_EQ(no_base.sources.size(), 1u);
    EXPECT_EQ(no_base.sources[0].role, "base");
    EXPECT_EQ(no_base.sources[0].host, "first.example.com");
}

TEST(AcquisitionObserver, RecordsResponsesPerSource) {
    observer_record_response(url("https://x/"), 200);  // no observer bound: nothing happens
    // Ten identical overlays show that sources are told apart here by position, not by address.
    std::vector<HttpSource> overlays(10, endpoint("o"));
    auto observer = acquisition_observer_new(endpoint("base"), overlays);
    {
        DiagnosticBinding binding(observer);
        // With no source index set, a response belongs to the source at position 0. The host it
        // came from replaces the configured one, so base.example.com becomes tiles.example.com.
        observer_record_response(url("https://Tiles.Example.com/1/0/0.png"), 404);
        observer_record_response(url("https://tiles.example.com/1/0/1.png"), 200);
        with_source_index(2, [] { observer_record_response(url("http://127.0.0.1:18766/1/0/0.png"), 500); });
        // Position 10 is beyond the eight listed sources, so this response is dropped.
        with_source_index(10, [] { observer_record_response(url("https://ignored/"), 503); });
    }
    auto d = observer->snapshot();
    EXPECT_EQ(d.phase, "overlay_download");
    EXPECT_EQ(d.sources[0].http_status, 200);
    // The later 200 updates the latest status but leaves the last rejection in place.
    EXPECT_EQ(d.sources[0].last_rejection_status, 404);
    EXPECT_EQ(d.sources[0].observed_responses, 2u);
    EXPECT_EQ(d.sources[0].host, "tiles.example.com");
    EXPECT_EQ(d.sources[2].host, "loopback");
    EXPECT_EQ(d.sources[2].last_rejection_status, 500);
    for (std::size_t i = 3; i < d.sources.size(); ++i) EXPECT_EQ(d.sources[i].observed_responses, 0u);
    // with_source_index puts back the earlier state, here no index, when its callable returns.
    EXPECT_FALSE(current_source_index().has_value());
}

TEST(AcquisitionObserver, RecordsStorage) {
    auto observer = acquisition_observer_new(endpoint("base"), {});
    DiagnosticBinding binding(observer);
    // 16,777,216 bytes are added to each estimate. The first then gives 9007199254740991, the
    // largest integer up to which a double is exact. The second is one byte more and is left
    // unset.
    observer_record_estimate("/work/out", std::filesystem::path("C:\\cache"), 9007199237963775, 9007199237963776);
    auto d = observer->snapshot();
    EXPECT_EQ(d.phase, "storage_preflight");
    ASSERT_TRUE(d.storage_checked_at.has_value());
    EXPECT_TRUE(d.storage_checked_at->ends_with("Z"));
    ASSERT_EQ(d.storage.size(), 2u);
    EXPECT_EQ(d.storage[0].roles, (std::vector<std::string>{"output", "temporary"}));
    EXPECT_EQ(d.storage[0].volume, "filesystem");
    EXPECT_EQ(d.storage[0].budget_kind, "estimate");
    EXPECT_EQ(d.storage[0].required_bytes, 9007199254740991u);
    EXPECT_EQ(d.storage[1].volume, "C:");
    EXPECT_FALSE(d.storage[1].required_bytes.has_value());
    // An estimate doesn't say how much space is free.
    EXPECT_FALSE(d.storage[1].available_bytes.has_value());

    DiskVolumeCheck shared{{{"workspace", "/a", 1}, {"temp", "/a/t", 2}}, 100, 200, true};
    // The required size is one above the largest that is recorded, so it is left unset, and so is
    // the verdict on the budget. The available size is still kept.
    DiskVolumeCheck cache{{{"cache", "/c", 1}}, 9007199254740992, 5, false};
    // Moves the phase away first, so the check below proves that the preflight sets it again.
    observer_set_phase("cache");
    observer_record_preflight({shared, cache, DiskVolumeCheck{}});
    d = observer->snapshot();
    EXPECT_EQ(d.phase, "storage_preflight");
    // Three entries rather than five: a preflight replaces the estimates instead of adding to
    // them.
    ASSERT_EQ(d.storage.size(), 3u);
    // The check's names workspace and temp are recorded as output and temporary, the same roles
    // the estimate uses.
    EXPECT_EQ(d.storage[0].roles, (std::vector<std::string>{"output", "temporary"}));
    EXPECT_EQ(d.storage[0].met_budget, true);
    EXPECT_EQ(d.storage[0].budget_kind, "preflight");
    EXPECT_EQ(d.storage[1].roles, (std::vector<std::string>{"cache"}));
    EXPECT_FALSE(d.storage[1].required_bytes.has_value());
    EXPECT_EQ(d.storage[1].available_bytes, 5u);
    EXPECT_FALSE(d.storage[1].met_budget.has_value());
    // The check without any paths still gets an entry, with a placeholder volume.
    EXPECT_EQ(d.storage[2].volume, "unknown");
}

}  // namespace
}  // namespace tellan::core
