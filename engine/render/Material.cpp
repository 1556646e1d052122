#include "render/Material.h"

#include "render/Texture.h"
#include "scene/River.h"
