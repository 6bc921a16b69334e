import { describe, expect, it } from 'vitest';
import { gridLayout, pagesFor } from '../../src/lib/grid';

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

describe('pagesFor', () => {
  it('asks for no page when nothing is visible', () => {
    expect(pagesFor(5, 5, 100)).toEqual([]);
    expect(pagesFor(0, 1, 100)).toEqual([1]);
    expect(pagesFor(99, 101, 100)).toEqual([1, 2]);
  });
});
