// Geometry of the library's virtual grid: square tiles with a caption in rows, and the pages of
// records that the rows near the viewport need (monthGrid.ts places the rows under their months).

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

/** The 1-based pages of `pageSize` records that hold items [from, to). */
export function pagesFor(from: number, to: number, pageSize: number): number[] {
  if (to <= from) return [];
  const first = Math.floor(from / pageSize) + 1;
  const last = Math.floor((to - 1) / pageSize) + 1;
  return Array.from({ length: last - first + 1 }, (_, i) => first + i);
}
