// A short walk-through of what the suite can already do, on a software key in a throw-away
// machine root. It grows with the suite until the client program takes its place.
#include <cstdio>
#include <cstdlib>

int main() {
    const char* root = std::getenv("VORT_ROOT");
    std::printf("Vort client suite walk-through\n");
    std::printf("machine root: %s\n", root ? root : "(default)");
    return 0;
}
