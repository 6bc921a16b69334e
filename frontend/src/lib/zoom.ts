// Zoom and pan of a picture on a stage: the picture's scale and where its centre stands, measured
// from the stage's centre. Pure functions, so that the viewer only feeds in sizes and gestures.

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

/** The scale of the picture, and its centre's offset from the stage's centre in screen pixels. */
export interface View extends Point {
  scale: number;
}

/** How far the keys and buttons zoom in one step. */
export const ZOOM_STEP = 1.25;
/** The closest look, as a scale of the picture's own pixels. */
export const MAX_SCALE = 8;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** The whole picture on the stage, never enlarged past its own pixels. 1 until both sizes are known. */
export function fitScale(picture: Size, stage: Size): number {
  if (!(picture.width > 0 && picture.height > 0 && stage.width > 0 && stage.height > 0)) return 1;
  return Math.min(1, stage.width / picture.width, stage.height / picture.height);
}

export const fitView = (picture: Size, stage: Size): View => ({ scale: fitScale(picture, stage), x: 0, y: 0 });

/**
 * Keeps a view within bounds: the scale between fit and MAX_SCALE, a side narrower than the stage
 * centred, and a wider side never pulled far enough to show a gap at its edge.
 */
export function clampView(view: View, picture: Size, stage: Size): View {
  const fit = fitScale(picture, stage);
  const scale = clamp(view.scale, fit, Math.max(MAX_SCALE, fit));
  const reach = (side: number, room: number) => Math.max(0, (side * scale - room) / 2);
  const rx = reach(picture.width, stage.width);
  const ry = reach(picture.height, stage.height);
  return { scale, x: clamp(view.x, -rx, rx), y: clamp(view.y, -ry, ry) };
}

/** Larger than fit: the picture can be panned, and the arrow keys pan instead of stepping. */
export const isZoomed = (view: View, picture: Size, stage: Size) => view.scale > fitScale(picture, stage) * 1.0001;

/** Zooms to `scale`, keeping the point of the picture under `at` (from the stage's centre) where it is. */
export function zoomAt(view: View, scale: number, at: Point, picture: Size, stage: Size): View {
  const target = clampView({ ...view, scale }, picture, stage).scale;
  const k = target / view.scale;
  return clampView({ scale: target, x: at.x - (at.x - view.x) * k, y: at.y - (at.y - view.y) * k }, picture, stage);
}

/** Moves the picture by (dx, dy) screen pixels, within bounds. */
export const panBy = (view: View, dx: number, dy: number, picture: Size, stage: Size): View =>
  clampView({ ...view, x: view.x + dx, y: view.y + dy }, picture, stage);

/**
 * What a double click does: from fit to the picture's own pixels (twice the fit for a picture
 * that fits at its own size) at the point clicked; from any closer look back to fit.
 */
export function toggleAt(view: View, at: Point, picture: Size, stage: Size): View {
  if (isZoomed(view, picture, stage)) return fitView(picture, stage);
  const fit = fitScale(picture, stage);
  return zoomAt(view, fit < 1 ? 1 : fit * 2, at, picture, stage);
}

/** The zoom factor of one wheel event: a notch of about 100 pixels zooms by about 16 %. */
export function wheelFactor(deltaY: number, deltaMode: number): number {
  const pixels = deltaMode === 1 ? deltaY * 16 : deltaMode === 2 ? deltaY * 400 : deltaY;
  return Math.exp(-clamp(pixels, -300, 300) * 0.0015);
}
