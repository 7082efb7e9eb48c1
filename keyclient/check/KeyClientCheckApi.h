// What libkeyclientcheck.so offers: the library is built with hidden symbols, and only what is
// marked here is seen by keyclient and by outside programs.
#pragma once

#define KEYCLIENTCHECK_API __attribute__((visibility("default")))
