// Reader of INI profile files that does not go through the system's profile functions: one value
// of one key of one section.
#pragma once

// Copies the value (or the default when the file, section or key is missing) into the buffer,
// cut to size - 1 and terminated; returns the number of characters placed. A null buffer, a size
// of 0 or less or a null key gives 0 and writes nothing. An empty or null section searches the
// keys before the first section.
int ProfileGetString(const char* section, const char* key, const char* defaultValue, char* buffer,
                     int size, const char* path);
