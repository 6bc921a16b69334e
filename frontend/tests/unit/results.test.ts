import { describe, expect, it } from 'vitest';
import { DEFAULT_FLOOR, cutByScore, floorOf, groupByMedia, parseMinScore, relevance } from '../../src/lib/results';
import type { SearchResult } from '../../src/lib/types';

const r = (media_id: number, score: number, timestamp_sec: number | null = null): SearchResult => ({
  media_id,
  score,
  timestamp_sec,
  original_filename: `m${media_id}`,
  file_type: timestamp_sec === null ? 'image' : 'video',
  duration: null,
  frame_path: null,
  source_path: '',
  source_exists: true,
});

describe('cutByScore', () => {
  const results = [r(1, 0.31), r(2, 0.25), r(3, 0.2499), r(4, 0.1)];
  it.each([
    [0, [1, 2, 3, 4]],
    [0.25, [1, 2]],
    [0.3, [1]],
    [0.5, []],
  ])('min %s keeps %j', (min, ids) => {
    expect(cutByScore(results, min).map((x) => x.media_id)).toEqual(ids);
  });
});

describe('groupByMedia', () => {
  it('gives each media one place, by its best result, with a video\u2019s moments inside in time order', () => {
    // A video's weaker moments never stand ahead of a better photo.
    const ranked = [r(7, 0.4, 12), r(3, 0.35), r(7, 0.33, 2), r(9, 0.3, 5), r(7, 0.2, 40)];
    expect(
      groupByMedia(ranked).map((g) => `${g.best.media_id}@${g.best.timestamp_sec}:${g.moments.map((m) => m.timestamp_sec).join(',')}`),
    ).toEqual(['7@12:2,12,40', '3@null:', '9@5:5']);
  });
  it('ranks by the best result even when results come in another order', () => {
    expect(groupByMedia([r(1, 0.2), r(2, 0.3, 4), r(2, 0.5, 9)]).map((g) => g.best.media_id)).toEqual([2, 1]);
  });
});

describe('relevance', () => {
  it.each([
    [0.3, 'text', 'strong'],
    [0.25, 'text', 'good'],
    [0.18, 'text', 'weak'],
    [-0.2, 'text', 'weak'],
    [0.9, 'picture', 'strong'],
    [0.72, 'picture', 'good'],
    [0.3, 'picture', 'weak'],
  ] as const)('%s for a %s query is %s, as a share in 0..1', (score, kind, level) => {
    const seen = relevance(score, kind);
    expect(seen.level).toBe(level);
    expect(seen.share).toBeGreaterThanOrEqual(0);
    expect(seen.share).toBeLessThanOrEqual(1);
  });
});

describe('floorOf', () => {
  it.each([
    [null, 'text', DEFAULT_FLOOR.text],
    ['', 'picture', DEFAULT_FLOOR.picture],
    ['junk', 'text', DEFAULT_FLOOR.text],
    ['0', 'text', 0],
    ['0.5', 'picture', 0.5],
  ] as const)('%j for %s -> %s', (text, kind, value) => {
    expect(floorOf(text, kind)).toBe(value);
  });
});

describe('parseMinScore', () => {
  it.each([
    [null, 0],
    ['', 0],
    ['abc', 0],
    ['0.15', 0.15],
    ['5.0', 1],
    ['-1', 0],
  ])('%j -> %s', (text, value) => {
    expect(parseMinScore(text)).toBe(value);
  });
});
