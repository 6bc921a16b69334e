// Client-side routes with real URLs: reload, back and forward work because the server answers
// every non-API path with index.html.

export type PageName = 'search' | 'library' | 'imports' | 'settings';

const PATHS: Record<string, PageName> = {
  '/': 'search',
  '/library': 'library',
  '/imports': 'imports',
  '/settings': 'settings',
};

export const pagePath = (page: PageName) => Object.keys(PATHS).find((p) => PATHS[p] === page) ?? '/';

const normalPath = (pathname: string) => pathname.replace(/\/+$/, '') || '/';

// A path that names no page (an old bookmark, a typo) shows the search page under its own URL.
if (!(normalPath(window.location.pathname) in PATHS)) history.replaceState(null, '', '/');

let location_ = $state(new URL(window.location.href));

window.addEventListener('popstate', () => {
  location_ = new URL(window.location.href);
});

export const route = {
  get page(): PageName {
    return PATHS[normalPath(location_.pathname)] ?? 'search';
  },
  get query(): URLSearchParams {
    return location_.searchParams;
  },
};

/** Goes to a URL of this site; `replace` keeps the history entry (typing in the search field). */
export function navigate(href: string, { replace = false } = {}): void {
  const next = new URL(href, window.location.href);
  if (next.href === window.location.href) return;
  if (replace) history.replaceState(null, '', next);
  else history.pushState(null, '', next);
  location_ = next;
  if (!replace) window.scrollTo(0, 0);
}

/** Lets plain links navigate inside the page; modified clicks keep their browser meaning. */
export function linkClick(event: MouseEvent): void {
  const anchor = event.currentTarget as HTMLAnchorElement;
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  event.preventDefault();
  navigate(anchor.href);
}
