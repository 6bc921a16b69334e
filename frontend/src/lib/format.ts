// Small text formats shown across the pages.

/** A second count as a clock: 83 -> "1:23", 3723 -> "1:02:03". Fractions are cut. */
export function formatTime(seconds: number | null | undefined): string {
  const total = Number.isFinite(seconds) && (seconds as number) > 0 ? Math.floor(seconds as number) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** A similarity score as the server rounds it, always with two decimals at least: 0.3 -> "0.30". */
export function formatScore(score: number): string {
  const text = score.toFixed(4).replace(/0{1,2}$/, '');
  return text;
}

/** A byte count for people: 1536 -> "1.5 KB". */
export function formatBytes(bytes: number, locale = 'en'): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toLocaleString(locale, { maximumFractionDigits: digits })} ${units[unit]}`;
}

/**
 * A server timestamp as a date: "2024-05-01 13:04:05" is UTC; an ISO text with its own zone
 * ("…Z", "…+02:00") keeps it. Null when the text is not a time.
 */
export function parseServerTime(text: string | null | undefined): Date | null {
  if (!text) return null;
  const iso = text.trim().replace(' ', 'T');
  const date = new Date(/(Z|[+-]\d\d:?\d\d)$/i.test(iso) ? iso : `${iso}Z`);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** A server timestamp ("2024-05-01 13:04:05", UTC) in the reader's local time. */
export function formatTimestamp(text: string | null | undefined, locale = 'en'): string {
  if (!text) return '';
  const date = parseServerTime(text);
  if (!date) return text;
  return date.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}

/**
 * How long ago a server timestamp was, in the reader's words: "5 minutes ago", "vor 2 Tagen".
 * A time a little ahead of `now` (the clocks of two machines) counts as now; '' for no time.
 */
export function formatRelative(text: string | null | undefined, now: number, locale = 'en'): string {
  const date = parseServerTime(text);
  if (!date) return text ?? '';
  const seconds = Math.max(0, (now - date.getTime()) / 1000);
  const words = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(seconds / 3600);
  const days = Math.floor(seconds / 86400);
  const months = Math.floor(days / 30);
  const years = Math.floor(days / 365);
  if (minutes < 1) return words.format(-Math.floor(seconds), 'second');
  if (hours < 1) return words.format(-minutes, 'minute');
  if (days < 1) return words.format(-hours, 'hour');
  if (months < 1) return words.format(-days, 'day');
  if (years < 1) return words.format(-months, 'month');
  return words.format(-years, 'year');
}

/**
 * When a photo or video was taken, for people. A time with an offset or none ("2019-12-24T18:30:00",
 * "…+01:00") is shown as the camera's clock read it; a UTC time ("…Z", a video's) in the reader's
 * own time. A date alone is shown as a date. '' for text that is no date.
 */
export function formatTakenAt(text: string | null | undefined, locale = 'en'): string {
  const parts = /^(\d{4})-(\d\d)-(\d\d)(?:[T ](\d\d):(\d\d)(?::(\d\d))?(?:\.\d+)?)?\s*(Z|[+-]\d\d:?\d\d)?$/i.exec(text?.trim() ?? '');
  if (!parts) return '';
  const [, y, mo, d, h, mi, s, zone] = parts;
  const utc = zone?.toUpperCase() === 'Z';
  const date = new Date(Date.UTC(+y, +mo - 1, +d, +(h ?? 0), +(mi ?? 0), +(s ?? 0)));
  if (Number.isNaN(date.getTime()) || date.getUTCDate() !== +d) return '';
  return date.toLocaleString(locale, {
    dateStyle: 'long',
    ...(h === undefined ? {} : { timeStyle: 'short' }),
    ...(utc && h !== undefined ? {} : { timeZone: 'UTC' }),
  });
}

/** The folder of a file path, Windows' or POSIX'. '' for a bare name. */
export function folderOf(filePath: string | null | undefined): string {
  const text = filePath ?? '';
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  if (cut < 0) return '';
  if (cut === 0) return text[0];
  return /^[A-Za-z]:$/.test(text.slice(0, cut)) ? text.slice(0, cut + 1) : text.slice(0, cut);
}
