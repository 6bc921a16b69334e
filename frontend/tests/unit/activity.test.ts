import { afterEach, describe, expect, it, vi } from 'vitest';

const queue = (pending: number) => ({
  success: true,
  message: 'ok',
  data: { worker_running: pending > 0, current_media_id: 0, pending_count: pending, error_count: 0 },
});

// Waits, in real time, until `check` passes. vi.waitFor would move the fake clock on at every try,
// so that a slow machine would see more polls than a fast one.
const realSetTimeout = globalThis.setTimeout;
async function until(check: () => void, tries = 1000): Promise<void> {
  for (let i = 0; ; i++) {
    try {
      check();
      return;
    } catch (e) {
      if (i >= tries) throw e;
    }
    await new Promise((resolve) => realSetTimeout(resolve, 5));
  }
}

describe('activity', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  // A retry is asked for while a poll is on its way; that poll left before the retry queued
  // anything and answers "idle". The kick must still be followed by a poll that sees the work.
  it('polls again after a kick that came while a poll was on its way', async () => {
    vi.useFakeTimers();
    const answers: Array<(body: unknown) => void> = [];
    const fetch = vi.fn(
      () =>
        new Promise<Response>((resolve) => {
          answers.push((body) => resolve(new Response(JSON.stringify(body), { status: 200 })));
        }),
    );
    vi.stubGlobal('fetch', fetch);
    const { activity } = await import('../../src/lib/activity.svelte');

    activity.kick();
    expect(fetch).toHaveBeenCalledTimes(1);
    activity.kick(); // the work starts now
    answers[0](queue(0));
    await until(() => expect(fetch).toHaveBeenCalledTimes(2));
    answers[1](queue(1));
    await until(() => expect(activity.busy).toBe(true));
    // Busy: it goes on polling every second until the queue is empty.
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetch).toHaveBeenCalledTimes(3);
    answers[2](queue(0));
    await until(() => expect(activity.busy).toBe(false));
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetch).toHaveBeenCalledTimes(3);

    // Work that starts and ends between two polls is never seen busy; the pages refresh anyway.
    const tick = activity.tick;
    activity.kick();
    answers[3](queue(0));
    await until(() => expect(activity.tick).toBe(tick + 1));
  });

  // The server loads the models just before it says the download is done; a queue state asked for
  // in the same poll may still say "missing". The banner must not wait for a poll that never comes.
  it('follows a running download every second and asks for the models\u2019 state again when it ends', async () => {
    vi.resetModules();
    vi.useFakeTimers();
    const server = { download: 'running', bytes: 0, modelsIn: false };
    const queueAnswer = () => ({
      success: true,
      message: 'ok',
      data: {
        worker_running: false,
        current_media_id: 0,
        pending_count: 0,
        error_count: 0,
        models: {
          vision: { state: server.modelsIn ? 'ready' : 'missing', message: null },
          text: { state: server.modelsIn ? 'ready' : 'missing', message: null },
          cache_dir: '/cache',
        },
      },
    });
    const downloadAnswer = () => {
      const answer = {
        success: true,
        message: 'ok',
        data: { state: server.download, bytes_done: server.bytes, bytes_total: 4000, estimated: false, files: [], error_code: null, message: null },
      };
      if (server.download === 'done') server.modelsIn = true;
      return answer;
    };
    const fetch = vi.fn(async (url: string) =>
      new Response(JSON.stringify(url === '/api/models/download' ? downloadAnswer() : queueAnswer()), { status: 200 }),
    );
    vi.stubGlobal('fetch', fetch);
    const calls = (url: string) => fetch.mock.calls.filter(([u]) => u === url).length;
    const { activity } = await import('../../src/lib/activity.svelte');

    // A model is missing: the download's state is asked for, and a running one keeps the polls going.
    activity.kick();
    await until(() => expect(activity.download?.state).toBe('running'));
    expect(activity.busy).toBe(true);
    server.bytes = 1000;
    await vi.advanceTimersByTimeAsync(1000);
    server.bytes = 2000;
    await vi.advanceTimersByTimeAsync(1000);
    expect(activity.download?.bytes_done).toBe(2000);
    expect(activity.downloadSpeed).toBeCloseTo(1000, -1);

    server.download = 'done';
    const queueCalls = calls('/api/media/queue-status');
    await vi.advanceTimersByTimeAsync(1000);
    await until(() => expect(activity.queue?.models?.vision.state).toBe('ready'));
    expect(calls('/api/media/queue-status')).toBe(queueCalls + 2);
    expect(activity.downloadSpeed).toBeNull();

    // Nothing is in progress any more: the polling stops.
    const total = fetch.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetch.mock.calls.length).toBe(total);
  });
  // A rescan changes no queue counter while it looks for vanished files, yet the pages must follow
  // it: the folders' `scanning` keeps the polls going, and only that.
  it('follows the library folders while watched, polling every second while one is rescanned', async () => {
    vi.resetModules();
    vi.useFakeTimers();
    const server = { scanning: false };
    const folder = () => ({ id: 1, path: '/pictures', state: 'online', media_count: 2, missing_count: 0, last_scan_at: null, scanning: server.scanning });
    const fetch = vi.fn(async (url: string) =>
      new Response(JSON.stringify(url === '/api/library/folders' ? { success: true, message: 'ok', data: [folder()] } : queue(0)), { status: 200 }),
    );
    vi.stubGlobal('fetch', fetch);
    const calls = (url: string) => fetch.mock.calls.filter(([u]) => u === url).length;
    const { activity } = await import('../../src/lib/activity.svelte');

    // Nobody shows the folders: they are not asked for.
    activity.kick();
    await until(() => expect(calls('/api/media/queue-status')).toBe(1));
    expect(calls('/api/library/folders')).toBe(0);

    const unwatch = activity.watchFolders();
    await until(() => expect(activity.folders).toHaveLength(1));
    expect(activity.busy).toBe(false);

    // A rescan starts; the kick that follows it sees it, and the polls go on while it runs.
    server.scanning = true;
    activity.kick();
    await until(() => expect(activity.busy).toBe(true));
    const tick = activity.tick;
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(activity.tick).toBeGreaterThanOrEqual(tick + 2);
    server.scanning = false;
    await vi.advanceTimersByTimeAsync(1000);
    await until(() => expect(activity.busy).toBe(false));
    expect(activity.folders?.[0].scanning).toBe(false);
    const total = fetch.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetch.mock.calls.length).toBe(total);

    // Once the page is gone, a poll leaves the folders alone; unwatching twice changes nothing.
    unwatch();
    unwatch();
    const asked = calls('/api/library/folders');
    activity.kick();
    await until(() => expect(fetch.mock.calls.length).toBe(total + 1));
    expect(calls('/api/library/folders')).toBe(asked);
  });
});
