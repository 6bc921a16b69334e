import { describe, expect, it } from 'vitest';
import { advanceRun, mediaProgress, type Run } from '../../src/lib/progress';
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
