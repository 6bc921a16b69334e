// The library's virtual grid grouped by month: each run of records in one month is a heading row
// followed by rows of tiles. Rows have fixed heights, so any record's place, and the records a
// scrolled-to band shows, follow from the runs the server counts up-front.

/** A run of consecutive records, in list order, of one month ("YYYY-MM"), or of no known date. */
export interface MonthRun {
  month: string | null;
  count: number;
}

export interface MonthSection {
  /** "YYYY-MM", null for a date not known yet; undefined when there is no heading at all. */
  month: string | null | undefined;
  /** List position of its first record. */
  start: number;
  count: number;
  /** Offset of its heading (or of its first row of tiles when it has none). */
  top: number;
  /** Offset of its first row of tiles. */
  tilesTop: number;
  rows: number;
}

export interface MonthGrid {
  sections: MonthSection[];
  columns: number;
  rowHeight: number;
  total: number;
  height: number;
}

/** Lays the runs out; a run whose month is undefined gets no heading (a server without months). */
export function monthGrid(
  runs: { month: string | null | undefined; count: number }[],
  columns: number,
  rowHeight: number,
  headingHeight: number,
): MonthGrid {
  const sections: MonthSection[] = [];
  let start = 0;
  let top = 0;
  for (const run of runs) {
    if (run.count <= 0) continue;
    const rows = Math.ceil(run.count / columns);
    const tilesTop = top + (run.month === undefined ? 0 : headingHeight);
    sections.push({ month: run.month, start, count: run.count, top, tilesTop, rows });
    start += run.count;
    top = tilesTop + rows * rowHeight;
  }
  return { sections, columns, rowHeight, total: start, height: top };
}

/** The last section whose `key` is at most `value` (sections run in ascending order of both keys). */
function lastAtMost(grid: MonthGrid, key: 'start' | 'top', value: number): number {
  let low = 0;
  let high = grid.sections.length - 1;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (grid.sections[mid][key] <= value) low = mid;
    else high = mid - 1;
  }
  return low;
}

/** The section holding list position `index`; -1 outside the list. */
const sectionOf = (grid: MonthGrid, index: number) => (index < 0 || index >= grid.total ? -1 : lastAtMost(grid, 'start', index));

export interface TilePlace {
  section: number;
  /** Row of tiles within its section. */
  row: number;
  column: number;
  /** Offset of that row. */
  top: number;
}

/** Where the record at list position `index` is shown; null outside the list. */
export function placeOf(grid: MonthGrid, index: number): TilePlace | null {
  const section = sectionOf(grid, index);
  if (section < 0) return null;
  const s = grid.sections[section];
  const within = index - s.start;
  const row = Math.floor(within / grid.columns);
  return { section, row, column: within % grid.columns, top: s.tilesTop + row * grid.rowHeight };
}

/** The list position shown at a row and column of a section; null for an empty cell. */
export function indexAt(grid: MonthGrid, section: number, row: number, column: number): number | null {
  const s = grid.sections[section];
  if (!s || row < 0 || row >= s.rows || column < 0 || column >= grid.columns) return null;
  const within = row * grid.columns + column;
  return within < s.count ? s.start + within : null;
}

/**
 * What the band [top, top + height) shows, widened by `overscan` rows each way: the sections whose
 * heading or tiles it reaches, [firstSection, lastSection], and list positions [from, to).
 */
export function visibleBand(grid: MonthGrid, top: number, height: number, overscan = 2) {
  if (!grid.sections.length) return { firstSection: 0, lastSection: -1, from: 0, to: 0 };
  const low = Math.max(0, top - overscan * grid.rowHeight);
  const high = Math.min(grid.height, top + height + overscan * grid.rowHeight);
  const firstSection = lastAtMost(grid, 'top', low);
  const lastSection = Math.max(firstSection, lastAtMost(grid, 'top', Math.max(low, high - 1)));
  const first = grid.sections[firstSection];
  const last = grid.sections[lastSection];
  const firstRow = Math.min(first.rows, Math.max(0, Math.floor((low - first.tilesTop) / grid.rowHeight)));
  const lastRow = Math.min(last.rows, Math.max(0, Math.ceil((high - last.tilesTop) / grid.rowHeight)));
  const from = Math.min(first.start + first.count, first.start + firstRow * grid.columns);
  const to = Math.min(last.start + last.count, last.start + lastRow * grid.columns);
  return { firstSection, lastSection, from, to: Math.max(from, to) };
}

/**
 * A month key as a heading in the given language, "2019-12" -> "December 2019". Formatted as
 * that calendar month in UTC, so that no time zone moves it into the month before.
 */
export function monthLabel(month: string, locale: string): string {
  const match = /^(\d{4})-(\d{2})$/.exec(month);
  if (!match) return month;
  const date = new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, 1));
  return new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric', timeZone: 'UTC' }).format(date);
}
