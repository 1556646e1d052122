// The one translation unit that compiles the glTF parser.
#define TINYGLTF_IMPLEMENTATION
#include "scene/GltfTiny.h"
