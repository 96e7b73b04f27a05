// The one-line complaint of a command-line tool on standard error, prefixed
// with the program's name ("solvantrix-hub-prepare: cannot read ..."), the
// same for every tool.
#pragma once

#include <cstdarg>

void print_complaint(const char* program, const char* format, va_list args);
