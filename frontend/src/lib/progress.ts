// What a media row's progress fields say about the work on it, and the run-wide count of the
// queue banner ("Indexing 12 of 340").
import type { MediaRecord, QueueStatus } from './types';

export type Phase = 'waiting' | 'models' | 'starting' | 'transcoding' | 'extracting' | 'embedding' | 'done' | 'failed' | 'missing';

export interface Progress {
  phase: Phase;
  /** 0..1, or null when the phase has no measurable progress. */
  value: number | null;
}

const clamp01 = (n: number) => Math.min(1, Math.max(0, n));

/** `modelsMissing`: pending media wait for the models, not for their turn in the queue. */
export function mediaProgress(
  m: Pick<MediaRecord, 'status' | 'file_type' | 'transcode_progress' | 'frames_total' | 'frames_extracted' | 'frames_indexed'>,
  modelsMissing = false,
): Progress {
  if (m.status === 'pending') return { phase: modelsMissing ? 'models' : 'waiting', value: null };
  if (m.status === 'indexed') return { phase: 'done', value: 1 };
  if (m.status === 'error') return { phase: 'failed', value: null };
  if (m.status === 'missing') return { phase: 'missing', value: null };
  if (m.file_type !== 'video') return { phase: 'starting', value: null };
  // A playback copy, built once the frames are stored, reports its percentage while it runs and -1 otherwise.
  if (m.transcode_progress >= 0) return { phase: 'transcoding', value: clamp01(m.transcode_progress / 100) };
  if (m.frames_total > 0) {
    // Embedding starts with extracted == total; during extraction extracted stays below total.
    if (m.frames_extracted >= m.frames_total) return { phase: 'embedding', value: clamp01(m.frames_indexed / m.frames_total) };
    return { phase: 'extracting', value: clamp01(m.frames_extracted / m.frames_total) };
  }
  return { phase: 'starting', value: null };
}

/** One indexing run as the queue banner counts it: from the moment work appears until it ends. */
export interface Run {
  done: number;
  total: number;
  currentId: number;
}

/** The pending media that wait for their turn; those waiting for the models have none yet. */
export const queuedCount = (q: QueueStatus) => Math.max(0, q.pending_count - (q.waiting_for_models_count ?? 0));

export const isBusy = (q: QueueStatus) => q.current_media_id !== 0 || queuedCount(q) > 0;

/** Whole minutes left from an estimate in seconds (0: under a minute); null without an estimate. */
export const minutesLeft = (seconds: number | null | undefined) =>
  seconds == null || !Number.isFinite(seconds) || seconds < 0 ? null : Math.round(seconds / 60);

/**
 * Folds a new queue state into the run. A change of the media being indexed means the previous
 * one finished; the total grows when more work is queued meanwhile and never shrinks.
 */
export function advanceRun(run: Run | null, q: QueueStatus): Run | null {
  if (!isBusy(q)) return null;
  const active = q.current_media_id !== 0 ? 1 : 0;
  const base = run ?? { done: 0, total: 0, currentId: 0 };
  const done = base.currentId !== 0 && base.currentId !== q.current_media_id ? base.done + 1 : base.done;
  const total = Math.max(base.total, done + queuedCount(q) + active);
  return { done, total, currentId: q.current_media_id };
}

