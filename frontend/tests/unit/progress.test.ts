import { describe, expect, it } from 'vitest';
import { advanceRun, isBusy, mediaProgress, minutesLeft, queuedCount, type Run } from '../../src/lib/progress';
import type { QueueStatus } from '../../src/lib/types';

const video = { status: 'indexing', file_type: 'video', transcode_progress: -1, frames_total: 0, frames_extracted: 0, frames_indexed: 0 } as const;

describe('mediaProgress', () => {
  it.each([
    ['pending', { ...video, status: 'pending' }, { phase: 'waiting', value: null }],
    ['indexed', { ...video, status: 'indexed' }, { phase: 'done', value: 1 }],
    ['failed', { ...video, status: 'error' }, { phase: 'failed', value: null }],
    ['a missing file is not being indexed, whatever its counters say', { ...video, status: 'missing', frames_total: 40, frames_extracted: 40, frames_indexed: 10 }, { phase: 'missing', value: null }],
    ['an image has no measurable steps', { ...video, file_type: 'image', frames_total: 5 }, { phase: 'starting', value: null }],
    ['video before its first progress write', video, { phase: 'starting', value: null }],
    ['proxy being built', { ...video, transcode_progress: 40 }, { phase: 'transcoding', value: 0.4 }],
    ['proxy build starting at 0 is still a build', { ...video, transcode_progress: 0, frames_total: 9, frames_extracted: 9 }, { phase: 'transcoding', value: 0 }],
    ['frames being extracted', { ...video, frames_total: 120, frames_extracted: 30 }, { phase: 'extracting', value: 0.25 }],
    ['frames being embedded', { ...video, frames_total: 40, frames_extracted: 40, frames_indexed: 10 }, { phase: 'embedding', value: 0.25 }],
    ['an earlier run\u2019s counter never shows above 100 %', { ...video, frames_total: 10, frames_extracted: 10, frames_indexed: 16 }, { phase: 'embedding', value: 1 }],
  ] as const)('%s', (_name, row, expected) => {
    expect(mediaProgress(row)).toEqual(expected);
  });
});

describe('advanceRun', () => {
  const q = (current: number, pending: number): QueueStatus => ({ worker_running: true, current_media_id: current, pending_count: pending, error_count: 0 });

  it('counts a run from its start to its end', () => {
    const states = [q(1, 3), q(1, 3), q(2, 2), q(3, 1), q(4, 0)];
    let run: Run | null = null;
    const shown: string[] = [];
    for (const s of states) {
      run = advanceRun(run, s);
      shown.push(`${run!.done}/${run!.total}`);
    }
    expect(shown).toEqual(['0/4', '0/4', '1/4', '2/4', '3/4']);
    expect(advanceRun(run, { ...q(0, 0), worker_running: true })).toBeNull();
  });

  it('grows the total when more work is queued during the run, and never shrinks it', () => {
    let run = advanceRun(null, q(1, 1));
    run = advanceRun(run, q(2, 10));
    expect(run).toMatchObject({ done: 1, total: 12 });
    run = advanceRun(run, q(2, 0));
    expect(run!.total).toBe(12);
  });

  it('treats waiting media without a current one as busy (the worker starting up)', () => {
    expect(advanceRun(null, { ...q(0, 5), worker_running: false })).toEqual({ done: 0, total: 5, currentId: 0 });
  });
});

describe('the queue without the media that wait for the models', () => {
  const q = (current: number, pending: number, waiting: number): QueueStatus => ({
    worker_running: current !== 0,
    current_media_id: current,
    pending_count: pending,
    waiting_for_models_count: waiting,
    error_count: 0,
  });

  it.each([
    ['nothing but media waiting for the models is no work', q(0, 19, 19), 0, false],
    ['media queued behind the current one', q(4, 3, 0), 3, true],
    ['an older server without the count', { worker_running: false, current_media_id: 0, pending_count: 2, error_count: 0 }, 2, true],
  ] as const)('%s', (_name, queue, queued, busy) => {
    expect(queuedCount(queue)).toBe(queued);
    expect(isBusy(queue)).toBe(busy);
  });

  it('counts no run while media only wait for the models', () => {
    expect(advanceRun(null, q(0, 19, 19))).toBeNull();
  });

  it('says a pending media waits for the models only when they are missing', () => {
    const row = { ...video, status: 'pending' } as const;
    expect(mediaProgress(row, true).phase).toBe('models');
    expect(mediaProgress(row).phase).toBe('waiting');
    expect(mediaProgress({ ...video, status: 'error' }, true).phase).toBe('failed');
  });
});

describe('minutesLeft', () => {
  it.each([
    [null, null],
    [undefined, null],
    [Number.NaN, null],
    [-3, null],
    [0, 0],
    [29, 0],
    [31, 1],
    [150, 3],
    [3600, 60],
  ])('%s s', (seconds, minutes) => {
    expect(minutesLeft(seconds)).toBe(minutes);
  });
});
