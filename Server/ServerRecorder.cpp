/*
 * Turns the players and projectiles this server is master of into a Veltra::ReplayRecord and
 * appends one per call to the record stream, writing the stream out every RecordsPerFlush records.
 * snapshot walks the scene's player list and then its projectile list, and fill copies the fields
 * both kinds share.
 */
#include "Server/ServerRecorder.h"

#include "Common/Debug/Debug.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Scene/SceneGraph.h"

namespace {

void fill(Veltra::RecordedObject& out, Transform const& object, bool blueTeam) {
    out.set_id(object.id);
    out.set_objecttype(static_cast<int32_t>(object.type));
    out.set_blueteam(blueTeam);
    Veltra::Position* p = out.mutable_position();
    p->set_x(object.position.x);
    p->set_y(object.position.y);
    p->set_z(object.position.z);
    Veltra::Orientation* q = out.mutable_orientation();
    q->set_x(object.orientation.x);
    q->set_y(object.orientation.y);
    q->set_z(object.orientation.z);
    q->set_w(object.orientation.w);
}

}  // namespace

ServerRecorder::ServerRecorder(std::string const& path, uint32_t serverId) : writer(path), serverId(serverId) {}

Veltra::ReplayRecord ServerRecorder::snapshot(SceneGraph& scene, uint32_t serverId, uint32_t syncedTimeMs) {
    Veltra::ReplayRecord record;
    record.set_serverid(serverId);
    record.set_syncedtime(syncedTimeMs);
    // A missing list adds nothing; objects that are not of the expected class, or are replicas,
    // are skipped.
    if (SceneGraph::ObjectList const* players = scene.getListOfType(SceneGraphType::Player))
        for (Transform const* object : *players) {
            auto const* player = dynamic_cast<Player const*>(object);
            if (!player || player->isReplica()) continue;
            Veltra::RecordedObject* out = record.add_objects();
            fill(*out, *player, player->team == Team::Blue);
            // Health is set for players only; projectile entries leave it unset.
            out->set_health(player->health);
        }
    if (SceneGraph::ObjectList const* projectiles = scene.getListOfType(SceneGraphType::Projectile))
        for (Transform const* object : *projectiles) {
            auto const* projectile = dynamic_cast<Projectile const*>(object);
            if (!projectile || projectile->isReplica()) continue;
            fill(*record.add_objects(), *projectile, projectile->team == Team::Blue);
        }
    return record;
}

void ServerRecorder::record(SceneGraph& scene, uint32_t syncedTimeMs) {
    writer.append(snapshot(scene, serverId, syncedTimeMs));
    // At ten records a second this writes out once a second: the tenth call flushes and resets the
    // count.
    if (++sinceFlush >= RecordsPerFlush) flush();
}

void ServerRecorder::flush() {
    sinceFlush = 0;
    // The count restarts even when writing fails; the failure is printed once and later failures
    // stay silent.
    if (writer.flush() || reportedFailure) return;
    reportedFailure = true;
    DebugPrint("Could not write the record file\n");
}
