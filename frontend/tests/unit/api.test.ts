import { afterEach, describe, expect, it, vi } from 'vitest';
import { buildUrl, call, listMedia, listMonths, NETWORK_ERROR, readResult, thumbUrl } from '../../src/lib/api';

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

describe('readResult', () => {
  it.each([
    ['envelope success', json({ success: true, message: 'ok', data: { a: 1 } }), { ok: true, status: 200, data: { a: 1 }, message: 'ok' }],
    ['envelope failure keeps the server message', json({ success: false, message: 'Import job not found', data: null }, 404), { ok: false, status: 404, message: 'Import job not found' }],
    ['envelope with success false but status 200 is a failure', json({ success: false, message: 'nope', data: null }), { ok: false, status: 200, message: 'nope' }],
    ['plain settings object', json({ key: 'language', value: 'de' }), { ok: true, status: 200, data: { key: 'language', value: 'de' }, message: '' }],
    ['plain settings error', json({ error: 'Unknown setting key' }, 404), { ok: false, status: 404, message: 'Unknown setting key' }],
    ['HTML error page', new Response('<html>bad gateway</html>', { status: 502 }), { ok: false, status: 502, message: 'HTTP 502' }],
    ['empty success body', new Response('', { status: 200 }), { ok: false, status: 200, message: 'The server sent an unreadable answer' }],
    ['envelope failure without message', json({ success: false, data: null }, 500), { ok: false, status: 500, message: 'HTTP 500' }],
    ['envelope failure names its kind', json({ success: false, message: 'Folder not found: /x', data: { error_code: 'FOLDER_NOT_FOUND' } }, 400), { ok: false, status: 400, message: 'Folder not found: /x', code: 'FOLDER_NOT_FOUND' }],
  ])('%s', async (_name, response, expected) => {
    expect(await readResult(response)).toEqual(expected);
  });
});

describe('call', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('sends JSON bodies with their content type and reads the envelope', async () => {
    const fetch = vi.fn(async () => json({ success: true, message: 'Import started', data: { job_id: 'abc' } }));
    vi.stubGlobal('fetch', fetch);
    const result = await call('POST', '/api/media/import/folder', { json: { folder: '/x' } });
    expect(result).toMatchObject({ ok: true, data: { job_id: 'abc' }, message: 'Import started' });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/media/import/folder');
    expect(init.body).toBe('{"folder":"/x"}');
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
  });

  it('turns a refused connection into a network failure instead of throwing', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    const result = await call('GET', '/api/media/queue-status');
    expect(result.ok).toBe(false);
    expect(result.status).toBe(NETWORK_ERROR);
  });

  it('reports an aborted request as aborted', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new DOMException('stop', 'AbortError'))));
    expect(await call('GET', '/api/search')).toEqual({ ok: false, status: NETWORK_ERROR, message: 'aborted' });
  });
});

describe('URLs', () => {
  it('leaves out empty parameters and encodes the rest', () => {
    expect(buildUrl('/api/search', { q: 'red & blue', media_type: '', top_k: undefined, media_id: 7 })).toBe(
      '/api/search?q=red+%26+blue&media_id=7',
    );
    expect(buildUrl('/api/media', {})).toBe('/api/media');
  });

  it('asks for the whole second of a moment', () => {
    expect(thumbUrl(4)).toBe('/api/files/thumb/4');
    expect(thumbUrl(4, 12.9)).toBe('/api/files/thumb/4?t=12');
    expect(thumbUrl(4, 0)).toBe('/api/files/thumb/4?t=0');
  });
});

describe('the library list and its months', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('ask with the same filter and order, so that the headings fit the list', async () => {
    const fetch = vi.fn(async () => json({ success: true, message: '', data: {} }));
    vi.stubGlobal('fetch', fetch);
    const filter = { file_type: 'image', status: '', sort: 'added_asc', folder: '/home/ana/Pictures & more' } as const;
    await listMedia(3, 100, filter);
    await listMonths(filter);
    const [list, months] = fetch.mock.calls.map((c) => new URL((c as unknown as [string])[0], 'http://x'));
    expect(list.pathname).toBe('/api/media');
    expect(months.pathname).toBe('/api/media/months');
    expect(Object.fromEntries(months.searchParams)).toEqual({ file_type: 'image', sort: 'added_asc', folder: '/home/ana/Pictures & more' });
    expect(Object.fromEntries(list.searchParams)).toEqual({ page: '3', page_size: '100', ...Object.fromEntries(months.searchParams) });
  });
});
