// The status page, "www/status.xml": the registry as XML, rewritten whole on
// every change of the population (and again, late, where that was refused).
#pragma once

constexpr const char* STATUS_PAGE_PATH = "www/status.xml";
constexpr unsigned XML_ESCAPE_SIZE = 128;

// Rewrites the page from the registry. A missing www/ makes it a no-op.
void write_status_page();

// A rewrite that the system refused (a reader holding the page open, on
// Windows) leaves the page stale; it is made again, late, a few times a
// second until one succeeds or the population changes, which rewrites the
// page anyway.
constexpr unsigned STATUS_PAGE_RETRY_MS = 250;
// At shutdown the last page, the empty one, is retried for this long.
constexpr unsigned STATUS_PAGE_FINAL_RETRY_MS = 1000;
// Every drop at shutdown rewrites the page, each time a page of all the
// users still there, which with 1024 users under a slow file system takes
// longer than the 5 s Windows grants after a close event. So past the first
// STATUS_PAGE_SHUTDOWN_FULL_MS of a shutdown, the rewrites of its drops are
// made at most every STATUS_PAGE_SHUTDOWN_PACE_MS; the page in between is
// the one of a moment earlier, and the last page is written all the same.
constexpr unsigned STATUS_PAGE_SHUTDOWN_FULL_MS = 1000;
constexpr unsigned STATUS_PAGE_SHUTDOWN_PACE_MS = 100;
// Starts that pacing; status_page_finish ends it.
void status_page_pace_shutdown();
// True while the last rewrite was refused and waits for its retry.
bool status_page_refused();
// Called once per pass of the loop: retries a refused rewrite when due.
void status_page_retry_due();
// Writes a rewrite that pacing held back, and retries a refused one until
// it succeeds or STATUS_PAGE_FINAL_RETRY_MS have passed.
void status_page_finish();

// Fills the 128-byte out with text made safe for XML character data and
// attribute values: the four entities, and U+FFFD for whatever well-formed
// UTF-8 XML cannot hold. A piece is appended only if it and a terminating
// zero still fit. Returns out, or null (out untouched) if either is null.
char* xml_escape(char* out, const char* text);
