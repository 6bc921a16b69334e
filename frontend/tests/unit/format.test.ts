import { describe, expect, it } from 'vitest';
import { folderOf, formatBytes, formatRelative, formatScore, formatTakenAt, formatTime, parseServerTime } from '../../src/lib/format';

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

describe('parseServerTime', () => {
  it.each([
    ['2026-01-05 09:12:44', '2026-01-05T09:12:44.000Z'],
    ['2026-01-05T09:12:44', '2026-01-05T09:12:44.000Z'],
    ['2026-01-05T09:12:44Z', '2026-01-05T09:12:44.000Z'],
    ['2026-01-05T10:12:44+01:00', '2026-01-05T09:12:44.000Z'],
    ['2026-01-05T09:12:44.250Z', '2026-01-05T09:12:44.250Z'],
  ])('%s is %s', (text, iso) => {
    expect(parseServerTime(text)?.toISOString()).toBe(iso);
  });

  it.each([[null], [''], ['soon']])('%j is no time', (text) => {
    expect(parseServerTime(text)).toBeNull();
  });
});

describe('formatRelative', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  it.each([
    ['2026-03-10 12:00:00', 'en', 'now'],
    ['2026-03-10 12:00:30', 'en', 'now'],
    ['2026-03-10 11:59:20', 'en', '40 seconds ago'],
    ['2026-03-10 11:59:00', 'en', '1 minute ago'],
    ['2026-03-10 11:05:00', 'en', '55 minutes ago'],
    ['2026-03-10 09:00:00', 'en', '3 hours ago'],
    ['2026-03-09 11:00:00', 'en', 'yesterday'],
    ['2026-02-10 12:00:00', 'en', '28 days ago'],
    ['2026-01-05 12:00:00', 'en', '2 months ago'],
    ['2024-03-10 12:00:00', 'en', '2 years ago'],
    ['2026-03-10 09:00:00', 'de', 'vor 3 Stunden'],
    ['2026-03-08 12:00:00', 'de', 'vorgestern'],
  ])('%s in %s: %s', (text, locale, words) => {
    expect(formatRelative(text, now, locale)).toBe(words);
  });

  it('gives nothing for no time', () => {
    expect(formatRelative(null, now)).toBe('');
  });
});

describe('formatTakenAt', () => {
  it.each([
    ['the camera\u2019s clock, with an offset', '2019-12-24T18:30:00+01:00', 'en', 'December 24, 2019 at 6:30 PM'],
    ['the camera\u2019s clock, without one', '2019-12-24T18:30:00', 'en', 'December 24, 2019 at 6:30 PM'],
    ['in German', '2019-12-24T18:30:00+01:00', 'de', '24. Dezember 2019 um 18:30'],
    ['a date alone', '2019-12-24', 'de', '24. Dezember 2019'],
    ['no date', 'yesterday', 'en', ''],
    ['an impossible day', '2019-02-30T10:00:00', 'en', ''],
    ['nothing', null, 'en', ''],
  ])('%s', (_, text, locale, shown) => {
    expect(formatTakenAt(text, locale).replace(/\u202f/g, ' ')).toBe(shown);
  });

  it('shows a UTC time in the reader\u2019s own time', () => {
    const text = '2021-06-01T10:20:30Z';
    const local = new Date(text).toLocaleString('en', { dateStyle: 'long', timeStyle: 'short' });
    expect(formatTakenAt(text, 'en')).toBe(local);
  });
});

describe('folderOf', () => {
  it.each([
    ['/home/ana/Pictures/a.jpg', '/home/ana/Pictures'],
    ['C:\\Users\\ana\\Pictures\\a.jpg', 'C:\\Users\\ana\\Pictures'],
    ['C:\\a.jpg', 'C:\\'],
    ['/a.jpg', '/'],
    ['a.jpg', ''],
    [null, ''],
  ])('%s -> %s', (file, folder) => {
    expect(folderOf(file)).toBe(folder);
  });
});
