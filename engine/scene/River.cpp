#include "scene/River.h"
