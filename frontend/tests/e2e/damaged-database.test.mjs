// A database file found damaged at start: every page carries a banner that says so and that
// nothing more is saved, in English and German, readable in the small window in light and dark.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import * as h from './harness.mjs';

const ready = fs.existsSync(path.join(h.BUILD, 'larkmoor')) && fs.existsSync(path.join(h.REPO, 'frontend', 'dist', 'index.html'));

const sqlite = (file, sql) => execFileSync('sqlite3', [file], { input: sql, encoding: 'utf8' }).trim();

/** Random bytes over the page of the media rows, once everything the log held is in the file. */
function damage(file) {
  sqlite(file, 'PRAGMA wal_checkpoint(TRUNCATE);');
  const pageSize = Number(sqlite(file, 'PRAGMA page_size;'));
  const rootPage = Number(sqlite(file, "SELECT rootpage FROM sqlite_master WHERE name = 'media_files';"));
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, crypto.randomBytes(pageSize), 0, pageSize, (rootPage - 1) * pageSize);
  fs.closeSync(fd);
}

describe('a damaged database', { skip: ready ? false : 'needs build/larkmoor and frontend/dist' }, () => {
  let app;
  let browser;
  let dir;

  before(async () => {
    dir = h.tempDir('damaged-db');
    // The program makes its database, is stopped, and finds it damaged at its next start.
    const env = { DATABASE_URL: `sqlite:///${path.join(dir, 'data.db')}` };
    const first = await h.startApp({ env });
    await first.stop();
    damage(path.join(dir, 'data.db'));
    app = await h.startApp({ env });
    browser = await h.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  for (const [locale, title, body] of [
    ['en-US', 'The library’s database is damaged', 'Larkmoor saves no more changes'],
    ['de-DE', 'Die Datenbank der Bibliothek ist beschädigt', 'Larkmoor speichert keine Änderungen mehr'],
  ]) {
    it(`says so on every page and in a small window (${locale})`, async () => {
      const { page, problems } = await h.openPage(browser, app.origin, { width: 800, height: 600, locale });
      for (const route of ['/', '/imports', '/settings']) {
        await page.goto(route);
        const banner = page.getByRole('alert').filter({ hasText: title });
        await banner.waitFor();
        assert.match(await banner.textContent(), new RegExp(body));
        assert.equal(await page.getByRole('heading', { name: title }).count(), 1);
      }
      const found = [];
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        await page.screenshot({ path: path.join(h.SCREENSHOTS, `database-damaged-${locale}-800x600-${colorScheme}.png`) });
        for (const problem of await h.accessibilityProblems(page)) found.push(`${colorScheme}: ${problem}`);
      }
      assert.deepEqual(found, []);
      assert.deepEqual(problems, []);
      await page.context().close();
    });
  }
});
