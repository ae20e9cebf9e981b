-- A session listening on x_data hears of commits that wrote rows, its own
-- included, and nothing once it stops listening or when nothing was written.
\c "dbname=dovrin"
CREATE DATABASE app;
\c "dbname=app"
CREATE ROWS TABLE t (k TEXT);
LISTEN x_data;
INSERT INTO t (k) VALUES ('a');
SELECT k FROM t;
UPDATE t SET k = 'z' WHERE k = 'nothing';
UNLISTEN x_data;
INSERT INTO t (k) VALUES ('b');
SELECT count(*) FROM t;
