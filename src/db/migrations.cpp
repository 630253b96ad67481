#include "src/db/migrations.h"

namespace fendra::db {

namespace {

// The recent-projects table of the first release; version 6 moves its rows into `projects`.
constexpr char const* kCreateRecentProjects = R"sql(
CREATE TABLE IF NOT EXISTS recent_projects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    project_dir TEXT NOT NULL,
    is_untitled BOOLEAN NOT NULL DEFAULT 0,
    last_opened_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_recent_projects_last_opened_at ON recent_projects (last_opened_at);
CREATE INDEX IF NOT EXISTS idx_recent_projects_project_dir ON recent_projects (project_dir);
)sql";

constexpr char const* kCreateAppSessionsEditDb = R"sql(
CREATE TABLE IF NOT EXISTS app_sessions (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    last_heartbeat_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_app_sessions_project_path ON app_sessions (project_path);
CREATE INDEX IF NOT EXISTS idx_app_sessions_last_heartbeat ON app_sessions (last_heartbeat_at_ms);

CREATE TABLE IF NOT EXISTS edit_project_files (
    app_session_id TEXT NOT NULL,
    project_path TEXT NOT NULL,
    file_id INTEGER NOT NULL,
    file_path TEXT NOT NULL,
    removed INTEGER NOT NULL DEFAULT 0,
    probed INTEGER NOT NULL DEFAULT 0,
    info_json TEXT,
    PRIMARY KEY (app_session_id, file_id),
    FOREIGN KEY (app_session_id) REFERENCES app_sessions (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_edit_project_files_session_project
    ON edit_project_files (app_session_id, project_path);

CREATE TABLE IF NOT EXISTS edit_tracks (
    app_session_id TEXT NOT NULL,
    track_id INTEGER NOT NULL,
    project_path TEXT NOT NULL,
    track_key TEXT NOT NULL,
    file_id INTEGER NOT NULL,
    stream_id INTEGER NOT NULL,
    media_type TEXT NOT NULL,
    track_order INTEGER NOT NULL,
    label TEXT,
    timeline_path TEXT,
    transcript_path TEXT,
    timeline_json TEXT NOT NULL,
    transcript_json TEXT,
    timeline_dirty INTEGER NOT NULL DEFAULT 0,
    transcript_dirty INTEGER NOT NULL DEFAULT 0,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY (app_session_id, track_id),
    UNIQUE (app_session_id, track_key),
    FOREIGN KEY (app_session_id) REFERENCES app_sessions (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_edit_tracks_session_project_order
    ON edit_tracks (app_session_id, project_path, track_order);
CREATE INDEX IF NOT EXISTS idx_edit_tracks_session_dirty
    ON edit_tracks (app_session_id, timeline_dirty, transcript_dirty);

CREATE TABLE IF NOT EXISTS edit_segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_session_id TEXT NOT NULL,
    segment_key TEXT,
    project_path TEXT NOT NULL,
    segment_type TEXT NOT NULL,
    track_id INTEGER NOT NULL,
    track_key TEXT NOT NULL,
    file_id INTEGER NOT NULL,
    stream_id INTEGER NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    transcription TEXT,
    transcription_lower TEXT,
    is_dirty INTEGER NOT NULL DEFAULT 0,
    payload_json TEXT NOT NULL,
    FOREIGN KEY (app_session_id, track_id) REFERENCES edit_tracks (app_session_id, track_id) ON DELETE CASCADE,
    FOREIGN KEY (app_session_id) REFERENCES app_sessions (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_edit_segments_session_type_track_time
    ON edit_segments (app_session_id, segment_type, track_key, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS idx_edit_segments_session_project_type_time
    ON edit_segments (app_session_id, project_path, segment_type, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS idx_edit_segments_session_track_bounds
    ON edit_segments (app_session_id, track_key, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS idx_edit_segments_session_track_id_time
    ON edit_segments (app_session_id, track_id, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS idx_edit_segments_session_transcription_lower
    ON edit_segments (app_session_id, transcription_lower);
CREATE INDEX IF NOT EXISTS idx_edit_segments_session_dirty
    ON edit_segments (app_session_id, is_dirty);

CREATE TABLE IF NOT EXISTS edit_transcription_words (
    id TEXT PRIMARY KEY,
    app_session_id TEXT NOT NULL,
    segment_id INTEGER NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    transcription_word TEXT NOT NULL,
    confidence REAL,
    word_index INTEGER NOT NULL,
    FOREIGN KEY (segment_id) REFERENCES edit_segments (id) ON DELETE CASCADE,
    FOREIGN KEY (app_session_id) REFERENCES app_sessions (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_edit_words_session_segment_order
    ON edit_transcription_words (app_session_id, segment_id, word_index);
CREATE INDEX IF NOT EXISTS idx_edit_words_session_time
    ON edit_transcription_words (app_session_id, start_ms, end_ms);

CREATE TABLE IF NOT EXISTS edit_outdated_ranges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_session_id TEXT NOT NULL,
    project_path TEXT NOT NULL,
    track_key TEXT NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    reason TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    FOREIGN KEY (app_session_id) REFERENCES app_sessions (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_edit_outdated_ranges_session_track_time
    ON edit_outdated_ranges (app_session_id, project_path, track_key, start_ms, end_ms);
)sql";

constexpr char const* kCreateVoices = R"sql(
CREATE TABLE IF NOT EXISTS voices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_voices_created_at ON voices (created_at);
)sql";

constexpr char const* kAddVoicesTranscript = R"sql(
ALTER TABLE voices ADD COLUMN transcript TEXT NOT NULL DEFAULT '';
)sql";

constexpr char const* kCreateRecordings = R"sql(
CREATE TABLE IF NOT EXISTS recordings (
    id TEXT PRIMARY KEY,
    unique_str TEXT NOT NULL,
    sources TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    saved_at_ms INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_recordings_unique_str ON recordings (unique_str);
CREATE INDEX IF NOT EXISTS idx_recordings_created_at_ms ON recordings (created_at_ms);
)sql";

// Unconditional on purpose: a database that already holds a `projects` table without having
// recorded this step is not one this schema knows, and the step fails rather than guess.
constexpr char const* kProjectsTable = R"sql(
CREATE TABLE projects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    project_dir TEXT NOT NULL,
    is_untitled BOOLEAN NOT NULL DEFAULT 0,
    last_opened_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_modified_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO projects (id, name, project_dir, is_untitled, last_opened_at, last_modified_at, created_at)
    SELECT id, name, project_dir, is_untitled, last_opened_at, NULL, CURRENT_TIMESTAMP FROM recent_projects;
CREATE INDEX idx_projects_last_opened_at ON projects (last_opened_at);
CREATE INDEX idx_projects_project_dir ON projects (project_dir);
DROP TABLE recent_projects;
)sql";

}  // namespace

std::vector<platform::shell::Migration> app_database_migrations() {
    return {
        {1, "create_recent_projects", kCreateRecentProjects},
        {2, "create_app_sessions_editdb", kCreateAppSessionsEditDb},
        {3, "create_voices", kCreateVoices},
        {4, "add_voices_transcript", kAddVoicesTranscript},
        {5, "create_recordings", kCreateRecordings},
        {6, "projects_table", kProjectsTable},
    };
}

}  // namespace fendra::db
