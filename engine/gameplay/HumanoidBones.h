#pragma once
// The humanoid bone map lives with the scene, where physics can read it too.
#include "scene/HumanoidBones.h"
