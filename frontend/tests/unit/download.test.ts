import { describe, expect, it } from 'vitest';
import {
  addSample,
  formatMegabytes,
  fractionDone,
  MB,
  megabytes,
  secondsLeft,
  speedOf,
  timeLeft,
  unusableModels,
  type Sample,
} from '../../src/lib/download';
import type { QueueStatus } from '../../src/lib/types';

describe('sizes in megabytes', () => {
  it.each([
    [0, 0],
    [-5, 0],
    [Number.NaN, 0],
    [1, 1],
    [0.4 * MB, 1],
    [5192292, 5],
    [605413523, 577],
  ])('megabytes(%s) = %s', (bytes, n) => {
    expect(megabytes(bytes)).toBe(n);
  });

  it.each([
    [0, 'en', '0'],
    [300000, 'en', '0.3'],
    [5192292, 'en', '5.0'],
    [5192292, 'de', '5,0'],
    [605413523, 'en', '577'],
    [2.5 * 1024 * MB, 'en', '2,560'],
    [2.5 * 1024 * MB, 'de', '2.560'],
  ])('formatMegabytes(%s, %s) = %s', (bytes, locale, text) => {
    expect(formatMegabytes(bytes, locale)).toBe(text);
  });
});

describe('speed and time left', () => {
  const fold = (samples: [number, number][], windowMs?: number) =>
    samples.reduce<Sample[]>((all, [at, bytes]) => addSample(all, { at, bytes }, windowMs), []);

  it('measures the bytes per second over the samples in the window', () => {
    expect(speedOf(fold([[0, 0]]))).toBeNull();
    expect(speedOf(fold([[0, 0], [1000, 2000]]))).toBe(2000);
    expect(speedOf(fold([[0, 0], [1000, 1000], [2000, 5000]]))).toBe(2500);
    // Two answers in the same moment say nothing about speed.
    expect(speedOf(fold([[1000, 0], [1000, 500]]))).toBeNull();
  });

  it('forgets samples older than the window but keeps the newest of them as its start', () => {
    const samples = fold([[0, 0], [1000, 100], [2000, 200], [10000, 8200]], 8000);
    expect(samples.map((s) => s.at)).toEqual([2000, 10000]);
    // The early slow second no longer pulls the speed down.
    expect(speedOf(samples)).toBe(1000);
  });

  it('starts over when the count goes back (a new start, a file fetched again)', () => {
    const samples = fold([[0, 0], [1000, 5000], [2000, 100], [3000, 1100]]);
    expect(samples).toEqual([{ at: 2000, bytes: 100 }, { at: 3000, bytes: 1100 }]);
    expect(speedOf(samples)).toBe(1000);
  });

  it('tells the time left only when the speed and the total are known', () => {
    expect(secondsLeft(100, 1100, 100)).toBe(10);
    expect(secondsLeft(1100, 1100, 100)).toBe(0);
    expect(secondsLeft(100, 1100, null)).toBeNull();
    expect(secondsLeft(100, 1100, 0)).toBeNull();
    expect(secondsLeft(0, 0, 100)).toBeNull();
  });

  it.each([
    [0, { n: 1, unit: 'seconds' }],
    [0.2, { n: 1, unit: 'seconds' }],
    [42, { n: 42, unit: 'seconds' }],
    [59.5, { n: 1, unit: 'minutes' }],
    [60, { n: 1, unit: 'minutes' }],
    [150, { n: 3, unit: 'minutes' }],
    [89 * 60, { n: 89, unit: 'minutes' }],
    [90 * 60, { n: 2, unit: 'hours' }],
    [7300, { n: 2, unit: 'hours' }],
    [5 * 3600 + 100, { n: 5, unit: 'hours' }],
  ])('timeLeft(%s) = %j', (seconds, expected) => {
    expect(timeLeft(seconds)).toEqual(expected);
  });

  it('gives the bar a fraction between 0 and 1, or none while the total is unknown', () => {
    expect(fractionDone(50, 200)).toBe(0.25);
    expect(fractionDone(300, 200)).toBe(1);
    expect(fractionDone(0, 0)).toBeNull();
  });
});

describe('unusableModels', () => {
  const queue = (vision: string, text: string) =>
    ({
      worker_running: false,
      current_media_id: 0,
      pending_count: 0,
      error_count: 0,
      models: { vision: { state: vision, message: null }, text: { state: text, message: null }, cache_dir: '/c' },
    }) as QueueStatus;

  it.each([
    ['missing', 'missing', ['vision', 'text']],
    ['ready', 'failed', ['text']],
    ['available', 'ready', []],
  ])('vision %s, text %s -> %j', (vision, text, expected) => {
    expect(unusableModels(queue(vision, text))).toEqual(expected);
  });

  it('knows of nothing missing before the first answer or from a server that does not tell', () => {
    expect(unusableModels(null)).toEqual([]);
    expect(unusableModels({ worker_running: false, current_media_id: 0, pending_count: 0, error_count: 0 })).toEqual([]);
  });
});
