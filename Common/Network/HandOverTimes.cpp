/*
 * Keeps three player fields in step for hand-over timing. controlArrived arms
 * awaitingFirstControl. controlApplied prints the first applied control's synced time once and
 * always records the latest. controlLeft prints that latest time, or none when no control was
 * applied since arrival.
 */
#include "Common/Network/HandOverTimes.h"

#include "Common/Debug/Debug.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"

namespace HandOverTimes {

void controlApplied(Player& player) {
    const uint32_t now = Timer::getCurSyncedTime();
    if (player.awaitingFirstControl) {
        DebugPrint("Hand-over in (id:%llx qport:%x) first-control:%u\n", static_cast<unsigned long long>(player.id),
                   player.qport, now);
        player.awaitingFirstControl = false;
    }
    player.lastControlSynced = now;
    // This stays true until the next controlArrived, which is how controlLeft tells apart a player
    // that never got a control here.
    player.controlApplied = true;
}

void controlArrived(Player& player) {
    player.awaitingFirstControl = true;
    player.controlApplied = false;
}

void controlLeft(Player const& player) {
    if (player.controlApplied)
        DebugPrint("Hand-over out (id:%llx qport:%x) last-control:%u\n", static_cast<unsigned long long>(player.id),
                   player.qport, player.lastControlSynced);
    else
        DebugPrint("Hand-over out (id:%llx qport:%x) last-control:none\n",
                   static_cast<unsigned long long>(player.id), player.qport);
}

}  // namespace HandOverTimes
