import { describe, expect, it } from 'vitest';
import { cutByScore, groupByMedia, momentsOf, parseMinScore } from '../../src/lib/results';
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
  it('puts a video\u2019s moments after its best one and keeps the best-first order of the groups', () => {
    const ranked = [r(7, 0.4, 12), r(3, 0.35), r(7, 0.33, 2), r(9, 0.3, 5), r(7, 0.2, 40)];
    expect(groupByMedia(ranked).map((x) => `${x.media_id}@${x.timestamp_sec}`)).toEqual([
      '7@12',
      '7@2',
      '7@40',
      '3@null',
      '9@5',
    ]);
  });
});

describe('momentsOf', () => {
  it('lists one video\u2019s moments in time order', () => {
    expect(momentsOf([r(7, 0.4, 12), r(3, 0.35), r(7, 0.3, 2)], 7).map((x) => x.timestamp_sec)).toEqual([2, 12]);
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
