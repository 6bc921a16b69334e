// The fourteen failure codes the server records on media and import jobs, and their texts.
import type { MessageKey } from './en';

export const FAILURE_CODES = [
  'SOURCE_MISSING',
  'SOURCE_UNREADABLE',
  'SOURCE_EMPTY',
  'IMAGE_DECODE_FAILED',
  'TRANSCODE_FAILED',
  'EXTRACT_FAILED',
  'NO_FRAMES',
  'EMBED_FAILED',
  'STORE_FAILED',
  'DISK_FULL',
  'UNKNOWN',
  'FOLDER_NOT_FOUND',
  'FOLDER_UNREADABLE',
  'JOB_INTERRUPTED',
] as const;

export type FailureCode = (typeof FAILURE_CODES)[number];

export const isKnownFailure = (code: string | null | undefined): code is FailureCode =>
  !!code && (FAILURE_CODES as readonly string[]).includes(code);

export interface FailureText {
  reason: string;
  next: string;
}

/** The reason and next step for a code; an unknown code gets the generic text with the code. */
export function describeFailure(
  code: string | null | undefined,
  translate: (key: MessageKey, params?: Record<string, string | number>) => string,
): FailureText {
  if (isKnownFailure(code)) {
    return {
      reason: translate(`failure.${code}` as MessageKey),
      next: translate(`failure.${code}.next` as MessageKey),
    };
  }
  const generic = translate('failure.generic');
  return {
    reason: code ? translate('failure.reasonWithCode', { reason: generic, code }) : generic,
    next: translate('failure.genericNext'),
  };
}
