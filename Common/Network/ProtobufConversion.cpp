/*
 * Copies vectors, quaternions and player fields component by component between game types and
 * their protobuf messages.
 */
#include "Common/Network/ProtobufConversion.h"

#include "Common/GameObjects/Player.h"

void ProtobufConversion::toPosition(Vector3 const& v, Veltra::Position* out) {
    out->set_x(v.x);
    out->set_y(v.y);
    out->set_z(v.z);
}

Vector3 ProtobufConversion::toVector3(Veltra::Position const& p) { return Vector3(p.x(), p.y(), p.z()); }

void ProtobufConversion::toOrientation(Quaternion const& q, Veltra::Orientation* out) {
    out->set_x(q.x);
    out->set_y(q.y);
    out->set_z(q.z);
    out->set_w(q.w);
}

Quaternion ProtobufConversion::toQuaternion(Veltra::Orientation const& o) {
    // The arguments are passed in w, x, y, z order, unlike the x, y, z, w order of toOrientation's
    // setters.
    return Quaternion(o.w(), o.x(), o.y(), o.z());
}

void ProtobufConversion::playerData(Veltra::PlayerData* out, Player const* player) {
    // Team goes as one flag: true only for Team::Blue, false for any other team.
    out->set_blueteam(player->team == Team::Blue);
    out->set_health(player->health);
    out->set_name(player->name);
}
