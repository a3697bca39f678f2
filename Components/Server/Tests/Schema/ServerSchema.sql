-- ServerSchema.sql - the tables and functions of the server's PostgreSQL schema that the server's
-- statements call, for the tests' throwaway databases. Everything lives in the schema korvel,
-- which the server selects with its search path after every connect; the tests create that
-- schema before they load this file (FreshPostgresStrings).

CREATE SCHEMA korvel_extensions;

-- The hash agents give a text: the low 32 bits of 64-bit FNV-1a over its bytes, as a signed
-- int4 (the form every hash column and parameter uses). The low 32 bits of FNV-1a depend only on
-- the low 32 bits of its state and prime, so the loop stays in bigint without overflow.
-- IMMUTABLE, so that it can back expression indexes.
CREATE FUNCTION korvel.string_to_hash( bytes bytea ) RETURNS integer
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    h bigint := 2216829733;
BEGIN
    FOR i IN 0 .. length( bytes ) - 1 LOOP
        h := ( ( h # get_byte( bytes, i ) ) * 435 ) % 4294967296;
    END LOOP;
    IF h >= 2147483648 THEN
        h := h - 4294967296;
    END IF;
    RETURN h::integer;
END
$$;

-- A text hashes as its UTF-8 bytes. (A cast of text to bytea would read backslash escapes.)
CREATE FUNCTION korvel.string_to_hash( name text ) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS 'SELECT korvel.string_to_hash( convert_to( name, ''UTF8'' ) )';

-- The SQL Server functions that statements shared by both engines call.
CREATE FUNCTION korvel.getutcdate() RETURNS timestamp
LANGUAGE sql STABLE AS 'SELECT now() AT TIME ZONE ''UTC''';

CREATE FUNCTION korvel.isnull( value anycompatible, otherwise anycompatible ) RETURNS anycompatible
LANGUAGE sql IMMUTABLE AS 'SELECT coalesce( value, otherwise )';

-- The count of unit boundaries between two times, as SQL Server counts them; the unit is a text
-- here ('second', 'minute', 'hour', 'day', 'week', 'month', 'year').
CREATE FUNCTION korvel.datediff( unit text, first timestamp, last timestamp ) RETURNS bigint
LANGUAGE sql IMMUTABLE STRICT AS $$
SELECT CASE lower( unit )
    WHEN 'year' THEN extract( year FROM last )::bigint - extract( year FROM first )::bigint
    WHEN 'month' THEN ( extract( year FROM last )::bigint * 12 + extract( month FROM last )::bigint )
                    - ( extract( year FROM first )::bigint * 12 + extract( month FROM first )::bigint )
    WHEN 'week' THEN ( ( date_trunc( 'day', last )::date - extract( dow FROM last )::int )
                     - ( date_trunc( 'day', first )::date - extract( dow FROM first )::int ) ) / 7
    WHEN 'day' THEN date_trunc( 'day', last )::date - date_trunc( 'day', first )::date
    WHEN 'hour' THEN ( extract( epoch FROM date_trunc( 'hour', last ) )
                     - extract( epoch FROM date_trunc( 'hour', first ) ) )::bigint / 3600
    WHEN 'minute' THEN ( extract( epoch FROM date_trunc( 'minute', last ) )
                       - extract( epoch FROM date_trunc( 'minute', first ) ) )::bigint / 60
    WHEN 'second' THEN ( extract( epoch FROM date_trunc( 'second', last ) )
                       - extract( epoch FROM date_trunc( 'second', first ) ) )::bigint
END
$$;

-- Sensors as far as the value system reads them: a weight makes a sensor's event valued.
CREATE TABLE korvel.sensors (
    id serial PRIMARY KEY,
    name text NOT NULL,
    weight double precision,
    deleted_flag integer NOT NULL DEFAULT 0
);
CREATE INDEX sensors_name_hash ON korvel.sensors ( korvel.string_to_hash( name ) );

-- Issues, their statistics and their tags, which give specific events their values.
CREATE TABLE korvel.issue_tags (
    id serial PRIMARY KEY,
    value_system_weight double precision
);

CREATE TABLE korvel.issues (
    id serial PRIMARY KEY,
    what_hash integer NOT NULL,
    how_hash integer NOT NULL,
    tags_id integer REFERENCES korvel.issue_tags ( id )
);

CREATE TABLE korvel.issue_stats (
    what_hash integer NOT NULL,
    how_hash integer,
    PRIMARY KEY ( what_hash, how_hash )
);

-- The servers of a cluster with their last heart beats.
CREATE TABLE korvel.servers (
    name text PRIMARY KEY,
    heart_beat timestamp NOT NULL DEFAULT korvel.getutcdate()
);

-- The baton goes to the first server by name among those with a heart beat in the last two
-- minutes; a server that is not listed never holds it.
CREATE FUNCTION korvel.get_server_baton( server_name text ) RETURNS boolean
LANGUAGE sql STABLE AS $$
SELECT coalesce( ( SELECT s.name = server_name FROM korvel.servers s
                   WHERE s.heart_beat > korvel.getutcdate() - INTERVAL '2 minutes'
                   ORDER BY s.name LIMIT 1 ), false )
$$;

-- Implication statistics by effect and cause, the latest report replacing the earlier one.
CREATE TABLE korvel.correlation_stats (
    effect_what_hash integer NOT NULL,
    effect_how_hash integer NOT NULL,
    cause_what_hash integer NOT NULL,
    cause_how_hash integer NOT NULL,
    a bigint NOT NULL,
    b bigint NOT NULL,
    c bigint NOT NULL,
    d bigint NOT NULL,
    mean double precision NOT NULL,
    variance double precision NOT NULL,
    updated timestamp NOT NULL DEFAULT korvel.getutcdate(),
    PRIMARY KEY ( effect_what_hash, effect_how_hash, cause_what_hash, cause_how_hash )
);

CREATE FUNCTION korvel.insert_or_update_correlation_stats(
    effect_what_hash integer, effect_how_hash integer, cause_what_hash integer,
    cause_how_hash integer, a bigint, b bigint, c bigint, d bigint,
    mean double precision, variance double precision ) RETURNS void
LANGUAGE sql AS $$
INSERT INTO korvel.correlation_stats AS s
    ( effect_what_hash, effect_how_hash, cause_what_hash, cause_how_hash, a, b, c, d, mean, variance )
VALUES ( effect_what_hash, effect_how_hash, cause_what_hash, cause_how_hash, a, b, c, d, mean, variance )
ON CONFLICT ( effect_what_hash, effect_how_hash, cause_what_hash, cause_how_hash ) DO UPDATE
    SET a = excluded.a, b = excluded.b, c = excluded.c, d = excluded.d, mean = excluded.mean,
        variance = excluded.variance, updated = korvel.getutcdate()
$$;
