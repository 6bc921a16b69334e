// Looking a text up in a dictionary and filling in its {placeholders}.
import type { MessageKey } from './en';

export type Dictionary = Record<MessageKey, string>;
export type Params = Record<string, string | number>;

/**
 * Fills {placeholders}. A text "one||other" has a singular and a plural form, chosen by the
 * number in `n` (or, failing that, the first numeric parameter).
 */
export function format(template: string, params?: Params): string {
  let text = template;
  const forms = template.split('||');
  if (forms.length === 2) {
    const count = params?.n ?? Object.values(params ?? {}).find((v) => typeof v === 'number');
    text = Number(count) === 1 ? forms[0] : forms[1];
  }
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

export function lookup(dictionary: Dictionary, fallback: Dictionary, key: MessageKey, params?: Params): string {
  return format(dictionary[key] ?? fallback[key] ?? key, params);
}
