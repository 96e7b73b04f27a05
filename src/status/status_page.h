// The status page, "www/status.xml": the registry as XML, rewritten whole on
// every change of the population.
#pragma once

constexpr const char* STATUS_PAGE_PATH = "www/status.xml";
constexpr unsigned XML_ESCAPE_SIZE = 128;

// Rewrites the page from the registry. A missing www/ makes it a no-op.
void write_status_page();

// Fills the 128-byte out with text made safe for XML character data and
// attribute values: the four entities, and U+FFFD for whatever well-formed
// UTF-8 XML cannot hold. A piece is appended only if it and a terminating
// zero still fit. Returns out, or null (out untouched) if either is null.
char* xml_escape(char* out, const char* text);
