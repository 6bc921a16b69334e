import { describe, expect, it } from 'vitest';
import en from '../../src/lib/i18n/en';
import de from '../../src/lib/i18n/de';
import {
  describeDownloadFailure,
  describeFailure,
  describeModelImportFailure,
  DOWNLOAD_FAILURE_CODES,
  FAILURE_CODES,
  MODEL_IMPORT_FAILURE_CODES,
} from '../../src/lib/i18n/failures';
import { format, lookup } from '../../src/lib/i18n/translate';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('dictionaries', () => {
  it('have the same keys in English and German, none empty', () => {
    expect(Object.keys(de).sort()).toEqual(Object.keys(en).sort());
    for (const [key, text] of [...Object.entries(en), ...Object.entries(de)]) expect(text.trim(), key).not.toBe('');
  });

  it('use the same placeholders in both languages', () => {
    for (const key of Object.keys(en) as (keyof typeof en)[]) {
      expect(placeholders(de[key]), key).toEqual(placeholders(en[key]));
    }
  });

  it('give every failure code a reason and a next step in both languages', () => {
    expect(FAILURE_CODES).toHaveLength(15);
    for (const dictionary of [en, de]) {
      for (const code of FAILURE_CODES) {
        const text = describeFailure(code, (key, params) => lookup(dictionary, en, key, params));
        expect(text.reason, code).not.toContain('failure.');
        expect(text.next, code).not.toContain('failure.');
      }
    }
  });

  it('explain every way of getting the models to fail, with the sizes and folders filled in', () => {
    for (const dictionary of [en, de]) {
      const translate = (key: keyof typeof en, params?: Record<string, string | number>) => lookup(dictionary, en, key, params);
      const seen = new Set<string>();
      for (const code of DOWNLOAD_FAILURE_CODES) {
        const text = describeDownloadFailure(code, translate, { size: 577, dir: '/cache' });
        expect(`${text.reason} ${text.next}`, code).not.toMatch(/Failure\.|\{\w+\}/);
        seen.add(text.reason);
      }
      // Each code has a reason of its own.
      expect(seen.size, 'distinct reasons').toBe(DOWNLOAD_FAILURE_CODES.length);
      for (const code of MODEL_IMPORT_FAILURE_CODES) {
        const text = describeModelImportFailure(code, translate, { dir: '/cache' });
        expect(`${text.reason} ${text.next}`, code).not.toMatch(/Failure\.|\{\w+\}/);
      }
      expect(describeDownloadFailure('DISK_FULL', translate, { size: 577, dir: '/cache' }).next).toContain('577 MB');
      expect(describeDownloadFailure('WRITE_FAILED', translate, { size: 577, dir: '/cache' }).next).toContain('/cache');
      expect(describeDownloadFailure('SOMETHING_NEW', translate, { size: 1, dir: '/c' }).reason).toContain('(SOMETHING_NEW)');
    }
  });
});

describe('describeFailure', () => {
  const t = (key: keyof typeof en, params?: Record<string, string | number>) => lookup(en, en, key, params);

  it('explains a known code in the reader\u2019s words', () => {
    expect(describeFailure('SOURCE_MISSING', t)).toEqual({
      reason: en['failure.SOURCE_MISSING'],
      next: en['failure.SOURCE_MISSING.next'],
    });
  });

  it('gives an unknown code the generic reason with the code', () => {
    const text = describeFailure('NEW_KIND_OF_FAILURE', t);
    expect(text.reason).toBe(`${en['failure.generic']} (NEW_KIND_OF_FAILURE)`);
    expect(text.next).toBe(en['failure.genericNext']);
  });

  it('gives a missing code the generic reason alone', () => {
    expect(describeFailure(null, t).reason).toBe(en['failure.generic']);
  });
});

describe('format', () => {
  it('fills known placeholders and leaves unknown ones visible', () => {
    expect(format('Indexing {position} of {total}', { position: 3, total: 10 })).toBe('Indexing 3 of 10');
    expect(format('{a} and {b}', { a: 'x' })).toBe('x and {b}');
  });

  it.each([
    [{ n: 1 }, '1 file'],
    [{ n: 0 }, '0 files'],
    [{ n: 2 }, '2 files'],
    [{ added: 1 }, '1 file'],
  ])('chooses the singular only for one: %j', (params, text) => {
    const template = params.n === undefined ? '{added} file||{added} files' : '{n} file||{n} files';
    expect(format(template, params)).toBe(text);
  });

  it('has both forms wherever a text has forms', () => {
    for (const dictionary of [en, de]) {
      for (const [key, text] of Object.entries(dictionary)) expect(text.split('||').length, key).toBeLessThanOrEqual(2);
    }
    for (const key of Object.keys(en) as (keyof typeof en)[]) {
      expect(de[key].includes('||'), key).toBe(en[key].includes('||'));
    }
  });
});
