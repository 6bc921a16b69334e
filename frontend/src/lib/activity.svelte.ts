// The one place that polls the server: the queue state (with the models' state) and the import
// jobs being followed. It polls every second while something is in progress and stops when
// nothing is; actions that start work call kick().
import * as api from './api';
import { advanceRun, isBusy, type Run } from './progress';
import type { ImportJob, QueueStatus } from './types';

const INTERVAL_MS = 1000;

class Activity {
  queue = $state<QueueStatus | null>(null);
  run = $state<Run | null>(null);
  jobs = $state<Record<string, ImportJob>>({});
  offline = $state(false);
  /** Grows with every poll while work runs (and once after it ends): pages refresh on it. */
  tick = $state(0);

  #following = new Set<string>();
  #timer: ReturnType<typeof setTimeout> | null = null;
  #polling = false;
  #again = false;
  #kicked = false;
  #wasBusy = false;

  get busy(): boolean {
    return (this.queue !== null && isBusy(this.queue)) || this.#following.size > 0;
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
    try {
      const [queue, ...jobs] = await Promise.all([
        api.getQueueStatus(),
        ...[...this.#following].map((id) => api.getImportJob(id)),
      ]);
      this.offline = !queue.ok && queue.status === api.NETWORK_ERROR;
      if (queue.ok) {
        this.queue = queue.data;
        this.run = advanceRun(this.run, queue.data);
      }
      const ids = [...this.#following];
      jobs.forEach((result, i) => {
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
    const busy = this.busy;
    // After a kick the pages refresh even if the work it announced is already done: a retry of
    // one small file can start and end between two polls.
    if (busy || this.#wasBusy || kicked) this.tick++;
    this.#wasBusy = busy;
    if ((busy || this.offline) && !this.#timer) {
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
