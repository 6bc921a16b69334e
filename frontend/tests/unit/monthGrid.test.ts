import { describe, expect, it } from 'vitest';
import { pagesFor } from '../../src/lib/grid';
import { indexAt, monthGrid, monthLabel, placeOf, visibleBand } from '../../src/lib/monthGrid';

// Rows of 100px tiles under 40px headings keep the offsets readable.
const ROW = 100;
const HEAD = 40;
const runs = [
  { month: '2019-12', count: 5 },
  { month: '2019-11', count: 1 },
  { month: null, count: 3 },
];

describe('monthGrid', () => {
  it('gives each month a heading and enough rows for its records', () => {
    const grid = monthGrid(runs, 3, ROW, HEAD);
    expect(grid.sections.map(({ month, start, count, top, tilesTop, rows }) => [month, start, count, top, tilesTop, rows])).toEqual([
      ['2019-12', 0, 5, 0, 40, 2],
      ['2019-11', 5, 1, 240, 280, 1],
      [null, 6, 3, 380, 420, 1],
    ]);
    expect(grid.total).toBe(9);
    expect(grid.height).toBe(520);
  });

  it.each([
    // columns, position, section, row, column, top
    [3, 0, 0, 0, 0, 40],
    [3, 4, 0, 1, 1, 140],
    [3, 5, 1, 0, 0, 280],
    [3, 8, 2, 0, 2, 420],
    [1, 4, 0, 4, 0, 440],
    [1, 5, 1, 0, 0, 580],
    [10, 6, 2, 0, 0, 320],
  ])('with %s columns places position %s in section %s, row %s, column %s at %spx, and back', (columns, index, section, row, column, top) => {
    const grid = monthGrid(runs, columns, ROW, HEAD);
    expect(placeOf(grid, index)).toEqual({ section, row, column, top });
    expect(indexAt(grid, section, row, column)).toBe(index);
  });

  it('has no record outside the list or in the empty end of a month row', () => {
    const grid = monthGrid(runs, 3, ROW, HEAD);
    expect(placeOf(grid, -1)).toBeNull();
    expect(placeOf(grid, 9)).toBeNull();
    expect(indexAt(grid, 0, 1, 2)).toBeNull(); // December's sixth cell: November starts a row of its own
    expect(indexAt(grid, 1, 0, 1)).toBeNull();
    expect(indexAt(grid, 0, 0, 3)).toBeNull();
    expect(indexAt(grid, 3, 0, 0)).toBeNull();
  });

  it('keeps a month that comes back as a section of its own, and drops empty runs', () => {
    const grid = monthGrid([{ month: '2020-01', count: 2 }, { month: '2019-12', count: 0 }, { month: '2020-01', count: 1 }], 4, ROW, HEAD);
    expect(grid.sections.map((s) => [s.month, s.start])).toEqual([['2020-01', 0], ['2020-01', 2]]);
    expect(placeOf(grid, 2)).toEqual({ section: 1, row: 0, column: 0, top: 180 });
  });

  it('lays out an empty library as nothing at all', () => {
    const grid = monthGrid([], 4, ROW, HEAD);
    expect(grid).toMatchObject({ sections: [], total: 0, height: 0 });
    expect(placeOf(grid, 0)).toBeNull();
    expect(visibleBand(grid, 0, 800)).toEqual({ firstSection: 0, lastSection: -1, from: 0, to: 0 });
  });

  it('puts no heading above a run without a month at all', () => {
    const grid = monthGrid([{ month: undefined, count: 7 }], 3, ROW, HEAD);
    expect(grid.height).toBe(300);
    expect(placeOf(grid, 3)?.top).toBe(100);
  });
});

describe('visibleBand', () => {
  const grid = monthGrid(runs, 3, ROW, HEAD);

  it.each([
    // top, height, overscan -> sections and positions shown
    [0, 100, 0, 0, 0, 0, 3], // December's heading and first row
    [0, 1000, 0, 0, 2, 0, 9], // everything
    [150, 100, 0, 0, 1, 3, 5], // December's second row and November's heading
    [250, 30, 0, 1, 1, 5, 5], // November's heading alone: its tiles stay out
    [300, 10, 0, 1, 1, 5, 6],
    [400, 50, 0, 2, 2, 6, 9],
    [300, 10, 1, 0, 2, 3, 6], // a row of overscan each way: back into December, on to the last heading
    [5000, 800, 2, 2, 2, 9, 9], // scrolled past the end (a list that shrank)
  ])('the band at %spx, %spx high, with %s rows of overscan shows sections %s to %s and positions %s to %s', (top, height, overscan, firstSection, lastSection, from, to) => {
    expect(visibleBand(grid, top, height, overscan)).toEqual({ firstSection, lastSection, from, to });
  });

  it('asks for only the pages near the viewport of a large library of many months', () => {
    // Twenty years of 40 records a month, 7 columns: 240 months, 9 600 records.
    const many = Array.from({ length: 240 }, (_, k) => ({ month: `${2020 - Math.floor(k / 12)}-${String(12 - (k % 12)).padStart(2, '0')}`, count: 40 }));
    const big = monthGrid(many, 7, 250, 48);
    expect(big.total).toBe(9600);
    const start = visibleBand(big, 0, 800);
    expect(start.from).toBe(0);
    expect(pagesFor(start.from, start.to, 100)).toEqual([1]);
    // Month 150 starts at record 6 000, the first of page 61.
    const deep = visibleBand(big, big.sections[150].top + 10, 800);
    expect(deep.firstSection).toBe(149);
    expect(pagesFor(deep.from, deep.to, 100)).toEqual([60, 61]);
    for (let i = deep.from; i < deep.to; i++) {
      const place = placeOf(big, i)!;
      expect(place.top + 250 > big.sections[150].top + 10 - 500 && place.top < big.sections[150].top + 810 + 500).toBe(true);
    }
  });

  it('follows a change of columns', () => {
    const narrow = monthGrid(runs, 1, ROW, HEAD);
    expect(narrow.height).toBe(40 + 500 + 40 + 100 + 40 + 300);
    expect(visibleBand(narrow, 240, 100, 0)).toEqual({ firstSection: 0, lastSection: 0, from: 2, to: 3 });
    expect(placeOf(narrow, 2)?.top).toBe(240);
  });
});

describe('monthLabel', () => {
  it.each([
    ['2019-12', 'en', 'December 2019'],
    ['2019-12', 'de', 'Dezember 2019'],
    ['2020-01', 'en', 'January 2020'],
    ['2021-03', 'de', 'März 2021'],
  ])('%s in %s is %s', (month, locale, text) => {
    expect(monthLabel(month, locale)).toBe(text);
  });

  it('shows a key it cannot read as it is', () => {
    expect(monthLabel('soon', 'en')).toBe('soon');
  });
});
