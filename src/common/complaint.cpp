// A tool's complaint line; see complaint.h.
#include "common/complaint.h"

#include <cstdio>

void print_complaint(const char* program, const char* format, va_list args) {
    fprintf(stderr, "%s: ", program);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}
