// Shapes of the server's answers, as docs/api.md describes them.

export type FileType = 'image' | 'video';
/** `missing`: its file was gone at the last rescan of its library folder; kept, but never searched. */
export type MediaStatus = 'pending' | 'indexing' | 'indexed' | 'error' | 'missing';
export type JobStatus = 'scanning' | 'completed' | 'failed';

export interface MediaRecord {
  id: number;
  filename: string;
  original_filename: string;
  file_type: FileType;
  file_path: string;
  source_path: string | null;
  file_size: number;
  duration: number | null;
  status: MediaStatus;
  error_message: string | null;
  error_code: string | null;
  import_job_id: string | null;
  frames_total: number;
  frames_extracted: number;
  frames_indexed: number;
  transcode_progress: number;
  created_at: string;
  updated_at: string;
  frame_count?: number | null;
  source_exists?: boolean;
  thumb_path?: string | null;
  /** When it was taken, ISO 8601 as the file tells it; absent from older servers, null when unknown. */
  taken_at?: string | null;
  /** Its size in pixels; absent from older servers, null when unknown. */
  width?: number | null;
  height?: number | null;
  /** A video's way to the web view; null for pictures, absent from older servers. */
  playback_status?: PlaybackStatus | null;
  /** Why its playback copy failed; set only while `playback_status` is "failed". */
  playback_error_code?: string | null;
  playback_error_message?: string | null;
}

/**
 * `original`: the original plays as it is; `copy`: a playback copy is ready and served; `waiting`
 * and `building`: a copy is needed and not ready yet; `failed`: the copy could not be made.
 */
export type PlaybackStatus = 'original' | 'copy' | 'waiting' | 'building' | 'failed';

/** Orders of the library list: date taken or date added, newest or oldest first. */
export type MediaSort = 'taken_desc' | 'taken_asc' | 'added_desc' | 'added_asc';

/** Runs of consecutive records of one month ("YYYY-MM", null: date not known yet), in list order. */
export interface MediaMonths {
  months: { month: string | null; count: number }[];
  total: number;
}

export interface Page<T> {
  list: T[];
  total: number;
  page: number;
  page_size: number;
}

export interface ImportJob {
  id: string;
  source_type: 'folder' | 'files';
  folder_path: string | null;
  status: JobStatus;
  error_code: string | null;
  error_detail: string | null;
  files_found: number;
  files_added: number;
  files_skipped: number;
  created_at: string;
  updated_at: string;
}

/** A folder the library follows (docs/api.md, "Library folders"). */
export interface LibraryFolder {
  id: number;
  path: string;
  /** `offline`: the folder cannot be reached now; its media stay as they are until it is back. */
  state: 'online' | 'offline';
  media_count: number;
  missing_count: number;
  /** End of the last rescan that reached the folder, a server timestamp; null before the first. */
  last_scan_at: string | null;
  /** A rescan of the folder is waiting or running. */
  scanning: boolean;
}

export type ModelState = 'ready' | 'available' | 'missing' | 'failed';

export interface ModelInfo {
  state: ModelState;
  message: string | null;
}

/** The step of the media being indexed: its picture, its frames, their embedding or its playback copy. */
export type WorkStep = 'picture' | 'frames' | 'embedding' | 'playback_copy';

export interface CurrentWork {
  media_id: number;
  filename: string;
  step: WorkStep;
  /** In the step's own units (seconds of video, frames, percent); total 0 while unknown. */
  done: number;
  total: number;
  /** Seconds the step may still take, null until its pace was measured. */
  eta_seconds: number | null;
}

export interface QueueStatus {
  worker_running: boolean;
  current_media_id: number;
  pending_count: number;
  /** Of the pending media, those held back because the picture model is missing or failed. */
  waiting_for_models_count?: number;
  current?: CurrentWork | null;
  error_count: number;
  models?: { vision: ModelInfo; text: ModelInfo; cache_dir: string };
  /** Whether the database file was found damaged; then nothing more is saved to it. */
  database?: { damaged: boolean; message: string | null };
}

export interface SearchResult {
  media_id: number;
  original_filename: string;
  file_type: FileType;
  duration: number | null;
  timestamp_sec: number | null;
  frame_path: string | null;
  score: number;
  source_path: string;
  source_exists: boolean;
}

/** The media a "find similar" search started from, and the second of the frame it used. */
export interface LikeQuery {
  media_id: number;
  file_type: FileType;
  original_filename: string;
  timestamp_sec: number | null;
}

export interface SearchAnswer {
  results: SearchResult[];
  total: number;
  query: string;
  /** Only in the answer to a "find similar" search. */
  like?: LikeQuery;
}

export interface AppSettings {
  language?: string;
  scene_change_threshold?: string;
  min_score?: string;
  min_score_picture?: string;
  launch_count: number;
  review_prompt: string;
  legacy_notice_dismissed: string;
  legacy_data_present: boolean;
  data_dir: string;
  legacy_data_dir: string;
  media_count: number;
  embedding_count: number;
  data_size_bytes: number;
  [key: string]: unknown;
}

export type SettingKey =
  | 'language'
  | 'launch_count'
  | 'review_prompt'
  | 'scene_change_threshold'
  | 'legacy_notice_dismissed'
  | 'min_score'
  | 'min_score_picture';

export type DownloadState = 'idle' | 'running' | 'done' | 'failed' | 'cancelled';

export interface DownloadFile {
  model: string;
  file: string;
  state: 'waiting' | 'downloading' | 'verifying' | 'done';
  bytes_done: number;
  bytes_total: number;
}

/** The models' download (docs/api.md, "Models"). */
export interface DownloadStatus {
  state: DownloadState;
  bytes_done: number;
  bytes_total: number;
  /** True while bytes_total is the expected size, before the hub has told the real one. */
  estimated: boolean;
  files: DownloadFile[];
  error_code: string | null;
  message: string | null;
}

export type ImportedModel = 'installed' | 'present' | 'not_found';

export interface ModelImport {
  vision: ImportedModel;
  text: ImportedModel;
}
