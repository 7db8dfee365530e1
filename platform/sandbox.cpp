// SPDX-License-Identifier: GPL-3.0-or-later
// What the sandbox's two sides share: whether the user insists on it, and what a message says
// of the layers that did not take hold.
#include "platform/sandbox.h"

#include <cstdlib>
#include <cstring>

bool sandbox_required() {
  const char* setting = std::getenv("VASKOL_SANDBOX");
  return setting != nullptr && std::strcmp(setting, "require") == 0;
}

std::string missing_sandbox_layers(const sandbox_layers& wanted, const sandbox_layers& entered) {
  std::string missing;
  const auto add = [&missing](bool file_system, int error) {
    if (!missing.empty()) missing += "; ";
    missing += sandbox_layer_name(file_system);
    missing += ": ";
    missing += std::strerror(error);
  };
  if (wanted.file_system && !entered.file_system) add(true, entered.file_system_error);
  if (wanted.system_calls && !entered.system_calls) add(false, entered.system_calls_error);
  return missing;
}
