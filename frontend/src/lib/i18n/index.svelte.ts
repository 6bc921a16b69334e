// The interface language: one reactive value; every text goes through t().
import en, { type MessageKey } from './en';
import de from './de';
import { describeDownloadFailure, describeFailure, describeModelImportFailure } from './failures';
import { lookup, type Dictionary, type Params } from './translate';

export type Language = 'en' | 'de';
export const LANGUAGES: Language[] = ['en', 'de'];

const dictionaries: Record<Language, Dictionary> = { en, de };

let current = $state<Language>('en');

export const isLanguage = (value: unknown): value is Language => LANGUAGES.includes(value as Language);

/** The language of the browser, when we have it; English otherwise. */
export function preferredLanguage(): Language {
  const wanted = (typeof navigator !== 'undefined' ? navigator.languages ?? [navigator.language] : []) as string[];
  for (const tag of wanted) {
    const base = tag?.slice(0, 2).toLowerCase();
    if (isLanguage(base)) return base;
  }
  return 'en';
}

export function language(): Language {
  return current;
}

export function setLanguage(lang: Language): void {
  current = lang;
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
}

export function t(key: MessageKey, params?: Params): string {
  return lookup(dictionaries[current], en, key, params);
}

export const failure = (code: string | null | undefined) => describeFailure(code, t);
export const downloadFailure = (code: string | null | undefined, params: { size: number; dir: string }) =>
  describeDownloadFailure(code, t, params);
export const modelImportFailure = (code: string | null | undefined, params: { dir: string }) =>
  describeModelImportFailure(code, t, params);
