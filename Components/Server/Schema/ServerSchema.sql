-- ServerSchema.sql - the server's PostgreSQL schema: its tables, the procedures the server calls
-- and the SQL Server functions its shared statements use. Everything lives in the schema korvel,
-- which the server selects with its search path after every connect; whoever loads this file
-- creates that schema and sets the search path first.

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

-- Row versions. Caches refresh a table by the window "sequence > seen and sequence <= max(sequence)",
-- so values must become visible in the order they were given: a row numbered 3 that commits after
-- row 4 has been read would never be read. The trigger therefore takes a lock of the table's own,
-- held to the end of the transaction, before it draws the next value: writers of one table are
-- numbered, and commit, one after the other. An update draws a new value, so changed rows are
-- read again. The lock key is a fixed tag in the high half and the table's oid in the low half.
CREATE FUNCTION korvel.assign_sequence() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_advisory_xact_lock( 1263687244::bigint * 4294967296 + TG_RELID::bigint );
    NEW.sequence := nextval( TG_ARGV[0]::regclass );
    RETURN NEW;
END
$$;

-- Gives the table a `sequence` column numbered by assign_sequence, with its index.
CREATE PROCEDURE korvel.add_sequence( tab text )
LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format( 'CREATE SEQUENCE korvel.%I', tab || '_sequence' );
    EXECUTE format( 'ALTER TABLE korvel.%I ADD COLUMN sequence bigint NOT NULL DEFAULT 0', tab );
    EXECUTE format( 'CREATE INDEX %I ON korvel.%I ( sequence )', tab || '_sequence_index', tab );
    EXECUTE format( 'CREATE TRIGGER %I BEFORE INSERT OR UPDATE ON korvel.%I FOR EACH ROW '
                    'EXECUTE FUNCTION korvel.assign_sequence( %L )',
                    tab || '_sequence', tab, 'korvel.' || tab || '_sequence' );
END
$$;

-- Sensors with what the string store reads and what agents run; a weight makes a sensor's event
-- valued. seconds is how often agents evaluate it (never when seconds_never_flag is set), qseconds
-- the age up to which a question takes its answer.
CREATE TABLE korvel.sensors (
    id serial PRIMARY KEY,
    name text NOT NULL,
    weight double precision,
    result_type integer,
    ignore_case_flag boolean NOT NULL DEFAULT false,
    exclude_from_parse boolean NOT NULL DEFAULT false,
    delimiter text,
    parameters text,
    max_strings integer NOT NULL DEFAULT 0,
    hidden_flag boolean NOT NULL DEFAULT false,
    deleted_flag integer NOT NULL DEFAULT 0,
    query text NOT NULL DEFAULT '',
    type integer NOT NULL DEFAULT 0,
    seconds integer NOT NULL DEFAULT 0,
    seconds_never_flag integer NOT NULL DEFAULT 0,
    qseconds integer NOT NULL DEFAULT 0,
    event_flag integer NOT NULL DEFAULT 0,
    keep_duplicates_flag integer NOT NULL DEFAULT 0
);
CALL korvel.add_sequence( 'sensors' );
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

-- The prevalence of each event: a and b are the counts of computers with and without it.
CREATE TABLE korvel.issue_stats (
    what_hash integer NOT NULL,
    how_hash integer,
    a integer NOT NULL DEFAULT 0,
    b integer NOT NULL DEFAULT 0,
    updated timestamp NOT NULL DEFAULT korvel.getutcdate(),
    PRIMARY KEY ( what_hash, how_hash )
);

CREATE FUNCTION korvel.insert_or_update_stats( what_hash integer, how_hash integer, a integer,
                                               b integer ) RETURNS void
LANGUAGE sql AS $$
INSERT INTO korvel.issue_stats AS s ( what_hash, how_hash, a, b )
VALUES ( what_hash, how_hash, a, b )
ON CONFLICT ( what_hash, how_hash ) DO UPDATE
    SET a = excluded.a, b = excluded.b, updated = korvel.getutcdate()
$$;

-- The servers of a cluster with their last heart beats.
CREATE TABLE korvel.servers (
    name text PRIMARY KEY,
    heart_beat timestamp NOT NULL DEFAULT korvel.getutcdate()
);

-- The baton goes to the first server by name among those with a heart beat in the last two
-- minutes; a server that is not listed never holds it.
CREATE FUNCTION korvel.get_server_baton( server_name text, OUT baton_flag boolean )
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

-- Columns of sensors with several columns.
CREATE TABLE korvel.subcolumns (
    id serial PRIMARY KEY,
    name text NOT NULL,
    column_index integer NOT NULL,
    result_type integer NOT NULL DEFAULT 1,
    ignore_case_flag boolean NOT NULL DEFAULT false,
    hidden_flag boolean NOT NULL DEFAULT false
);

CREATE TABLE korvel.sensors_subcolumns (
    sensor_id integer NOT NULL REFERENCES korvel.sensors ( id ),
    subcolumn_id integer NOT NULL REFERENCES korvel.subcolumns ( id ),
    PRIMARY KEY ( sensor_id, subcolumn_id )
);

-- Server-wide settings; the global settings cache refreshes them by sequence. A row without
-- numeric_value is a text setting. Rows are never removed: deleted_flag marks them, and a deleted
-- row keeps no values. The flags are 0 or 1.
CREATE TABLE korvel.global_settings (
    id serial PRIMARY KEY,
    name text NOT NULL UNIQUE,
    numeric_value numeric,
    default_numeric_value numeric,
    text_value text,
    default_text_value text,
    override_flag integer NOT NULL DEFAULT 0,
    allow_override_change integer NOT NULL DEFAULT 0,
    value_system_flag integer NOT NULL DEFAULT 0,
    server_setting_flag integer NOT NULL DEFAULT 0,
    hidden_flag integer NOT NULL DEFAULT 0,
    public_read_flag integer NOT NULL DEFAULT 0,
    read_only_flag integer NOT NULL DEFAULT 0,
    deleted_flag integer NOT NULL DEFAULT 0
);
CALL korvel.add_sequence( 'global_settings' );

-- Who changed which global setting when: audit_type 0 created, 1 changed, 2 deleted.
CREATE TABLE korvel.global_settings_audit (
    id serial PRIMARY KEY,
    global_setting_id integer NOT NULL,
    mod_time timestamp NOT NULL,
    user_id integer NOT NULL,
    audit_type integer NOT NULL,
    audit_name text,
    audit_text text
);

-- Specs of what a question selects and which computers answer it.
CREATE TABLE korvel.select_specs (
    id serial PRIMARY KEY,
    what_hash integer NOT NULL,
    how_hash integer NOT NULL DEFAULT 0,
    how_reg_ex text NOT NULL DEFAULT '',
    max_age_seconds integer NOT NULL DEFAULT 0,
    not_flag integer NOT NULL DEFAULT 0,
    greater_flag integer NOT NULL DEFAULT 0,
    equal_flag integer NOT NULL DEFAULT 0,
    ignore_case_flag integer NOT NULL DEFAULT 0,
    substring_flag integer NOT NULL DEFAULT 0,
    all_values_flag integer NOT NULL DEFAULT 0,
    all_times_flag integer NOT NULL DEFAULT 0,
    utf8_flag integer NOT NULL DEFAULT 0,
    delimiter integer NOT NULL DEFAULT 0,
    delimiter_index integer NOT NULL DEFAULT 0,
    result_type integer NOT NULL DEFAULT 1
);

CREATE TABLE korvel.filter_specs ( LIKE korvel.select_specs INCLUDING DEFAULTS );
ALTER TABLE korvel.filter_specs ALTER COLUMN id SET DEFAULT nextval( 'korvel.select_specs_id_seq' );
ALTER TABLE korvel.filter_specs ADD PRIMARY KEY ( id );

-- A hash arrives signed or unsigned (the sensor "Computer ID" is 3556221173); stored signed.
CREATE FUNCTION korvel.signed_hash( hash bigint ) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT
AS 'SELECT ( ( hash + 2147483648 ) % 4294967296 - 2147483648 )::integer';

CREATE FUNCTION korvel.insert_select_spec(
    what_hash bigint, how_reg_ex text, max_age_seconds integer, not_flag integer,
    greater_flag integer, equal_flag integer, ignore_case_flag integer, substring_flag integer,
    all_values_flag integer, all_times_flag integer, utf8_flag integer, delimiter integer,
    delimiter_index integer, result_type integer, OUT spec_id integer )
LANGUAGE sql AS $$
INSERT INTO korvel.select_specs ( what_hash, how_reg_ex, max_age_seconds, not_flag, greater_flag,
    equal_flag, ignore_case_flag, substring_flag, all_values_flag, all_times_flag, utf8_flag,
    delimiter, delimiter_index, result_type )
VALUES ( korvel.signed_hash( what_hash ), how_reg_ex, max_age_seconds, not_flag, greater_flag,
    equal_flag, ignore_case_flag, substring_flag, all_values_flag, all_times_flag, utf8_flag,
    delimiter, delimiter_index, result_type )
RETURNING id
$$;

CREATE FUNCTION korvel.insert_filter_spec(
    what_hash bigint, how_hash bigint, how_reg_ex text, max_age_seconds integer, not_flag integer,
    greater_flag integer, equal_flag integer, ignore_case_flag integer, substring_flag integer,
    all_values_flag integer, all_times_flag integer, utf8_flag integer, delimiter integer,
    delimiter_index integer, result_type integer, OUT spec_id integer )
LANGUAGE sql AS $$
INSERT INTO korvel.filter_specs ( what_hash, how_hash, how_reg_ex, max_age_seconds, not_flag,
    greater_flag, equal_flag, ignore_case_flag, substring_flag, all_values_flag, all_times_flag,
    utf8_flag, delimiter, delimiter_index, result_type )
VALUES ( korvel.signed_hash( what_hash ), korvel.signed_hash( how_hash ), how_reg_ex,
    max_age_seconds, not_flag, greater_flag, equal_flag, ignore_case_flag, substring_flag,
    all_values_flag, all_times_flag, utf8_flag, delimiter, delimiter_index, result_type )
RETURNING id
$$;

-- Questions and the specs they are made of.
CREATE TABLE korvel.questions (
    id serial PRIMARY KEY,
    boolean_bits integer NOT NULL DEFAULT 0,
    not_bits integer NOT NULL DEFAULT 0,
    user_id integer NOT NULL DEFAULT 0,
    expiration timestamp NOT NULL DEFAULT korvel.getutcdate(),
    group_id integer NOT NULL DEFAULT 0,
    estimated_total integer NOT NULL DEFAULT 0,
    mr_group_id integer NOT NULL DEFAULT 0,
    and_flag integer NOT NULL DEFAULT 0,
    not_flag integer NOT NULL DEFAULT 0,
    skip_lock_flag integer NOT NULL DEFAULT 0
);
CREATE INDEX questions_expiration ON korvel.questions ( expiration );

CREATE TABLE korvel.questions_filter_specs (
    question_id integer NOT NULL REFERENCES korvel.questions ( id ) ON DELETE CASCADE,
    filter_spec_id integer NOT NULL REFERENCES korvel.filter_specs ( id ) ON DELETE CASCADE,
    PRIMARY KEY ( question_id, filter_spec_id )
);

CREATE TABLE korvel.questions_select_specs (
    question_id integer NOT NULL REFERENCES korvel.questions ( id ) ON DELETE CASCADE,
    select_spec_id integer NOT NULL REFERENCES korvel.select_specs ( id ) ON DELETE CASCADE,
    PRIMARY KEY ( question_id, select_spec_id )
);

CREATE TABLE korvel.saved_questions (
    id serial PRIMARY KEY,
    name text NOT NULL DEFAULT '',
    question_id integer REFERENCES korvel.questions ( id ) ON DELETE SET NULL,
    deleted_flag integer NOT NULL DEFAULT 0
);
CALL korvel.add_sequence( 'saved_questions' );

-- content_id names what the action runs: a package when content_id_type is 0.
CREATE TABLE korvel.actions (
    id serial PRIMARY KEY,
    name text NOT NULL DEFAULT '',
    expiration timestamp NOT NULL DEFAULT korvel.getutcdate(),
    content_id integer,
    content_id_type integer NOT NULL DEFAULT 0
);

CREATE TABLE korvel.groups (
    id serial PRIMARY KEY,
    name text NOT NULL DEFAULT '',
    deleted_flag integer NOT NULL DEFAULT 0
);
CALL korvel.add_sequence( 'groups' );

-- What the question loader reads beyond the tables above: the rest of each spec's
-- comparison, a select's filter text, the flags and trees of computer groups, question
-- subgroups and the questions of saved questions. A NULL not flag of a spec takes its
-- flag from the not bits of the group or question that holds it.
ALTER TABLE korvel.select_specs
    ADD COLUMN aggregation integer NOT NULL DEFAULT 0,
    ADD COLUMN substring_start integer NOT NULL DEFAULT 0,
    ADD COLUMN substring_length integer NOT NULL DEFAULT 0,
    ADD COLUMN start_time timestamp,
    ADD COLUMN end_time timestamp,
    ADD COLUMN filter text NOT NULL DEFAULT '',
    ALTER COLUMN not_flag DROP NOT NULL;
ALTER TABLE korvel.filter_specs
    ADD COLUMN aggregation integer NOT NULL DEFAULT 0,
    ADD COLUMN substring_start integer NOT NULL DEFAULT 0,
    ADD COLUMN substring_length integer NOT NULL DEFAULT 0,
    ADD COLUMN start_time timestamp,
    ADD COLUMN end_time timestamp,
    ALTER COLUMN not_flag DROP NOT NULL;

ALTER TABLE korvel.groups
    ADD COLUMN and_flag integer,
    ADD COLUMN not_flag integer,
    ADD COLUMN not_bits integer,
    ADD COLUMN boolean_bits integer;

-- A group's subgroups and filter specs, in the order of their ordinals.
CREATE TABLE korvel.group_subgroups (
    ordinal serial PRIMARY KEY,
    group_id integer NOT NULL REFERENCES korvel.groups ( id ) ON DELETE CASCADE,
    subgroup_id integer NOT NULL
);

CREATE TABLE korvel.group_filter_specs (
    group_id integer NOT NULL REFERENCES korvel.groups ( id ) ON DELETE CASCADE,
    filter_spec_id integer NOT NULL REFERENCES korvel.filter_specs ( id ) ON DELETE CASCADE,
    PRIMARY KEY ( group_id, filter_spec_id )
);

CREATE TABLE korvel.questions_subgroups (
    ordinal serial PRIMARY KEY,
    question_id integer NOT NULL REFERENCES korvel.questions ( id ) ON DELETE CASCADE,
    subgroup_id integer NOT NULL
);

ALTER TABLE korvel.saved_questions ADD COLUMN seeding_qids text NOT NULL DEFAULT '';

CREATE TABLE korvel.saved_questions_questions (
    saved_question_id integer NOT NULL REFERENCES korvel.saved_questions ( id ) ON DELETE CASCADE,
    question_id integer NOT NULL REFERENCES korvel.questions ( id ) ON DELETE CASCADE,
    negative_confirmation_flag integer,
    PRIMARY KEY ( saved_question_id, question_id )
);

-- The groups not deleted, their subgroups and their filter specs.
CREATE FUNCTION korvel.get_active_groups()
RETURNS TABLE ( group_id integer, and_flag integer, not_flag integer, not_bits integer,
                boolean_bits integer )
LANGUAGE sql STABLE AS $$
SELECT g.id, g.and_flag, g.not_flag, g.not_bits, g.boolean_bits
FROM korvel.groups g WHERE g.deleted_flag = 0 ORDER BY g.id
$$;

CREATE FUNCTION korvel.get_active_group_subgroups()
RETURNS TABLE ( group_id integer, subgroup_id integer )
LANGUAGE sql STABLE AS $$
SELECT s.group_id, s.subgroup_id
FROM korvel.group_subgroups s JOIN korvel.groups g ON g.id = s.group_id
WHERE g.deleted_flag = 0 ORDER BY s.group_id, s.ordinal
$$;

CREATE FUNCTION korvel.get_active_group_filterspecs()
RETURNS TABLE ( gid integer, fsid integer, what_hash integer, how_hash integer, how_reg_ex text,
                max_age_seconds integer, not_flag integer, greater_flag integer,
                equal_flag integer, ignore_case_flag integer, substring_flag integer,
                all_values_flag integer, all_times_flag integer, utf8_flag integer,
                delimiter integer, delimiter_index integer, result_type integer,
                aggregation integer, substring_start integer, substring_length integer,
                start_time timestamp, end_time timestamp )
LANGUAGE sql STABLE AS $$
SELECT gf.group_id, f.id, f.what_hash, f.how_hash, f.how_reg_ex, f.max_age_seconds, f.not_flag,
       f.greater_flag, f.equal_flag, f.ignore_case_flag, f.substring_flag, f.all_values_flag,
       f.all_times_flag, f.utf8_flag, f.delimiter, f.delimiter_index, f.result_type,
       f.aggregation, f.substring_start, f.substring_length, f.start_time, f.end_time
FROM korvel.group_filter_specs gf
JOIN korvel.groups g ON g.id = gf.group_id
JOIN korvel.filter_specs f ON f.id = gf.filter_spec_id
WHERE g.deleted_flag = 0 ORDER BY gf.group_id, f.id
$$;

-- The oldest question and action still in their active periods.
CREATE VIEW korvel.min_active_question AS
SELECT coalesce( min( id ),
                 ( SELECT coalesce( max( id ), 0 ) + 1 FROM korvel.questions ) ) AS min_id
FROM korvel.questions WHERE expiration > korvel.getutcdate();

-- The oldest active question, as the question loader reads it on every load.
CREATE FUNCTION korvel.update_min_active_question() RETURNS integer
LANGUAGE sql STABLE AS 'SELECT min_id FROM korvel.min_active_question';

CREATE VIEW korvel.min_active_action AS
SELECT coalesce( min( id ),
                 ( SELECT coalesce( max( id ), 0 ) + 1 FROM korvel.actions ) ) AS min_id
FROM korvel.actions WHERE expiration > korvel.getutcdate();

-- What the registration service serves of an action: it runs from start_time (NULL: not issued)
-- for expire_seconds, on the computers of its groups; the issuing user's effective group also
-- limits it.
ALTER TABLE korvel.actions
    ADD COLUMN start_time timestamp,
    ADD COLUMN expire_seconds integer NOT NULL DEFAULT 0,
    ADD COLUMN user_id integer NOT NULL DEFAULT 0,
    ADD COLUMN group_id integer NOT NULL DEFAULT 0,
    ADD COLUMN action_group_id integer NOT NULL DEFAULT 0,
    ADD COLUMN no_command_flag integer NOT NULL DEFAULT 0,
    ADD COLUMN skip_lock_flag integer,
    ADD COLUMN distribute_seconds integer NOT NULL DEFAULT 0;

CREATE TABLE korvel.users (
    id serial PRIMARY KEY,
    name text NOT NULL DEFAULT '',
    effective_group_id integer NOT NULL DEFAULT 0
);

-- A stop of an action, served to agents until the action expires.
CREATE TABLE korvel.action_stops (
    id serial PRIMARY KEY,
    action_id integer NOT NULL REFERENCES korvel.actions ( id ) ON DELETE CASCADE
);
CREATE INDEX action_stops_action ON korvel.action_stops ( action_id );

-- An issued action's expiration is its start plus its expire seconds, so that every reader of
-- the active actions (min_active_action, the package and string loaders) agrees with the action
-- loader.
CREATE FUNCTION korvel.set_action_expiration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.start_time IS NOT NULL THEN
        NEW.expiration := NEW.start_time + INTERVAL '1 second' * NEW.expire_seconds;
    END IF;
    RETURN NEW;
END
$$;
CREATE TRIGGER actions_expiration BEFORE INSERT OR UPDATE ON korvel.actions
FOR EACH ROW EXECUTE FUNCTION korvel.set_action_expiration();

-- The oldest active action, as the action loader reads it on every load.
CREATE FUNCTION korvel.update_min_active_action() RETURNS integer
LANGUAGE sql STABLE AS 'SELECT min_id FROM korvel.min_active_action';

-- Temporary sensors: a copy of a source sensor with its own result type and display name, used by
-- questions, saved questions, actions and groups.
CREATE TABLE korvel.temp_sensors (
    id serial PRIMARY KEY,
    source_id integer NOT NULL REFERENCES korvel.sensors ( id ),
    result_type integer,
    ignore_case_flag boolean NOT NULL DEFAULT false,
    display_name text,
    created timestamp NOT NULL DEFAULT korvel.getutcdate(),
    query text NOT NULL DEFAULT '',
    type integer NOT NULL DEFAULT 0,
    seconds integer NOT NULL DEFAULT 0,
    qseconds integer NOT NULL DEFAULT 0
);
CALL korvel.add_sequence( 'temp_sensors' );

-- The values substituted into the source sensor's query, in the order they were stored.
CREATE TABLE korvel.tempsensor_parameter_values (
    id serial PRIMARY KEY,
    tempsensor_id integer NOT NULL REFERENCES korvel.temp_sensors ( id ) ON DELETE CASCADE,
    name text NOT NULL,
    value text NOT NULL DEFAULT ''
);

CREATE TABLE korvel.questions_temp_sensors (
    question_id integer NOT NULL REFERENCES korvel.questions ( id ) ON DELETE CASCADE,
    temp_sensor_id integer NOT NULL REFERENCES korvel.temp_sensors ( id ) ON DELETE CASCADE,
    PRIMARY KEY ( question_id, temp_sensor_id )
);
CALL korvel.add_sequence( 'questions_temp_sensors' );

CREATE TABLE korvel.saved_questions_temp_sensors (
    saved_question_id integer NOT NULL REFERENCES korvel.saved_questions ( id ) ON DELETE CASCADE,
    temp_sensor_id integer NOT NULL REFERENCES korvel.temp_sensors ( id ) ON DELETE CASCADE,
    PRIMARY KEY ( saved_question_id, temp_sensor_id )
);

CREATE TABLE korvel.actions_temp_sensors (
    action_id integer NOT NULL REFERENCES korvel.actions ( id ) ON DELETE CASCADE,
    temp_sensor_id integer NOT NULL REFERENCES korvel.temp_sensors ( id ) ON DELETE CASCADE,
    PRIMARY KEY ( action_id, temp_sensor_id )
);

CREATE TABLE korvel.groups_temp_sensors (
    group_id integer NOT NULL REFERENCES korvel.groups ( id ) ON DELETE CASCADE,
    temp_sensor_id integer NOT NULL REFERENCES korvel.temp_sensors ( id ) ON DELETE CASCADE,
    deleted_flag integer NOT NULL DEFAULT 0,
    PRIMARY KEY ( group_id, temp_sensor_id )
);

-- Purging. How long data is kept is read from global settings, in days, with these defaults.
CREATE FUNCTION korvel.retention_days( setting text, otherwise integer ) RETURNS interval
LANGUAGE sql STABLE AS $$
SELECT INTERVAL '1 day' * coalesce( ( SELECT numeric_value FROM korvel.global_settings
                                      WHERE name = setting ), otherwise )
$$;

-- Actions expired longer than the retention ago, with their links.
CREATE FUNCTION korvel.purge_action_data() RETURNS void
LANGUAGE sql AS $$
DELETE FROM korvel.actions
WHERE expiration < korvel.getutcdate() - korvel.retention_days( 'action_data_retention_days', 30 )
$$;

-- Questions expired longer than the retention ago that no saved question points at, and the
-- specs no question uses any more.
CREATE FUNCTION korvel.purge_question_data() RETURNS void
LANGUAGE sql AS $$
DELETE FROM korvel.questions q
WHERE q.expiration
      < korvel.getutcdate() - korvel.retention_days( 'question_data_retention_days', 7 )
  AND NOT EXISTS ( SELECT 1 FROM korvel.saved_questions sq WHERE sq.question_id = q.id );
DELETE FROM korvel.select_specs s
WHERE NOT EXISTS ( SELECT 1 FROM korvel.questions_select_specs qs WHERE qs.select_spec_id = s.id );
DELETE FROM korvel.filter_specs f
WHERE NOT EXISTS ( SELECT 1 FROM korvel.questions_filter_specs qf WHERE qf.filter_spec_id = f.id )
  AND NOT EXISTS ( SELECT 1 FROM korvel.group_filter_specs gf WHERE gf.filter_spec_id = f.id );
$$;

-- Temporary sensors that nothing uses any more, once older than a day.
CREATE FUNCTION korvel.purge_temp_sensors_data() RETURNS void
LANGUAGE sql AS $$
DELETE FROM korvel.temp_sensors t
WHERE t.created < korvel.getutcdate() - INTERVAL '1 day'
  AND NOT EXISTS ( SELECT 1 FROM korvel.questions_temp_sensors x WHERE x.temp_sensor_id = t.id )
  AND NOT EXISTS ( SELECT 1 FROM korvel.saved_questions_temp_sensors x
                   WHERE x.temp_sensor_id = t.id )
  AND NOT EXISTS ( SELECT 1 FROM korvel.actions_temp_sensors x WHERE x.temp_sensor_id = t.id )
  AND NOT EXISTS ( SELECT 1 FROM korvel.groups_temp_sensors x WHERE x.temp_sensor_id = t.id )
$$;

-- The frequent light clean: servers silent for a week leave the cluster list.
CREATE FUNCTION korvel.clean_database() RETURNS void
LANGUAGE sql AS $$
DELETE FROM korvel.servers WHERE heart_beat < korvel.getutcdate() - INTERVAL '7 days'
$$;

-- The file service. Hash texts are lower-case hexadecimal in the "C" collation, so that a prefix
-- lookup is a range on the column's index: ">= :h AND < :h || 'g'".

-- Files of packages, each fetched from its source (a URL for URL packages); rows are never
-- removed, deletion sets deleted_flag. download_identifier is the text form of the file's
-- identifier in the chunk collection, empty, or an error text.
CREATE TABLE korvel.package_files (
    id serial PRIMARY KEY,
    hash text COLLATE "C" NOT NULL DEFAULT '',
    size numeric(20) NOT NULL DEFAULT 0,
    source text NOT NULL DEFAULT '',
    source_url_hash text COLLATE "C",
    download_identifier text,
    download_seconds bigint NOT NULL DEFAULT 0,
    last_request_time timestamp,
    deleted_flag integer NOT NULL DEFAULT 0
);
CREATE INDEX package_files_source_url_hash ON korvel.package_files ( source_url_hash, id );
CREATE INDEX package_files_download_identifier ON korvel.package_files ( download_identifier );

-- What each server made of each package file: its download ID text or error, and the state of
-- the URL download it ran.
CREATE TABLE korvel.server_package_files (
    server_name text NOT NULL,
    package_file_id integer NOT NULL REFERENCES korvel.package_files ( id ),
    dlid text NOT NULL DEFAULT '',
    status bigint NOT NULL DEFAULT 0,
    bytes_downloaded numeric(20) NOT NULL DEFAULT 0,
    bytes_total numeric(20) NOT NULL DEFAULT 0,
    download_start_time timestamp,
    download_progress_time timestamp,
    updated timestamp NOT NULL DEFAULT korvel.getutcdate(),
    PRIMARY KEY ( server_name, package_file_id )
);

-- The live package files with what this server recorded of each ('' when nothing yet).
CREATE FUNCTION korvel.get_server_package_files( server_name text )
RETURNS TABLE ( id integer, hash text, size numeric, dlid text, source text,
                download_seconds bigint )
LANGUAGE sql STABLE AS $$
SELECT p.id, p.hash, p.size, coalesce( s.dlid, '' ), p.source, p.download_seconds
FROM korvel.package_files p
LEFT JOIN korvel.server_package_files s
    ON s.package_file_id = p.id AND s.server_name = get_server_package_files.server_name
WHERE p.deleted_flag = 0
ORDER BY p.id
$$;

-- A server's outcome of loading a package file. The baton holder also records it on the file
-- for the cluster (with the hash and size a URL download found), unless it is an error.
CREATE FUNCTION korvel.update_server_package_files( server_name text, dlid text, hash text,
    size numeric, status bigint, pfid bigint, baton_flag bigint ) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO korvel.server_package_files AS s ( server_name, package_file_id, dlid, status )
    VALUES ( server_name, pfid, dlid, status )
    ON CONFLICT ON CONSTRAINT server_package_files_pkey DO UPDATE
        SET dlid = excluded.dlid, status = excluded.status, updated = korvel.getutcdate();
    IF baton_flag = 1 AND upper( left( dlid, 6 ) ) <> 'ERROR:' THEN
        UPDATE korvel.package_files p
        SET download_identifier = update_server_package_files.dlid,
            hash = CASE WHEN p.hash = '' THEN update_server_package_files.hash ELSE p.hash END,
            size = CASE WHEN p.size = 0 THEN update_server_package_files.size ELSE p.size END
        WHERE p.id = pfid;
    END IF;
END
$$;

CREATE FUNCTION korvel.update_server_package_files_download_time( server_name text, pfid bigint,
    baton_flag bigint ) RETURNS void
LANGUAGE sql AS $$
INSERT INTO korvel.server_package_files AS s ( server_name, package_file_id, download_start_time )
VALUES ( server_name, pfid, korvel.getutcdate() )
ON CONFLICT ( server_name, package_file_id ) DO UPDATE
    SET download_start_time = excluded.download_start_time, updated = korvel.getutcdate()
$$;

CREATE FUNCTION korvel.update_server_package_files_download_status( server_name text,
    bdl numeric, btotal numeric, status bigint, pfid bigint, baton_flag bigint ) RETURNS void
LANGUAGE sql AS $$
INSERT INTO korvel.server_package_files AS s ( server_name, package_file_id, bytes_downloaded,
    bytes_total, status, download_progress_time )
VALUES ( server_name, pfid, bdl, btotal, status, korvel.getutcdate() )
ON CONFLICT ( server_name, package_file_id ) DO UPDATE
    SET bytes_downloaded = excluded.bytes_downloaded, bytes_total = excluded.bytes_total,
        status = excluded.status, download_progress_time = excluded.download_progress_time,
        updated = korvel.getutcdate()
$$;

-- Packages: a command with its files. A derived package (source_id not 0) is its source package
-- with parameter values filled in and carries no signature of its own. Rows are never removed;
-- deletion sets deleted_flag.
CALL korvel.add_sequence( 'package_files' );

CREATE TABLE korvel.content_set (
    id serial PRIMARY KEY,
    name text NOT NULL DEFAULT '',
    mr_group_id integer NOT NULL DEFAULT 0
);

CREATE TABLE korvel.packages (
    id serial PRIMARY KEY,
    name text NOT NULL DEFAULT '',
    command_line text NOT NULL DEFAULT '',
    command_line_timeout bigint NOT NULL DEFAULT 0,
    last_update timestamp NOT NULL DEFAULT korvel.getutcdate(),
    source_id integer NOT NULL DEFAULT 0,
    process_group_flag integer NOT NULL DEFAULT 0,
    verify_group_id integer NOT NULL DEFAULT 0,
    verify_expire_seconds bigint NOT NULL DEFAULT 0,
    content_set_id integer NOT NULL DEFAULT 0,
    deleted_flag integer NOT NULL DEFAULT 0
);
CALL korvel.add_sequence( 'packages' );

-- Hidden packages (URL packages among them) are not listed to API users.
ALTER TABLE korvel.packages
    ADD COLUMN display_name text NOT NULL DEFAULT '',
    ADD COLUMN expire_seconds bigint NOT NULL DEFAULT 0,
    ADD COLUMN hidden_flag integer NOT NULL DEFAULT 0;

-- A file of a package under the name the package gives it.
CREATE TABLE korvel.packages_package_files (
    package_id integer NOT NULL REFERENCES korvel.packages ( id ),
    package_file_id integer NOT NULL REFERENCES korvel.package_files ( id ),
    file_name text NOT NULL DEFAULT ''
);
CALL korvel.add_sequence( 'packages_package_files' );
CREATE INDEX packages_package_files_package ON korvel.packages_package_files ( package_id );

-- Files of a source package whose name, hash and source parameter values fill in.
CREATE TABLE korvel.package_file_templates (
    id serial PRIMARY KEY,
    package_id integer NOT NULL REFERENCES korvel.packages ( id ),
    file_name text NOT NULL DEFAULT '',
    hash text NOT NULL DEFAULT '',
    source text NOT NULL DEFAULT '',
    download_seconds bigint NOT NULL DEFAULT 0,
    deleted_flag integer NOT NULL DEFAULT 0
);

-- The parameter values of a derived package; type 0 values also fill file templates.
CREATE TABLE korvel.package_parameter_values (
    id serial PRIMARY KEY,
    package_id integer NOT NULL REFERENCES korvel.packages ( id ),
    name text NOT NULL DEFAULT '',
    value text NOT NULL DEFAULT '',
    type integer NOT NULL DEFAULT 0
);

-- Content signatures as upper-case hex; a package's newest (highest id) is the one that counts.
CREATE TABLE korvel.signatures (
    id serial PRIMARY KEY,
    token text NOT NULL
);

CREATE TABLE korvel.packages_signatures (
    package_id integer NOT NULL REFERENCES korvel.packages ( id ),
    signature_id integer NOT NULL REFERENCES korvel.signatures ( id ),
    PRIMARY KEY ( package_id, signature_id )
);

-- Records a signature the server made for a package.
CREATE FUNCTION korvel.insert_package_signature( package_id bigint, token text ) RETURNS void
LANGUAGE sql AS $$
WITH s AS (
    INSERT INTO korvel.signatures ( token ) VALUES ( insert_package_signature.token ) RETURNING id
)
INSERT INTO korvel.packages_signatures ( package_id, signature_id )
SELECT insert_package_signature.package_id, s.id FROM s
$$;

-- The signatures of sensors; a sensor's newest (highest id) is the one that counts.
CREATE TABLE korvel.sensors_signatures (
    sensor_id integer NOT NULL REFERENCES korvel.sensors ( id ) ON DELETE CASCADE,
    signature_id integer NOT NULL REFERENCES korvel.signatures ( id ) ON DELETE CASCADE,
    PRIMARY KEY ( sensor_id, signature_id )
);

CREATE FUNCTION korvel.insert_sensor_signature( sensor_id integer, token text ) RETURNS void
LANGUAGE sql AS $$
WITH signature AS (
    INSERT INTO korvel.signatures ( token ) VALUES ( insert_sensor_signature.token ) RETURNING id )
INSERT INTO korvel.sensors_signatures ( sensor_id, signature_id )
SELECT insert_sensor_signature.sensor_id, id FROM signature
$$;

-- The number of chunks the cluster offers, written by the baton holder.
CREATE TABLE korvel.chunk_totals (
    id integer PRIMARY KEY CHECK ( id = 1 ),
    total_chunk_count double precision NOT NULL,
    updated timestamp NOT NULL DEFAULT korvel.getutcdate()
);

CREATE FUNCTION korvel.update_total_chunk_count( chunk_count double precision ) RETURNS void
LANGUAGE sql AS $$
INSERT INTO korvel.chunk_totals ( id, total_chunk_count ) VALUES ( 1, chunk_count )
ON CONFLICT ( id ) DO UPDATE
    SET total_chunk_count = excluded.total_chunk_count, updated = korvel.getutcdate()
$$;

-- URLs the server may fetch and serve: exact URLs by chunk_id (the 126-digit hash of the URL),
-- and regular expressions, whose url begins with "regex:".
CREATE TABLE korvel.white_listed_urls (
    id serial PRIMARY KEY,
    url text NOT NULL,
    chunk_id text COLLATE "C",
    download_seconds bigint NOT NULL DEFAULT 0,
    deleted_flag integer NOT NULL DEFAULT 0
);
CALL korvel.add_sequence( 'white_listed_urls' );
CREATE INDEX white_listed_urls_chunk_id ON korvel.white_listed_urls ( chunk_id );

-- An exact entry made from a regular expression's match names that expression in pattern_id and
-- goes with it: deleted with it, and when its text changes.
-- expire_seconds: the package made for an entry's URL is deleted once nobody asked for it for
-- that long (0: never).
ALTER TABLE korvel.white_listed_urls
    ADD COLUMN pattern_id integer REFERENCES korvel.white_listed_urls ( id ) ON DELETE CASCADE,
    ADD COLUMN expire_seconds bigint NOT NULL DEFAULT 0;
CREATE INDEX white_listed_urls_pattern ON korvel.white_listed_urls ( pattern_id );

CREATE FUNCTION korvel.delete_pattern_entries() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF ( NEW.deleted_flag <> 0 AND OLD.deleted_flag = 0 ) OR NEW.url IS DISTINCT FROM OLD.url THEN
        UPDATE korvel.white_listed_urls SET deleted_flag = 1
        WHERE pattern_id = NEW.id AND deleted_flag = 0;
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER white_listed_urls_pattern_entries AFTER UPDATE ON korvel.white_listed_urls
    FOR EACH ROW EXECUTE FUNCTION korvel.delete_pattern_entries();

-- URLs agents asked for that the white list refused, tried again when it changes.
CREATE TABLE korvel.white_listed_url_failed_strings (
    url text NOT NULL UNIQUE,
    create_time timestamp NOT NULL DEFAULT korvel.getutcdate()
);
CREATE INDEX white_listed_url_failed_strings_time
    ON korvel.white_listed_url_failed_strings ( create_time );

-- The package made for a white-listed URL, by the entry that allowed it.
CREATE TABLE korvel.white_listed_urls_packages (
    white_listed_url_id integer NOT NULL,
    package_id integer NOT NULL REFERENCES korvel.packages ( id ),
    PRIMARY KEY ( white_listed_url_id, package_id )
);
CREATE INDEX white_listed_urls_packages_package ON korvel.white_listed_urls_packages ( package_id );

-- Saved actions: an action issued once (issue_seconds 0) or again every issue_seconds, with the
-- actions issued from it. status 2 is a deleted saved action.
CREATE TABLE korvel.saved_actions (
    id serial PRIMARY KEY,
    name text NOT NULL DEFAULT '',
    issue_seconds bigint NOT NULL DEFAULT 0,
    expire_seconds bigint NOT NULL DEFAULT 0,
    start_time timestamp,
    end_time timestamp,
    status integer NOT NULL DEFAULT 0
);

CREATE TABLE korvel.saved_actions_actions (
    saved_action_id integer NOT NULL REFERENCES korvel.saved_actions ( id ),
    action_id integer NOT NULL REFERENCES korvel.actions ( id ) ON DELETE CASCADE,
    PRIMARY KEY ( saved_action_id, action_id )
);

-- Changes of packages: audit_type 2 records a deletion.
CREATE TABLE korvel.packages_audit (
    id serial PRIMARY KEY,
    object_id integer NOT NULL,
    audit_type integer NOT NULL,
    user_id integer NOT NULL DEFAULT 0,
    name text NOT NULL DEFAULT '',
    text text NOT NULL DEFAULT '',
    creation_time timestamp NOT NULL DEFAULT korvel.getutcdate()
);

-- Each server's upload URL, added by its API server at start.
CREATE TABLE korvel.upload_hosts (
    host text NOT NULL,
    url text NOT NULL
);

-- The live package files of live packages that have a source to fetch, with what this server
-- recorded of each. agent_requested is 1 for the files of URL packages that agents' requests made
-- (the packages of white-list entries), whose fetches must not reach private addresses.
CREATE FUNCTION korvel.get_server_package_files_urls( server_name text )
RETURNS TABLE ( id integer, source text, hash text, download_identifier text,
                download_seconds bigint, download_start_time timestamp,
                download_progress_time timestamp, download_status bigint,
                bytes_downloaded numeric, bytes_total numeric, agent_requested integer )
LANGUAGE sql STABLE AS $$
SELECT pf.id, pf.source, pf.hash, coalesce( s.dlid, '' ), pf.download_seconds,
       s.download_start_time, s.download_progress_time, coalesce( s.status, 0 ),
       coalesce( s.bytes_downloaded, 0 ), coalesce( s.bytes_total, 0 ),
       CASE WHEN EXISTS ( SELECT 1 FROM korvel.packages_package_files ppf
                          JOIN korvel.white_listed_urls_packages wp
                              ON wp.package_id = ppf.package_id
                          WHERE ppf.package_file_id = pf.id ) THEN 1 ELSE 0 END
FROM korvel.package_files pf
LEFT JOIN korvel.server_package_files s
    ON s.package_file_id = pf.id AND s.server_name = get_server_package_files_urls.server_name
WHERE pf.deleted_flag = 0 AND pf.source <> ''
  AND EXISTS ( SELECT 1 FROM korvel.packages_package_files ppf
               JOIN korvel.packages p ON p.id = ppf.package_id
               WHERE ppf.package_file_id = pf.id AND p.deleted_flag = 0 )
ORDER BY pf.id
$$;

-- API sessions, by id, with their tokens.
CREATE TABLE korvel.sessions_soap (
    id serial PRIMARY KEY,
    user_id integer NOT NULL,
    session_token text NOT NULL,
    deleted_flag integer NOT NULL DEFAULT 0
);

-- Requests deposited for a single use: the token's SHA-256, never the token.
CREATE TABLE korvel.single_use_requests (
    id serial PRIMARY KEY,
    url text NOT NULL,
    token text COLLATE "C" NOT NULL UNIQUE,
    user_id bigint NOT NULL,
    session_id bigint NOT NULL,
    expiration_time timestamp NOT NULL,
    consumed_flag integer NOT NULL DEFAULT 0
);
CREATE INDEX single_use_requests_expiration ON korvel.single_use_requests ( expiration_time );

-- Implication tests to hand out: the cause and effect events (hashes stored signed), the
-- descendants each test carries and how many registrations are to receive it. A server picks
-- each job up once.
CREATE TABLE korvel.correlation_jobs (
    id serial PRIMARY KEY,
    cause_what integer NOT NULL,
    cause_how integer NOT NULL,
    effect_what integer NOT NULL,
    effect_how integer NOT NULL,
    descendants integer NOT NULL DEFAULT 0,
    count integer NOT NULL DEFAULT 0,
    pickup timestamp NULL
);
CREATE INDEX correlation_jobs_unpicked ON korvel.correlation_jobs ( id ) WHERE pickup IS NULL;

-- Marks the jobs nobody has picked up as picked up now and answers them, by id. Rows are
-- claimed by the update itself, so two servers calling at once never both receive a job.
CREATE FUNCTION korvel.pickup_correlation_jobs()
RETURNS TABLE ( id integer, cause_what integer, cause_how integer, effect_what integer,
                effect_how integer, descendants integer, count integer )
LANGUAGE sql AS $$
WITH picked AS (
    UPDATE korvel.correlation_jobs j SET pickup = korvel.getutcdate()
    WHERE j.pickup IS NULL
    RETURNING j.id, j.cause_what, j.cause_how, j.effect_what, j.effect_how, j.descendants, j.count
)
SELECT * FROM picked ORDER BY 1
$$;

-- Question results archiving. Archives ask for a saved question to be issued again on a
-- schedule, on behalf of a user and for a computer group, and for its complete results to be
-- kept in the archive database; actions with a history saved question are archived the same way
-- while they run.
ALTER TABLE korvel.users ADD COLUMN deleted_flag integer NOT NULL DEFAULT 0;
ALTER TABLE korvel.saved_questions ADD COLUMN expire_seconds integer NOT NULL DEFAULT 600;
ALTER TABLE korvel.actions
    ADD COLUMN history_sq_id integer NOT NULL DEFAULT 0,
    ADD COLUMN verify_sq_id integer NOT NULL DEFAULT 0;

CREATE TABLE korvel.archives (
    id serial PRIMARY KEY,
    saved_question_id integer NOT NULL REFERENCES korvel.saved_questions ( id ) ON DELETE CASCADE,
    user_id integer NOT NULL DEFAULT 0,
    group_id integer NOT NULL DEFAULT 0,
    keep_seconds integer NOT NULL DEFAULT 0,
    issue_seconds integer NOT NULL DEFAULT 0,
    expire_seconds integer NOT NULL DEFAULT 600,
    row_count_flag integer NOT NULL DEFAULT 0,
    include_errors_flag integer NOT NULL DEFAULT 0,
    disabled_flag integer NOT NULL DEFAULT 0
);

-- Issues the saved question again for the user and computer group: a new question with the
-- saved question's specs, expiring after the saved question's expire_seconds, which the saved
-- question then names as its current one. No row when the saved question is deleted or has no
-- question; mr_group_id is the user's effective group at the time of the issue.
CREATE FUNCTION korvel.reissue_saved_question( p_saved_question_id bigint, p_user_id bigint,
                                               p_group_id bigint )
RETURNS TABLE ( qid integer, mr_group_id integer, estimated_total integer )
LANGUAGE plpgsql AS $$
DECLARE
    source korvel.questions%ROWTYPE;
    sq korvel.saved_questions%ROWTYPE;
    user_group integer;
    fresh integer;
BEGIN
    SELECT * INTO sq FROM korvel.saved_questions s
    WHERE s.id = p_saved_question_id AND s.deleted_flag = 0;
    IF NOT FOUND OR sq.question_id IS NULL THEN
        RETURN;
    END IF;
    SELECT * INTO source FROM korvel.questions q WHERE q.id = sq.question_id;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    SELECT coalesce( max( u.effective_group_id ), 0 ) INTO user_group
    FROM korvel.users u WHERE u.id = p_user_id;
    INSERT INTO korvel.questions ( boolean_bits, not_bits, user_id, expiration, group_id,
                                   estimated_total, mr_group_id, and_flag, not_flag, skip_lock_flag )
    VALUES ( source.boolean_bits, source.not_bits, p_user_id,
             korvel.getutcdate() + make_interval( secs => sq.expire_seconds ), p_group_id,
             source.estimated_total, user_group, source.and_flag, source.not_flag,
             source.skip_lock_flag )
    RETURNING id INTO fresh;
    INSERT INTO korvel.questions_select_specs ( question_id, select_spec_id )
    SELECT fresh, s.select_spec_id FROM korvel.questions_select_specs s
    WHERE s.question_id = source.id;
    INSERT INTO korvel.questions_filter_specs ( question_id, filter_spec_id )
    SELECT fresh, f.filter_spec_id FROM korvel.questions_filter_specs f
    WHERE f.question_id = source.id;
    INSERT INTO korvel.questions_subgroups ( question_id, subgroup_id )
    SELECT fresh, g.subgroup_id FROM korvel.questions_subgroups g
    WHERE g.question_id = source.id ORDER BY g.ordinal;
    INSERT INTO korvel.questions_temp_sensors ( question_id, temp_sensor_id )
    SELECT fresh, t.temp_sensor_id FROM korvel.questions_temp_sensors t
    WHERE t.question_id = source.id;
    INSERT INTO korvel.saved_questions_questions ( saved_question_id, question_id )
    VALUES ( sq.id, fresh );
    UPDATE korvel.saved_questions SET question_id = fresh WHERE id = sq.id;
    RETURN QUERY SELECT fresh, user_group, source.estimated_total;
END
$$;

-- The archive database: one row per archived question with its summary, and for action-status
-- questions its columns and result values; the answer texts by sensor and hash. Hashes are
-- stored signed.
CREATE TABLE korvel.archived_questions (
    id serial PRIMARY KEY,
    question_id integer NOT NULL,
    saved_question_id integer NOT NULL,
    group_id integer NOT NULL,
    user_id integer NOT NULL,
    report_count bigint NOT NULL,
    tested bigint NOT NULL,
    passed bigint NOT NULL,
    mr_tested bigint NOT NULL,
    mr_passed bigint NOT NULL,
    seconds_since_issued bigint NOT NULL,
    seconds_until_expires bigint NOT NULL,
    row_count bigint NOT NULL,
    row_count_machines bigint NOT NULL,
    row_count_flag smallint NOT NULL,
    issue_seconds bigint NOT NULL,
    mr_group_id integer NOT NULL,
    archived_time timestamp NOT NULL DEFAULT korvel.getutcdate()
);
CREATE INDEX archived_questions_saved_question ON korvel.archived_questions ( saved_question_id );

CREATE TABLE korvel.archived_columns (
    archive_question_id integer NOT NULL REFERENCES korvel.archived_questions ( id ) ON DELETE CASCADE,
    column_id integer NOT NULL,
    what_hash integer NOT NULL,
    what_name text NOT NULL,
    result_type integer NOT NULL,
    PRIMARY KEY ( archive_question_id, column_id )
);

CREATE TABLE korvel.archived_results (
    archive_question_id integer NOT NULL REFERENCES korvel.archived_questions ( id ) ON DELETE CASCADE,
    row_id integer NOT NULL,
    column_id integer NOT NULL,
    value integer NOT NULL
);
CREATE INDEX archived_results_question ON korvel.archived_results ( archive_question_id );

CREATE TABLE korvel.archived_strings (
    what_hash integer NOT NULL,
    hash integer NOT NULL,
    value text NOT NULL,
    error_flag smallint NOT NULL,
    PRIMARY KEY ( what_hash, hash )
);

CREATE FUNCTION korvel.insert_archive_question(
    p_question_id integer, p_saved_question_id integer, p_group_id integer, p_user_id integer,
    p_report_count bigint, p_tested bigint, p_passed bigint, p_mr_tested bigint,
    p_mr_passed bigint, p_seconds_since_issued bigint, p_seconds_until_expires bigint,
    p_row_count bigint, p_row_count_machines bigint, p_row_count_flag smallint,
    p_issue_seconds bigint, p_mr_group_id integer )
RETURNS TABLE ( aqid integer )
LANGUAGE sql AS $$
INSERT INTO korvel.archived_questions (
    question_id, saved_question_id, group_id, user_id, report_count, tested, passed, mr_tested,
    mr_passed, seconds_since_issued, seconds_until_expires, row_count, row_count_machines,
    row_count_flag, issue_seconds, mr_group_id )
VALUES ( p_question_id, p_saved_question_id, p_group_id, p_user_id, p_report_count, p_tested,
         p_passed, p_mr_tested, p_mr_passed, p_seconds_since_issued, p_seconds_until_expires,
         p_row_count, p_row_count_machines, p_row_count_flag, p_issue_seconds, p_mr_group_id )
RETURNING id
$$;

CREATE FUNCTION korvel.insert_archive_column( p_archive_question_id integer, p_column_id integer,
                                              p_what_hash integer, p_what_name text,
                                              p_result_type integer )
RETURNS void
LANGUAGE sql AS $$
INSERT INTO korvel.archived_columns ( archive_question_id, column_id, what_hash, what_name,
                                      result_type )
VALUES ( p_archive_question_id, p_column_id, p_what_hash, p_what_name, p_result_type )
$$;

CREATE FUNCTION korvel.insert_archive_result( p_archive_question_id integer, p_row_id integer,
                                              p_column_id integer, p_value integer )
RETURNS void
LANGUAGE sql AS $$
INSERT INTO korvel.archived_results ( archive_question_id, row_id, column_id, value )
VALUES ( p_archive_question_id, p_row_id, p_column_id, p_value )
$$;

-- A text written again replaces the one kept.
CREATE FUNCTION korvel.archive_write_strings( p_value text, p_hash integer, p_what_hash integer,
                                              p_error_flag smallint )
RETURNS void
LANGUAGE sql AS $$
INSERT INTO korvel.archived_strings ( what_hash, hash, value, error_flag )
VALUES ( p_what_hash, p_hash, p_value, p_error_flag )
ON CONFLICT ( what_hash, hash ) DO UPDATE SET value = excluded.value, error_flag = excluded.error_flag
$$;

-- ==== Sensor statistics ====
-- The batches of statistics requests agents answer. The metadata has at most one row; a batch's
-- messages are its requests (serialized) active from start_time until end_time; sensor_stats
-- holds one row per sensor and batch, its hash stored signed, with the merged figures (times in
-- milliseconds, bytes, population variances).
CREATE TABLE korvel.sensor_stats_metadata (
    completed_batch_id bigint NOT NULL,
    current_batch_id bigint NOT NULL,
    current_batch_min_message_id bigint NOT NULL,
    current_batch_start_time timestamp,
    current_batch_end_time timestamp
);

CREATE TABLE korvel.sensor_stats_messages (
    id serial PRIMARY KEY,
    batch_id bigint NOT NULL,
    start_time timestamp NOT NULL,
    end_time timestamp NOT NULL,
    message bytea NOT NULL
);
CREATE INDEX sensor_stats_messages_active ON korvel.sensor_stats_messages ( batch_id, start_time );

CREATE TABLE korvel.sensor_stats (
    batch_id bigint NOT NULL,
    what_hash integer NOT NULL,
    sensor_id integer NOT NULL,
    count double precision NOT NULL DEFAULT 0,
    real_ms_min double precision NOT NULL DEFAULT 0,
    real_ms_max double precision NOT NULL DEFAULT 0,
    real_ms_avg double precision NOT NULL DEFAULT 0,
    real_ms_var double precision NOT NULL DEFAULT 0,
    user_ms_avg double precision NOT NULL DEFAULT 0,
    user_ms_var double precision NOT NULL DEFAULT 0,
    sys_ms_avg double precision NOT NULL DEFAULT 0,
    sys_ms_var double precision NOT NULL DEFAULT 0,
    read_bytes_avg double precision NOT NULL DEFAULT 0,
    read_bytes_var double precision NOT NULL DEFAULT 0,
    write_bytes_avg double precision NOT NULL DEFAULT 0,
    write_bytes_var double precision NOT NULL DEFAULT 0,
    other_bytes_avg double precision NOT NULL DEFAULT 0,
    other_bytes_var double precision NOT NULL DEFAULT 0,
    PRIMARY KEY ( batch_id, what_hash )
);
