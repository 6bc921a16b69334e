// What the models' download status says to a person: sizes in megabytes, the speed measured over
// the last few polls, and the time left at that speed.
import type { QueueStatus } from './types';

export const MB = 1024 * 1024;

/** How far back the speed looks: long enough to smooth out uneven polls, short enough to follow a change. */
export const SPEED_WINDOW_MS = 8000;

/** A size in whole megabytes, at least 1 for anything above nothing: 605413523 -> 577. */
export function megabytes(bytes: number): number {
  if (!Number.isFinite(bytes) || bytes <= 0) return 0;
  return Math.max(1, Math.round(bytes / MB));
}

/** Megabytes for reading: whole ones from 10 MB up, one decimal below (the small files move too). */
export function formatMegabytes(bytes: number, locale = 'en'): string {
  const value = Number.isFinite(bytes) && bytes > 0 ? bytes / MB : 0;
  const digits = value >= 10 || value === 0 ? 0 : 1;
  return value.toLocaleString(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

export interface Sample {
  /** Milliseconds on a monotonic clock. */
  at: number;
  bytes: number;
}

/**
 * Adds a poll's byte count to the samples the speed is measured over. A count that went back
 * (a new start, a file fetched again) begins a new measurement; samples older than the window
 * are dropped, but the newest of them stays as the window's start.
 */
export function addSample(samples: Sample[], sample: Sample, windowMs = SPEED_WINDOW_MS): Sample[] {
  const last = samples.at(-1);
  if (last && (sample.bytes < last.bytes || sample.at < last.at)) return [sample];
  const kept = [...samples, sample];
  let first = 0;
  while (first + 1 < kept.length && sample.at - kept[first + 1].at >= windowMs) first++;
  return kept.slice(first);
}

/** Bytes per second over the samples; null until two samples lie apart in time. */
export function speedOf(samples: Sample[]): number | null {
  if (samples.length < 2) return null;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const seconds = (last.at - first.at) / 1000;
  if (seconds <= 0) return null;
  return (last.bytes - first.bytes) / seconds;
}

/** Seconds until the download is complete at this speed; null when it cannot be told. */
export function secondsLeft(done: number, total: number, speed: number | null): number | null {
  if (speed === null || speed <= 0 || total <= 0) return null;
  return Math.max(0, total - done) / speed;
}

export type TimeUnit = 'seconds' | 'minutes' | 'hours';

/**
 * A remaining time in the unit a person would say it in: seconds and minutes rounded up, so that
 * it never promises less than is left (42 s -> 42 seconds, 150 s -> 3 minutes), and from 90
 * minutes on whole hours (7300 s -> 2 hours).
 */
export function timeLeft(seconds: number): { n: number; unit: TimeUnit } {
  const s = Math.max(0, Math.ceil(seconds));
  if (s < 60) return { n: Math.max(1, s), unit: 'seconds' };
  if (s < 90 * 60) return { n: Math.ceil(s / 60), unit: 'minutes' };
  return { n: Math.round(s / 3600), unit: 'hours' };
}

/** The fraction done, for the progress bar; null while the total is unknown. */
export function fractionDone(done: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(1, Math.max(0, done / total));
}

export type ModelKind = 'vision' | 'text';

/** The models that cannot be used: missing, or present but failing to load. */
export function unusableModels(q: QueueStatus | null): ModelKind[] {
  const models = q?.models;
  if (!models) return [];
  return (['vision', 'text'] as const).filter((k) => models[k].state === 'missing' || models[k].state === 'failed');
}
