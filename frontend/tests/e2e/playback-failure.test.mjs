// A video whose playback copy cannot be made is still indexed and found, and its viewer says why
// it cannot play it and shows its frames instead, in English and German, at 800 by 600 in light
// and dark. The copy is kept from being made by a file where the copies' folder belongs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import * as h from './harness.mjs';

describe('a video whose playback copy fails', h.needsProgramAndModels(), () => {
  let session;
  let library;

  before(async () => {
    session = await h.startSession({ page: { width: 800, height: 600 } });
    library = h.tempDir('copy-fails');
    // Motion JPEG with 16-bit PCM in AVI, as older cameras write it: the web view needs a copy.
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=red:s=160x120:d=3', '-f', 'lavfi', '-i', 'sine=d=3',
      '-c:v', 'mjpeg', '-c:a', 'pcm_s16le', path.join(library, 'red.avi')]);
    // The settings show the data directory with "~" for the home.
    const dataDir = (await session.app.api('GET', '/api/settings')).body.data.data_dir.replace(/^~/, session.app.home);
    fs.rmSync(path.join(dataDir, 'proxies'), { recursive: true, force: true });
    fs.writeFileSync(path.join(dataDir, 'proxies'), 'not a folder');
    assert.equal((await session.app.api('POST', '/api/media/import/folder', { folder: library })).status, 200);
  });

  after(async () => {
    await session?.stop();
    if (library) fs.rmSync(library, { recursive: true, force: true });
  });

  it('is found by search and its viewer explains why it cannot play it', async () => {
    const { app, page, problems } = session;
    const video = await h.waitFor(
      async () => {
        const list = (await app.api('GET', '/api/media?page_size=10')).body?.data?.list ?? [];
        return list.find((m) => m.filename === 'red.avi' && m.playback_status === 'failed');
      },
      { timeout: 120000, what: 'the copy to fail' },
    );
    assert.equal(video.status, 'indexed', 'the failed copy leaves the video indexed');
    assert.ok(video.playback_error_code, 'the copy\u2019s failure has a code');
    assert.equal(video.error_code, null, 'the media itself did not fail');

    await page.goto('/?q=red');
    const result = page.locator('button.result[aria-label^="red.avi"]');
    await result.waitFor();
    await result.click();
    const viewer = page.getByRole('dialog');
    await viewer.getByText('This video cannot be played here.').waitFor();
    const reason = viewer.locator(`.unplayable .failure[data-code="${video.playback_error_code}"] .reason`);
    assert.ok((await reason.textContent()).length > 0);
    // Its frame stands where the video would play, and the original can still be saved.
    await viewer.locator('img.frame').waitFor();
    assert.equal(await viewer.locator('video').count(), 0);
    await viewer.getByRole('button', { name: 'Save a copy' }).waitFor();

    const found = [];
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await page.screenshot({ path: path.join(h.SCREENSHOTS, `playback-failed-800x600-${colorScheme}.png`) });
      for (const problem of await h.accessibilityProblems(page)) found.push(`${colorScheme}: ${problem}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(found, []);

    await app.api('PUT', '/api/settings/language', { value: 'de' });
    await page.reload();
    await page.locator('button.result[aria-label^="red.avi"]').click();
    await page.getByRole('dialog').getByText('Dieses Video kann hier nicht abgespielt werden.').waitFor();
    await app.api('PUT', '/api/settings/language', { value: 'en' });
    assert.deepEqual(problems, []);
  });
});
