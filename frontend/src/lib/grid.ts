// Geometry of the library's virtual grid: square tiles with a caption in rows, only the rows
// near the viewport rendered, and only the pages of records they need fetched.

export interface GridLayout {
  columns: number;
  tileWidth: number;
  rowHeight: number;
}

export function gridLayout(width: number, minTile: number, gap: number, caption: number): GridLayout {
  const columns = Math.max(1, Math.floor((width + gap) / (minTile + gap)));
  const tileWidth = Math.max(1, (width - gap * (columns - 1)) / columns);
  return { columns, tileWidth, rowHeight: tileWidth + caption + gap };
}

/** Rows [first, last) that intersect the visible band, widened by `overscan` rows each way. */
export function visibleRows(top: number, height: number, rowHeight: number, rows: number, overscan = 2) {
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const last = Math.min(rows, Math.ceil((top + height) / rowHeight) + overscan);
  return { first, last: Math.max(first, last) };
}

/** The 1-based pages of `pageSize` records that hold items [from, to). */
export function pagesFor(from: number, to: number, pageSize: number): number[] {
  if (to <= from) return [];
  const first = Math.floor(from / pageSize) + 1;
  const last = Math.floor((to - 1) / pageSize) + 1;
  return Array.from({ length: last - first + 1 }, (_, i) => first + i);
}
