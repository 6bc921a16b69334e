// The search page's state. Text searches follow the URL (/?q=…&type=…); a picture search is
// started from anywhere (drop, paste, the button) and shows on the search page.
import * as api from './api';
import { parseMinScore } from './results';
import type { SearchResult } from './types';

export type SearchMode = 'none' | 'text' | 'image';

const SAVE_DELAY_MS = 400;

class SearchState {
  mode = $state<SearchMode>('none');
  query = $state('');
  mediaType = $state<api.MediaTypeFilter>('');
  results = $state<SearchResult[]>([]);
  loading = $state(false);
  error = $state<{ status: number; message: string } | null>(null);
  minScore = $state(0);
  /** A local preview of the example picture. */
  imageUrl = $state<string | null>(null);
  /** The text typed into the top bar's field. */
  draft = $state('');

  #controller: AbortController | null = null;
  #image: { file: Blob; name: string } | null = null;
  #saveTimer: ReturnType<typeof setTimeout> | null = null;

  async #run(start: (signal: AbortSignal) => Promise<api.ApiResult<{ results: SearchResult[] }>>) {
    this.#controller?.abort();
    const controller = new AbortController();
    this.#controller = controller;
    this.loading = true;
    this.error = null;
    const result = await start(controller.signal);
    if (controller.signal.aborted || api.isAborted(result)) return;
    this.loading = false;
    if (result.ok) this.results = result.data.results;
    else {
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

  /** Runs the current search again, e.g. once what made it fail has been put right. */
  again(): void {
    if (this.mode === 'image' && this.#image) this.image(this.#image.file, this.#image.name);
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
    this.results = [];
    this.loading = false;
    this.error = null;
  }

  loadMinScore(text: string | null | undefined): void {
    this.minScore = parseMinScore(text);
  }

  /** Changes the relevance cut at once and stores it shortly after the slider stops. */
  setMinScore(value: number): void {
    this.minScore = value;
    if (this.#saveTimer) clearTimeout(this.#saveTimer);
    this.#saveTimer = setTimeout(() => void api.putSetting('min_score', value), SAVE_DELAY_MS);
  }
}

export const search = new SearchState();
