import { afterEach, describe, expect, it, vi } from 'vitest';

const queue = (pending: number) => ({
  success: true,
  message: 'ok',
  data: { worker_running: pending > 0, current_media_id: 0, pending_count: pending, error_count: 0 },
});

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
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
    answers[1](queue(1));
    await vi.waitFor(() => expect(activity.busy).toBe(true));
    // Busy: it goes on polling every second until the queue is empty.
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetch).toHaveBeenCalledTimes(3);
    answers[2](queue(0));
    await vi.waitFor(() => expect(activity.busy).toBe(false));
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetch).toHaveBeenCalledTimes(3);

    // Work that starts and ends between two polls is never seen busy; the pages refresh anyway.
    const tick = activity.tick;
    activity.kick();
    answers[3](queue(0));
    await vi.waitFor(() => expect(activity.tick).toBe(tick + 1));
  });
});
