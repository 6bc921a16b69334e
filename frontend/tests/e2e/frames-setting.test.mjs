// The choice of frames kept from videos, end to end: changing it on the settings page offers to
// index the existing videos again, which asks first, can be cancelled, and then says how many were
// queued; the videos are indexed anew and stay in the library. In English and German, at 800 x 600
// and in dark mode.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import * as h from './harness.mjs';

describe('frames kept from videos', h.needsProgramAndModels(), () => {
  let app;
  let browser;

  const videos = async () => (await app.api('GET', '/api/media?page_size=100&file_type=video')).body.data.list;
  const settled = () =>
    h.waitFor(async () => {
      const q = (await app.api('GET', '/api/media/queue-status')).body.data;
      const list = await videos();
      return q.current_media_id === 0 && q.pending_count === 0 && list.length === 2 && list.every((m) => m.status === 'indexed') && list;
    }, { what: 'indexing to end', timeout: 300000 });
  const indexingRuns = () => fs.readFileSync(path.join(app.dataDir, 'larkmoor.log'), 'utf8').split('Indexing media_id=').length - 1;

  before(async () => {
    app = await h.startApp();
    const folder = path.join(app.home, 'Videos');
    h.makeColourVideo(path.join(folder, 'one.mp4'), ['red', 'blue']);
    h.makeColourVideo(path.join(folder, 'two.mp4'), ['green', 'yellow']);
    const job = await app.api('POST', '/api/media/import/folder', { folder });
    assert.equal(job.status, 200);
    await settled();
    browser = await h.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('offers to re-index the videos after the choice changes, and queues them after confirmation', async () => {
    const { context, page, problems } = await h.openPage(browser, app.origin);
    await page.goto('/settings');
    const choice = page.getByLabel('Frames kept from videos');
    await choice.waitFor();
    const offer = page.getByRole('button', { name: /^Re-index \d+ videos? with this setting$/ });
    assert.equal(await offer.count(), 0, 'nothing is offered before the choice changes');

    await choice.selectOption({ label: 'More' });
    await offer.waitFor();
    assert.equal(await offer.textContent(), 'Re-index 2 videos with this setting');
    assert.equal((await app.api('GET', '/api/settings/scene_change_threshold')).body.value, '250');
    assert.deepEqual(await h.accessibilityProblems(page), []);

    // Cancelled: nothing is queued and the offer stays.
    const runsBefore = indexingRuns();
    await offer.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Extract the frames of 2 videos again with this setting?', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await offer.waitFor();
    assert.equal((await app.api('GET', '/api/media/queue-status')).body.data.pending_count, 0);

    await offer.click();
    await dialog.getByRole('button', { name: 'Re-index 2 videos with this setting' }).click();
    await page.getByText('2 videos queued to be indexed again.').waitFor();
    await offer.waitFor({ state: 'hidden' });
    const list = await settled();
    assert.equal(indexingRuns() - runsBefore, 2, 'each video is indexed once more');
    for (const video of list) assert.ok(video.frames_indexed > 0, `${video.filename} has frames`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('speaks German and fits 800 x 600 in light and dark', async () => {
    await app.api('PUT', '/api/settings/language', { value: 'de' });
    fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
    for (const colorScheme of ['light', 'dark']) {
      const { context, page } = await h.openPage(browser, app.origin, { width: 800, height: 600, colorScheme, locale: 'de-DE' });
      await page.goto('/settings');
      const choice = page.getByLabel('Aus Videos behaltene Bilder');
      await choice.waitFor();
      await choice.selectOption({ label: colorScheme === 'light' ? 'Weniger' : 'Normal' });
      const offer = page.getByRole('button', { name: '2 Videos mit dieser Einstellung neu indizieren' });
      await offer.waitFor();
      await page.screenshot({ path: path.join(h.SCREENSHOTS, `frames-setting-800x600-${colorScheme}.png`) });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0, `scrolls sideways by ${overflow}px`);
      if (colorScheme === 'dark') assert.deepEqual(await h.accessibilityProblems(page), []);
      await context.close();
    }
    await app.api('PUT', '/api/settings/language', { value: 'en' });
  });
});
