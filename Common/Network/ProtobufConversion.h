#pragma once
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"

#include "Object.pb.h"

class Player;

/// Copies between our math and game types and their wire messages. Vectors
/// and quaternions go by component name (Orientation carries x, y, z, w).
class ProtobufConversion {
public:
    static void toPosition(Vector3 const& v, Veltra::Position* out);
    static Vector3 toVector3(Veltra::Position const& p);
    static void toOrientation(Quaternion const& q, Veltra::Orientation* out);
    static Quaternion toQuaternion(Veltra::Orientation const& o);

    /// blueTeam, health and name of `player`; other fields are left alone.
    static void playerData(Veltra::PlayerData* out, Player const* player);
};
