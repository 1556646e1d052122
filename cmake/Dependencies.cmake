# Every third-party package comes from Debian (tools/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(glfw3 3.3 REQUIRED)
find_package(glm REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Bullet REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)   # HTTP posts (crash reports)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4-c++)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(VORBISFILE REQUIRED IMPORTED_TARGET vorbisfile)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENXR REQUIRED IMPORTED_TARGET openxr)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(ASSIMP REQUIRED IMPORTED_TARGET assimp)  # the viewer build's many-format import
find_path(TINYGLTF_INCLUDE_DIR tiny_gltf.h REQUIRED)  # the level-load benchmark's floor alone
find_path(STB_INCLUDE_DIR stb_image.h PATHS /usr/include/stb REQUIRED)
find_path(VOLK_INCLUDE_DIR volk.h REQUIRED)
find_path(VMA_INCLUDE_DIR vk_mem_alloc.h REQUIRED)
find_path(MINIAUDIO_INCLUDE_DIR miniaudio.h PATH_SUFFIXES miniaudio REQUIRED)

add_library(kx_stb INTERFACE)
target_include_directories(kx_stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})
find_package(astcenc 4.2 REQUIRED)   # ASTC texture cooking
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale)  # recording and video playback
