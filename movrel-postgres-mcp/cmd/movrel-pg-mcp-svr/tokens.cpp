// The token commands.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "auth/token_store.hpp"
#include "commands.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::cmd {
tellan::Result<void> addTokenCommand(const std::string& path, std::string annotation, std::string database,
                                     std::int64_t expiry_ns, const std::vector<std::string>& databases) {
    bool missing = !std::filesystem::exists(path);
    if (missing) {
        textfmt::WriteStderr(fmt::format("Creating new token file: {}\n", path));
    } else if (auto loaded = auth::LoadTokenStore(path); !loaded) {
        return tellan::fail("TOKEN", "failed to load token file: " + loaded.error().message);
    }
    auto token = auth::GenerateToken();
    if (!token) return tellan::fail("TOKEN", "failed to generate token: " + token.error().message);
    auto hash = auth::HashToken(*token);

    if (annotation.empty()) annotation = Terminal::Ask("Enter annotation/note for this token (optional): ").value_or("");
    if (database.empty() && !databases.empty()) {
        std::string list = "\nAvailable databases:\n";
        for (std::size_t i = 0; i < databases.size(); ++i) {
            list += i == 0 ? fmt::format("  {}. {} (default)\n", i + 1, databases[i])
                           : fmt::format("  {}. {}\n", i + 1, databases[i]);
        }
        Print(list);
        auto answer = Terminal::Ask("Bind token to database (enter name or number, blank for default): ");
        if (answer && !answer->empty()) {
            if (auto n = textfmt::ScanLeadingInt(*answer)) {
                if (*n < 1 || *n > static_cast<std::int64_t>(databases.size())) {
                    return tellan::fail("TOKEN", fmt::format("invalid database number: {} (must be 1-{})", *n,
                                                             databases.size()));
                }
                database = databases[static_cast<std::size_t>(*n - 1)];
            } else if (std::find(databases.begin(), databases.end(), *answer) != databases.end()) {
                database = *answer;
            } else {
                return tellan::fail("TOKEN", "unknown database: " + *answer);
            }
        }
    }
    std::optional<auth::TimePoint> expires;
    auto now = auth::Clock::now();
    if (expiry_ns > 0) {
        expires = now + std::chrono::duration_cast<auth::Clock::duration>(std::chrono::nanoseconds(expiry_ns));
    } else if (expiry_ns == 0) {
        auto answer = Terminal::Ask("Enter expiry duration (e.g., '30d', '1y', or 'never'): ");
        if (answer && !answer->empty() && *answer != "never") {
            auto d = parseDuration(*answer);
            if (!d) return tellan::fail("TOKEN", "invalid duration: " + d.error().message);
            if (*d <= 0) return tellan::fail("TOKEN", "invalid duration: must be positive (use 'never' for no expiry)");
            expires = now + std::chrono::duration_cast<auth::Clock::duration>(std::chrono::nanoseconds(*d));
        }
    }

    std::string id;
    auto saved = auth::UpdateTokenFile(path, [&](auth::TokenStore& store) -> tellan::Result<bool> {
        id = store.NewTokenID(now);
        if (auto r = store.AddToken(id, hash, annotation, expires, database); !r) {
            return tellan::fail("TOKEN", "failed to add token: " + r.error().message);
        }
        return true;
    });
    if (!saved) {
        if (saved.error().message.starts_with("failed to add token")) return std::unexpected(saved.error());
        return tellan::fail("TOKEN", "failed to save token file: " + saved.error().message);
    }

    std::string text = "\n" + Rule('=', 70) + "\nToken created successfully!\n" + Rule('=', 70) + "\n\n";
    text += "Token: " + *token + "\n";
    text += "Hash:  " + hash.substr(0, 16) + "...\n";
    text += "ID:    " + id + "\n";
    if (!annotation.empty()) text += "Note:  " + annotation + "\n";
    text += database.empty() ? "Database: (first configured)\n" : "Database: " + database + "\n";
    text += expires ? "Expires: " + textfmt::LocalSecondsStamp(*expires) + "\n" : "Expires: Never\n";
    text += Rule('=', 70) + "\n\nIMPORTANT: Save this token securely - it will not be shown again!\n";
    text += "Use it in API requests with: Authorization: Bearer <token>\n" + Rule('=', 70) + "\n\n";
    Print(text);
    return {};
}

tellan::Result<void> removeTokenCommand(const std::string& path, const std::string& arg) {
    if (auto loaded = auth::LoadTokenStore(path); !loaded) {
        return tellan::fail("TOKEN", "failed to load token file: " + loaded.error().message);
    }
    auth::RemoveOutcome outcome = auth::RemoveOutcome::not_found;
    auto saved = auth::UpdateTokenFile(path, [&](auth::TokenStore& store) -> tellan::Result<bool> {
        outcome = store.RemoveToken(arg);
        return outcome == auth::RemoveOutcome::removed;
    });
    if (!saved) return tellan::fail("TOKEN", "failed to save token file: " + saved.error().message);
    if (outcome == auth::RemoveOutcome::ambiguous) {
        return tellan::fail("TOKEN", fmt::format("hash prefix {} matches more than one token; nothing was removed", arg));
    }
    if (outcome == auth::RemoveOutcome::not_found) return tellan::fail("TOKEN", "token not found: " + arg);
    Print(fmt::format("Token removed successfully: {}\n", arg));
    return {};
}

tellan::Result<void> listTokensCommand(const std::string& path) {
    auto store = auth::LoadTokenStore(path);
    if (!store) return tellan::fail("TOKEN", "failed to load token file: " + store.error().message);
    auto tokens = (*store)->ListTokens();
    if (tokens.empty()) {
        Print("No tokens found.\n");
        return {};
    }
    auto row = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                  const std::string& e, const std::string& f) {
        return fmt::format("{:<20} {:<14} {:<15} {:<18} {:<10} {}\n", a, b, c, d, e, f);
    };
    std::string text = "\nAPI Tokens:\n" + Rule('=', 100) + "\n";
    text += row("ID", "Hash Prefix", "Database", "Expires", "Status", "Annotation");
    text += Rule('-', 100) + "\n";
    for (const auto& t : tokens) {
        text += row(t.ID, t.HashPrefix, t.Database.empty() ? "(default)" : Cut(t.Database, 13, 10),
                    t.ExpiresAt ? auth::FormatMinute(*t.ExpiresAt) : "Never", t.Expired ? "EXPIRED" : "Active",
                    Cut(t.Annotation, 20, 17));
    }
    text += Rule('=', 100) + "\n\n";
    Print(text);
    return {};
}

}  // namespace movrel::cmd
