/* miniaudio and its Ogg Vorbis decoder, compiled once for the whole engine. stb_vorbis's
   declarations come first so that miniaudio decodes Ogg files through it; its implementation
   follows miniaudio's, as miniaudio asks. */
#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#define MA_IMPLEMENTATION
#include <miniaudio.h>

#undef STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>
