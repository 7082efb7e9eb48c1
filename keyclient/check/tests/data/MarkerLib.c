/* A library that leaves "<VORT_ROOT>/marker-loaded" when it is loaded: its code runs at load. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void LeaveMarker(void) {
    const char* root = getenv("VORT_ROOT");
    if (root == NULL) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/marker-loaded", root);
    FILE* f = fopen(path, "w");
    if (f != NULL) fclose(f);
}

int MarkerCtlPresent(void) { return 1; }
