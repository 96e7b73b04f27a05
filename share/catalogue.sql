-- The product catalogue the hub reads on every login and status page
-- rewrite. The hub never creates these tables; this file does.
-- One row per code: naming a code that is already listed (the hub lists
-- every unknown code that logs in) is an UPDATE, and a second INSERT of it
-- fails instead of adding a row that nothing reads. The keys also index
-- the lookups of every login.
CREATE TABLE IF NOT EXISTS productids (
  id   TEXT NOT NULL PRIMARY KEY,
  name TEXT
);
CREATE TABLE IF NOT EXISTS crosslinks (
  id_from TEXT NOT NULL PRIMARY KEY,
  id_to   TEXT
);
-- The operators' bans (the control socket's "ban add"). A catalogue made
-- before bans existed gets this table from this one statement; a hub whose
-- catalogue lacks it bans nothing and refuses "ban add".
-- kind is ip, mac, nick or code; value its canonical text (10.0.0.0/8,
-- 02:00:00:00:00:01, the nickname, ABCD12345); until the calendar second at
-- which it ends, NULL for never.
CREATE TABLE IF NOT EXISTS bans (
  kind   TEXT NOT NULL,
  value  TEXT NOT NULL,
  until  INTEGER,
  reason TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (kind, value)
);
