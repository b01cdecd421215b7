// Reads and writes a ~10 MB list of plans with tile grids through the record machinery,
// and parses and writes the same text with RapidJSON and nlohmann-json, printing MB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <malloc.h>
#include <type_traits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tellan/base/json/record.hpp"

namespace json = tellan::json;

namespace bench {

// Bounds are inclusive on both ends: make_plans counts a row as maxX - minX + 1. The two totals
// are 64-bit because estimatedBytes goes far beyond 32 bits, up to 25,000,000 tiles times 23456
// here.
struct TileGrid {
    std::uint8_t z = 0;
    std::uint32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    std::uint64_t tiles = 0;
    std::uint64_t estimatedBytes = 0;
};
// The tag argument makes bench an associated namespace, so an unqualified json_record call finds
// this overload by argument-dependent lookup. That works only while the function stays in the
// namespace of its struct.
constexpr auto json_record(json::tag<TileGrid>) {
    using namespace json::decl;
    return record<TileGrid>("PlanTileGrid", rejecting, field("z", &TileGrid::z), field("minX", &TileGrid::minX),
                            field("minY", &TileGrid::minY), field("maxX", &TileGrid::maxX),
                            field("maxY", &TileGrid::maxY), field("tiles", &TileGrid::tiles),
                            field("estimatedBytes", &TileGrid::estimatedBytes));
}

struct Plan {
    std::string id;
    std::string conversationId;
    std::string title;
    std::string planHash;
    std::string createdAt;
    // make_plans leaves this empty in one plan out of three, so both the present and the absent
    // case are measured.
    std::optional<std::string> expiresAt;
    // Order is west, south, east, north, in degrees.
    std::array<double, 4> bounds{};
    std::vector<TileGrid> grids;
    std::vector<std::string> warnings;
    std::uint64_t totalTiles = 0;
    double diskBudgetRatio = 0;
    bool approved = false;
};
// Each field pairs a JSON key with a member pointer, so a new member of Plan takes part in reading
// and writing only once it is listed here. The nested grids rely on the TileGrid record above.
constexpr auto json_record(json::tag<Plan>) {
    using namespace json::decl;
    return record<Plan>("Plan", rejecting, field("id", &Plan::id), field("conversationId", &Plan::conversationId),
                        field("title", &Plan::title), field("planHash", &Plan::planHash),
                        field("createdAt", &Plan::createdAt), field("expiresAt", &Plan::expiresAt),
                        field("bounds", &Plan::bounds), field("grids", &Plan::grids),
                        field("warnings", &Plan::warnings), field("totalTiles", &Plan::totalTiles),
                        field("diskBudgetRatio", &Plan::diskBudgetRatio), field("approved", &Plan::approved));
}

}  // namespace bench

namespace {

// Adds plans until their compact texts sum to at least target_bytes. The sum leaves out the
// brackets and commas of the enclosing array, so the final text is slightly larger than the
// target. A target of 0 gives an empty list.
std::vector<bench::Plan> make_plans(std::size_t target_bytes) {
    // The fixed seed gives the same plans on each run with the same standard library, so figures
    // from different runs can be compared.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> lon(-180, 180), lat(-85, 85), ratio(0, 1);
    std::vector<bench::Plan> plans;
    std::size_t size = 0;
    for (int i = 0; size < target_bytes; ++i) {
        bench::Plan p;
        p.id = "plan-" + std::to_string(i) + "-7f3a9c1e";
        p.conversationId = "conv_" + std::to_string(i % 97) + "_a1b2c3d4";
        // The title mixes multi-byte UTF-8, double quotes and a backslash, so writers must escape
        // and readers must unescape instead of copying plain ASCII runs.
        p.title = "影像下载 " + std::to_string(i) + " \"north\" tiles\\set";
        // One hex digit repeated 64 times, picked by index: plan 10 gets 64 times the letter a.
        p.planHash = std::string(64, "0123456789abcdef"[i % 16]);
        p.createdAt = "2026-12-17T06:00:00.123Z";
        if (i % 3) p.expiresAt = "2026-12-18T06:00:00Z";
        double w = lon(rng), s = lat(rng);
        // Elements of a braced list are evaluated left to right, so the two ratio draws come in a
        // fixed order. Each box is less than one degree wide and high.
        p.bounds = {w, s, w + ratio(rng), s + ratio(rng)};
        // Twelve grids per plan, for z from 8 to 19.
        for (std::uint8_t z = 8; z < 8 + 12; ++z) {
            // The braces also fix the order of the two draws, minX before minY. The four zeros are
            // maxX, maxY, tiles and estimatedBytes, filled in below.
            bench::TileGrid g{z, std::uint32_t(rng() % 100000), std::uint32_t(rng() % 100000), 0, 0, 0, 0};
            g.maxX = g.minX + std::uint32_t(rng() % 5000);
            g.maxY = g.minY + std::uint32_t(rng() % 5000);
            // Both ends count, hence the + 1: x from 10 to 12 and y from 5 to 8 give 3 * 4 = 12
            // tiles, and the next line makes that 281472 bytes.
            g.tiles = std::uint64_t(g.maxX - g.minX + 1) * (g.maxY - g.minY + 1);
            g.estimatedBytes = g.tiles * 23456;
            p.totalTiles += g.tiles;
            p.grids.push_back(g);
        }
        if (i % 5 == 0) p.warnings = {"zoom 19 exceeds the source's native maximum", "tile count near limit"};
        p.diskBudgetRatio = ratio(rng);
        p.approved = i % 2;
        // Must come before the push_back, which moves p away. Measuring the real text keeps the
        // size right whatever the fields hold.
        size += json::to_text(p).size();
        plans.push_back(std::move(p));
    }
    return plans;
}

// Best of several runs, in seconds. A body may return the duration it measured itself.
template <class F>
double best_of(int runs, F&& f) {
    // A start value larger than any real run, so the first run replaces it. With zero runs it is
    // returned unchanged.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::chrono::duration<double> took;
        // A void body is timed as a whole, including the release of its temporaries. A body that
        // returns a duration decides for itself what counts, which lets the read cases free the
        // previous result before they start their clock.
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            took = std::chrono::steady_clock::now() - t0;
        } else {
            took = f();
        }
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    // Keep freed memory in the process, so no run pays page faults that another did not.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    // "read" times only the typed read, for profilers and instruction counters.
    const bool read_only = argc > 2 && std::string_view(argv[2]) == "read";
    auto plans = make_plans(10u << 20);
    // All parsers read this one text, so their rates share the same input and the same size.
    const std::string text = json::to_text(plans);
    const double mb = double(text.size()) / (1 << 20);
    std::printf("record set: %zu plans, %.1f MB\n", plans.size(), mb);

    // The host's speed drifts; every case is timed in each of several rounds, so each sees
    // the same conditions, and the best time of each case is kept.
    struct Times {
        double ours_read = 1e9, ours_value = 1e9, ours_write = 1e9, ours_pretty = 1e9;
        double rapid_read = 1e9, rapid_write = 1e9, nl_read = 1e9, nl_write = 1e9;
    };
    // Every case adds a size it computed, and the total is printed at the end, so the compiler
    // cannot drop the work as unused.
    std::size_t sink = 0;
    Times best;
    const int rounds = read_only ? 1 : 5;
    for (int round = 0; round < rounds; ++round) {
        Times t;
        // Called on the spot, so that the return for read_only leaves only this round. The merge
        // below still runs then, and the cases that were skipped keep 1e9 and change no minimum.
        [&] {
        // Each parse result is released outside the timed region, so only reading is measured.
        std::expected<std::vector<bench::Plan>, std::string> typed;
        t.ours_read = best_of(runs, [&] {
            // Frees the previous run's plans before the clock starts.
            typed = {};
            auto t0 = std::chrono::steady_clock::now();
            typed = json::from_text<std::vector<bench::Plan>>(text);
            if (!typed) std::abort();
            sink += typed->size();
            return std::chrono::steady_clock::now() - t0;
        });
        typed = {};
        if (read_only) return;
        std::expected<json::Value, std::string> value;
        t.ours_value = best_of(runs, [&] {
            value = {};
            auto t0 = std::chrono::steady_clock::now();
            value = json::parse(text);
            if (!value) std::abort();
            sink += value->as_array().size();
            return std::chrono::steady_clock::now() - t0;
        });
        value = {};
        t.ours_write = best_of(runs, [&] { sink += json::to_text(plans).size(); });
        t.ours_pretty = best_of(runs, [&] { sink += json::to_pretty(plans).size(); });

        rapidjson::Document doc;
        t.rapid_read = best_of(runs, [&] {
            doc = rapidjson::Document();
            auto t0 = std::chrono::steady_clock::now();
            doc.Parse(text.data(), text.size());
            if (doc.HasParseError()) std::abort();
            sink += doc.Size();
            return std::chrono::steady_clock::now() - t0;
        });
        // Fills the document outside the timed region, so the write case below measures only the
        // walk over it and the output.
        doc.Parse(text.data(), text.size());
        t.rapid_write = best_of(runs, [&] {
            // Created inside the body, so that growing and freeing the buffer counts, as it does
            // for the string that to_text returns.
            rapidjson::StringBuffer buf;
            rapidjson::Writer<rapidjson::StringBuffer> w(buf);
            doc.Accept(w);
            sink += buf.GetSize();
        });

        nlohmann::json nl_doc;
        t.nl_read = best_of(runs, [&] {
            nl_doc = nullptr;
            auto t0 = std::chrono::steady_clock::now();
            // This parse throws on malformed text by default, so there is no error check as in the
            // other read cases.
            nl_doc = nlohmann::json::parse(text);
            sink += nl_doc.size();
            return std::chrono::steady_clock::now() - t0;
        });
        // Writes from the parsed tree, as the RapidJSON case does, whereas to_text writes from the
        // structs.
        t.nl_write = best_of(runs, [&] { sink += nl_doc.dump().size(); });

        }();
        // Pairs each field of best with this round's time and keeps the smaller one. A new case
        // needs an entry here, or its time stays at 1e9.
        for (auto [b, v] : {std::pair{&best.ours_read, t.ours_read}, {&best.ours_value, t.ours_value},
                            {&best.ours_write, t.ours_write}, {&best.ours_pretty, t.ours_pretty},
                            {&best.rapid_read, t.rapid_read}, {&best.rapid_write, t.rapid_write},
                            {&best.nl_read, t.nl_read}, {&best.nl_write, t.nl_write}})
            *b = std::min(*b, v);
    }
    if (read_only) {
        std::printf("tellan typed read from text: %.1f MB/s\n", mb / best.ours_read);
        return 0;
    }
    const double ours_read = best.ours_read, ours_value = best.ours_value, ours_write = best.ours_write,
                 ours_pretty = best.ours_pretty, rapid_read = best.rapid_read, rapid_write = best.rapid_write,
                 nl_read = best.nl_read, nl_write = best.nl_write;

    // Always relative to the compact text, so the pretty row too is compact megabytes per second,
    // not the larger size it writes.
    auto rate = [&](double s) { return mb / s; };
    std::printf("%-40s %10s %10s\n", "", "MB/s", "vs rapid");
    // The last column is RapidJSON's time divided by this case's time, so above 1 is faster than
    // RapidJSON: 0.030 s against 0.015 s prints 2.00. Reads are compared with its parse, writes
    // with its Writer.
    std::printf("%-40s %10.1f %10.2f\n", "tellan typed read from text", rate(ours_read), rapid_read / ours_read);
    std::printf("%-40s %10.1f %10.2f\n", "tellan Value parse", rate(ours_value), rapid_read / ours_value);
    std::printf("%-40s %10.1f %10.2f\n", "rapidjson DOM parse", rate(rapid_read), 1.0);
    std::printf("%-40s %10.1f %10.2f\n", "nlohmann parse", rate(nl_read), rapid_read / nl_read);
    std::printf("%-40s %10.1f %10.2f\n", "tellan typed write (compact)", rate(ours_write), rapid_write / ours_write);
    std::printf("%-40s %10.1f %10.2f\n", "tellan typed write (pretty)", rate(ours_pretty), rapid_write / ours_pretty);
    std::printf("%-40s %10.1f %10.2f\n", "rapidjson Writer", rate(rapid_write), 1.0);
    std::printf("%-40s %10.1f %10.2f\n", "nlohmann dump", rate(nl_write), rapid_write / nl_write);
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
