#pragma once

namespace SceneGraphType {
/// Category of a scene object; decides which type list it joins. On the wire
/// ObjectInfo.objectType carries only Player or Projectile.
enum SceneGraphType : int {
    None = -1,  ///< plain transforms; in no type list
    Player = 0,
    Projectile = 1,
    Billboard = 2,  ///< client only
    Ship = 3,
};
}  // namespace SceneGraphType
