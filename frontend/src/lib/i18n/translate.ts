// Looking a text up in a dictionary and filling in its {placeholders}.
import type { MessageKey } from './en';

export type Dictionary = Record<MessageKey, string>;
export type Params = Record<string, string | number>;

export function format(template: string, params?: Params): string {
  if (!params) return template;
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

export function lookup(dictionary: Dictionary, fallback: Dictionary, key: MessageKey, params?: Params): string {
  return format(dictionary[key] ?? fallback[key] ?? key, params);
}
