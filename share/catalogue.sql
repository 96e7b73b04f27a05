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
