#pragma once

namespace Team {
/// A player's side. On the wire: the blueTeam flag.
enum Team : int {
    Automatic = -1,  ///< only as an argument: let the factory alternate teams
    Red = 0,
    Blue = 1,
};
}  // namespace Team
