// The one client of the server's API (docs/api.md). Every call resolves to a value: failures are
// returned, never thrown, so that pages can show them without try/catch ladders.
import type {
  AppSettings,
  DownloadStatus,
  FileType,
  ImportJob,
  LibraryFolder,
  MediaMonths,
  MediaRecord,
  MediaSort,
  MediaStatus,
  ModelImport,
  Page,
  QueueStatus,
  SearchAnswer,
  SettingKey,
} from './types';

export type ApiResult<T> =
  | { ok: true; status: number; data: T; message: string }
  | { ok: false; status: number; message: string; code?: string };

/** Status of a failure that never reached the server (offline, aborted). */
export const NETWORK_ERROR = 0;

type Query = Record<string, string | number | undefined | null>;

interface CallOptions {
  query?: Query;
  json?: unknown;
  form?: FormData;
  signal?: AbortSignal;
}

export function buildUrl(path: string, query?: Query): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value !== undefined && value !== null && value !== '') params.set(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

/**
 * Turns a response into a result. The envelope carries `success`; the two single-key settings
 * endpoints answer plain objects ({key, value} or {error}); anything else counts by status.
 */
export async function readResult<T>(response: Response): Promise<ApiResult<T>> {
  let body: unknown = undefined;
  try {
    body = await response.json();
  } catch {
    body = undefined;
  }
  const status = response.status;
  if (body && typeof body === 'object' && 'success' in body) {
    const envelope = body as { success: boolean; message?: string; data?: T };
    const message = typeof envelope.message === 'string' ? envelope.message : '';
    if (envelope.success && response.ok) return { ok: true, status, data: envelope.data as T, message };
    // Some failures name their kind in data.error_code, for the page to explain in its own words.
    const data = envelope.data as { error_code?: unknown } | null | undefined;
    const code = data && typeof data === 'object' && typeof data.error_code === 'string' ? data.error_code : undefined;
    return { ok: false, status, message: message || `HTTP ${status}`, ...(code ? { code } : {}) };
  }
  if (!response.ok) {
    const error = body && typeof body === 'object' && 'error' in body ? (body as { error: unknown }).error : null;
    return { ok: false, status, message: typeof error === 'string' ? error : `HTTP ${status}` };
  }
  if (body === undefined) return { ok: false, status, message: 'The server sent an unreadable answer' };
  return { ok: true, status, data: body as T, message: '' };
}

export async function call<T>(method: string, path: string, options: CallOptions = {}): Promise<ApiResult<T>> {
  const init: RequestInit = { method, headers: { Accept: 'application/json' }, signal: options.signal };
  if (options.json !== undefined) {
    init.body = JSON.stringify(options.json);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  } else if (options.form) {
    init.body = options.form;
  }
  let response: Response;
  try {
    response = await fetch(buildUrl(path, options.query), init);
  } catch (error) {
    const aborted = error instanceof DOMException && error.name === 'AbortError';
    return { ok: false, status: NETWORK_ERROR, message: aborted ? 'aborted' : String(error) };
  }
  return readResult<T>(response);
}

export const isAborted = (result: ApiResult<unknown>) =>
  !result.ok && result.status === NETWORK_ERROR && result.message === 'aborted';

// ---- Files: the only place that knows their URLs -------------------------------------------

export const mediaUrl = (id: number) => `/api/files/media/${id}`;
/** The media's own file as it is on disk (never a playback copy or a converted picture). */
export const originalUrl = (id: number) => `/api/files/original/${id}`;
export const thumbUrl = (id: number, second?: number | null) =>
  buildUrl(`/api/files/thumb/${id}`, { t: second == null ? undefined : Math.floor(second) });

// ---- Imports ----------------------------------------------------------------------------

export const importFolder = (folder: string) =>
  call<{ job_id: string }>('POST', '/api/media/import/folder', { json: { folder } });
/** An entry of a file list that the import did not take, and why. */
export interface SkippedEntry {
  path: string;
  reason: 'missing' | 'not_a_file' | 'unsupported' | 'already_known';
}
export const importFiles = (paths: string[]) =>
  call<{ job_id: string; skipped: SkippedEntry[] }>('POST', '/api/media/import/files', { json: { paths } });
export const getImportJob = (id: string) => call<ImportJob>('GET', `/api/media/import/${encodeURIComponent(id)}`);
export const listImportJobs = (page = 1, pageSize = 20) =>
  call<Page<ImportJob>>('GET', '/api/media/import', { query: { page, page_size: pageSize } });
export const getActiveImport = () => call<{ job: ImportJob | null }>('GET', '/api/media/import/active');

// ---- Library ----------------------------------------------------------------------------

export interface MediaFilter {
  file_type?: FileType | '';
  status?: MediaStatus | '';
  sort?: MediaSort;
  /** Only media below this folder (an absolute path). */
  folder?: string;
}

const filterQuery = (filter: MediaFilter) => ({
  file_type: filter.file_type,
  status: filter.status,
  sort: filter.sort,
  folder: filter.folder,
});

export const listMedia = (page: number, pageSize: number, filter: MediaFilter = {}, signal?: AbortSignal) =>
  call<Page<MediaRecord>>('GET', '/api/media', { query: { page, page_size: pageSize, ...filterQuery(filter) }, signal });
/** How the list with the same filter and order falls into months, for its headings. */
export const listMonths = (filter: MediaFilter & { sort: MediaSort }, signal?: AbortSignal) =>
  call<MediaMonths>('GET', '/api/media/months', { query: filterQuery(filter), signal });
export const getMedia = (id: number) => call<MediaRecord>('GET', `/api/media/${id}`);
export const getQueueStatus = () => call<QueueStatus>('GET', '/api/media/queue-status');
export const retryMedia = (id: number) => call<null>('POST', `/api/media/${id}/retry`);
/** Indexes every video again, so that the frames it keeps follow the current setting. */
export const reindexVideos = () => call<{ queued: number; marked: number }>('POST', '/api/media/reindex-videos');
export const deleteMedia = (id: number) => call<null>('DELETE', `/api/media/${id}`);
export const batchDelete = (ids: number[]) =>
  call<{ deleted: number[]; errors: { id: unknown; error: string }[] }>('POST', '/api/media/batch-delete', {
    json: { ids },
  });
export const countByStatus = (status: MediaStatus) =>
  call<{ status: string; count: number }>('GET', `/api/media/bulk/${status}/count`);
export const bulkDeleteFailed = () => call<{ deleted: number }>('POST', '/api/media/bulk/error/delete');
export const bulkDeleteMissing = () => call<{ deleted: number }>('POST', '/api/media/bulk/missing/delete');
export const bulkRetryFailed = () => call<{ retried: number }>('POST', '/api/media/bulk/error/retry');

// ---- Library folders ----------------------------------------------------------------------

export const listLibraryFolders = () => call<LibraryFolder[]>('GET', '/api/library/folders');
/** Rescans one library folder, or every one when no id is given. */
export const rescanLibrary = (folderId?: number) =>
  call<{ folders: number[] }>('POST', '/api/library/rescan', { json: folderId === undefined ? {} : { folder_id: folderId } });
/** Stops following a folder; with `removeMedia` its media leave the library too (never the files on disk). */
export const removeLibraryFolder = (id: number, removeMedia: boolean) =>
  call<{ removed_media: number }>('DELETE', `/api/library/folders/${id}`, { query: { remove_media: String(removeMedia) } });

// ---- Desktop helpers (answer only in the window) ------------------------------------------

export const browseFolder = () => call<{ path: string | null }>('POST', '/api/media/browse-folder');
export const browseFiles = () => call<{ paths: string[] }>('POST', '/api/media/browse-files');
export const openSourceDir = (id: number) => call<null>('POST', `/api/media/${id}/open-source-dir`);
export const defaultDownloadDir = () => call<{ path: string }>('GET', '/api/media/default-download-dir');
export const saveFile = (srcPath: string, saveDir: string, filename: string) =>
  call<{ saved_path: string }>('POST', '/api/media/save-file', {
    json: { src_path: srcPath, save_dir: saveDir, filename },
  });

// ---- Models -----------------------------------------------------------------------------

export const getModelDownload = () => call<DownloadStatus>('GET', '/api/models/download');
export const startModelDownload = () => call<DownloadStatus>('POST', '/api/models/download');
export const cancelModelDownload = () => call<DownloadStatus>('DELETE', '/api/models/download');
export const importModels = (folder: string) => call<ModelImport>('POST', '/api/models/import', { json: { folder } });

// ---- Search -----------------------------------------------------------------------------

export type MediaTypeFilter = '' | FileType;

export const searchText = (q: string, mediaType: MediaTypeFilter, signal?: AbortSignal, mediaId?: number) =>
  call<SearchAnswer>('GET', '/api/search', { query: { q, media_type: mediaType, media_id: mediaId }, signal });

/** "Find similar": the stored vector of a media (a video's frame nearest to `second`) is the query. */
export const searchLike = (mediaId: number, second: number | null, mediaType: MediaTypeFilter, signal?: AbortSignal) =>
  call<SearchAnswer>('GET', '/api/search', { query: { like: mediaId, t: second, media_type: mediaType }, signal });

export function searchImage(file: Blob, name: string, mediaType: MediaTypeFilter, signal?: AbortSignal) {
  const form = new FormData();
  form.append('file', file, name);
  return call<SearchAnswer>('POST', '/api/search/by-image', { query: { media_type: mediaType }, form, signal });
}

// ---- Settings ---------------------------------------------------------------------------

export const getSettings = () => call<AppSettings>('GET', '/api/settings');
export const getSetting = (key: SettingKey) => call<{ key: string; value: string | null }>('GET', `/api/settings/${key}`);
export const putSetting = (key: SettingKey, value: unknown) =>
  call<{ key: string; value: unknown }>('PUT', `/api/settings/${key}`, { json: { value } });
export const resetIndex = () => call<{ removed_media: number }>('POST', '/api/settings/reset-index');
export const signOutOtherDevices = () =>
  call<{ remote_access: boolean }>('POST', '/api/settings/sign-out-other-devices');
export const removeLegacyData = () => call<{ removed: boolean }>('POST', '/api/settings/remove-legacy-data');
export const openExternal = (url: string) => call<{ opened: boolean }>('POST', '/api/settings/open-external', { json: { url } });
