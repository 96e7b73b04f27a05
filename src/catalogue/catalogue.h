// The product catalogue, "database.db": product codes, their display names
// and their crosslinks. Opened and closed within each call, never held.
#pragma once

#include "protocol/fields.h"

#include <string>

constexpr const char* CATALOGUE_PATH = "database.db";

// Follows one crosslink of the code, if any, overwriting it in place; a code
// that is neither crosslinked nor listed is added with itself as its name.
// Never fails a login: every catalogue problem is silent.
void resolve_product_code(ProductCode& code);
