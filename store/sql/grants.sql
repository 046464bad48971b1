-- The rights of the stations' role on the line database: what the tool
-- uses and nothing more. Run as the line's owner after "mptool-cli line init"
-- (and again after a migration that adds tables):
--
--   psql "service=line_admin" -v ON_ERROR_STOP=1 -f grants.sql
--
-- The role is mptool_station; edit the name if yours differs.
GRANT USAGE ON SCHEMA public TO mptool_station;
-- The schema version it checks.
GRANT SELECT ON mptool_schema TO mptool_station;
-- A pool made on first use, and its counter advanced; the starting text is
-- never changed by a station.
GRANT SELECT, INSERT ON serial_pool TO mptool_station;
GRANT UPDATE (next_index) ON serial_pool TO mptool_station;
-- A serial's row made and moved through its states; its product, index and
-- text are never changed by a station, and no row is ever deleted.
GRANT SELECT, INSERT ON serial_number TO mptool_station;
GRANT UPDATE (state, station, device, reason, reserved_at, changed_at) ON serial_number TO mptool_station;
GRANT USAGE ON SEQUENCE serial_number_id_seq TO mptool_station;
-- The stations' results: rows are added and read, never changed or deleted.
GRANT SELECT, INSERT ON results TO mptool_station;
-- A serial's reservation and its end (they run with the station's own
-- rights above).
GRANT EXECUTE ON FUNCTION mptool_take_serial(text, text, text, text) TO mptool_station;
GRANT EXECUTE ON FUNCTION mptool_finish_serial(bigint, text, text) TO mptool_station;
