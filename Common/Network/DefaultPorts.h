#pragma once
#include <cstdint>

/// The ports the programs use when none is given.
namespace DefaultPorts {
/// The coordinator's TCP listener and UDP socket.
constexpr uint16_t Coordinator = 21040;
/// A game server's TCP and UDP port.
constexpr uint16_t Server = 21042;
/// The game server the graphical client joins.
constexpr uint16_t Client = 21043;
}  // namespace DefaultPorts
