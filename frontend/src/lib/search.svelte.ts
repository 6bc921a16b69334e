// The search page's state. Text searches follow the URL (/?q=…&type=…), and so do searches for
// what resembles a media of the library (/?like=…&t=…); a picture search is started from anywhere
// (drop, paste, the button) and shows on the search page.
import * as api from './api';
import { floorOf, type QueryKind } from './results';
import type { LikeQuery, SearchAnswer, SearchResult } from './types';

export type SearchMode = 'none' | 'text' | 'image' | 'similar';

/** The search page's address for "find similar" from a media, a video at `second`. */
export function similarHref(mediaId: number, second: number | null = null): string {
  const params = new URLSearchParams({ like: String(mediaId) });
  if (second !== null && Number.isFinite(second)) params.set('t', String(Math.round(second * 10) / 10));
  return `/?${params}`;
}

const SAVE_DELAY_MS = 400;

class SearchState {
  mode = $state<SearchMode>('none');
  query = $state('');
  mediaType = $state<api.MediaTypeFilter>('');
  results = $state<SearchResult[]>([]);
  loading = $state(false);
  error = $state<{ status: number; message: string } | null>(null);
  /** The relevance floor of each kind of query: the stored choice, or the kind's default. */
  floors = $state<Record<QueryKind, number>>({ text: floorOf(null, 'text'), picture: floorOf(null, 'picture') });
  /** The closest results are shown even below the floor (asked for on this search). */
  showAll = $state(false);
  /** A local preview of the example picture. */
  imageUrl = $state<string | null>(null);
  /** The text typed into the top bar's field. */
  draft = $state('');
  /** What a "find similar" search started from, once its answer is in. */
  like = $state<LikeQuery | null>(null);

  #controller: AbortController | null = null;
  #image: { file: Blob; name: string } | null = null;
  #likeOf: { mediaId: number; second: number | null } | null = null;
  #saveTimer: ReturnType<typeof setTimeout> | null = null;

  async #run(start: (signal: AbortSignal) => Promise<api.ApiResult<SearchAnswer>>) {
    this.#controller?.abort();
    const controller = new AbortController();
    this.#controller = controller;
    this.loading = true;
    this.error = null;
    this.showAll = false;
    const result = await start(controller.signal);
    if (controller.signal.aborted || api.isAborted(result)) return;
    this.loading = false;
    if (result.ok) {
      this.results = result.data.results;
      if (result.data.like) {
        this.like = result.data.like;
        this.query = result.data.like.original_filename;
      }
    } else {
      this.results = [];
      this.error = { status: result.status, message: result.message };
    }
  }

  text(q: string, mediaType: api.MediaTypeFilter): void {
    const trimmed = q.trim();
    if (this.mode === 'text' && trimmed === this.query && mediaType === this.mediaType && !this.error) return;
    this.mediaType = mediaType;
    if (!trimmed) {
      this.clear();
      return;
    }
    this.mode = 'text';
    this.query = trimmed;
    void this.#run((signal) => api.searchText(trimmed, mediaType, signal));
  }

  image(file: Blob, name: string, mediaType: api.MediaTypeFilter = this.mediaType): void {
    if (this.#image?.file !== file) {
      if (this.imageUrl) URL.revokeObjectURL(this.imageUrl);
      this.imageUrl = URL.createObjectURL(file);
    }
    this.#image = { file, name };
    this.mode = 'image';
    this.query = name;
    this.mediaType = mediaType;
    void this.#run((signal) => api.searchImage(file, name, mediaType, signal));
  }

  /** The pictures and moments that look most like a media of the library (a video at `second`). */
  similar(mediaId: number, second: number | null, mediaType: api.MediaTypeFilter): void {
    const same = this.#likeOf?.mediaId === mediaId && this.#likeOf.second === second;
    if (this.mode === 'similar' && same && mediaType === this.mediaType && !this.error) return;
    if (!same) {
      this.like = null;
      this.query = '';
    }
    this.#likeOf = { mediaId, second };
    this.mode = 'similar';
    this.mediaType = mediaType;
    void this.#run((signal) => api.searchLike(mediaId, second, mediaType, signal));
  }

  /** Runs the current search again, e.g. once what made it fail has been put right. */
  again(): void {
    if (this.mode === 'image' && this.#image) this.image(this.#image.file, this.#image.name);
    else if (this.mode === 'similar' && this.#likeOf) {
      const { mediaId, second } = this.#likeOf;
      this.#likeOf = null;
      this.similar(mediaId, second, this.mediaType);
    }
    else if (this.mode === 'text' && this.query) this.text(this.query, this.mediaType);
  }

  /** Runs the current search again with another media type. */
  setMediaType(mediaType: api.MediaTypeFilter): void {
    if (this.mode === 'image' && this.#image) this.image(this.#image.file, this.#image.name, mediaType);
    else this.mediaType = mediaType;
  }

  clear(): void {
    this.#controller?.abort();
    this.mode = 'none';
    this.query = '';
    this.like = null;
    this.#likeOf = null;
    this.results = [];
    this.loading = false;
    this.error = null;
  }

  /** Text scores against pictures; a picture or a media of the library against pictures. */
  get kind(): QueryKind {
    return this.mode === 'text' || this.mode === 'none' ? 'text' : 'picture';
  }

  /** The relevance floor of the search shown. */
  get minScore(): number {
    return this.floors[this.kind];
  }

  loadMinScores(text: string | null | undefined, picture: string | null | undefined): void {
    this.floors = { text: floorOf(text, 'text'), picture: floorOf(picture, 'picture') };
  }

  /** Changes the relevance cut of this kind of query at once and stores it shortly after the slider stops. */
  setMinScore(value: number): void {
    const kind = this.kind;
    this.floors = { ...this.floors, [kind]: value };
    if (this.#saveTimer) clearTimeout(this.#saveTimer);
    this.#saveTimer = setTimeout(() => void api.putSetting(kind === 'text' ? 'min_score' : 'min_score_picture', value), SAVE_DELAY_MS);
  }
}

export const search = new SearchState();
