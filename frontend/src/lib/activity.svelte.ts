// The one place that polls the server: the queue state (with the models' state), the import
// jobs being followed, the library folders while a page shows them or one is rescanned, and the
// models' download. It polls every second while something is in
// progress and stops when nothing is; actions that start work call kick().
import * as api from './api';
import { addSample, speedOf, unusableModels, type Sample } from './download';
import { advanceRun, isBusy, type Run } from './progress';
import type { DownloadStatus, ImportJob, LibraryFolder, QueueStatus } from './types';

const INTERVAL_MS = 1000;

class Activity {
  queue = $state<QueueStatus | null>(null);
  run = $state<Run | null>(null);
  jobs = $state<Record<string, ImportJob>>({});
  offline = $state(false);
  /** The models' download, asked for while a model is missing or a download runs. */
  download = $state<DownloadStatus | null>(null);
  /** Bytes per second of the running download, measured over the last polls; null until known. */
  downloadSpeed = $state<number | null>(null);
  /** The library folders, asked for while a page watches them or a rescan runs; null until then. */
  folders = $state<LibraryFolder[] | null>(null);
  /** Grows with every poll while work runs (and once after it ends): pages refresh on it. */
  tick = $state(0);

  #following = new Set<string>();
  #folderWatchers = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #polling = false;
  #again = false;
  #kicked = false;
  #wasBusy = false;
  #samples: Sample[] = [];
  /** Counts the download's changes by request; a poll that left before one brings old news. */
  #downloadVersion = 0;

  get busy(): boolean {
    return this.#working() || this.download?.state === 'running';
  }

  /** Work on the media (indexing, an import's scan, a rescan): what the pages show and follow. */
  #working(): boolean {
    return (this.queue !== null && isBusy(this.queue)) || this.#following.size > 0 || this.#rescanning();
  }

  #rescanning(): boolean {
    return this.folders?.some((f) => f.scanning) ?? false;
  }

  /**
   * Keeps the library folders fresh while the caller shows them (every poll asks for them then);
   * returns the function that stops watching. A rescan keeps the polls going until it ends.
   */
  watchFolders(): () => void {
    this.#folderWatchers++;
    this.kick();
    let watching = true;
    return () => {
      if (watching) this.#folderWatchers--;
      watching = false;
    };
  }

  /** Takes the status a download request answered with, and follows the download from there. */
  downloadChanged(status: DownloadStatus): void {
    this.#downloadVersion++;
    this.#showDownload(status);
    this.kick();
  }

  #showDownload(status: DownloadStatus): void {
    const before = this.download?.state;
    this.download = status;
    if (status.state === 'running') {
      this.#samples = addSample(this.#samples, { at: performance.now(), bytes: status.bytes_done });
      this.downloadSpeed = speedOf(this.#samples);
    } else {
      this.#samples = [];
      this.downloadSpeed = null;
    }
    // A finished download has just loaded the models: the queue state says so at once, rather
    // than the models banner waiting for some later poll.
    if (before === 'running' && status.state !== 'running') this.#again = true;
  }

  /** Whether this poll asks for the download: while one runs, or while a model is missing. */
  #wantsDownload(): boolean {
    return this.download?.state === 'running' || unusableModels(this.queue).length > 0;
  }

  /** Follows an import job until it leaves `scanning`. */
  follow(jobId: string): void {
    this.#following.add(jobId);
    this.kick();
  }

  /** Polls now and keeps polling while anything is in progress. */
  kick(): void {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    this.#kicked = true;
    void this.#poll();
  }

  async #poll(): Promise<void> {
    // A poll already on its way may have left before the work that asked for this one began,
    // and would then stop the polling: one more poll follows it.
    if (this.#polling) {
      this.#again = true;
      return;
    }
    this.#polling = true;
    this.#again = false;
    const kicked = this.#kicked;
    this.#kicked = false;
    const version = this.#downloadVersion;
    try {
      const [queue, download, folders, ...jobs] = await Promise.all([
        api.getQueueStatus(),
        this.#wantsDownload() ? api.getModelDownload() : null,
        this.#folderWatchers > 0 || this.#rescanning() ? api.listLibraryFolders() : null,
        ...[...this.#following].map((id) => api.getImportJob(id)),
      ]);
      this.offline = !queue.ok && queue.status === api.NETWORK_ERROR;
      if (queue.ok) {
        this.queue = queue.data;
        this.run = advanceRun(this.run, queue.data);
      }
      // The first time a model is found missing, the download's state (a size to offer, or a
      // download started elsewhere) is asked for once.
      const known = download ?? (this.download === null && this.#wantsDownload() ? await api.getModelDownload() : null);
      if (known?.ok && version === this.#downloadVersion) this.#showDownload(known.data);
      if (folders?.ok) this.folders = folders.data;
      const ids = [...this.#following];
      (jobs as api.ApiResult<ImportJob>[]).forEach((result, i) => {
        if (result.ok) {
          this.jobs = { ...this.jobs, [ids[i]]: result.data };
          if (result.data.status !== 'scanning') this.#following.delete(ids[i]);
        } else if (result.status === 404) {
          this.#following.delete(ids[i]);
        }
      });
    } finally {
      this.#polling = false;
    }
    if (this.#again) {
      void this.#poll();
      return;
    }
    const working = this.#working();
    // After a kick the pages refresh even if the work it announced is already done: a retry of
    // one small file can start and end between two polls. A download alone changes no page.
    if (working || this.#wasBusy || kicked) this.tick++;
    this.#wasBusy = working;
    if ((this.busy || this.offline) && !this.#timer) {
      this.#timer = setTimeout(() => {
        this.#timer = null;
        void this.#poll();
      }, this.offline ? INTERVAL_MS * 5 : INTERVAL_MS);
    }
  }
}

export const activity = new Activity();

if (typeof document !== 'undefined') {
  // Work may have started elsewhere (another tab, recovery at start-up) while we were hidden.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') activity.kick();
  });
}
