-- The product catalogue the hub reads on every login and status page
-- rewrite. The hub never creates these tables; this file does.
CREATE TABLE IF NOT EXISTS productids (
  id   TEXT NOT NULL,
  name TEXT
);
CREATE TABLE IF NOT EXISTS crosslinks (
  id_from TEXT NOT NULL,
  id_to   TEXT
);
-- Every login looks codes up by these columns.
CREATE INDEX IF NOT EXISTS productids_by_id ON productids(id);
CREATE INDEX IF NOT EXISTS crosslinks_by_id_from ON crosslinks(id_from);
