// Search results as the page shows them: cut at the chosen relevance, one tile per media standing
// where its best result puts it, with a video's other moments inside its tile.
import type { SearchResult } from './types';

/**
 * What a query was made of. Text and pictures score on different scales with CLIP ViT-B/32: a
 * caption that fits a photo scores about 0.25–0.35 against it and an unrelated one 0.10–0.20,
 * while two photos of the same kind of scene score about 0.75–0.95 and unrelated photos 0.40–0.60.
 */
export type QueryKind = 'text' | 'picture';

/** The default relevance floor of each kind, below which results count as weak. */
export const DEFAULT_FLOOR: Record<QueryKind, number> = { text: 0.22, picture: 0.7 };

/** The scores each kind's relevance bar runs between: empty at `low`, full at `high`. */
const SCALE: Record<QueryKind, { low: number; high: number }> = {
  text: { low: 0.15, high: 0.35 },
  picture: { low: 0.5, high: 1.0 },
};

/** Keeps the results whose score reaches `minScore`. */
export function cutByScore(results: SearchResult[], minScore: number): SearchResult[] {
  if (!(minScore > 0)) return results;
  return results.filter((r) => r.score >= minScore - 1e-9);
}

/** One tile: a media's best result and, for a video, every moment found in it, in time order. */
export interface ResultGroup {
  best: SearchResult;
  moments: SearchResult[];
}

/** One group per media, in the order of each media's best result (results come best first). */
export function groupByMedia(results: SearchResult[]): ResultGroup[] {
  const groups = new Map<number, ResultGroup>();
  for (const r of results) {
    let group = groups.get(r.media_id);
    if (!group) {
      group = { best: r, moments: [] };
      groups.set(r.media_id, group);
    } else if (r.score > group.best.score) group.best = r;
    if (r.timestamp_sec !== null) group.moments.push(r);
  }
  const list = [...groups.values()];
  for (const g of list) g.moments.sort((a, b) => (a.timestamp_sec ?? 0) - (b.timestamp_sec ?? 0));
  return list.sort((a, b) => b.best.score - a.best.score);
}

/** The stored relevance text as a number in 0..1; anything unreadable counts as no cut. */
export function parseMinScore(text: string | null | undefined): number {
  const n = Number(text);
  return text != null && text !== '' && Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0;
}

/** A stored floor, or the kind's default when none was ever chosen. */
export function floorOf(text: string | null | undefined, kind: QueryKind): number {
  return text == null || text === '' || !Number.isFinite(Number(text)) ? DEFAULT_FLOOR[kind] : parseMinScore(text);
}

export type RelevanceLevel = 'strong' | 'good' | 'weak';

/** A score as a person reads it: a share of the kind's scale (0..1) and a word for it. */
export function relevance(score: number, kind: QueryKind): { share: number; level: RelevanceLevel } {
  const { low, high } = SCALE[kind];
  const share = Math.min(1, Math.max(0, (score - low) / (high - low)));
  const floor = DEFAULT_FLOOR[kind];
  const level = score >= floor + (high - floor) / 2 ? 'strong' : score >= floor ? 'good' : 'weak';
  return { share, level };
}
