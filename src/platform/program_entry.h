// The programs' entry point. Each program defines program_main; the
// platform's main calls it with the command line in UTF-8: on POSIX as it
// comes (entry_posix.cpp), on Windows taken as UTF-16 and converted
// (entry_windows.cpp), so that it is right whatever the ANSI code page is.
#pragma once

int program_main(int argc, char** argv);
