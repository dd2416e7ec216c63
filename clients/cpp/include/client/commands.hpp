// The command codes of the service and their names, as the protocol defines them.
#pragma once

#include <cstdint>

#include "protocol/commands.hpp"

namespace client {

inline constexpr std::uint16_t DEFAULT_PORT = 9761;

using protocol::Command;
using protocol::command_name;
using protocol::CommandInfo;
using protocol::COMMANDS;

}  // namespace client
