// Looking closely, end to end: the viewer zooms a 12-megapixel photo and a wide panorama by key,
// wheel and double click and pans them by drag and arrow keys; its information panel tells what is
// known of an item from the library and from the search page; the library selects a range with
// Shift and clears it with Esc; pictures have a hairline edge on the light page. One program and
// one library, in order.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import * as h from './harness.mjs';

/** A busy test picture, so that a closer look shows more. */
function makePattern(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=s=${size}`, '-frames:v', '1', '-q:v', '3', file], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

const alpha = (shadow) => {
  const colour = /rgba?\(([^)]+)\)/.exec(shadow);
  if (!colour) return 0;
  const parts = colour[1].split(/[,\s/]+/).filter(Boolean);
  return parts.length > 3 ? Number(parts[3]) : 1;
};

describe('looking closely', h.needsProgramAndModels(), () => {
  let app;
  let browser;
  let page;
  let problems;
  let library;
  let records;

  before(async () => {
    library = h.tempDir('viewer');
    makePattern(path.join(library, 'photos', 'big.jpg'), '4000x3000');
    makePattern(path.join(library, 'photos', 'panorama.jpg'), '8000x2000');
    h.makePicture(path.join(library, 'photos', 'white.png'), 'white', '640x480');
    for (const colour of ['red', 'green', 'blue']) h.makePicture(path.join(library, 'photos', `${colour}.jpg`), colour);
    h.makeColourVideo(path.join(library, 'videos', 'clip.mp4'), ['red', 'blue', 'yellow']);
    // The library shows the latest taken first: big.jpg, dated last, leads, with others to step to.
    const earlier = new Date(Date.now() - 3600 * 1000);
    for (const name of ['photos/panorama.jpg', 'photos/white.png', 'photos/red.jpg', 'photos/green.jpg', 'photos/blue.jpg', 'videos/clip.mp4']) {
      fs.utimesSync(path.join(library, name), earlier, earlier);
    }
    app = await h.startApp();
    assert.equal((await app.api('POST', '/api/media/import/folder', { folder: library })).status, 200);
    records = await h.indexedLibrary(app, 7);
    browser = await h.launchBrowser();
    ({ page, problems } = await h.openPage(browser, app.origin));
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (library) fs.rmSync(library, { recursive: true, force: true });
  });

  const viewer = (p = page) => p.locator('.viewer');
  const picture = (p = page) => p.locator('.viewer .zoom img.ready');
  const stage = (p = page) => p.locator('.viewer .zoom');
  const tile = (name, p = page) => p.locator(`article.tile[aria-label="${name}"]`);
  const frame = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  const box = async (p = page) => {
    await frame();
    return picture(p).boundingBox();
  };
  // Where a screen point lies on the picture, as fractions of its width and height.
  const on = (b, x, y) => [(x - b.x) / b.width, (y - b.y) / b.height];
  const level = () => page.getByRole('group', { name: 'Zoom' }).locator('output').textContent();
  const position = () => viewer().locator('.title span').textContent();

  async function openFromLibrary(name, p = page) {
    if (new URL(p.url()).pathname !== '/library') await p.goto('/library');
    await tile(name, p).waitFor();
    await p.getByRole('button', { name: `Open ${name}` }).click();
    await viewer(p).waitFor();
    if (records[name].file_type === 'image') await picture(p).waitFor();
  }

  it('zooms a 12-megapixel photo by key, wheel and double click, and pans it by drag and arrow keys', async () => {
    await openFromLibrary('big.jpg');
    const fit = await box();
    const room = await stage().boundingBox();
    assert.ok(fit.width <= room.width && fit.height <= room.height, 'the whole photo fits');
    assert.ok(Math.abs(fit.width / fit.height - 4 / 3) < 0.01, 'in its own proportions');
    assert.equal(await level(), `${Math.round((fit.width / 4000) * 100)}%`);
    assert.ok(await page.getByRole('button', { name: 'Zoom out' }).isDisabled(), 'nothing to zoom out of at fit');

    // + zooms in a step around the centre, - back out, 0 back to fit.
    await page.keyboard.press('+');
    const larger = await box();
    assert.ok(Math.abs(larger.width / fit.width - 1.25) < 0.01, `+ zooms by a step: ${larger.width / fit.width}`);
    assert.ok(Math.abs(larger.x + larger.width / 2 - (fit.x + fit.width / 2)) < 1, 'around the centre');
    await page.keyboard.press('+');
    await page.keyboard.press('-');
    assert.ok(Math.abs((await box()).width - larger.width) < 1);
    await page.keyboard.press('0');
    assert.deepEqual(await box(), fit);

    // The wheel zooms around the pointer: the point under it stays under it (the photo fills the
    // stage's height, and is centred across it while narrower than the stage).
    await page.mouse.move(fit.x + fit.width / 2, fit.y + fit.height * 0.3);
    await page.mouse.wheel(0, -300);
    const wheeled = await box();
    assert.ok(wheeled.width > fit.width * 1.3, `the wheel zoomed in: ${wheeled.width}`);
    on(wheeled, fit.x + fit.width / 2, fit.y + fit.height * 0.3).forEach((v, k) =>
      assert.ok(Math.abs(v - [0.5, 0.3][k]) < 0.005, `the point under the pointer stayed: ${v}`),
    );
    await page.mouse.wheel(0, 3000);
    assert.deepEqual(await box(), fit, 'the wheel zooms out no further than fit');

    const [px, py] = [fit.x + fit.width * 0.25, fit.y + fit.height * 0.3];

    // A double click shows the photo's own pixels at the point clicked; another one fits it again.
    await page.mouse.dblclick(px, py);
    const actual = await box();
    assert.equal(Math.round(actual.width), 4000);
    assert.equal(await level(), '100%');
    on(actual, px, py).forEach((v, k) => assert.ok(Math.abs(v - [0.25, 0.3][k]) < 0.005, `the point clicked stayed: ${v}`));
    await page.mouse.dblclick(px, py);
    assert.deepEqual(await box(), fit);

    // A drag moves the zoomed photo with the pointer.
    await page.mouse.dblclick(room.x + room.width / 2, room.y + room.height / 2);
    const centred = await box();
    await page.mouse.move(room.x + room.width / 2, room.y + room.height / 2);
    await page.mouse.down();
    await page.mouse.move(room.x + room.width / 2 - 150, room.y + room.height / 2 - 90, { steps: 5 });
    await page.mouse.up();
    const dragged = await box();
    assert.ok(Math.abs(dragged.x - (centred.x - 150)) < 1 && Math.abs(dragged.y - (centred.y - 90)) < 1, `dragged by ${dragged.x - centred.x}, ${dragged.y - centred.y}`);

    // While zoomed the arrow keys look around instead of stepping to another result.
    const at = await position();
    for (const [key, dx, dy] of [['ArrowRight', -1, 0], ['ArrowLeft', 1, 0], ['ArrowDown', 0, -1], ['ArrowUp', 0, 1]]) {
      const before = await box();
      await page.keyboard.press(key);
      const moved = await box();
      assert.ok(Math.sign(Math.round(moved.x - before.x)) === dx && Math.sign(Math.round(moved.y - before.y)) === dy, `${key} moved the photo by ${moved.x - before.x}, ${moved.y - before.y}`);
    }
    assert.equal(await position(), at, 'no other result while zoomed');

    // The buttons do the same from the keyboard alone.
    await page.getByRole('button', { name: 'Fit to window' }).focus();
    await page.keyboard.press('Enter');
    assert.deepEqual(await box(), fit);
    await page.getByRole('button', { name: 'Zoom in' }).focus();
    await page.keyboard.press('Enter');
    assert.ok((await box()).width > fit.width);
    await page.getByRole('button', { name: 'Actual size' }).focus();
    await page.keyboard.press('Enter');
    assert.equal(Math.round((await box()).width), 4000);
    assert.match(await viewer().locator('.keys').textContent(), /\+ − 0 zoom/);
  });

  it('shows the next item at fit, and steps with the arrow keys only when not zoomed', async () => {
    // Still at 100 % from the test before: the Next button steps, and the next item starts at fit.
    const at = await position();
    const [index, count] = at.match(/\d+/g).map(Number);
    assert.ok(index < count, 'big.jpg is not the last item');
    await page.getByRole('button', { name: 'Next result' }).click();
    await h.waitFor(async () => (await position()) !== at, { what: 'the next item' });
    assert.equal(await page.locator('.viewer .zoom.zoomed').count(), 0, 'the next item is not zoomed');
    await page.keyboard.press('ArrowLeft');
    await viewer().getByRole('heading', { name: 'big.jpg' }).waitFor();
    await picture().waitFor();
    assert.equal(await page.locator('.viewer .zoom.zoomed').count(), 0, 'nor is the one before, seen again');
    await page.keyboard.press('Escape');
    await viewer().waitFor({ state: 'detached' });
  });

  it('looks along a wide panorama, which stops at its ends', async () => {
    await openFromLibrary('panorama.jpg');
    const fit = await box();
    const room = await stage().boundingBox();
    assert.ok(Math.abs(fit.width - (room.width - 24)) < 1, 'it fits by its width');
    await page.mouse.dblclick(room.x + 40, room.y + room.height / 2);
    const left = await box();
    assert.equal(Math.round(left.width), 8000);
    // Its left end came into view, and a drag to the right stops there.
    await page.mouse.move(room.x + 100, room.y + room.height / 2);
    await page.mouse.down();
    await page.mouse.move(room.x + room.width - 10, room.y + room.height / 2, { steps: 4 });
    await page.mouse.up();
    assert.ok(Math.abs((await box()).x - (room.x + 12)) < 1, 'its left edge stays at the stage\u2019s edge');
    // The arrow keys reach the other end.
    for (let i = 0; i < 100; i++) await page.keyboard.press('ArrowRight');
    const right = await box();
    assert.ok(Math.abs(right.x + right.width - (room.x + room.width - 12)) < 1, 'its right edge stops at the stage\u2019s edge');
    await page.keyboard.press('Escape');
  });

  it('tells what is known of a photo, a video, and a result of the search page', async (t) => {
    await openFromLibrary('big.jpg');
    const info = page.getByRole('complementary', { name: 'About this file' });
    assert.equal(await info.count(), 0);
    await page.keyboard.press('i');
    await info.waitFor();
    const rows = () => info.locator('.row').evaluateAll((list) => Object.fromEntries(list.map((r) => [r.dataset.row, r.querySelector('dd').textContent.trim()])));
    const shown = await rows();
    assert.equal(shown.name, 'big.jpg');
    assert.equal(shown.folder, path.join(library, 'photos'));
    assert.equal(shown.pixels, '4,000 × 3,000 pixels (12 MP)');
    assert.match(shown['file-size'], /^\d+(\.\d)? (KB|MB)$/);
    assert.equal(shown.duration, undefined, 'a photo has no duration');
    if ('taken_at' in records['big.jpg']) {
      assert.ok(records['big.jpg'].taken_at, 'the server knows when it was taken');
      assert.match(shown.taken, /\d{4}/);
    } else t.diagnostic('the server\u2019s media records have no taken_at: the date row is not checked');
    // The Info button says whether the panel is open, and i closes it again.
    assert.equal(await page.getByRole('button', { name: 'Information' }).getAttribute('aria-pressed'), 'true');
    await page.keyboard.press('i');
    await info.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Information' }).click();
    await info.waitFor();

    // A video: its length.
    await page.keyboard.press('Escape');
    await openFromLibrary('clip.mp4');
    await page.keyboard.press('i');
    await info.waitFor();
    const video = await rows();
    assert.equal(video.duration, '0:09');
    if (records['clip.mp4'].width) assert.equal(video.pixels, '128 × 96 pixels', 'too small to count in megapixels');
    await page.keyboard.press('Escape');

    // From the search page the details are asked for when the panel opens.
    await page.goto('/?q=white&type=image');
    const result = page.locator('button.result[aria-label="white.png"]');
    await result.waitFor();
    await result.click();
    await picture().waitFor();
    const asked = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/media/${records['white.png'].id}`);
    await page.getByRole('button', { name: 'Information' }).click();
    assert.equal((await asked).status(), 200);
    await info.locator('[data-row="file-size"]').waitFor();
    const fromSearch = await rows();
    assert.equal(fromSearch.name, 'white.png');
    assert.equal(fromSearch.folder, path.join(library, 'photos'));
    assert.equal(fromSearch.pixels, '640 × 480 pixels (0.3 MP)');
    if (records['white.png'].taken_at) assert.match(fromSearch.taken, /\d{4}/);

    // In German, with the date as German readers write it.
    await app.api('PUT', '/api/settings/language', { value: 'de' });
    try {
      await page.reload();
      await result.click();
      await page.getByRole('button', { name: 'Informationen' }).click();
      const de = page.getByRole('complementary', { name: 'Über diese Datei' });
      await de.locator('[data-row="file-size"]').waitFor();
      assert.equal(await de.locator('[data-row="file-size"] dt').textContent(), 'Dateigröße');
      assert.equal(await de.locator('[data-row="pixels"] dd').textContent(), '640 × 480 Pixel (0,3 MP)');
      if (records['white.png'].taken_at) {
        assert.match(await de.locator('[data-row="taken"] dd').textContent(), /^\d{1,2}\. \p{L}+ \d{4}/u);
      }
      await page.getByRole('group', { name: 'Zoom' }).waitFor();
      await page.getByRole('button', { name: 'Vergrößern' }).waitFor();
    } finally {
      await app.api('PUT', '/api/settings/language', { value: 'en' });
    }
    await page.keyboard.press('Escape');
  });

  it('selects a range of tiles with Shift in the order shown, and clears the selection with Esc', async () => {
    await page.goto('/library');
    await page.locator('article.tile').nth(6).waitFor();
    const order = await page.locator('article.tile').evaluateAll((tiles) =>
      tiles.sort((a, b) => {
        const ra = a.getBoundingClientRect();
        const rb = b.getBoundingClientRect();
        return ra.top - rb.top || ra.left - rb.left;
      }).map((t) => t.getAttribute('aria-label')),
    );
    const chosen = () => page.locator('article.tile.selected').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('aria-label')).sort());
    const box = (name) => page.getByRole('checkbox', { name: `Select ${name}` });
    const names = (from, to) => order.slice(from, to + 1).sort();

    await box(order[1]).click();
    await box(order[4]).click({ modifiers: ['Shift'] });
    assert.deepEqual(await chosen(), names(1, 4));
    await page.getByText('4 selected').waitFor();
    // Backwards from there, on a tile's picture.
    await page.getByRole('button', { name: `Open ${order[0]}` }).click({ modifiers: ['Shift'] });
    assert.deepEqual(await chosen(), names(0, 4));
    assert.equal(await page.locator('.viewer').count(), 0, 'a Shift-click selects instead of opening');
    // A Shift-click that unticks unticks its range.
    await box(order[6]).click();
    await box(order[5]).click({ modifiers: ['Shift'] });
    assert.deepEqual(await chosen(), names(0, 6));
    await box(order[3]).click({ modifiers: ['Shift'] });
    assert.deepEqual(await chosen(), [...names(0, 2), order[6]].sort());
    await box(order[3]).click();
    await box(order[5]).click({ modifiers: ['Shift'] });
    assert.deepEqual(await chosen(), names(0, 6));

    // Esc while the confirmation asks leaves the selection as it is; then it clears it.
    await page.getByRole('button', { name: 'Delete selected' }).click();
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    assert.deepEqual(await chosen(), names(0, 6));
    await page.keyboard.press('Escape');
    await page.getByText('7 selected').waitFor({ state: 'detached' });
    assert.deepEqual(await chosen(), []);
    assert.equal((await app.api('GET', '/api/media?page_size=100')).body.data.total, 7, 'nothing was deleted');

    // Esc that closes the viewer leaves the selection too.
    await box(order[2]).click();
    await openFromLibrary(order[3]);
    await page.keyboard.press('Escape');
    await viewer().waitFor({ state: 'detached' });
    assert.deepEqual(await chosen(), [order[2]]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await chosen(), []);
  });

  it('draws a hairline around pictures on the light page, and none on the dark one', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { context, page: p } = await h.openPage(browser, app.origin, { colorScheme });
      await p.goto('/library');
      const thumb = tile('white.png', p).locator('.thumb.loaded');
      await thumb.waitFor();
      const edges = [await thumb.evaluate((el) => getComputedStyle(el, '::after').boxShadow)];
      await p.goto('/?q=white&type=image');
      const result = p.locator('button.result[aria-label="white.png"] .thumb.loaded');
      await result.waitFor();
      edges.push(await result.evaluate((el) => getComputedStyle(el, '::after').boxShadow));
      await result.click();
      edges.push(await picture(p).evaluate((el) => getComputedStyle(el).boxShadow));
      for (const edge of edges) {
        if (colorScheme === 'light') {
          assert.match(edge, /0px 0px 0px 1px/, `a one-pixel edge: ${edge}`);
          assert.ok(alpha(edge) > 0.05, `a visible edge: ${edge}`);
        } else assert.equal(alpha(edge), 0, `no edge in the dark: ${edge}`);
      }
      await context.close();
    }
  });

  it('writes screenshots of a zoomed picture with its information at both sizes in light and dark, accessible', async () => {
    fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
    const inaccessible = [];
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      for (const colorScheme of ['light', 'dark']) {
        const { context, page: p } = await h.openPage(browser, app.origin, { width, height, colorScheme });
        await openFromLibrary('big.jpg', p);
        const room = await stage(p).boundingBox();
        await p.getByRole('button', { name: 'Information' }).click();
        await p.locator('.info [data-row="file-size"]').waitFor();
        const fitted = await stage(p).boundingBox();
        assert.ok(fitted.width >= 300, `the picture keeps room beside the panel at ${width}: ${fitted.width}`);
        assert.ok(room.width > fitted.width);
        for (const key of ['+', '+', '+', 'ArrowLeft', 'ArrowUp']) await p.keyboard.press(key);
        assert.equal(await p.locator('.viewer .zoom.zoomed').count(), 1);
        await p.waitForTimeout(150);
        await p.screenshot({ path: path.join(h.SCREENSHOTS, `viewer-zoom-info-${width}x${height}-${colorScheme}.png`) });
        for (const problem of await h.accessibilityProblems(p)) inaccessible.push(`viewer ${width}x${height} ${colorScheme}: ${problem}`);
        // Nothing sticks out of the window.
        const overflow = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0, `${width}x${height} ${colorScheme} scrolls sideways by ${overflow}px`);
        await context.close();
      }
    }
    assert.deepEqual(inaccessible, []);
    assert.deepEqual(problems, [], 'no script errors on the way');
  });
});
