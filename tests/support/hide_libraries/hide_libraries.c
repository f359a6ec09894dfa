/* Preloaded into a program under test, this makes dlopen fail for every
 * library named in VTR_HIDE_LIBRARIES (names separated by commas), as if those
 * libraries were not installed; every other call goes to the real loader. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

static int hidden(const char* file) {
    const char* list = getenv("VTR_HIDE_LIBRARIES");
    if (file == NULL || list == NULL) return 0;
    const size_t length = strlen(file);
    for (const char* at = list; *at != '\0';) {
        const char* end = strchr(at, ',');
        const size_t size = end ? (size_t)(end - at) : strlen(at);
        if (size == length && strncmp(at, file, size) == 0) return 1;
        at += size + (end ? 1 : 0);
    }
    return 0;
}

void* dlopen(const char* file, int mode) {
    static void* (*real_dlopen)(const char*, int);
    if (hidden(file)) return NULL;
    if (real_dlopen == NULL) *(void**)&real_dlopen = dlsym(RTLD_NEXT, "dlopen");
    return real_dlopen(file, mode);
}
