// A saved 3D connection whose address is what an earlier version stored: the text as typed,
// with a backslash in the authority or a tab that preparing a connection refuses now.
#pragma once

#include <string>
#include <string_view>

#include "data_credentials/tiles3d_connections.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::data_credentials::testing {

// Replaces the stored address of the connection `id`, revision and secret left as they are.
inline bool store_earlier_address(const Tiles3dStore& store, std::string_view owner, std::string_view id,
                                  std::string address) {
    auto connection = load_tiles3d_connection(store, owner, id);
    if (!connection) return false;
    connection->tilesetUrl = std::move(address);
    auto db = sqlite::Database::open(store.ledger_path);
    if (!db) return false;
    auto statement = db->prepare("UPDATE tiles3d_connections SET profile_json=?1 WHERE id=?2");
    if (!statement) return false;
    statement->bind(1, json::to_text(*connection)).bind(2, id);
    return statement->run().has_value();
}

}  // namespace tellan::data_credentials::testing
