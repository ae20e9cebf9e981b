-- Rows tables: system columns, revision order, unique rules (also case
-- insensitive and multi-column), the settings upsert and the SHOW statements.
\c "dbname=dovrin"
CREATE DATABASE app;
\c "dbname=app"
CREATE ROWS TABLE users (username TEXT, role TEXT, UNIQUE (username) CASE INSENSITIVE);
CREATE ROWS TABLE settings (skey TEXT, sval TEXT, UNIQUE (skey));
CREATE ROWS TABLE pairs (a TEXT, b TEXT, n INT, UNIQUE (a, b));
CREATE ROWS TABLE users (x TEXT);
SHOW TABLES;
SHOW COLUMNS FROM users;
SHOW SYNC FROM users;
INSERT INTO users (username, role) VALUES ('Alice', 'admin'), ('bob', 'viewer');
INSERT INTO users (username, role) VALUES ('ALICE', 'operator');
INSERT INTO users (username, role) VALUES ('carol', 'viewer');
SELECT username, role, x_rev, x_deleted FROM users;
SELECT count(*) FROM users WHERE role = 'viewer';
UPDATE users SET role = 'operator' WHERE username = 'bob';
SELECT username, role, x_rev FROM users;
DELETE FROM users WHERE username = 'carol';
SELECT username FROM users;
INSERT INTO users (username, role) VALUES ('Carol', 'viewer');
SELECT username, x_rev FROM users LIMIT 2 OFFSET 1;
INSERT INTO pairs (a, b, n) VALUES ('1', '1', 1), ('1', '2', 2), ('A', 'a', 3), ('a', 'a', 4);
INSERT INTO pairs (a, b, n) VALUES ('1', '2', 5);
SELECT a, b, n FROM pairs WHERE n >= 2 AND n < 4;
INSERT INTO settings (skey, sval) VALUES ('public_url', 'http://a') ON CONFLICT (skey) DO UPDATE SET sval = 'http://a';
INSERT INTO settings (skey, sval) VALUES ('public_url', 'http://b') ON CONFLICT (skey) DO UPDATE SET sval = 'http://b';
SELECT skey, sval, x_rev FROM settings;
INSERT INTO settings (skey, sval) VALUES ('it''s', 'back\slash');
SELECT skey, sval FROM settings WHERE skey = 'it''s';
ALTER TABLE settings ADD COLUMN note TEXT;
SELECT skey, note FROM settings LIMIT 1;
SELECT nope FROM settings;
SELECT skey FROM missing;
DROP TABLE pairs;
SHOW TABLES;
