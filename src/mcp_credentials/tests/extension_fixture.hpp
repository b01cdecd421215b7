// An extension store in a folder of its own with connectors of two accounts, and an
// in-memory credential store.
#pragma once

#include <fstream>
#include <random>

#include "mcp_credentials/connector_store.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::mcp_credentials::testing {

// The store lives on disk and each helper reads or rewrites that file, so a test sees the same
// state as code working through `state`.
class ExtensionFixture {
public:
    ExtensionFixture() {
        // A random number in the name keeps fixtures apart in the shared temporary folder.
        dir = fs::temp_directory_path() / ("mcp-ext-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        state.file = dir / std::string(kExtensionsFileName);
        // `memory` and `state.credentials` are one object, so a test can look directly at what was
        // saved.
        memory = std::make_shared<platform::MemoryCredentialStore>();
        state.credentials = memory;
    }
    ~ExtensionFixture() { fs::remove_all(dir); }

    // Without an owner the connector gets no settings entry, and a given secret's header names are
    // not recorded, though the secret is still saved.
    void connector(const std::string& id, const std::string& url,
                   records::ConnectorTransport transport = records::ConnectorTransport::http,
                   std::optional<std::string> owner = std::nullopt,
                   std::optional<records::ConnectorSecret> secret = std::nullopt) {
        auto store = extension_store_load(state).value();
        store.connectors.push_back({id, id + " name", url, true, transport});
        if (owner) {
            records::ConnectorMetadata m;
            m.owner = *owner;
            if (secret)
                for (const auto& [k, v] : secret->headers) m.headerNames.push_back(k);
            store.connectorSettings[id] = m;
        }
        save(store);
        if (secret) (void)mcp_secret_save(state, id, *secret);
    }
    // Replaces the whole file; the temporary stream closes at the end of the statement, so a
    // following load() reads the full text.
    void save(const records::ExtensionStore& store) { std::ofstream(state.file) << records::write_extension_store_text(store); }
    records::ExtensionStore load() { return extension_store_load(state).value(); }

    fs::path dir;
    ExtensionState state;
    std::shared_ptr<platform::MemoryCredentialStore> memory;
};

}  // namespace tellan::mcp_credentials::testing
