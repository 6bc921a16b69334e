import { describe, expect, it } from 'vitest';
import { gridLayout, pagesFor, visibleRows } from '../../src/lib/grid';

describe('gridLayout', () => {
  it.each([
    [1240, 6],
    [1286, 7],
    [760, 4],
    [170, 1],
    [100, 1],
  ])('a %spx wide grid of 170px tiles has %s columns', (width, columns) => {
    const layout = gridLayout(width, 170, 16, 60);
    expect(layout.columns).toBe(columns);
    expect(layout.tileWidth * columns + 16 * (columns - 1)).toBeCloseTo(Math.max(width, layout.tileWidth), 5);
    expect(layout.rowHeight).toBeCloseTo(layout.tileWidth + 76, 5);
  });
});

describe('visibleRows and pagesFor', () => {
  it('render and fetch only what is near the viewport of a 10 000 item library', () => {
    const rowHeight = 250;
    const rows = Math.ceil(10000 / 7);
    const top = visibleRows(0, 800, rowHeight, rows);
    expect(top).toEqual({ first: 0, last: 6 });
    expect(pagesFor(top.first * 7, top.last * 7, 100)).toEqual([1]);

    const deep = visibleRows(250 * 700, 800, rowHeight, rows);
    expect(deep).toEqual({ first: 698, last: 706 });
    expect(pagesFor(deep.first * 7, deep.last * 7, 100)).toEqual([49, 50]);

    const end = visibleRows(250 * rows, 800, rowHeight, rows);
    expect(end.last).toBe(rows);
  });

  it('asks for no page when nothing is visible', () => {
    expect(pagesFor(5, 5, 100)).toEqual([]);
    expect(pagesFor(0, 1, 100)).toEqual([1]);
    expect(pagesFor(99, 101, 100)).toEqual([1, 2]);
  });
});
