/* A library with two exported functions, loaded by the tests of LoadLibraryA. */
int VortTestAdd(int a, int b) { return a + b; }
const char* VortTestName(void) { return "VortTestLib"; }
