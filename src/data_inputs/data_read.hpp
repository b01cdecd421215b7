// `data_input_read`: one outside vector source (uploads, a workspace file, an online layer,
// a saved database connection or a staged handle) read into a WGS 84 polygon boundary or a
// list of layers to choose from. Nothing is written into the workspace.
#pragma once

#include <atomic>

#include "data_inputs/connections.hpp"
#include "data_inputs/normaliser.hpp"
#include "data_inputs/staging.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/input_request.hpp"

namespace tellan::data_inputs {

struct DataReadEnv {
    StagingPlace staging;
    NormaliserRuntime normaliser;
    DatabaseEnv database;
};

Result<json::Value> read_data_input(const DataReadEnv& env, const records::InputRequest& request,
                                    const std::atomic<bool>* cancel = nullptr);

}  // namespace tellan::data_inputs
