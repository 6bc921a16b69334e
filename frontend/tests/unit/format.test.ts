import { describe, expect, it } from 'vitest';
import { formatBytes, formatScore, formatTime } from '../../src/lib/format';

describe('formatTime', () => {
  it.each([
    [0, '0:00'],
    [5, '0:05'],
    [83, '1:23'],
    [83.99, '1:23'],
    [600, '10:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [-4, '0:00'],
    [Number.NaN, '0:00'],
    [null, '0:00'],
  ])('%s -> %s', (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
  });
});

describe('formatScore', () => {
  it.each([
    [0.2871, '0.2871'],
    [0.3, '0.30'],
    [0.25, '0.25'],
    [1, '1.00'],
    [0, '0.00'],
  ])('%s -> %s', (score, text) => {
    expect(formatScore(score)).toBe(text);
  });
});

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1,023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5 MB'],
  ])('%s -> %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});
