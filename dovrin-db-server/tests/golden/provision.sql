-- The install wizard's provisioning as an operator would type it: a database,
-- its application login, and what that login may and may not do.
CREATE DATABASE app;
CREATE DATABASE app;
CREATE DATABASE "Bad-Name";
CREATE USER app WITH PASSWORD 'first-pw' DATABASE app OWNER;
CREATE USER app WITH PASSWORD 'second-pw' DATABASE app OWNER;
ALTER USER app WITH PASSWORD 'second-pw';
ALTER USER nobody WITH PASSWORD 'x';
CREATE USER other WITH PASSWORD 'p' DATABASE nowhere OWNER;
SHOW DURABILITY;
\c "dbname=app user=app password=second-pw"
SHOW TABLES;
CREATE DATABASE mine;
CREATE USER intruder WITH PASSWORD 'p' DATABASE app OWNER;
ALTER USER dovrin WITH PASSWORD 'taken';
-- A refused connection ends a script, so this comes last: the app login may
-- not open another database.
\c "dbname=dovrin user=app password=second-pw"
