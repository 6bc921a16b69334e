// The desktop window's script bridge. It exists only inside the application window; in a browser
// every call falls back to what a web page can do by itself.
import * as api from './api';

interface DesktopBridge {
  set_title(title: string): Promise<unknown>;
  open_folder_dialog(): Promise<string | null>;
  open_file_dialog(): Promise<string[]>;
}

declare global {
  interface Window {
    larkmoor?: DesktopBridge;
  }
}

const bridge = (): DesktopBridge | undefined => (typeof window === 'undefined' ? undefined : window.larkmoor);

/** True inside the application window, where native pickers and "show in folder" work. */
export const inWindow = () => bridge() !== undefined;

export function setTitle(title: string): void {
  document.title = title;
  bridge()
    ?.set_title(title)
    ?.catch?.(() => undefined);
}

/** The native folder picker; null when cancelled or not in the window. */
export async function pickFolder(): Promise<string | null> {
  const b = bridge();
  if (!b) return null;
  try {
    return (await b.open_folder_dialog()) ?? null;
  } catch {
    const r = await api.browseFolder();
    return r.ok ? r.data.path : null;
  }
}

/** The native multi-file picker; an empty list when cancelled or not in the window. */
export async function pickFiles(): Promise<string[]> {
  const b = bridge();
  if (!b) return [];
  try {
    return (await b.open_file_dialog()) ?? [];
  } catch {
    const r = await api.browseFiles();
    return r.ok ? r.data.paths : [];
  }
}

/**
 * Saves a copy of a media file's own bytes. In the window the server copies it into the download
 * folder; in a browser the browser downloads it. Returns the saved path when the server did the copy.
 */
export async function saveCopy(id: number, sourcePath: string, filename: string): Promise<api.ApiResult<string | null>> {
  if (inWindow()) {
    const dir = await api.defaultDownloadDir();
    if (!dir.ok) return dir;
    const saved = await api.saveFile(sourcePath, dir.data.path, filename);
    return saved.ok ? { ...saved, data: saved.data.saved_path } : saved;
  }
  const link = document.createElement('a');
  link.href = api.originalUrl(id);
  link.download = filename;
  document.body.append(link);
  link.click();
  link.remove();
  return { ok: true, status: 200, data: null, message: '' };
}
