#include "render/Material.h"

#include "render/Texture.h"
