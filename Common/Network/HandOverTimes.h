#pragma once
#include <cstdint>

class Player;

/// The server's notes on a player's hand-over, for measuring the time its
/// controls go unapplied ("control dead time"): the old master prints the
/// synced time of the last control it applied when it lets the player go, the
/// new master the synced time of the first control it applies after taking
/// over. scripts/handover_times.py joins the two lines of every hand-over.
///
/// Main thread only.
namespace HandOverTimes {

/// A control of the player's client was applied here now.
void controlApplied(Player& player);
/// Control of the player arrived here by hand-over (or respawn): the next
/// control applied is the first of this server.
void controlArrived(Player& player);
/// The player's client is sent on to another server.
void controlLeft(Player const& player);

}  // namespace HandOverTimes
