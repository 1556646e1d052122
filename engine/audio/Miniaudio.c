/* miniaudio and its Ogg Vorbis reader over libvorbis, compiled once for the whole engine. */
#define MA_IMPLEMENTATION
#include <miniaudio.h>
#include <miniaudio_libvorbis.h>
