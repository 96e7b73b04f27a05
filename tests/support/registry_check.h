// A consistency check of the whole registry, run by tests after every pass.
#pragma once

#include <string>

// Empty when every invariant holds; otherwise a description of the first
// one that does not.
std::string registry_check();
