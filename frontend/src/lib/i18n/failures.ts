// The failure codes the server reports, and their texts: the fifteen it records on media and
// import jobs, and those of getting the models (a download, or taking them from a folder).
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
  'INDEXING_CRASHED',
] as const;

export type FailureCode = (typeof FAILURE_CODES)[number];

export const isKnownFailure = (code: string | null | undefined): code is FailureCode =>
  !!code && (FAILURE_CODES as readonly string[]).includes(code);

export interface FailureText {
  reason: string;
  next: string;
}

export const DOWNLOAD_FAILURE_CODES = [
  'ENDPOINT_INVALID',
  'NETWORK_FAILED',
  'NETWORK_TIMEOUT',
  'TLS_FAILED',
  'HUB_REFUSED',
  'HUB_ANSWER_INVALID',
  'CHECKSUM_MISMATCH',
  'DISK_FULL',
  'WRITE_FAILED',
  'MODEL_LOAD_FAILED',
  'UNKNOWN',
] as const;

export const MODEL_IMPORT_FAILURE_CODES = [
  'FOLDER_NOT_FOUND',
  'MODELS_NOT_FOUND',
  'MODEL_LOAD_FAILED',
  'DISK_FULL',
  'WRITE_FAILED',
] as const;

type Translate = (key: MessageKey, params?: Record<string, string | number>) => string;

/** The reason and next step for a code of `codes`, whose texts are `prefix.CODE` and `prefix.CODE.next`. */
function describe(
  prefix: string,
  codes: readonly string[],
  code: string | null | undefined,
  translate: Translate,
  params?: Record<string, string | number>,
): FailureText {
  if (code && codes.includes(code)) {
    return {
      reason: translate(`${prefix}.${code}` as MessageKey, params),
      next: translate(`${prefix}.${code}.next` as MessageKey, params),
    };
  }
  const generic = translate('failure.generic');
  return {
    reason: code ? translate('failure.reasonWithCode', { reason: generic, code }) : generic,
    next: translate('failure.genericNext'),
  };
}

/** The reason and next step for a code; an unknown code gets the generic text with the code. */
export const describeFailure = (code: string | null | undefined, translate: Translate): FailureText =>
  describe('failure', FAILURE_CODES, code, translate);

/**
 * Why the models' download failed and what to do. `size` (megabytes still to fetch) and `dir`
 * (the model folder) fill the texts that name them.
 */
export const describeDownloadFailure = (
  code: string | null | undefined,
  translate: Translate,
  params: { size: number; dir: string },
): FailureText => describe('downloadFailure', DOWNLOAD_FAILURE_CODES, code, translate, params);

/** Why the models could not be taken from a folder and what to do; `dir` is the model folder. */
export const describeModelImportFailure = (
  code: string | null | undefined,
  translate: Translate,
  params: { dir: string },
): FailureText => describe('modelImportFailure', MODEL_IMPORT_FAILURE_CODES, code, translate, params);
