// A video whose playback copy cannot be made is still indexed and found, and its viewer says why
// it cannot play it and shows its frames instead, in English and German, at 800 by 600 in light
// and dark; one whose copy is still being made says so and shows its frames too. The ffmpeg the
// program finds first refuses to write playback copies, as ffmpeg does with streams an MP4 cannot
// hold, takes for ever over those of a file named "slow", and runs every other command as the
// real one.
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
    library = h.tempDir('copy-fails');
    const tools = path.join(library, 'tools');
    fs.mkdirSync(tools);
    const real = execFileSync('sh', ['-c', 'command -v ffmpeg']).toString().trim();
    fs.writeFileSync(
      path.join(tools, 'ffmpeg'),
      `#!/bin/sh\ncase "$*" in *slow*.transcoding.mp4*) exec sleep 600;; *.transcoding.mp4*) echo "[mp4 @ 0x1] Could not find tag for codec pcm_s16le in stream #1, codec not currently supported in container" >&2; exit 1;; esac\nexec ${real} "$@"\n`,
      { mode: 0o755 },
    );
    session = await h.startSession({ app: { env: { PATH: `${tools}:${process.env.PATH}` } }, page: { width: 800, height: 600 } });
    // Motion JPEG with 16-bit PCM in AVI, as older cameras write it: the web view needs a copy.
    const video = path.join(library, 'media', 'red.avi');
    fs.mkdirSync(path.dirname(video));
    execFileSync(real, ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=red:s=160x120:d=3', '-f', 'lavfi', '-i', 'sine=d=3',
      '-c:v', 'mjpeg', '-c:a', 'pcm_s16le', video]);
    assert.equal((await session.app.api('POST', '/api/media/import/folder', { folder: path.dirname(video) })).status, 200);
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
    assert.equal(video.playback_error_code, 'TRANSCODE_FAILED');
    assert.match(video.playback_error_message, /Could not find tag for codec pcm_s16le/);
    assert.equal(video.error_code, null, 'the media itself did not fail');

    await page.goto('/?q=red');
    const result = page.locator('button.result[aria-label^="red.avi"]');
    await result.waitFor();
    await result.click();
    const viewer = page.getByRole('dialog');
    await viewer.getByText('This video cannot be played here.').waitFor();
    const reason = viewer.locator(`.unplayable .failure[data-code="${video.playback_error_code}"] .reason`);
    assert.equal(await reason.textContent(), 'A playable copy of the video could not be made.');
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

  it('says that a copy is being prepared and shows the frames meanwhile', async () => {
    const { app, page, problems } = session;
    const slow = path.join(library, 'more', 'slow-blue.avi');
    fs.mkdirSync(path.dirname(slow));
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=blue:s=160x120:d=3', '-c:v', 'mjpeg', slow]);
    assert.equal((await app.api('POST', '/api/media/import/files', { paths: [slow] })).status, 200);
    await h.waitFor(
      async () => {
        const list = (await app.api('GET', '/api/media?page_size=10')).body?.data?.list ?? [];
        return list.find((m) => m.filename === 'slow-blue.avi' && m.status === 'indexed' && m.playback_status === 'building');
      },
      { timeout: 120000, what: 'the copy to be under way' },
    );
    await page.goto('/library');
    // The banner names the copy under way; the video, indexed already, is not counted as left.
    const banner = page.locator('.queue[role="status"]');
    await banner.locator('.current[data-step="playback_copy"]', { hasText: 'slow-blue.avi' }).waitFor();
    assert.match(await banner.locator('.current').textContent(), /slow-blue\.avi\s+building a playback copy/);
    assert.equal(await banner.getByText(/left in the queue/).count(), 0);
    await page.locator('article.tile[aria-label="slow-blue.avi"]').getByRole('button', { name: 'Open slow-blue.avi' }).click();
    const viewer = page.getByRole('dialog');
    await viewer.getByText('A copy of this video that plays here is being prepared. Its frames can be searched already.').waitFor();
    await viewer.locator('img.frame').waitFor();
    assert.equal(await viewer.locator('video').count(), 0);
    await viewer.getByRole('group', { name: 'Matching moments on the timeline' }).waitFor();
    assert.deepEqual(await h.accessibilityProblems(page), []);
    assert.deepEqual(problems, []);
  });
});
