-- Applied at every start: every statement must be safe to run again on an existing database.
-- The script is cut at every semicolon, so no statement or comment may contain one.

CREATE TABLE IF NOT EXISTS import_jobs (
    id TEXT PRIMARY KEY NOT NULL,
    source_type TEXT NOT NULL DEFAULT 'folder',
    folder_path TEXT,
    status TEXT NOT NULL DEFAULT 'scanning',
    error_code TEXT,
    error_detail TEXT,
    files_found INTEGER NOT NULL DEFAULT 0,
    files_added INTEGER NOT NULL DEFAULT 0,
    files_skipped INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- AUTOINCREMENT: ids are never given out again, because derived files are found by id alone.
CREATE TABLE IF NOT EXISTS media_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename TEXT NOT NULL,
    original_filename TEXT NOT NULL,
    file_type TEXT NOT NULL,
    file_path TEXT NOT NULL UNIQUE,
    source_path TEXT,
    file_size INTEGER NOT NULL DEFAULT 0,
    duration REAL,
    status TEXT NOT NULL DEFAULT 'pending',
    error_message TEXT DEFAULT '',
    error_code TEXT,
    import_job_id TEXT,
    frames_total INTEGER NOT NULL DEFAULT 0,
    frames_extracted INTEGER NOT NULL DEFAULT 0,
    frames_indexed INTEGER NOT NULL DEFAULT 0,
    transcode_progress INTEGER NOT NULL DEFAULT -1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Columns that later versions added: an older database gains them here, an up-to-date one
-- answers "duplicate column", which is ignored.
ALTER TABLE media_files ADD COLUMN source_path TEXT;
ALTER TABLE media_files ADD COLUMN error_code TEXT;
ALTER TABLE media_files ADD COLUMN import_job_id TEXT;
ALTER TABLE media_files ADD COLUMN frames_total INTEGER NOT NULL DEFAULT 0;
ALTER TABLE media_files ADD COLUMN frames_extracted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE media_files ADD COLUMN frames_indexed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE media_files ADD COLUMN transcode_progress INTEGER NOT NULL DEFAULT -1;
-- The state of the file when it was last looked at (size above, modification time in nanoseconds,
-- device and file number), so that a rescan tells an unchanged file from an edited one without
-- reading it and finds a moved file again by its identity. NULL until first looked at.
ALTER TABLE media_files ADD COLUMN file_mtime_ns INTEGER;
ALTER TABLE media_files ADD COLUMN file_device INTEGER;
ALTER TABLE media_files ADD COLUMN file_inode INTEGER;
-- The status a media had before its file went missing, to go back to when it returns unchanged.
ALTER TABLE media_files ADD COLUMN status_before_missing TEXT;
-- 1 while an indexed media waits to be indexed again after its file changed: it stays "indexed",
-- found by its old vectors, until the worker takes it.
ALTER TABLE media_files ADD COLUMN reindex_wanted INTEGER NOT NULL DEFAULT 0;
-- How often its indexing started without ending (counted before the work, cleared after it): a
-- media whose indexing ended the program twice is failed at the next start, not resumed again.
ALTER TABLE media_files ADD COLUMN indexing_attempts INTEGER NOT NULL DEFAULT 0;
-- When the media was taken (ISO 8601 text as its file tells it) with the instant in Unix seconds
-- to sort by, and its size as shown upright. NULL until its file has been read: the worker reads
-- them while indexing, a background pass fills media indexed before these columns existed.
ALTER TABLE media_files ADD COLUMN taken_at TEXT;
ALTER TABLE media_files ADD COLUMN taken_utc INTEGER;
ALTER TABLE media_files ADD COLUMN width INTEGER;
ALTER TABLE media_files ADD COLUMN height INTEGER;
-- How a video plays: 'original', 'copy', 'waiting', 'building' or 'failed', with the code and
-- detail of a failed copy. The copy is built after the video is indexed, so its failure is its
-- own and not the media's. NULL for images and for a video not yet looked at.
ALTER TABLE media_files ADD COLUMN playback_status TEXT;
ALTER TABLE media_files ADD COLUMN playback_error_code TEXT;
ALTER TABLE media_files ADD COLUMN playback_error_message TEXT;

CREATE INDEX IF NOT EXISTS ix_media_files_status_created ON media_files (status, created_at);
-- The library list's order (being indexed, waiting, the rest, each newest first), so that a page
-- is a walk along an index rather than a sort of the whole table: without and with the type filter.
-- The rank expression must stay word for word the one the list query orders by.
CREATE INDEX IF NOT EXISTS ix_media_files_rank_created ON media_files (
    (CASE status WHEN 'indexing' THEN 0 WHEN 'pending' THEN 1 ELSE 2 END), created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS ix_media_files_type_rank_created ON media_files (
    file_type, (CASE status WHEN 'indexing' THEN 0 WHEN 'pending' THEN 1 ELSE 2 END), created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS ix_media_files_type_status_created ON media_files (file_type, status, created_at);
-- Served nothing once the list had its own indexes, and every write paid for it.
DROP INDEX IF EXISTS ix_media_files_created;
-- The library list by date taken and by date added, without and with the type or status filter
-- (by date added with a status, the status index above serves). Both directions walk the same
-- index. The row id, the tie-breaker, follows the date; after it come what the list's months read
-- (the date taken) and, without a filter, the path, so that a folder's page or its months walk the
-- index alone without reading a row of the table. Earlier versions had narrower indexes.
DROP INDEX IF EXISTS ix_media_files_taken;
DROP INDEX IF EXISTS ix_media_files_type_taken;
DROP INDEX IF EXISTS ix_media_files_status_taken;
DROP INDEX IF EXISTS ix_media_files_added;
CREATE INDEX IF NOT EXISTS ix_media_files_taken_path ON media_files (taken_utc, id, taken_at, file_path);
CREATE INDEX IF NOT EXISTS ix_media_files_type_taken_at ON media_files (file_type, taken_utc, id, taken_at);
CREATE INDEX IF NOT EXISTS ix_media_files_status_taken_at ON media_files (status, taken_utc, id, taken_at);
CREATE INDEX IF NOT EXISTS ix_media_files_added_path ON media_files (created_at, id, file_path);
CREATE INDEX IF NOT EXISTS ix_media_files_type_added ON media_files (file_type, created_at);
-- The media whose date is still to be read, for the background pass.
CREATE INDEX IF NOT EXISTS ix_media_files_without_details ON media_files (id) WHERE taken_at IS NULL;
-- The worker's search for copies to build.
CREATE INDEX IF NOT EXISTS ix_media_files_copies_waiting ON media_files (id)
    WHERE playback_status IN ('waiting', 'building');
-- A moved file is found again by its file number.
CREATE INDEX IF NOT EXISTS ix_media_files_inode ON media_files (file_inode);
CREATE INDEX IF NOT EXISTS ix_import_jobs_status_created ON import_jobs (status, created_at);
CREATE INDEX IF NOT EXISTS ix_import_jobs_created ON import_jobs (created_at);

-- A media row's vectors go with it: deleting the row removes them.
CREATE TABLE IF NOT EXISTS frame_embeddings (
    id INTEGER PRIMARY KEY NOT NULL,
    media_file_id INTEGER NOT NULL REFERENCES media_files (id) ON DELETE CASCADE,
    timestamp_sec REAL,
    frame_path TEXT,
    embedding BLOB NOT NULL,
    embedding_dim INTEGER NOT NULL DEFAULT 512
);

CREATE INDEX IF NOT EXISTS ix_frame_embeddings_media ON frame_embeddings (media_file_id);
CREATE INDEX IF NOT EXISTS ix_frame_embeddings_frame_path ON frame_embeddings (frame_path);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- The folders the library follows: every folder imported, rescanned at start and on request.
CREATE TABLE IF NOT EXISTS library_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    last_scan_at TEXT
);

-- Files the user took out of the library while they stayed on disk: rescans of the library
-- folders leave them out until they are imported again.
CREATE TABLE IF NOT EXISTS removed_files (
    path TEXT PRIMARY KEY NOT NULL,
    removed_at TEXT NOT NULL
);

-- One-time conversions of existing data that statements alone cannot repeat safely, by name.
CREATE TABLE IF NOT EXISTS data_upgrades (
    name TEXT PRIMARY KEY NOT NULL,
    applied_at TEXT NOT NULL
);
