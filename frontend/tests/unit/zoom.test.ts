import { describe, expect, it } from 'vitest';
import { clampView, fitScale, isZoomed, panBy, toggleAt, wheelFactor, zoomAt, MAX_SCALE } from '../../src/lib/zoom';

const stage = { width: 1000, height: 600 };
const photo = { width: 4000, height: 3000 };
const panorama = { width: 8000, height: 2000 };
const small = { width: 200, height: 100 };

describe('fitScale', () => {
  it.each([
    ['a 12 MP photo, by its height', photo, 0.2],
    ['a panorama, by its width', panorama, 0.125],
    ['a small picture stays at its own size', small, 1],
    ['an unknown size', { width: 0, height: 0 }, 1],
  ])('%s', (_, picture, scale) => {
    expect(fitScale(picture, stage)).toBeCloseTo(scale);
  });
});

describe('zoomAt', () => {
  it('keeps the picture point under the pointer in place', () => {
    const at = { x: 300, y: -100 };
    const from = { scale: 0.5, x: 40, y: -20 };
    const to = zoomAt(from, 1, at, photo, stage);
    expect(to.scale).toBe(1);
    // The picture point under `at`, in picture pixels from its centre, is the same before and after.
    expect((at.x - to.x) / to.scale).toBeCloseTo((at.x - from.x) / from.scale);
    expect((at.y - to.y) / to.scale).toBeCloseTo((at.y - from.y) / from.scale);
  });

  it('stops at fit and at the closest look', () => {
    expect(zoomAt({ scale: 0.3, x: 0, y: 0 }, 0.01, { x: 0, y: 0 }, photo, stage).scale).toBeCloseTo(0.2);
    expect(zoomAt({ scale: 4, x: 0, y: 0 }, 100, { x: 0, y: 0 }, photo, stage).scale).toBe(MAX_SCALE);
  });
});

describe('clampView', () => {
  it.each([
    // At 1:1 a 4000 x 3000 photo reaches 1500 px beyond each side of a 1000 px wide stage.
    ['pulled past its left edge', { scale: 1, x: 5000, y: 0 }, { scale: 1, x: 1500, y: 0 }],
    ['pulled past its bottom edge', { scale: 1, x: 0, y: -9000 }, { scale: 1, x: 0, y: -1200 }],
    ['within bounds', { scale: 1, x: -700, y: 300 }, { scale: 1, x: -700, y: 300 }],
    ['at fit, centred', { scale: 0.2, x: 80, y: -30 }, { scale: 0.2, x: 0, y: 0 }],
  ])('a photo %s', (_, view, expected) => {
    const got = clampView(view, photo, stage);
    expect(got.scale).toBeCloseTo(expected.scale);
    expect(got.x).toBeCloseTo(expected.x);
    expect(got.y).toBeCloseTo(expected.y);
  });

  it('centres the short side of a panorama that is still narrower than the stage', () => {
    // At 0.25 the panorama is 2000 x 500: wider than the stage, but not as high.
    const got = clampView({ scale: 0.25, x: -200, y: 90 }, panorama, stage);
    expect(got.x).toBe(-200);
    expect(got.y).toBe(0);
  });
});

describe('toggleAt', () => {
  it('goes from fit to the picture\u2019s own pixels at the point clicked, and back', () => {
    const fit = { scale: 0.2, x: 0, y: 0 };
    const near = toggleAt(fit, { x: -400, y: 200 }, photo, stage);
    expect(near.scale).toBe(1);
    expect(isZoomed(near, photo, stage)).toBe(true);
    // The left part of the photo was clicked, so it comes into view: the picture moves right.
    expect(near.x).toBeGreaterThan(0);
    expect(toggleAt(near, { x: 0, y: 0 }, photo, stage)).toEqual({ scale: 0.2, x: 0, y: 0 });
  });

  it('doubles a picture that fits at its own size', () => {
    expect(toggleAt({ scale: 1, x: 0, y: 0 }, { x: 0, y: 0 }, small, stage).scale).toBe(2);
  });
});

it('pans within bounds only', () => {
  const view = { scale: 1, x: 1400, y: 0 };
  expect(panBy(view, 500, 0, photo, stage).x).toBe(1500);
  expect(panBy(view, -500, 0, photo, stage).x).toBe(900);
});

it('zooms in on a wheel turned away from the reader and out on one turned towards, by lines or pixels alike', () => {
  expect(wheelFactor(-100, 0)).toBeGreaterThan(1);
  expect(wheelFactor(100, 0)).toBeLessThan(1);
  expect(wheelFactor(-3, 1)).toBeCloseTo(wheelFactor(-48, 0));
  expect(wheelFactor(-100, 0) * wheelFactor(100, 0)).toBeCloseTo(1);
});
