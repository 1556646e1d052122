#pragma once
// The scene's components: plain records stored by value in the registry. Every record is
// default-constructible with the defaults below and copyable and movable member by member;
// copies share what is held by shared pointer and duplicate strings and lists.
//
// Vectors are engine space (Y up, metres); quaternions are glm's (stored x, y, z, w; note that
// glm's constructor takes w first); matrices are column-major.

#include <algorithm>
#include <utility>

#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Effects.h"
#include "scene/components/Physics.h"
#include "scene/components/Cameras.h"
#include "scene/components/Animation.h"
#include "scene/components/Characters.h"
#include "scene/components/Audio.h"
#include "scene/components/Vehicles.h"
#include "scene/components/World.h"
