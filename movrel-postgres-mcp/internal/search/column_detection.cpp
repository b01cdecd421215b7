// Which text column an embedding stands for, and its share of the weighted distance.
#include <map>

#include "search/types.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::search {
namespace {

// Matches anywhere inside the text, so "name" is also found in "filename".
bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s.find(w) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// The suffix is looked for in the lower-cased copy but cut from the original, so the rest keeps
// its case: "Title_Embedding" gives "Title". At most one suffix is removed, and a column called
// just "embedding" gives an empty name.
std::string inferTextColumnName(std::string_view vectorColumn) {
    std::string name(vectorColumn);
    const std::string lower = textfmt::ToLower(name);
    for (std::string_view suffix : {"_embedding", "_embeddings", "_vector", "_vectors", "_emb", "embedding", "vector"}) {
        if (lower.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

bool isTitleName(std::string_view lowerName) {
    return containsAny(lowerName, {"title", "name", "heading", "header", "subject", "label"});
}

bool isContentName(std::string_view lowerName) {
    return containsAny(lowerName, {"content", "text", "body", "description", "detail", "article", "document", "passage"});
}

bool isTextColumn(std::string_view dataType) {
    return containsAny(textfmt::ToLower(std::string(dataType)),
                       {"text", "character varying", "varchar", "character", "char", "string"});
}

std::vector<ColumnWeight> DetectColumnTypes(const database::TableInfo& table,
                                            const std::map<std::string, std::string>& sample) {
    // If two vector columns lead to the same text column, the later one in the table's order is
    // kept.
    std::map<std::string, std::string> vectorFor;  // inferred text column -> vector column
    for (const auto& c : *table.Columns)
        if (c.IsVectorColumn) vectorFor[inferTextColumnName(c.ColumnName)] = c.ColumnName;
    std::vector<ColumnWeight> out;
    for (const auto& c : *table.Columns) {
        if (c.IsVectorColumn || !isTextColumn(c.DataType)) continue;
        // The lookup is by exact name, case included. A text column without a matching vector
        // column gets no weight entry.
        auto v = vectorFor.find(c.ColumnName);
        if (v == vectorFor.end()) continue;
        // Starts neutral at 0.5, then name, description and sample are tried in turn, each
        // overriding the one before. A column "body" gets 0.7 by its name, but a sample of 40
        // bytes turns it into a title with 0.3. Samples of 100 to 500 bytes change nothing.
        ColumnWeight w{c.ColumnName, v->second, false, 0.5};
        const std::string lower = textfmt::ToLower(c.ColumnName);
        // Title words are tested first, so "title_text" counts as a title.
        if (isTitleName(lower)) w.IsTitle = true, w.Weight = 0.3;
        else if (isContentName(lower)) w.IsTitle = false, w.Weight = 0.7;
        if (!c.Description.empty() && containsAny(textfmt::ToLower(c.Description), {"title", "heading", "name"}))
            w.IsTitle = true, w.Weight = 0.3;
        if (auto s = sample.find(c.ColumnName); s != sample.end()) {
            const auto len = s->second.size();
            if (len >= 1 && len < 100) w.IsTitle = true, w.Weight = 0.3;
            else if (len > 500) w.IsTitle = false, w.Weight = 0.7;
        }
        out.push_back(std::move(w));
    }
    if (out.size() == 1) {
        out[0].Weight = 1.0;
    } else if (out.size() > 1) {
        // Scales the weights to a sum of 1: 0.3, 0.7 and 0.7 add up to 1.7 and become about 0.18,
        // 0.41 and 0.41.
        double sum = 0;
        for (const auto& w : out) sum += w.Weight;
        if (sum > 0)
            for (auto& w : out) w.Weight /= sum;
    }
    return out;
}

}  // namespace movrel::search
