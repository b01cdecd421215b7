// The handlers of the tool tables: each recorded tool's is declared by the tables made from
// the records.
#pragma once

#include "headless_tools/executor.hpp"
#include "tool_table.hpp"
