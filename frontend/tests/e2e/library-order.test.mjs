// The library's order, end to end: month headings over the grid in English and German, the four
// orders of the sort control, the folder filter, both kept in the address across a reload, the
// new controls from the keyboard, a Shift-click range across a heading, and the page at two sizes
// in light and dark. Photos without EXIF are dated by their files' modification times, set here;
// a file that cannot be read keeps its date unknown. One program and one library, in order.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import * as h from './harness.mjs';


// Taken newest first: the order the page shows unless told otherwise.
const PHOTOS = [
  ['south', 'spring.jpg', 'green', '2020-03-15T12:00:00Z'],
  ['north', 'late-december.jpg', 'red', '2019-12-20T12:00:00Z'],
  ['north', 'early-december.jpg', 'blue', '2019-12-10T12:00:00Z'],
  ['north', 'november.jpg', 'yellow', '2019-11-15T12:00:00Z'],
  ['south', 'summer.jpg', 'purple', '2018-06-15T12:00:00Z'],
];
const NAMES = PHOTOS.map((p) => p[1]);
const NORTH = PHOTOS.filter((p) => p[0] === 'north').map((p) => p[1]);
const SOUTH = PHOTOS.filter((p) => p[0] === 'south').map((p) => p[1]);
const UNREADABLE = path.join('east', 'unreadable.jpg');

describe('library order, folders and months', h.needsProgramAndModels(), () => {
  let app;
  let browser;
  let page;
  let problems;
  let library;

  before(async () => {
    library = h.tempDir('order');
    for (const [folder, name, colour, taken] of PHOTOS) {
      const file = path.join(library, folder, name);
      h.makePicture(file, colour);
      fs.utimesSync(file, new Date(taken), new Date(taken));
    }
    fs.mkdirSync(path.join(library, 'east'));
    fs.writeFileSync(path.join(library, UNREADABLE), 'not a picture');
    // Dates in UTC, so that mid-month times stay in their month wherever the test runs.
    app = await h.startApp({ env: { TZ: 'UTC' } });
    // One after another, so that north's photos are added last.
    for (const folder of ['south', 'east', 'north']) {
      const job = (await app.api('POST', '/api/media/import/folder', { folder: path.join(library, folder) })).body.data.job_id;
      await h.waitFor(async () => (await app.api('GET', `/api/media/import/${job}`)).body.data.status === 'completed', { what: `the ${folder} import` });
    }
    const records = await h.waitFor(
      async () => {
        const list = (await app.api('GET', '/api/media?page_size=100')).body?.data?.list ?? [];
        return list.length === PHOTOS.length + 1 && list.every((m) => m.status === (m.filename === 'unreadable.jpg' ? 'error' : 'indexed')) && list;
      },
      { timeout: 180000, what: 'the library to be indexed' },
    );
    assert.deepEqual(records.filter((m) => !m.taken_at).map((m) => m.filename), ['unreadable.jpg'], 'every photo has its date');
    browser = await h.launchBrowser();
    ({ page, problems } = await h.openPage(browser, app.origin));
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (library) fs.rmSync(library, { recursive: true, force: true });
  });

  /** The grid as read: each heading with the tiles under it, in reading order. */
  const months = (p = page) =>
    p.locator('.grid').evaluate((grid) => {
      const top = (el) => el.getBoundingClientRect().top;
      const items = [...grid.querySelectorAll('h2, article.tile')].sort((a, b) => top(a) - top(b) || a.getBoundingClientRect().left - b.getBoundingClientRect().left);
      const groups = [];
      for (const el of items) {
        if (el.tagName === 'H2') groups.push([el.textContent.trim(), []]);
        else groups.at(-1)?.[1].push(el.getAttribute('aria-label'));
      }
      return groups;
    });
  const shows = async (expected, p = page) => {
    await h.waitFor(async () => JSON.stringify(await months(p)) === JSON.stringify(expected), { timeout: 15000, what: JSON.stringify(expected) }).catch(() => {});
    assert.deepEqual(await months(p), expected);
  };
  const sortControl = (p = page) => p.getByLabel('Sort by');
  // A select's name holds its label and its chosen option.
  const folderControl = (p = page, label = 'Folder') => p.getByRole('combobox', { name: new RegExp(`^${label}\\b`) });
  const query = () => Object.fromEntries(new URL(page.url()).searchParams);
  const thisMonth = (locale) => new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric', timeZone: 'UTC' }).format(new Date());

  const BY_TAKEN = [
    ['March 2020', ['spring.jpg']],
    ['December 2019', ['late-december.jpg', 'early-december.jpg']],
    ['November 2019', ['november.jpg']],
    ['June 2018', ['summer.jpg']],
    ['Date not known yet', ['unreadable.jpg']],
  ];

  it('shows the photos under the months they were taken, newest first, by default', async () => {
    await page.goto('/library');
    await shows(BY_TAKEN);
    assert.equal(await page.getByRole('heading', { level: 2, name: 'December 2019' }).count(), 1, 'a month heading is a heading');
    await page.getByText('6 files').waitFor();
    assert.equal(await sortControl().inputValue(), 'taken_desc');
    assert.deepEqual(query(), {});
  });

  it('turns the order round and sorts by date added, and keeps the choice in the address', async () => {
    await sortControl().selectOption({ label: 'Date taken, oldest first' });
    await shows([...BY_TAKEN].reverse().map(([month, names]) => [month, [...names].reverse()]));
    assert.deepEqual(query(), { sort: 'taken_asc' });
    await page.reload();
    await shows([...BY_TAKEN].reverse().map(([month, names]) => [month, [...names].reverse()]));
    assert.equal(await sortControl().inputValue(), 'taken_asc');

    // By date added all were added this month; north's import came after south's.
    await sortControl().selectOption({ label: 'Date added, newest first' });
    const [added, ...others] = await h.waitFor(async () => {
      const groups = await months();
      return groups[0]?.[1].length === 6 && groups;
    }, { what: 'the order by date added' });
    assert.deepEqual(others, []);
    assert.equal(added[0], thisMonth('en-US'));
    assert.deepEqual(added[1].slice(0, 3).sort(), [...NORTH].sort(), 'the later import first');
    assert.deepEqual(query(), { sort: 'added_desc' });
    await sortControl().selectOption({ label: 'Date added, oldest first' });
    await h.waitFor(async () => (await months())[0]?.[1].length === 6 && (await months())[0][1].slice(0, 2).sort().join() === [...SOUTH].sort().join(), {
      what: 'south first',
    });
    assert.deepEqual((await months())[0][1], [...added[1]].reverse(), 'the oldest first is the newest first turned round');

    await sortControl().selectOption({ label: 'Date taken, newest first' });
    await shows(BY_TAKEN);
    assert.deepEqual(query(), {}, 'the default order leaves the address plain');
  });

  it('narrows the grid and its count to one folder, kept in the address', async () => {
    const north = path.join(library, 'north');
    await folderControl().locator('option').nth(3).waitFor({ state: 'attached' });
    const labels = await folderControl().locator('option').allTextContents();
    assert.deepEqual(labels, ['All folders', path.join(library, 'south'), path.join(library, 'east'), north]);
    await folderControl().selectOption(north);
    await shows(BY_TAKEN.slice(1, 3));
    await page.getByText('3 files').waitFor();
    assert.deepEqual(query(), { folder: north });
    await sortControl().selectOption('taken_asc');
    await page.reload();
    await shows([['November 2019', ['november.jpg']], ['December 2019', ['early-december.jpg', 'late-december.jpg']]]);
    assert.equal(await folderControl().inputValue(), north);
    assert.equal(await sortControl().inputValue(), 'taken_asc');
    await folderControl().selectOption({ label: 'All folders' });
    await page.getByText('6 files').waitFor();
    assert.deepEqual(query(), { sort: 'taken_asc' });
  });

  it('reaches the new controls and changes them from the keyboard', async () => {
    await page.goto('/library');
    await shows(BY_TAKEN);
    await page.getByLabel('Type').focus();
    await page.keyboard.press('Tab');
    assert.equal(await sortControl().evaluate((el) => el === document.activeElement), true, 'the sort control follows the type filter');
    await page.keyboard.press('ArrowDown');
    await h.waitFor(() => query().sort === 'taken_asc', { timeout: 5000, what: 'the next order from the keyboard' });
    await page.keyboard.press('Tab');
    assert.equal(await folderControl().evaluate((el) => el === document.activeElement), true, 'then the folder filter');
    await page.keyboard.press('ArrowDown');
    await h.waitFor(() => query().folder === path.join(library, 'south'), { timeout: 5000, what: 'the first folder from the keyboard' });
    await shows([['June 2018', ['summer.jpg']], ['March 2020', ['spring.jpg']]]);
  });

  it('selects a Shift-click range across month headings in the order shown', async () => {
    await page.goto('/library');
    await shows(BY_TAKEN);
    const chosen = () => page.locator('article.tile.selected').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('aria-label')).sort());
    await page.getByRole('checkbox', { name: 'Select spring.jpg' }).click();
    await page.getByRole('checkbox', { name: 'Select november.jpg' }).click({ modifiers: ['Shift'] });
    assert.deepEqual(await chosen(), NAMES.slice(0, 4).sort());
    await page.getByText('4 selected').waitFor();
    await page.keyboard.press('Escape');
    await page.getByText('4 selected').waitFor({ state: 'detached' });
  });

  it('speaks German, with German month names', async () => {
    const { context, page: p } = await h.openPage(browser, app.origin, { locale: 'de-DE' });
    try {
      await p.goto('/library?sort=added_asc');
      await p.getByRole('heading', { level: 2, name: thisMonth('de-DE') }).waitFor();
      assert.equal(await p.getByLabel('Sortieren nach').locator('option:checked').textContent(), 'Hinzugefügt, älteste zuerst');
      assert.deepEqual(await p.getByLabel('Sortieren nach').locator('option').allTextContents(), [
        'Aufnahmedatum, neueste zuerst',
        'Aufnahmedatum, älteste zuerst',
        'Hinzugefügt, neueste zuerst',
        'Hinzugefügt, älteste zuerst',
      ]);
      assert.equal(await folderControl(p, 'Ordner').locator('option').first().textContent(), 'Alle Ordner');
      await p.getByLabel('Sortieren nach').selectOption('taken_desc');
      await shows(
        [
          ['März 2020', ['spring.jpg']],
          ['Dezember 2019', ['late-december.jpg', 'early-december.jpg']],
          ['November 2019', ['november.jpg']],
          ['Juni 2018', ['summer.jpg']],
          ['Datum noch unbekannt', ['unreadable.jpg']],
        ],
        p,
      );
    } finally {
      await context.close();
    }
  });

  it('fits 800×600 and 1280×800 in light and dark, with named controls and readable headings', async () => {
    fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
    const found = [];
    const sizes = [[1280, 800, 'light'], [1280, 800, 'dark'], [800, 600, 'light'], [800, 600, 'dark']].map((s) => [...s, 'en-US']);
    // German's longer texts, in the smaller window.
    for (const [width, height, colorScheme, locale] of [...sizes, [800, 600, 'dark', 'de-DE']]) {
      const { context, page: p } = await h.openPage(browser, app.origin, { width, height, colorScheme, locale });
      await p.goto('/library');
      await p.locator('.grid h2').nth(3).waitFor();
      // Every picture wholly in view loaded and faded in.
      await h.waitFor(
        () =>
          p.evaluate(() =>
            [...document.querySelectorAll('article.tile .thumb')]
              .filter((t) => t.getBoundingClientRect().bottom < innerHeight)
              .every((t) => t.classList.contains('loaded') && getComputedStyle(t.querySelector('img')).opacity === '1'),
          ),
        { what: 'the pictures in view' },
      );
      const name = `library-order-${width}x${height}-${colorScheme}-${locale}`;
      await p.screenshot({ path: path.join(h.SCREENSHOTS, `${name}.png`) });
      // And its end, where the file without a date waits under its own heading.
      await p.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await p.locator('article.tile[aria-label="unreadable.jpg"]').waitFor();
      await p.screenshot({ path: path.join(h.SCREENSHOTS, `${name}-end.png`) });
      const overflow = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0, `${name} scrolls sideways by ${overflow}px`);
      for (const problem of await h.accessibilityProblems(p)) found.push(`${name}: ${problem}`);
      await context.close();
    }
    assert.deepEqual(found, []);
    assert.deepEqual(problems, []);
  });
});
