// The POSIX entry point: the command line is already the program's text.
#include "platform/program_entry.h"

int main(int argc, char** argv) { return program_main(argc, argv); }
