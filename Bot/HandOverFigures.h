#pragma once
#include <cstddef>
#include <vector>

/// What a hand-over feels like to the player, as the headless player sees it:
///
/// - the jump: how far the own ship's first sample from the new master moves
///   it: from where the client showed the ship just before to where the
///   sample puts it at that moment (carried forward by its age; at once
///   beyond 10 units, over half a second below);
/// - a relocation: a sample beyond the predictor's snap distance (a new
///   master's first or any other) is no hand-over felt and no update's
///   correction but a respawn elsewhere; it is counted apart and enters no
///   jump figure;
/// - the control gap: from the last control sent to the old master to the
///   first sent to the new one (the client's share of the time the ship's
///   controls go unapplied; the servers note the whole of it).
///
/// Connections are told apart by an opaque key (the endpoint's address).
/// Times are seconds on any steady clock.
class HandOverFigures {
public:
    /// A control went out to the master.
    void controlSent(double seconds);
    /// The master is now the server on connection `newMaster`.
    void masterChanged(double seconds, void const* newMaster);
    /// A sample of the own ship came by connection `source`, `jump` units
    /// from where the ship was shown; `fromMaster` whether the master sent it.
    void ownSample(double seconds, void const* source, double jump, bool fromMaster = false);

    /// One per hand-over whose new master has sent the ship, in order.
    std::vector<double> const& jumps() const { return jumpList; }
    /// Samples that put the ship somewhere else entirely (a respawn), be it
    /// a new master's first or any other: counted here instead of as a jump.
    size_t relocations() const { return relocationCount; }
    /// Seconds, one per hand-over after which a control went out.
    std::vector<double> const& controlGaps() const { return gapList; }
    /// Seconds from the announcement of the new master to its first sample
    /// of the ship (0 when the sample came first), one per jump.
    std::vector<double> const& firstSampleDelays() const { return delayList; }
    /// The same distance for every sample of the master that is not a new
    /// master's first nor a relocation: what an ordinary update moves the
    /// ship by, for comparison. Keeps the first MaxOrdinary.
    std::vector<double> const& ordinaryJumps() const { return ordinaryList; }
    static constexpr size_t MaxOrdinary = 100000;

private:
    /// Takes the first sample of a new master.
    void firstSample(double delay, double jump);

    void const* newestSource = nullptr;  ///< connection of the newest own sample
    double newestJump = 0.0;
    void const* awaitedSource = nullptr;  ///< new master whose first sample is awaited; null: none
    double changedAt = 0.0;
    bool controlSeen = false;
    double lastControl = 0.0;
    bool gapOpen = false;
    double gapFrom = 0.0;
    std::vector<double> jumpList;
    std::vector<double> gapList;
    std::vector<double> delayList;
    std::vector<double> ordinaryList;
    size_t relocationCount = 0;
};
