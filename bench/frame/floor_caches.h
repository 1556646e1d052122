// The CPU's caches emptied of a pass's data the way a frame empties them: the frame's other
// passes, run by the software rasterizer's threads in this process, write far more than the last
// level cache holds before a pass comes round again. A floor timed after EvictCaches() meets its
// inputs and outputs in memory, as the engine's pass does; a floor batched eight times over meets
// them in the caches its previous copy filled.
#ifndef FLOOR_CACHES_H
#define FLOOR_CACHES_H
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kEvictThreads = 64 };
static unsigned char* evictBlock;
static size_t evictSize, evictSlice;
static int evictThreads;
static unsigned char evictValue;

// The last level cache's size from sysfs (the largest cache the first CPU lists), 32 MB if
// it can't be read.
static size_t LastCacheBytes(void) {
    size_t largest = 0;
    for (int index = 0; index < 8; ++index) {
        char path[128];
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
        FILE* f = fopen(path, "r");
        if (!f) continue;
        unsigned long n = 0;
        char unit = 0;
        if (fscanf(f, "%lu%c", &n, &unit) >= 1) {
            const size_t bytes = unit == 'M' ? n << 20 : unit == 'K' ? n << 10 : n;
            if (bytes > largest) largest = bytes;
        }
        fclose(f);
    }
    return largest ? largest : (size_t)32 << 20;
}

static void* EvictSlice(void* arg) {
    const size_t i = (size_t)arg;
    memset(evictBlock + i * evictSlice, evictValue, evictSlice);
    return NULL;
}

// Writes a scratch block three times the last level cache from one thread a core (so each
// core's own cache is swept too, wherever the rasterizer's threads ran), and waits for it.
static void EvictCaches(void) {
    if (!evictBlock) {
        evictThreads = (int)sysconf(_SC_NPROCESSORS_ONLN);
        evictThreads = evictThreads < 1 ? 1 : evictThreads > kEvictThreads ? kEvictThreads : evictThreads;
        evictSize = 3 * LastCacheBytes();
        evictSlice = (evictSize / (size_t)evictThreads + 63) & ~(size_t)63;
        evictBlock = malloc(evictSlice * (size_t)evictThreads);
        if (!evictBlock) {
            fprintf(stderr, "no memory for the cache sweep\n");
            exit(1);
        }
    }
    ++evictValue;
    pthread_t threads[kEvictThreads];
    for (int i = 0; i < evictThreads; ++i) pthread_create(&threads[i], NULL, EvictSlice, (void*)(size_t)i);
    for (int i = 0; i < evictThreads; ++i) pthread_join(threads[i], NULL);
}

#endif
