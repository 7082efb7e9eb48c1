# cmake -DFILE=<program or library> -P origin-runpath.cmake: the file finds the libraries it
# needs beside itself (runpath "$ORIGIN"), as it does on the key's CD-ROM.
file(READ_ELF "${FILE}" RUNPATH runpath RPATH rpath)
if(runpath OR rpath)
  file(RPATH_SET FILE "${FILE}" NEW_RPATH "$ORIGIN")
endif()
