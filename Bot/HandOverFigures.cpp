#include "Bot/HandOverFigures.h"

#include "Common/PredictionManager/PredictionManager.h"

void HandOverFigures::controlSent(double seconds) {
    if (gapOpen) {
        gapList.push_back(seconds - gapFrom);
        gapOpen = false;
    }
    controlSeen = true;
    lastControl = seconds;
}

void HandOverFigures::masterChanged(double seconds, void const* newMaster) {
    changedAt = seconds;
    // Only a hand-over after controls flowed has a gap to measure; a second
    // change before the next control keeps the first one's start.
    if (controlSeen && !gapOpen) {
        gapOpen = true;
        gapFrom = lastControl;
    }
    // The new master's first sample can overtake the message that names it:
    // then it is already the newest one (a server sends the ship only while
    // it controls it).
    if (newestSource != nullptr && newestSource == newMaster) {
        firstSample(0.0, newestJump);
        awaitedSource = nullptr;
    } else {
        awaitedSource = newMaster;
    }
}

void HandOverFigures::ownSample(double seconds, void const* source, double jump, bool fromMaster) {
    newestSource = source;
    newestJump = jump;
    if (awaitedSource != nullptr && source == awaitedSource) {
        firstSample(seconds - changedAt, jump);
        awaitedSource = nullptr;
    } else if (fromMaster) {
        // A respawn comes from the same master: it is no update moving the
        // ship but the ship placed anew, and would swamp the figure.
        if (jump > PredictionManager::SnapDistance) {
            ++relocationCount;
        } else if (ordinaryList.size() < MaxOrdinary) {
            ordinaryList.push_back(jump);
        }
    }
}

void HandOverFigures::firstSample(double delay, double jump) {
    // Beyond the snap distance the client shows the ship at once where the
    // sample puts it: the player was placed anew, not handed over.
    if (jump > PredictionManager::SnapDistance) {
        ++relocationCount;
        return;
    }
    jumpList.push_back(jump);
    delayList.push_back(delay);
}
