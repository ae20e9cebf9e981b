-- Atomic batches: all or nothing, the guarded write, and an error ending a
-- multi-statement query.
\c "dbname=dovrin"
CREATE DATABASE app;
\c "dbname=app"
CREATE ROWS TABLE accounts (name TEXT, balance INT, UNIQUE (name));
CREATE ROWS TABLE events (kind TEXT, dedupe_key TEXT, UNIQUE (dedupe_key));
INSERT INTO accounts (name, balance) VALUES ('a', 100), ('b', 0);
SELECT xid, x_rev FROM accounts WHERE name = 'a' \gset a_
-- A guarded update and its event, as one batch.
ATOMIC UPDATE accounts SET balance = 90 WHERE xid = :'a_xid' AND x_rev = :a_x_rev \; INSERT INTO events (kind, dedupe_key) VALUES ('debit', 'd1') \; END ATOMIC;
SELECT name, balance FROM accounts;
SELECT kind FROM events;
-- The same revision again: the guard fails and the event is not written.
ATOMIC UPDATE accounts SET balance = 80 WHERE xid = :'a_xid' AND x_rev = :a_x_rev \; INSERT INTO events (kind, dedupe_key) VALUES ('debit', 'd2') \; END ATOMIC;
SELECT name, balance FROM accounts;
SELECT kind, dedupe_key FROM events;
-- A unique violation late in the batch undoes its earlier statements.
ATOMIC INSERT INTO accounts (name, balance) VALUES ('c', 5) \; INSERT INTO events (kind, dedupe_key) VALUES ('dup', 'd1') \; END ATOMIC;
SELECT count(*) FROM accounts;
-- A guarded delete that matches nothing fails the batch too.
ATOMIC DELETE FROM accounts WHERE xid = :'a_xid' AND x_rev = 1 \; END ATOMIC;
SELECT count(*) FROM accounts;
-- Outside a batch, statements of one query run until the first error.
INSERT INTO events (kind, dedupe_key) VALUES ('x', 'k1') \; INSERT INTO events (kind, dedupe_key) VALUES ('x', 'k1') \; INSERT INTO events (kind, dedupe_key) VALUES ('x', 'k2');
SELECT dedupe_key FROM events WHERE kind = 'x';
END ATOMIC;
