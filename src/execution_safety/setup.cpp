/*
 * Queues add_spending_commands as a command step, so startup can register the spending commands.
 */
#include "execution_safety/setup.hpp"

#include "execution_safety/spending_commands.hpp"

namespace tellan::execution_safety {

void add_setup_steps(app::SetupSteps& steps) { steps.commands.push_back(add_spending_commands); }

}  // namespace tellan::execution_safety
