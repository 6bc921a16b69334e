// Search results as the page shows them: cut at the chosen relevance, moments of one video
// kept together in the order of each video's best moment.
import type { SearchResult } from './types';

/** Keeps the results whose score reaches `minScore`. */
export function cutByScore(results: SearchResult[], minScore: number): SearchResult[] {
  if (!(minScore > 0)) return results;
  return results.filter((r) => r.score >= minScore - 1e-9);
}

/** Stable grouping by media: a media sits where its best result sits, its other moments follow. */
export function groupByMedia(results: SearchResult[]): SearchResult[] {
  const groups = new Map<number, SearchResult[]>();
  for (const r of results) {
    const group = groups.get(r.media_id);
    if (group) group.push(r);
    else groups.set(r.media_id, [r]);
  }
  return [...groups.values()].flat();
}

/** The moments of one video among the results, in time order. */
export function momentsOf(results: SearchResult[], mediaId: number): SearchResult[] {
  return results
    .filter((r) => r.media_id === mediaId && r.timestamp_sec !== null)
    .sort((a, b) => (a.timestamp_sec ?? 0) - (b.timestamp_sec ?? 0));
}

/** The stored relevance text as a number in 0..1; anything unreadable counts as no cut. */
export function parseMinScore(text: string | null | undefined): number {
  const n = Number(text);
  return text != null && text !== '' && Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0;
}
