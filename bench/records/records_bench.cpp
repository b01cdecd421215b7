// Writes and reads back an extension store of 20 skills holding 4 MB of files, and writes the
// same document with RapidJSON's PrettyWriter (two-space indent) and parses it into a
// Document, in one run; prints MB/s of each and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "tellan/records/extension_records.hpp"

namespace {

using tellan::records::ExtensionStore;
using Clock = std::chrono::steady_clock;

constexpr int kSkills = 20;
constexpr int kFilesPerSkill = 4;
constexpr std::size_t kFileBytes = 4'000'000 / (kSkills * kFilesPerSkill);
constexpr int kRounds = 7;

ExtensionStore make_store() {
    std::mt19937 random(7);
    ExtensionStore store;
    for (int s = 0; s < kSkills; ++s) {
        tellan::records::Skill skill;
        skill.id = "skill-" + std::to_string(s);
        skill.name = "Skill " + std::to_string(s);
        skill.description = "A skill for the benchmark";
        skill.content = "# Skill\nDo the work.";
        skill.enabled = true;
        for (int f = 0; f < kFilesPerSkill; ++f) {
            std::string bytes(kFileBytes, '\0');
            for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
            skill.files["file-" + std::to_string(f) + ".bin"] = {std::move(bytes)};
        }
        // The owner entry is made before the skill is moved into the list, since the move may
        // leave skill.id empty.
        store.skillOwners[skill.id] = "user-1";
        store.skills.push_back(std::move(skill));
    }
    return store;
}

// The same document as a RapidJSON value, members in the store's written order.
void build_document(const ExtensionStore& store, rapidjson::Document& doc) {
    // Strings made with this allocator are copies, so the document holds no pointers into the
    // store. The order of members matters because main compares the two texts byte for byte.
    auto& a = doc.GetAllocator();
    doc.SetObject();
    rapidjson::Value skills(rapidjson::kArrayType);
    for (const auto& s : store.skills) {
        rapidjson::Value o(rapidjson::kObjectType);
        o.AddMember("id", rapidjson::Value(s.id.c_str(), a), a);
        o.AddMember("name", rapidjson::Value(s.name.c_str(), a), a);
        o.AddMember("description", rapidjson::Value(s.description.c_str(), a), a);
        o.AddMember("content", rapidjson::Value(s.content.c_str(), a), a);
        o.AddMember("enabled", s.enabled, a);
        o.AddMember("sourceUrl", rapidjson::Value(), a);
        o.AddMember("contentSha256", rapidjson::Value(), a);
        rapidjson::Value files(rapidjson::kObjectType);
        for (const auto& [path, file] : s.files) {
            rapidjson::Value bytes(rapidjson::kArrayType);
            bytes.Reserve(static_cast<rapidjson::SizeType>(file.bytes.size()), a);
            // Reading each byte as unsigned char keeps the numbers within 0 to 255; 0xff would be
            // -1 through a signed char. PushBack and AddMember move their value, leaving the
            // source null.
            for (unsigned char b : file.bytes) bytes.PushBack(static_cast<unsigned>(b), a);
            files.AddMember(rapidjson::Value(path.c_str(), a), bytes, a);
        }
        o.AddMember("files", files, a);
        skills.PushBack(o, a);
    }
    doc.AddMember("skills", skills, a);
    doc.AddMember("connectors", rapidjson::Value(rapidjson::kArrayType), a);
    doc.AddMember("mcpCalls", rapidjson::Value(rapidjson::kArrayType), a);
    doc.AddMember("connectorSettings", rapidjson::Value(rapidjson::kObjectType), a);
    rapidjson::Value owners(rapidjson::kObjectType);
    for (const auto& [skill, owner] : store.skillOwners)
        owners.AddMember(rapidjson::Value(skill.c_str(), a), rapidjson::Value(owner.c_str(), a), a);
    doc.AddMember("skillOwners", owners, a);
    doc.AddMember("plugins", rapidjson::Value(rapidjson::kArrayType), a);
    doc.AddMember("pluginMarketplaces", rapidjson::Value(rapidjson::kArrayType), a);
}

// Returns the shortest of seven rounds, the one least disturbed by other load. The callable runs
// in every round, so it must be repeatable; what it assigns outside itself keeps the last round's
// value.
template <class F>
double best_seconds(F&& f) {
    double best = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const ExtensionStore store = make_store();
    rapidjson::Document doc;
    build_document(store, doc);

    std::string ours;
    const double ours_write = best_seconds([&] { ours = tellan::records::write_extension_store_text(store); });
    std::string theirs;
    // Each round starts with an empty buffer and a new writer, so buffer growth and the final copy
    // into theirs count in the time.
    const double theirs_write = best_seconds([&] {
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        doc.Accept(writer);
        theirs.assign(buffer.GetString(), buffer.GetSize());
    });
    // The ratios mean something only when both sides produce the same bytes; the two readers below
    // then also get equal input.
    if (ours != theirs) {
        std::fprintf(stderr, "the two texts differ (%zu and %zu bytes)\n", ours.size(), theirs.size());
        return 1;
    }
    bool read_ok = true;
    // The parse comes before read_ok is tested, so a failed round does not shorten later ones, and
    // one failure in any round stays recorded to the end.
    const double ours_read = best_seconds([&] {
        auto read = tellan::records::read_extension_store_text(ours);
        read_ok = read_ok && read && read->skills.size() == store.skills.size();
    });
    const double theirs_read = best_seconds([&] {
        rapidjson::Document parsed;
        parsed.Parse(theirs.data(), theirs.size());
        read_ok = read_ok && !parsed.HasParseError();
    });
    if (!read_ok) {
        std::fprintf(stderr, "a read failed\n");
        return 1;
    }
    // Speeds are per million bytes of JSON text, not of file bytes. The text is far larger: at
    // this depth the byte 200 takes ten spaces, three digits, a comma and a newline, 15 characters
    // for one byte.
    const double mb = static_cast<double>(ours.size()) / 1e6;
    std::printf("extension store: %d skills, %zu file bytes, %.1f MB of text\n", kSkills,
                static_cast<std::size_t>(kSkills) * kFilesPerSkill * kFileBytes, mb);
    // Both speeds divide the same mb, so their ratio is their seconds over ours: 0.2 s against our
    // 0.1 s prints 2.00, and above 1 means ours is faster.
    std::printf("write  ours %8.1f MB/s   rapidjson %8.1f MB/s   ours/rapidjson %.2f\n", mb / ours_write,
                mb / theirs_write, theirs_write / ours_write);
    std::printf("read   ours %8.1f MB/s   rapidjson %8.1f MB/s   ours/rapidjson %.2f\n", mb / ours_read,
                mb / theirs_read, theirs_read / ours_read);
    return 0;
}
