'use strict';

// The whole page is a function of `state`: views turn it into markup text,
// `render` swaps the root's content, and one delegated listener per event
// type turns user input into state changes and native command calls.

/* ==================================================================== */
/* State                                                                 */
/* ==================================================================== */

const state = {
  view: 'boot',          // "boot" | "login" | "shell"
  page: 'builds',        // "builds" | "streams" | "commit" | "detail"
  server: '',
  buildRoot: '',
  user: '',
  game: '',
  games: [],
  data: null,            // the Dashboard of the selected game, null until it arrives
  loading: false,
  q: '',
  streamFilter: '',
  // dest: the chosen target's name ('' for a pinned copy); destPath: where its folder would lie
  detail: null,          // { key, platform, dest, destPath }
  plans: new Map(),      // build id -> "loading" | TransferPlan | { error }; replaced, never cleared
  chainPlat: '',
  transfer: null,        // the one running fetch, stage or publish
  commit: {
    path: '',
    staged: null,
    form: { platform: '', version: '', rev: '', config: '', stream: '', note: '', pinned: false },
    done: null,
  },
  loginMethod: 'token',  // "token" | "p4"
  loginError: '',
  busy: false,
  settingsOpen: false,
  editDesc: null,        // { name, value }
  storage: null,         // null | "loading" | StorageInfo
  toast: null,           // { message, error }
};

const root = document.getElementById('root');
// The page draws its own window buttons only where the system draws none
// over the title bar: on Windows, and where the host says its window has
// none (the Linux shell's).
const drawsWindowControls = navigator.userAgent.includes('Windows') ||
  Boolean(window.kovraHost && window.kovraHost.window && window.kovraHost.window.pageDrawsControls === true);
let toastTimer = 0;
let progressFrameHandle = 0;
let renderFrameHandle = 0;
// A render replaces the element under the pointer; while a button is held
// on the page that would swallow the click, so the render waits for the
// release.
let pointerHeld = false;
let renderWaitsForRelease = false;

/* ==================================================================== */
/* Escaping and formatting                                               */
/* ==================================================================== */

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', "'": '&#039;', '"': '&quot;' };

// Every value from the user, the server or the native side goes through
// here before it is placed in markup, attributes included.
function escape(value) {
  return String(value ?? '').replace(/[&<>'"]/g, (c) => ESCAPES[c]);
}

function icon(name, size = 17) {
  return `<svg width="${size}" height="${size}" aria-hidden="true"><use href="#i-${name}"></use></svg>`;
}

function logo() {
  return '<div class="logo"><svg viewBox="0 0 22 22" aria-hidden="true">' +
    '<path fill="currentColor" d="M11 1.5l8.5 4.75v9.5L11 20.5l-8.5-4.75v-9.5z"/>' +
    '<circle cx="11" cy="11" r="2.6"/></svg><span>kovra</span></div>';
}

function cardView(body) {
  return `<div class="login"><div class="login-card">${logo()}${body}</div></div>`;
}

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

// The same thresholds and decimals as the native side; toFixed rounds an
// exact half upwards.
function size(n) {
  const v = Number(n ?? 0) || 0;
  if (v >= GIB) return `${(v / GIB).toFixed(2)} GiB`;
  if (v >= MIB) return `${(v / MIB).toFixed(1)} MiB`;
  if (v >= KIB) return `${(v / KIB).toFixed(1)} KiB`;
  return `${Math.trunc(v)} B`;
}

function age(ts) {
  const m = Math.max(0, Math.floor((Date.now() / 1000 - Number(ts)) / 60));
  if (m < 60) return `${m}m ago`;
  if (m < 1440) return `${Math.floor(m / 60)}h ago`;
  return `${Math.floor(m / 1440)}d ago`;
}

function fmtDate(ts) {
  return new Date(Number(ts) * 1000).toLocaleString(undefined, {
    month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit',
  });
}

function short(id) {
  return String(id ?? '').slice(0, 10);
}

function initials(name) {
  const words = String(name ?? '').trim().split(/[\s._-]+/).filter(Boolean);
  let out;
  if (words.length >= 2) out = Array.from(words[0])[0] + Array.from(words[1])[0];
  else if (words.length === 1) out = Array.from(words[0]).slice(0, 2).join('');
  else out = '?';
  return out.toUpperCase();
}

function serverHost() {
  return state.server.replace(/^https?:\/\//, '');
}

const FIXED_STREAM_COLORS = { live: '#37d39a', rc: '#5b8cff', dev: '#ffae4d', nightly: '#ffae4d' };
const STREAM_PALETTE = ['#c77dff', '#5b8cff', '#ff8fb0', '#37d39a'];

function streamColor(name) {
  const text = String(name ?? '');
  if (Object.hasOwn(FIXED_STREAM_COLORS, text)) return FIXED_STREAM_COLORS[text];
  let h = 0;
  for (const ch of text) h = (Math.imul(h, 31) + ch.codePointAt(0)) | 0;
  return STREAM_PALETTE[Math.abs(h) % STREAM_PALETTE.length];
}

function copyText(text) {
  const fallback = () => {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    try { document.execCommand('copy'); } catch (_) { /* nothing more to try */ }
    area.remove();
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).catch(fallback);
  } else {
    fallback();
  }
}

/* ==================================================================== */
/* Host bridge                                                           */
/* ==================================================================== */

// The shell injects `kovraHost` before this script runs. All use of it goes
// through the functions of this section.
const host = window.kovraHost || null;
const hostInvoke = host && typeof host.invoke === 'function' ? host.invoke : null;

// A failed command always reaches the page as its error text.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function invoke(name, args) {
  return hostInvoke(name, args).catch((error) => { throw errorText(error); });
}

function listen(event, handler) {
  host.listen(event, handler).catch(() => {});
}

function eventPayload(event) {
  return event && typeof event === 'object' ? event.payload : undefined;
}

async function pickFolder() {
  const path = await host.pickFolder();
  return typeof path === 'string' && path !== '' ? path : null;
}

function confirmQuestion(question) {
  return host.confirm(question).then((yes) => yes === true);
}

function windowOp(name) {
  const op = host.window && host.window[name];
  if (typeof op === 'function') op().catch(() => {});
}

// The calls of an earlier page of this window that it did not live to see
// answered (its web process died): they run on in the native side, and this
// page can take one over and get its answer.
async function lostCalls() {
  if (typeof host.lostCalls !== 'function') return [];
  try {
    const calls = await host.lostCalls();
    return Array.isArray(calls) ? calls : [];
  } catch (error) {
    return [];
  }
}

function adoptCall(id) {
  return host.adopt(id).catch((error) => { throw errorText(error); });
}

const HOST_EVENTS = {
  progress: 'op-progress',
  dragEnter: 'file-drag-enter',
  dragLeave: 'file-drag-leave',
  drop: 'file-drop',
};

/* ==================================================================== */
/* Render and partial updates                                            */
/* ==================================================================== */

// Draws at once, unless a pointer button is held on the page; a render
// asked for by `requestRender` and not drawn yet is then not needed.
function render() {
  if (pointerHeld) {
    renderWaitsForRelease = true;
    return;
  }
  if (renderFrameHandle) {
    cancelAnimationFrame(renderFrameHandle);
    renderFrameHandle = 0;
  }
  const field = focusedField();
  const places = scrollPlaces();
  const before = drawnPage;
  let view;
  if (state.view === 'login') view = loginView();
  else if (state.view === 'shell') view = shellView();
  else view = cardView(`<p>Connecting to ${escape(state.server)}…</p>`);
  let html = `${titlebarView()}<div class="frame">${view}</div>`;
  if (state.toast) {
    html += `<div class="toast${state.toast.error ? ' error' : ''}">${escape(state.toast.message)}</div>`;
  }
  root.innerHTML = html;
  restoreScrollPlaces(places);
  if (field) restoreField(field);
  placeFocus(before);
  keepPlace();
}

// Where the user is, kept in the address's fragment: a page loaded again
// after its web process died comes back there (`restorePlace`).
function placeText() {
  if (state.view !== 'shell') return '';
  const place = { page: state.page };
  if (state.detail) place.detail = { key: state.detail.key, platform: state.detail.platform, dest: state.detail.dest };
  if (state.streamFilter) place.streamFilter = state.streamFilter;
  if (state.commit.path) place.commit = { path: state.commit.path, staged: state.commit.staged };
  return encodeURIComponent(JSON.stringify(place));
}

function keepPlace() {
  // Booting, the page has not taken its place yet.
  if (state.view === 'boot') return;
  const text = placeText();
  if (location.hash.slice(1) === text) return;
  history.replaceState(null, '', text ? `#${text}` : location.pathname);
}

function restorePlace() {
  let place;
  try {
    place = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  } catch (error) {
    return;
  }
  if (!place || typeof place !== 'object') return;
  const text = (value) => (typeof value === 'string' ? value : '');
  const d = place.detail;
  if (place.page === 'detail' && d && typeof d === 'object') {
    state.page = 'detail';
    state.detail = { key: text(d.key), platform: text(d.platform), dest: text(d.dest), destPath: '' };
  } else if (PAGES.some((p) => p.id === place.page)) {
    state.page = place.page;
  }
  state.streamFilter = text(place.streamFilter);
  const c = place.commit;
  if (c && typeof c === 'object' && text(c.path)) {
    state.commit.path = c.path;
    state.commit.staged = c.staged && typeof c.staged === 'object' ? c.staged : null;
  }
}

// The settings dialog holds the focus while it is open; a sign-in form
// just shown takes it in its first empty field.
function placeFocus(before) {
  if (state.view === 'shell' && state.settingsOpen) {
    const modal = root.querySelector('.modal');
    if (modal && !modal.contains(document.activeElement)) modal.focus({ preventScroll: true });
  } else if (state.view === 'login' && before !== 'login') {
    const form = loginForm();
    const empty = form && Array.from(form.querySelectorAll('input')).find((e) => !e.disabled && e.value === '');
    if (empty) empty.focus();
  }
}

// The page a render draws in the main pane: while it stays the same, the
// pane keeps its scroll position; another page starts at its top.
function mainPage() {
  if (state.view !== 'shell') return state.view;
  if (state.page === 'detail') return `detail\n${state.detail ? state.detail.key : ''}`;
  if (state.page === 'builds') return `builds\n${state.game}\n${state.streamFilter}`;
  return `${state.page}\n${state.game}`;
}

// The other scrolled containers keep their position whenever they are
// drawn again.
const SCROLLERS = ['.sidebar__list', '.activity', '.modal-wrap', '.modal', '.modal__list'];
let drawnPage = '';
// Where the list stood when a build's detail replaced it, for the way back.
let listPlace = null;
let returningToList = false;

// Where the last render left the scrolled containers, until the next
// display frame: a render that follows another within one frame takes them
// from here, as reading them from the page would lay out markup that is
// about to be replaced.
let placesLeft = null;
let placesFrameHandle = 0;

function scrollPlaces() {
  if (placesLeft) return placesLeft;
  const places = new Map();
  for (const css of ['.main', ...SCROLLERS]) {
    const el = root.querySelector(css);
    if (el) places.set(css, el.scrollTop);
  }
  return places;
}

function keepPlacesUntilFrame(places) {
  placesLeft = places;
  if (placesFrameHandle) return;
  placesFrameHandle = requestAnimationFrame(() => {
    placesFrameHandle = 0;
    placesLeft = null;
  });
}

// A user's scroll between two renders of one frame counts.
function onScrolled() {
  placesLeft = null;
}

function restoreScrollPlaces(places) {
  const page = mainPage();
  const main = root.querySelector('.main');
  let top = 0;
  if (page === drawnPage) {
    top = places.get('.main') || 0;
  } else if (state.page === 'detail' && drawnPage.startsWith('builds\n')) {
    listPlace = { page: drawnPage, top: places.get('.main') || 0 };
  } else if (listPlace && listPlace.page === page && returningToList) {
    top = listPlace.top;
  }
  if (state.page !== 'detail') listPlace = null;
  returningToList = false;
  drawnPage = page;
  // A fresh container starts at its top: setting 0 would only force a
  // layout. What is set is read back at once (the layout is fresh then),
  // as the container may be shorter than the place.
  const left = new Map();
  if (main) {
    if (top) main.scrollTop = top;
    left.set('.main', top ? main.scrollTop : 0);
  }
  for (const css of SCROLLERS) {
    const el = root.querySelector(css);
    if (!el) continue;
    const place = places.get(css) || 0;
    if (place) el.scrollTop = place;
    left.set(css, place ? el.scrollTop : 0);
  }
  keepPlacesUntilFrame(left);
}

// For answers that arrive on their own (prices, destinations, timers):
// however many ask within one display frame, the page is drawn once.
function requestRender() {
  if (renderFrameHandle) return;
  renderFrameHandle = requestAnimationFrame(() => {
    renderFrameHandle = 0;
    render();
  });
}

// Nothing the page asked for is still to be drawn: no price on its way, no
// render waiting for a frame or for a pressed button's release.
function pageSettled() {
  return !Array.from(state.plans.values()).includes('loading') && renderFrameHandle === 0 && !renderWaitsForRelease;
}

function onPointerDown() {
  pointerHeld = true;
}

// The release comes before its click; drawing on the next frame lets the
// click reach the element that was pressed.
function onPointerReleased(event) {
  if (!pointerHeld || (event.type === 'pointermove' && event.buttons !== 0)) return;
  pointerHeld = false;
  if (renderWaitsForRelease) {
    renderWaitsForRelease = false;
    requestRender();
  }
}

// The field being typed in, told apart from the others by what the views
// draw on it, so that its successor can be found after a render.
function fieldKey(el) {
  const form = el.closest('form');
  const d = el.dataset;
  return [el.tagName, el.type, el.id, el.name, el.getAttribute('role'), d.input, d.field, d.change, d.action, d.key,
    d.platform, d.stream, d.id, d.path, d.page, d.method, form ? form.dataset.submit : '', form ? form.dataset.stream : ''].join('\n');
}

// Buttons and the page's other focusable elements keep the focus through a
// render as fields do, so that a keyboard user stays where they were.
const FOCUSABLE = 'input, textarea, select, button, [tabindex]';

function focusedField() {
  const el = document.activeElement;
  if (!el || !root.contains(el) || !el.matches(FOCUSABLE)) return null;
  const text = typeof el.selectionStart === 'number';
  return {
    key: fieldKey(el), text, value: el.value,
    start: text ? el.selectionStart : 0, end: text ? el.selectionEnd : 0,
    direction: text ? el.selectionDirection : 'none', scrollLeft: el.scrollLeft, scrollTop: el.scrollTop,
  };
}

// Every field the user types in keeps its text in the state, so the render
// has drawn it again; the caret goes back only into the same text.
function restoreField(field) {
  const el = Array.from(root.querySelectorAll(FOCUSABLE)).find((e) => fieldKey(e) === field.key);
  if (!el || el.disabled) return;
  el.focus({ preventScroll: true });
  if (field.text && el.value === field.value) {
    el.setSelectionRange(field.start, field.end, field.direction);
    el.scrollLeft = field.scrollLeft;
    el.scrollTop = field.scrollTop;
  }
}

// Typing in the search field redraws the list only, so the field keeps focus.
function onSearchInput(el) {
  state.q = el.value;
  const rows = document.getElementById('rows');
  if (rows) rows.outerHTML = rowsView();
}

// In-place updates set text and sizes, never markup.
function setText(id, text) {
  const el = document.getElementById(id);
  if (el && el.textContent !== text) el.textContent = text;
}

function setWidth(id, pct) {
  const el = document.getElementById(id);
  if (!el) return;
  const width = `${pct}%`;
  if (el.style.width !== width) el.style.width = width;
}

/* ==================================================================== */
/* Loaders                                                               */
/* ==================================================================== */

async function loadGames() {
  try {
    const games = await invoke('list_games');
    state.games = Array.isArray(games) ? games : [];
    if (state.games.length > 0 && !state.games.includes(state.game)) {
      state.game = state.games[0];
      invoke('set_game', { game: state.game }).catch(() => {});
    }
  } catch (error) {
    toast(`could not load games: ${error}`, true);
  }
}

async function loadDashboard() {
  state.loading = true;
  state.plans = new Map();
  render();
  try {
    state.data = await invoke('refresh');
  } catch (error) {
    if (!state.data) state.data = { streams: [], history: [], builds: [], targets: [] };
    toast(`could not load builds: ${error}`, true);
  }
  state.loading = false;
  render();
}

function switchGame(game) {
  state.game = game;
  state.streamFilter = '';
  state.q = '';
  if (state.page === 'detail') state.page = 'builds';
  state.detail = null;
  state.data = null;
  state.commit.path = '';
  state.commit.staged = null;
  state.commit.done = null;
  // Sent before the reload's refresh, which the native side answers in order.
  invoke('set_game', { game }).catch((error) => toast(error, true));
  loadDashboard();
}

/* ==================================================================== */
/* Dashboard model and prices                                            */
/*                                                                       */
/* What every page derives from the dashboard: build groups, stream      */
/* membership and chains, the checkouts, and the fetch price cache.      */
/* Views read the dashboard only through the functions of this section.  */
/* ==================================================================== */

// A dashboard list, empty while there is no dashboard.
function dashboardList(key) {
  const list = state.data && state.data[key];
  return Array.isArray(list) ? list : [];
}

function dashboardBuilds() {
  return dashboardList('builds');
}

function dashboardStreams() {
  return dashboardList('streams');
}

function dashboardHistory() {
  return dashboardList('history');
}

function dashboardEvents() {
  return dashboardList('events');
}

function targets() {
  return dashboardList('targets');
}

function groupKey(b) {
  if (b.version) return `v:${b.version}`;
  if (b.rev) return `r:${b.rev}`;
  return `id:${b.id}`;
}

// Newest first; groups of equal time keep the order of their first member.
function groupBuilds(builds) {
  const byKey = new Map();
  for (const b of builds) {
    const key = groupKey(b);
    let g = byKey.get(key);
    if (!g) {
      g = { key, version: b.version || '', rev: b.rev || '', uploadedBy: b.uploaded_by || '', createdAt: 0, builds: [] };
      byKey.set(key, g);
    }
    g.builds.push(b);
    g.createdAt = Math.max(g.createdAt, Number(b.created_at) || 0);
  }
  return Array.from(byKey.values()).sort((a, b) => b.createdAt - a.createdAt);
}

// Map.set only where the key is new, so each lookup answers what a search
// in the list's order would find first.
function firstByKey(items, keyOf) {
  const map = new Map();
  for (const item of items) {
    const key = keyOf(item);
    if (!map.has(key)) map.set(key, item);
  }
  return map;
}

const pointerKey = (name, platform) => `${name}\n${platform}`;

// Every render asks the same questions of one dashboard, so the answers are
// worked out once and kept on the dashboard itself: a new dashboard comes
// without them.
const DERIVED = Symbol('derived');

function derived() {
  const data = state.data;
  if (data && Object.hasOwn(data, DERIVED)) return data[DERIVED];
  const groups = groupBuilds(dashboardBuilds());
  const groupById = new Map();
  for (const g of groups) for (const b of g.builds) if (!groupById.has(b.id)) groupById.set(b.id, g);
  const model = {
    groups,
    groupByKey: firstByKey(groups, (g) => g.key),
    groupById,
    buildById: firstByKey(dashboardBuilds(), (b) => b.id),
    pointers: firstByKey(dashboardStreams(), (s) => pointerKey(s.name, s.platform)),
    checkouts: null,
  };
  if (data) Object.defineProperty(data, DERIVED, { value: model });
  return model;
}

function allGroups() {
  return derived().groups;
}

function findGroup(key) {
  return derived().groupByKey.get(key);
}

function groupOfBuild(id) {
  return derived().groupById.get(id);
}

function buildById(id) {
  return derived().buildById.get(id);
}

// The current pointer of a stream on one platform.
function streamPointer(name, platform) {
  return derived().pointers.get(pointerKey(name, platform));
}

function headlineBuild(group) {
  return group.builds.find((b) => !b.broken) || group.builds[0];
}

function streamsOf(ids) {
  const set = new Set(ids);
  const seen = new Map();
  for (const s of dashboardStreams()) {
    if (set.has(s.build_id) && !seen.has(s.name)) seen.set(s.name, true);
  }
  for (const h of dashboardHistory()) {
    if (set.has(h.build_id) && !seen.has(h.name)) seen.set(h.name, false);
  }
  return Array.from(seen, ([name, tip]) => ({ name, tip }));
}

function groupStreams(group) {
  return streamsOf(group.builds.map((b) => b.id));
}

function buildStreams(build) {
  return streamsOf([build.id]);
}

function streamTip(name, platform) {
  const s = streamPointer(name, platform);
  return s ? s.build_id : undefined;
}

function chainFor(name, platform) {
  const chain = [];
  const s = streamPointer(name, platform);
  if (s) chain.push({ id: s.build_id, at: Number(s.updated_at) });
  const past = dashboardHistory()
    .filter((h) => h.name === name && h.platform === platform)
    .sort((a, b) => Number(b.set_at) - Number(a.set_at));
  for (const h of past) {
    if (!chain.some((c) => c.id === h.build_id)) chain.push({ id: h.build_id, at: Number(h.set_at) });
  }
  return chain;
}

function streamPlatforms(name) {
  const out = [];
  for (const s of dashboardStreams()) {
    if (s.name === name && !out.includes(s.platform)) out.push(s.platform);
  }
  return out;
}

// A path's components as the command layer compares places: empty ones and
// "." after the first left out.
function placeParts(path) {
  const text = String(path);
  const parts = text.split('/').filter((p, i) => p !== '' && (p !== '.' || (i === 0 && !text.startsWith('/'))));
  return { absolute: text.startsWith('/'), parts };
}

// Whether a fetch would write this checkout's folder now: it lies below the
// current build root. The names below the root come from the checkout's own
// game, platform and name (a stream's folder, or "builds" and the id's
// folder for a pinned copy), which every checkout of that name and platform
// shares; only the root tells them apart.
function atBuildRoot(target) {
  const root = placeParts(state.buildRoot.trim());
  if (!root.absolute && root.parts.length === 0) return false;
  const place = placeParts(target.path);
  const below = String(target.name).startsWith('build:') ? 4 : 3;
  if (place.absolute !== root.absolute || place.parts.length !== root.parts.length + below) return false;
  return root.parts.every((p, i) => p === place.parts[i]);
}

// Where a fetch of this checkout's name and platform writes now: the same
// names below the current build root.
function currentPlace(target) {
  const below = String(target.name).startsWith('build:') ? 4 : 3;
  const top = state.buildRoot.trim().replace(/\/+$/, '');
  return [top, ...placeParts(target.path).parts.slice(-below)].join('/');
}

// The checkout of each name (a stream, or "build:" and an id) and platform.
// Checkouts of an earlier build root stay recorded, so one name and platform
// can have several: the one where a fetch would write now is the checkout,
// else the one recorded last. Depends on the build root as well as the
// dashboard, so it is kept with the root it was worked out for.
function checkoutsByName() {
  const d = derived();
  if (!d.checkouts || d.checkouts.root !== state.buildRoot) {
    const byName = new Map();
    for (const t of targets()) {
      const key = pointerKey(t.name, t.platform);
      const chosen = byName.get(key);
      if (!chosen || !atBuildRoot(chosen)) byName.set(key, t);
    }
    const list = targets().filter((t) => byName.get(pointerKey(t.name, t.platform)) === t);
    d.checkouts = { root: state.buildRoot, byName, list };
  }
  return d.checkouts;
}

function checkoutOf(name, platform) {
  return checkoutsByName().byName.get(pointerKey(name, platform));
}

// Every checkout that is the one of its name and platform, in the dashboard's
// order.
function checkouts() {
  return checkoutsByName().list;
}

// A checkout of b's platform whose stream has moved on to b.
function behindTarget(b) {
  return checkouts().find((t) =>
    t.platform === b.platform && t.build_id !== b.id && streamTip(t.name, b.platform) === b.id);
}

function groupUpdateAvailable(group) {
  return group.builds.some((b) => behindTarget(b) !== undefined);
}

function groupTarget(group) {
  const ids = new Set(group.builds.map((b) => b.id));
  return checkouts().find((t) => ids.has(t.build_id));
}

// Whether the running transfer fetches this build (on `platform`, when given).
function isFetching(id, platform) {
  const t = state.transfer;
  return Boolean(t) && t.kind === 'fetch' && t.buildId === id && (platform === undefined || t.platform === platform);
}

function ensurePlan(build) {
  if (!build) return;
  const plans = state.plans;
  if (plans.has(build.id)) return;
  plans.set(build.id, 'loading');
  invoke('preflight', { buildId: build.id }).then(
    (plan) => { plans.set(build.id, plan); },
    (error) => { plans.set(build.id, { error: errorText(error) }); },
  ).then(() => { if (state.plans === plans) requestRender(); });
}

function planOf(build) {
  return build ? state.plans.get(build.id) : undefined;
}

function planKnown(plan) {
  return plan !== undefined && plan !== 'loading' && plan.error === undefined;
}

// In integers: a float quotient drops exact halves (29 of 200 is 14.4999…%).
function localShare(plan) {
  const total = Number(plan.total_chunks) || 0;
  if (total === 0) return 0;
  const twice = 200 * (total - (Number(plan.missing_chunks) || 0)) + total;
  return (twice - twice % (2 * total)) / (2 * total);
}

/* ==================================================================== */
/* Notices, transfers and window controls                                */
/* ==================================================================== */

function toast(message, error = false) {
  state.toast = { message: String(message), error: Boolean(error) };
  render();
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    state.toast = null;
    requestRender();
  }, 5000);
}

const PHASE_LABELS = { download: 'Downloading', install: 'Installing', chunk: 'Chunking', upload: 'Uploading' };

function progressPct(p) {
  const total = Number(p.total) || 0;
  if (total === 0) return 0;
  return Math.min(100, (Number(p.done) || 0) / total * 100);
}

function shownPct(p) {
  return p.shown !== undefined ? p.shown : progressPct(p);
}

function progressLabel(p) {
  const phase = Object.hasOwn(PHASE_LABELS, p.phase) ? PHASE_LABELS[p.phase] : 'Working';
  return `${phase} · ${Math.floor(shownPct(p))}%`;
}

function progressBytes(p) {
  if (!Number(p.total)) return 'starting…';
  return `${size(p.done)} of ${size(p.total)}`;
}

function progressRow(p) {
  return '<div class="fetchrow"><div class="prog">' +
    '<div class="prog__head">' +
    `<span class="fetchrow__big" id="op-label">${escape(progressLabel(p))}</span>` +
    `<span class="prog__label" id="op-bytes">${escape(progressBytes(p))}</span>` +
    '</div>' +
    `<div class="prog__bar"><div class="prog__fill" id="op-bar" style="width:${shownPct(p)}%"></div></div>` +
    '</div>' +
    '<button type="button" class="btn btn--ghost" id="op-cancel" data-action="cancel-op">Cancel</button>' +
    '</div>';
}

// The one way a transfer runs: its record shows at once, the command runs,
// a cancel gets its own notice and any other failure its text, and the
// record goes once the command has answered. `call` invokes the command
// (written out at each caller, so that every command the page calls is named
// where it is called), `answered` takes the answer while the record is still
// there, `failed` is told of a failure.
async function runTransfer(record, call, cancel, answered, failed = () => {}) {
  state.transfer = record;
  render();
  try {
    answered(await call());
  } catch (error) {
    const text = errorText(error);
    failed();
    if (text.includes(cancel.text)) toast(cancel.notice);
    else toast(text, true);
  }
  state.transfer = null;
}

// A fetch, stage or publish that an earlier page of this window started and
// did not live to see end: shown again and followed to its answer as if this
// page had started it.
async function resumeLostTransfer() {
  const resumers = { fetch: resumeFetch, stage: resumeStage, publish: resumePublish };
  const lost = (await lostCalls()).filter((c) => Object.hasOwn(resumers, c.command) && c.args &&
    typeof c.args === 'object');
  const call = lost[lost.length - 1];
  if (!call || state.transfer || state.view !== 'shell') return;
  await resumers[call.command](call.args, () => adoptCall(call.id));
}

// The small bar and Cancel of a row or card whose build is being fetched.
function transferBar(t) {
  return `<div class="qa"><div class="qa__bar"><div class="qa__fill" id="row-fill" style="width:${shownPct(t)}%"></div></div>` +
    `${qaButton(' qa__btn--danger', 'Cancel', 'cancel-op', '', 'x')}</div>`;
}

// How a checkout's buttons look: icons with tooltips in rows and cards,
// labelled ghost buttons in the detail page's panel.
const ICON_BUTTONS = { box: 'qa', button: qaButton, danger: ' qa__btn--danger', remove: 'Delete checkout' };
const PANEL_BUTTONS = { box: 'fetchrow__actions', button: ghostButton, danger: ' btn--danger', remove: 'Delete' };

// A checkout's actions: open its folder, the fetch button given, delete it.
function checkoutButtons(path, fetchButton, look = ICON_BUTTONS) {
  const p = `data-path="${escape(path)}"`;
  return `<div class="${look.box}">` + look.button('', 'Open folder', 'open-checkout', p, 'folder') + fetchButton +
    look.button(look.danger, look.remove, 'delete-checkout', p, 'x') + '</div>';
}

// Only the three progress figures are taken from the event: its other keys
// must not change which transfer the page thinks is running.
function onProgress(event) {
  const t = state.transfer;
  if (!t) return;
  const payload = eventPayload(event);
  if (!payload || typeof payload !== 'object') return;
  for (const key of ['phase', 'done', 'total']) {
    if (Object.hasOwn(payload, key)) t[key] = payload[key];
  }
  animateProgress();
}

function animateProgress() {
  if (progressFrameHandle) return;
  progressFrameHandle = requestAnimationFrame(progressFrame);
}

// One frame of easing: moves `shown` toward the reported figure and writes
// the few bars and labels that show it, without a render.
function progressFrame() {
  progressFrameHandle = 0;
  const t = state.transfer;
  if (!t) return;
  const target = progressPct(t);
  if (t.shown === undefined) t.shown = 0;
  if (target < t.shown - 10) t.shown = target;
  else t.shown += (target - t.shown) * 0.12;
  if (Math.abs(target - t.shown) < 0.05) t.shown = target;
  setWidth('tb-fill', t.shown);
  setText('tb-label', `${t.label} · ${Math.floor(t.shown)}%`);
  setWidth('op-bar', t.shown);
  setText('op-label', progressLabel(t));
  setText('op-bytes', progressBytes(t));
  setWidth('row-fill', t.shown);
  progressFrameHandle = requestAnimationFrame(progressFrame);
}

function gotoTransfer() {
  const t = state.transfer;
  if (!t || !state.data) return;
  if (t.kind !== 'fetch') {
    state.page = 'commit';
    state.detail = null;
    render();
    return;
  }
  const group = findGroup(t.key);
  if (!group) return;
  state.page = 'detail';
  state.detail = { key: t.key, platform: t.platform, dest: t.dest, destPath: '' };
  ensureDest(detailBuild(group));
  render();
}

async function cancelOp() {
  const button = document.getElementById('op-cancel');
  if (button) {
    button.disabled = true;
    button.textContent = 'Cancelling…';
  }
  try {
    await invoke('cancel_op');
  } catch (error) {
    toast(error, true);
  }
}

function onDragEnter() {
  const zone = document.getElementById('dropzone');
  if (zone) zone.classList.add('dropzone--over');
}

function onDragLeave() {
  const zone = document.getElementById('dropzone');
  if (zone) zone.classList.remove('dropzone--over');
}

function onDrop(event) {
  onDragLeave();
  const payload = eventPayload(event);
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  const path = paths[0];
  if (typeof path !== 'string' || path === '') return;
  if (state.view !== 'shell' || state.page !== 'commit' || state.transfer) return;
  stageFolder(path);
}

/* ==================================================================== */
/* Title bar and shell frame                                             */
/* ==================================================================== */

const PAGES = [
  { id: 'builds', label: 'Builds', icon: 'list', sub: 'Every build on the server, newest first.' },
  { id: 'streams', label: 'Streams', icon: 'layers', sub: 'Mutable named pointers to a build ID. Sharing a build is sharing a stream.' },
  { id: 'commit', label: 'Commit', icon: 'upload', sub: 'Chunk locally · upload only what the server doesn\'t have · move a stream pointer.' },
];

function transferIndicator(t) {
  const pct = shownPct(t);
  return '<button type="button" class="tb-transfer" data-action="goto-transfer" title="Show this transfer">' +
    `<span class="mono" id="tb-label">${escape(t.label)} · ${Math.floor(pct)}%</span>` +
    `<span class="tb-transfer__bar"><span class="tb-transfer__fill" id="tb-fill" style="width:${pct}%"></span></span>` +
    '</button>';
}

function windowControls() {
  return '<div class="wincontrols">' +
    `<button type="button" class="winbtn" title="Minimize" data-action="win-min">${icon('minus', 14)}</button>` +
    `<button type="button" class="winbtn" title="Maximize" data-action="win-max">${icon('square', 12)}</button>` +
    `<button type="button" class="winbtn winbtn--close" title="Close" data-action="win-close">${icon('x', 14)}</button>` +
    '</div>';
}

function titlebarView() {
  let right = '';
  if (state.view === 'shell') {
    if (state.transfer) right += transferIndicator(state.transfer);
    right += `<button type="button" class="iconbtn${state.loading ? ' spin' : ''}" title="Refresh" data-action="refresh"` +
      `${state.loading ? ' disabled' : ''}>${icon('refresh-cw', 13)}</button>`;
    right += '<span class="conn">connected</span>';
  }
  if (drawsWindowControls) right += windowControls();
  return '<div class="titlebar" data-drag-region><div></div>' +
    '<div class="titlebar__title">Kovra — Build Distribution</div>' +
    `<div class="titlebar__right">${right}</div></div>`;
}

function gameSection() {
  let body;
  if (state.games.length > 0) {
    const options = state.games.map((g) =>
      `<option value="${escape(g)}"${g === state.game ? ' selected' : ''}>${escape(g)}</option>`).join('');
    body = `<select class="game-select" data-change="game">${options}</select>`;
  } else {
    body = '<div class="game-select dim">no games on the server yet</div>';
  }
  return `<div class="sidebar__sec"><div class="sidebar__lbl">GAME</div>${body}</div>`;
}

function navigation() {
  const current = state.page === 'detail' ? 'builds' : state.page;
  const groups = allGroups().length;
  const items = PAGES.map((p) => {
    const badge = p.id === 'builds' && groups > 0 ? `<span class="navitem__badge mono">${groups}</span>` : '';
    return `<button type="button" class="navitem" data-action="page" data-page="${p.id}"` +
      `${p.id === current ? ' data-active' : ''}>${icon(p.icon, 17)}<span>${p.label}</span>${badge}</button>`;
  }).join('');
  return `<nav class="sidebar__sec">${items}</nav>`;
}

function sidebarStreams() {
  const streams = dashboardStreams();
  if (streams.length === 0) return '';
  const links = streams.map((s) =>
    `<button type="button" class="chanlink" style="--sc:${streamColor(s.name)}" data-action="stream-filter" data-stream="${escape(s.name)}" ` +
    `title="${escape(s.name)} · ${escape(s.platform)}">` +
    '<span class="chanlink__dot"></span>' +
    `<span class="chanlink__name mono">${escape(s.name)}</span>` +
    `<span class="chanlink__ver mono dim">${escape(s.platform)}</span></button>`).join('');
  return '<div class="sidebar__sec sidebar__sec--line sidebar__sec--streams">' +
    `<div class="sidebar__lbl">STREAMS</div><div class="sidebar__list">${links}</div></div>`;
}

// A build id written whole in an activity text is shortened like
// everywhere else; the cut happens on the raw text, before escaping.
function shortenIds(text) {
  return String(text ?? '').replace(/\b[0-9a-f]{32}\b/g, (id) => id.slice(0, 10));
}

function sidebarActivity() {
  const events = dashboardEvents();
  if (events.length === 0) return '';
  const entries = events.map((e) =>
    `<div class="act"><div class="avatar avatar--sm">${escape(initials(e.who))}</div>` +
    '<div class="act__body">' +
    `<div class="act__txt"><b>${escape(e.who)}</b> ${escape(shortenIds(e.detail))}</div>` +
    `<div class="act__when mono dim">${age(e.at)}</div>` +
    '</div></div>').join('');
  return '<div class="sidebar__sec sidebar__sec--line sidebar__sec--grow">' +
    `<div class="sidebar__lbl">ACTIVITY</div><div class="activity">${entries}</div></div>`;
}

function sidebarFoot() {
  return '<div class="sidebar__foot">' +
    `<div class="avatar">${escape(initials(state.user))}</div>` +
    '<div class="sidebar__me">' +
    `<span>${escape(state.user)}</span>` +
    `<span class="mono dim" title="${escape(state.server)}">${escape(serverHost())}</span>` +
    '</div>' +
    `<button type="button" class="iconbtn" title="Settings" data-action="open-settings">${icon('cog', 16)}</button>` +
    '</div>';
}

function pageHead(page) {
  const commitButton = page.id === 'commit' ? '' :
    `<button type="button" class="btn btn--primary" data-action="page" data-page="commit">${icon('upload', 15)}Commit build</button>`;
  return '<div class="screen__head"><div>' +
    `<h1 class="screen__title">${page.label}</h1><p class="screen__sub">${escape(page.sub)}</p>` +
    `</div>${commitButton}</div>`;
}

function pageContent() {
  if (state.page === 'detail') return detailView();
  const page = PAGES.find((p) => p.id === state.page) || PAGES[0];
  let body;
  if (page.id === 'streams') body = streamsView();
  else if (page.id === 'commit') body = commitView();
  else body = buildsView();
  return pageHead(page) + body;
}

function shellView() {
  return '<div class="app">' +
    '<aside class="sidebar">' +
    `<div class="sidebar__top">${logo()}</div>` +
    gameSection() +
    navigation() +
    sidebarStreams() +
    sidebarActivity() +
    sidebarFoot() +
    '</aside>' +
    `<main class="main"><div class="screen">${pageContent()}</div></main>` +
    '</div>' +
    (state.settingsOpen ? settingsView() : '');
}

/* ==================================================================== */
/* Boot and sign-in                                                      */
/* ==================================================================== */

async function loadIcons() {
  const response = await fetch('icons.svg');
  if (!response.ok) throw new Error(`icons.svg answered ${response.status}`);
  const holder = document.createElement('div');
  holder.hidden = true;
  holder.innerHTML = await response.text();
  document.body.prepend(holder);
}

function loginView() {
  const busy = state.busy ? ' disabled' : '';
  const p4 = state.loginMethod === 'p4';
  const method = (id, label) =>
    `<button type="button" data-action="method" data-method="${id}"${state.loginMethod === id ? ' data-active' : ''}>${label}</button>`;
  const credential = p4
    ? '<div class="field"><label>Perforce login</label><p class="hint">' +
      'Uses the live ticket from your local <code>p4 login</code> session. ' +
      'Your Perforce password and ticket are never stored.</p></div>'
    : '<div class="field"><label for="login-token">Access token</label>' +
      `<input id="login-token" name="token" type="password" required autocomplete="off"${busy}></div>`;
  let submit = p4 ? 'Sign in with Perforce' : 'Sign in';
  if (state.busy) submit = 'Signing in…';
  return '<div class="login"><form class="login-card" data-submit="login">' +
    logo() +
    '<h1>Connect to build distribution</h1>' +
    '<p>Sign in once; every fetched build lands below one library folder.</p>' +
    `<div class="login-method">${method('token', 'Access token')}${method('p4', 'Perforce')}</div>` +
    '<div class="field"><label for="login-server">Server URL</label>' +
    `<input id="login-server" name="server" type="url" required value="${escape(state.server)}"` +
    ` placeholder="https://builds.studio.example"${busy}></div>` +
    credential +
    '<div class="field"><label for="login-root">Build root</label><div class="field-row">' +
    `<input id="login-root" name="buildRoot" required value="${escape(state.buildRoot)}"` +
    ` placeholder="Where fetched builds should live"${busy}>` +
    `<button type="button" class="btn btn--ghost" data-action="choose-login-root"${busy}>Choose</button>` +
    '</div><p class="hint">Builds are organized by game, platform, and stream. ' +
    'Builds stay here; the shared local cache is managed separately.</p></div>' +
    `<button type="submit" class="btn btn--primary"${busy}>${submit}</button>` +
    (state.loginError ? `<div class="error">${escape(state.loginError)}</div>` : '') +
    '</form></div>';
}

function loginForm() {
  return root.querySelector('form[data-submit="login"]');
}

// The token is never copied: it is not held in the page state.
function captureLoginForm() {
  const form = loginForm();
  if (!form) return;
  const server = form.elements.namedItem('server');
  const buildRoot = form.elements.namedItem('buildRoot');
  if (server) state.server = server.value;
  if (buildRoot) state.buildRoot = buildRoot.value;
}

function chooseMethod(el) {
  captureLoginForm();
  state.loginMethod = el.dataset.method === 'p4' ? 'p4' : 'token';
  state.loginError = '';
  render();
}

async function chooseLoginRoot() {
  const path = await pickFolder();
  if (!path) return;
  captureLoginForm();
  state.buildRoot = path;
  render();
}

async function submitLogin(form) {
  const tokenInput = form.elements.namedItem('token');
  const token = tokenInput ? tokenInput.value : '';
  captureLoginForm();
  state.loginError = '';
  state.busy = true;
  render();
  try {
    const answer = state.loginMethod === 'p4'
      ? await invoke('p4_login', { request: { server: state.server, buildRoot: state.buildRoot } })
      : await invoke('login', { request: { server: state.server, buildRoot: state.buildRoot, token } });
    state.user = answer.user;
    state.view = 'shell';
    await loadGames();
    loadDashboard();
  } catch (error) {
    state.loginError = error;
  }
  state.busy = false;
  render();
}

// Boot stops at a step that fails; the window then shows why instead of
// staying blank.
function bootFailure(prefix, error) {
  root.innerHTML = `${titlebarView()}<div class="frame">` +
    cardView(`<div class="error">${escape(prefix + errorText(error))}</div>`) + '</div>';
}

async function boot() {
  if (!hostInvoke) {
    root.innerHTML = cardView('<div class="error">The host bridge was not injected: ' +
      'this page only works inside the Kovra desktop application.</div>');
    return;
  }
  try {
    await loadIcons();
  } catch (error) {
    bootFailure('could not load the icons: ', error);
    return;
  }
  listen(HOST_EVENTS.progress, onProgress);
  listen(HOST_EVENTS.dragEnter, onDragEnter);
  listen(HOST_EVENTS.dragLeave, onDragLeave);
  listen(HOST_EVENTS.drop, onDrop);
  let info;
  try {
    info = await invoke('session_info');
  } catch (error) {
    bootFailure('could not read the sign-in state: ', error);
    return;
  }
  state.server = String(info.server ?? '');
  state.buildRoot = String(info.buildRoot ?? '');
  state.game = String(info.game ?? '');
  if (info.hasToken === true) {
    render();
    try {
      const answer = await invoke('resume');
      state.user = answer.user;
      state.view = 'shell';
      restorePlace();
      await loadGames();
      loadDashboard().then(() => {
        const group = detailGroup();
        if (group) ensureDest(detailBuild(group));
        return resumeLostTransfer();
      });
      return;
    } catch (error) {
      state.view = 'login';
      state.loginError = error;
    }
  } else {
    state.view = 'login';
  }
  render();
}

/* ==================================================================== */
/* Page builders and their actions                                       */
/*                                                                       */
/* One section per page. Views return markup text and read the state;    */
/* actions take (element, event).                                        */
/* ==================================================================== */

/* ---- Shared markup ---------------------------------------------------- */

// Pieces that several pages draw alike.

// A fetch again repairs the checkout where a fetch writes now; for one of an
// earlier build root it writes a new checkout below the current one instead.
function refetchTitle(target) {
  if (state.buildRoot.trim() === '' || atBuildRoot(target)) return 'Fetch again — verify and repair';
  return `Fetch again into the current build root — ${currentPlace(target)}`;
}

function qaButton(cls, title, action, attrs, iconName, disabled = false) {
  return `<button type="button" class="qa__btn${cls}" title="${escape(title)}" data-action="${action}" ${attrs}` +
    `${disabled ? ' disabled' : ''}>${icon(iconName, 14)}</button>`;
}

function ghostButton(cls, label, action, attrs, iconName, disabled = false) {
  return `<button type="button" class="btn btn--ghost${cls}" data-action="${action}"${attrs ? ` ${attrs}` : ''}` +
    `${disabled ? ' disabled' : ''}>${icon(iconName, 14)}${escape(label)}</button>`;
}

// The share of a plan's chunks already at `where` against the new ones, as
// a bar and its legend; a fetch's plan and a publish's read alike.
function shareBar(plan, where, newSuffix, style) {
  const total = Number(plan.total_chunks) || 0;
  const present = total - (Number(plan.missing_chunks) || 0);
  const p = localShare(plan);
  const n = (v) => escape(Number(v).toLocaleString());
  return `<div class="dedup"${style}><div class="dedup__bar">` +
    `<div class="dedup__shared" style="width:${p}%"></div><div class="dedup__new" style="width:${100 - p}%"></div></div>` +
    '<div class="dedup__legend mono">' +
    `<span><span class="dot dot--shared"></span>${p}% already ${where} · ${n(present)} of ${n(total)} chunks</span>` +
    `<span><span class="dot dot--new"></span>${n(plan.missing_chunks)} new · ${escape(size(plan.missing_bytes))}${newSuffix}</span>` +
    '</div></div>';
}

/* ---- Builds page ------------------------------------------------------- */

function statusBadge(group) {
  const broken = group.builds.filter((b) => b.broken).length;
  let mod = 'ok';
  let label = 'Ready';
  if (broken > 0 && broken === group.builds.length) { mod = 'bad'; label = 'Broken'; }
  else if (broken > 0) { mod = 'warn'; label = 'Partial'; }
  return `<span class="status status--${mod}" data-small><span class="status__dot"></span>${label}</span>`;
}

function streamPill(name, options = {}) {
  const small = options.small !== false;
  const past = options.past === true;
  const title = past ? ` title="previously the tip of ${escape(name)}"` : '';
  return `<span class="spill${past ? ' spill--past' : ''}"${small ? ' data-small' : ''}${title} ` +
    `style="--sc:${escape(streamColor(name))}"><span class="spill__dot"></span>${escape(name)}</span>`;
}

function buildsView() {
  return featuredCard() + toolbarView() + (state.streamFilter ? chainView(state.streamFilter) : rowsView());
}

function toolbarView() {
  let html = '<div class="toolbar">';
  if (!state.streamFilter) {
    html += `<label class="searchbox">${icon('search', 16)}<input type="text" data-input="q" value="${escape(state.q)}" ` +
      'placeholder="Search version, build ID, revision, author, stream…"></label>';
  }
  html += '<div class="filters">' +
    `<button type="button" class="chanpill" data-action="stream-filter" data-stream=""${state.streamFilter ? '' : ' data-active'}>` +
    '<span class="chanpill__dot"></span>All</button>';
  const names = [];
  for (const s of dashboardStreams()) if (!names.includes(s.name)) names.push(s.name);
  for (const name of names) {
    html += `<button type="button" class="chanpill" style="--sc:${escape(streamColor(name))}" data-action="stream-filter" ` +
      `data-stream="${escape(name)}"${state.streamFilter === name ? ' data-active' : ''}><span class="chanpill__dot"></span>${escape(name)}</button>`;
  }
  return `${html}</div></div>`;
}

function visibleGroups() {
  const groups = allGroups();
  const q = state.q.trim().toLowerCase();
  if (!q) return groups;
  return groups.filter((g) => {
    const parts = [g.version, g.rev, g.uploadedBy, ...g.builds.map((b) => b.id), ...groupStreams(g).map((s) => s.name)];
    return parts.filter((p) => p).join(' ').toLowerCase().includes(q);
  });
}

function rowsView() {
  if (!state.data) return '<div id="rows"><div class="empty">loading…</div></div>';
  const groups = visibleGroups();
  for (const g of groups.slice(0, 12)) ensurePlan(headlineBuild(g));
  if (groups.length === 0) {
    const text = dashboardBuilds().length > 0
      ? 'no builds match — clear the search or stream filter'
      : 'no builds yet — publish one from the Commit screen or `kovra push`';
    return `<div id="rows"><div class="empty">${escape(text)}</div></div>`;
  }
  return `<div id="rows" class="rows">${groups.map(buildRow).join('')}</div>`;
}

function groupTitle(group, build) {
  if (group.version) return `<span class="row__ver">${escape(group.version)}</span>`;
  return `<span class="row__ver mono">${escape(short(group.rev || build.id))}</span>`;
}

function buildRow(group) {
  const memberships = groupStreams(group);
  const pills = memberships.length
    ? memberships.map((m) => streamPill(m.name, { past: !m.tip })).join('')
    : '<span class="spill spill--none" data-small>untracked</span>';
  const local = groupTarget(group) ? `<span class="localtag">${icon('check', 11)}local</span>` : '';
  const idPart = group.builds.length === 1
    ? `<span class="bid mono">${escape(short(group.builds[0].id))}</span><span class="sep">·</span>` : '';
  const plats = group.builds.map((b) => {
    const tip = b.broken ? `${b.platform} — flagged broken` : b.platform;
    return `<span class="ptag"${b.broken ? ' data-dim' : ''} title="${escape(tip)}">${escape(b.platform)}</span>`;
  }).join('');
  return `<div class="row" role="button" tabindex="0" data-action="detail" data-key="${escape(group.key)}">` +
    statusBadge(group) +
    `<div><div class="row__title">${groupTitle(group, group.builds[0])}${pills}${local}</div>` +
    `<div class="row__meta mono">${idPart}${escape(group.uploadedBy)}</div></div>` +
    quickActions(group) +
    `<div class="row__plats">${plats}</div>` +
    `<div class="row__extra">${rowDelta(group)}</div>` +
    `<div class="row__when">${escape(age(group.createdAt))}</div>` +
    `<div class="row__go">${icon('chevron-right', 16)}</div></div>`;
}

function rowDelta(group) {
  const plan = planOf(headlineBuild(group));
  if (plan === undefined || (plan !== 'loading' && plan.error !== undefined)) return '';
  if (plan === 'loading') return '<span class="row__delta row__delta--dim mono">…</span>';
  return `<span class="row__delta mono">${icon('download', 12)} ${escape(size(plan.missing_bytes))}</span>`;
}

function quickActions(group) {
  const t = state.transfer;
  if (group.builds.some((b) => isFetching(b.id))) return transferBar(t);
  const busy = Boolean(t);
  const key = `data-key="${escape(group.key)}"`;
  const target = groupTarget(group);
  if (target) return checkoutButtons(target.path, qaButton('', refetchTitle(target), 'row-fetch', key, 'refresh-cw', busy));
  if (groupUpdateAvailable(group)) {
    return `<div class="qa">${qaButton(' qa__btn--accent', 'Update your stream checkout to this build', 'row-fetch', key, 'zap', busy)}</div>`;
  }
  return `<div class="qa">${qaButton('', 'Fetch', 'row-fetch', key, 'download', busy)}</div>`;
}

function featuredCard() {
  if (state.streamFilter || !state.data) return '';
  const streams = dashboardStreams();
  if (streams.length === 0) return '';
  let pointer = streams[0];
  for (const s of streams) if (Number(s.updated_at) > Number(pointer.updated_at)) pointer = s;
  const build = buildById(pointer.build_id);
  const group = build ? groupOfBuild(build.id) : undefined;
  if (!group) return '';
  for (const b of group.builds) ensurePlan(b);
  const plan = planOf(build);
  let pitch = '';
  if (planKnown(plan)) {
    const p = localShare(plan);
    const x = `<b>${escape(size(plan.missing_bytes))}</b>`;
    const text = p >= 15 ? `Only ${x} of new chunks to fetch — ${p}% is already local.` : `${x} to fetch for a fresh copy.`;
    pitch = `<div class="featured__pitch">${icon('zap', 15)}<span>${text}</span></div>`;
  }
  const notes = build.note ? `<div class="featured__notes">${escape(build.note)}</div>` : '';
  const plats = group.builds.map((b) => {
    const pb = planOf(b);
    let delta = '…';
    if (b.broken) delta = 'broken';
    else if (planKnown(pb)) delta = `↓ ${size(pb.missing_bytes)}`;
    return `<button type="button" class="dlbtn" data-action="detail" data-key="${escape(group.key)}" data-platform="${escape(b.platform)}">` +
      `<span class="ptag"${b.broken ? ' data-dim' : ''}>${escape(b.platform)}</span>` +
      `<span class="dlbtn__delta mono">${escape(delta)}</span>` +
      `<span class="dlbtn__size mono dim">of ${escape(size(b.size))}</span></button>`;
  }).join('');
  return '<div class="featured"><div class="featured__glow"></div>' +
    `<div class="featured__top"><span class="featured__tag">${icon('zap', 13)}${escape(pointer.name)} tip</span>` +
    `${streamPill(pointer.name, { small: false })}</div>` +
    '<div class="featured__body"><div>' +
    `<h2>${escape(group.version || short(build.id))}</h2>` +
    `<div class="featured__meta mono">${statusBadge(group)}<span class="sep">·</span>` +
    `<span class="bid">${escape(short(build.id))}</span><span class="sep">·</span>${escape(age(pointer.updated_at))}</div>` +
    `${pitch}${notes}</div>` +
    `<div class="featured__actions"><div class="featured__platrow">${plats}</div>` +
    `<button type="button" class="btn btn--ghost" style="width:100%;justify-content:center" data-action="detail" ` +
    `data-key="${escape(group.key)}">Build details${icon('chevron-right', 14)}</button></div></div></div>`;
}

function streamFilter(el) {
  const name = el.dataset.stream || '';
  // The stream already shown keeps the platform chosen for it.
  if (name !== state.streamFilter) {
    state.streamFilter = name;
    state.chainPlat = '';
  }
  state.page = 'builds';
  render();
}

function rowFetch(el) {
  if (state.transfer) return;
  const group = findGroup(el.dataset.key);
  if (!group) return;
  const held = groupTarget(group);
  if (held) {
    const build = group.builds.find((b) => b.id === held.build_id);
    startFetch(group, build, held.name.startsWith('build:') ? '' : held.name);
    return;
  }
  for (const b of group.builds) {
    const t = behindTarget(b);
    if (t) {
      startFetch(group, b, t.name);
      return;
    }
  }
  const build = headlineBuild(group);
  const first = buildStreams(build)[0];
  startFetch(group, build, first ? first.name : '');
}

/* ---- Stream chain ------------------------------------------------------ */

function chainView(name) {
  const platforms = streamPlatforms(name);
  if (!platforms.includes(state.chainPlat)) state.chainPlat = platforms[0] || '';
  const platform = state.chainPlat;
  const chain = chainFor(name, platform);
  for (const e of chain) ensurePlan(buildById(e.id));
  if (chain.length === 0) return '<div id="rows"><div class="empty">no history for this stream yet</div></div>';
  let plats;
  if (platforms.length > 1) {
    plats = '<div class="platpick platpick--tight">' + platforms.map((p) =>
      `<button type="button" class="platpick__btn platpick__btn--sm" data-action="chain-plat" data-platform="${escape(p)}"` +
      `${p === platform ? ' data-active' : ''}><span class="ptag">${escape(p)}</span></button>`).join('') + '</div>';
  } else {
    plats = `<span class="ptag">${escape(platform)}</span>`;
  }
  const count = `${chain.length} build${chain.length === 1 ? '' : 's'} in history`;
  return '<div id="rows" class="chainwrap"><div class="chain__head">' +
    `<div class="chain__title" style="--sc:${escape(streamColor(name))}"><span class="spill__dot"></span>` +
    `<span class="mono">${escape(name)}</span><span class="chain__count mono dim">${escape(count)}</span></div>${plats}</div>` +
    `<div class="chain">${chain.map((e, i) => chainCard(e, i, name, platform)).join('')}</div></div>`;
}

function chainCard(entry, index, name, platform) {
  const build = buildById(entry.id);
  const group = build ? groupOfBuild(build.id) : undefined;
  const target = checkoutOf(name, platform);
  const have = Boolean(target && target.build_id === entry.id);
  const tip = index === 0;
  const sep = '<span class="sep">·</span>';
  const title = build
    ? `<span class="row__ver">${escape(build.version || short(build.id))}</span>`
    : `<span class="row__ver mono">${escape(short(entry.id))}</span>`;
  const position = tip ? '<span class="tiptag">TIP</span>' : `<span class="behindtag mono">${index} behind</span>`;
  const badge = build ? statusBadge({ builds: [build] }) : '';
  const had = have ? `<span class="localtag">${icon('check', 11)}you have this</span>` : '';
  const update = tip && target && !have ? `<span class="localtag localtag--update">${icon('zap', 11)}update available</span>` : '';
  const when = `<span class="chaincard__when mono dim">${escape(age(build ? build.created_at : entry.at))}</span>`;
  let extra = '';
  if (tip && build) {
    if (build.note) extra += `<div class="chaincard__notes dim">${escape(build.note)}</div>`;
    const parts = [size(build.size), `${Number(build.files).toLocaleString()} files`, `${Number(build.chunks).toLocaleString()} chunks`];
    if (build.rev) parts.push(`rev ${build.rev}`);
    if (build.config) parts.push(build.config);
    extra += `<div class="chaincard__meta mono dim">${parts.map(escape).join(sep)}</div>`;
  }
  const foot = build
    ? chainDelta(build) + chainQuickActions(entry, name, platform, target, have)
    : '<span class="chaincard__delta chaincard__delta--dead mono">not in the recent build list</span>';
  const card = group
    ? `<div class="chaincard${tip ? ' chaincard--tip' : ''}" role="button" tabindex="0" data-action="detail" data-key="${escape(group.key)}">`
    : `<div class="chaincard${tip ? ' chaincard--tip' : ''} chaincard--static">`;
  return `<div class="chainrow" style="--sc:${escape(streamColor(name))}"${tip ? ' data-tip' : ''}${have ? ' data-have' : ''}>` +
    '<div class="chainrow__dotcol"><span class="chainrow__dot"></span></div>' + card +
    `<div class="chaincard__top">${title}${position}${badge}${had}${update}${when}</div>` +
    `<div class="chaincard__meta mono dim"><span class="bid">${escape(short(entry.id))}</span>` +
    `${build ? sep + escape(build.uploaded_by) : ''}</div>${extra}` +
    `<div class="chaincard__foot">${foot}</div></div></div>`;
}

function chainDelta(build) {
  const plan = planOf(build);
  if (plan === undefined || plan === 'loading') return '<span class="chaincard__delta mono dim">pricing…</span>';
  if (plan.error !== undefined) {
    return `<span class="chaincard__delta chaincard__delta--dead mono" title="${escape(plan.error)}">unavailable</span>`;
  }
  return `<span class="chaincard__delta mono">${icon('download', 12)} ${escape(size(plan.missing_bytes))} to fetch this version</span>`;
}

function chainQuickActions(entry, name, platform, target, have) {
  void platform;
  const t = state.transfer;
  if (isFetching(entry.id)) return transferBar(t);
  const attrs = `data-id="${escape(entry.id)}" data-stream="${escape(name)}"`;
  if (have) {
    return checkoutButtons(target.path, qaButton('', refetchTitle(target), 'chain-fetch', attrs, 'refresh-cw', Boolean(t)));
  }
  return `<div class="qa">${qaButton('', `Fetch this version into the ${name} checkout`, 'chain-fetch', attrs, 'download', Boolean(t))}</div>`;
}

function chainPlat(el) {
  state.chainPlat = el.dataset.platform || '';
  render();
}

function chainFetch(el) {
  const build = buildById(el.dataset.id);
  const group = build ? groupOfBuild(build.id) : undefined;
  if (build && group) startFetch(group, build, el.dataset.stream || '');
}

/* ---- Build detail and fetch ------------------------------------------- */

function detailGroup() {
  return state.detail && state.data ? findGroup(state.detail.key) : undefined;
}

function detailBuild(group) {
  return group.builds.find((b) => b.platform === state.detail.platform) || group.builds[0];
}

function ensureDest(build) {
  const record = state.detail;
  if (!record || !build) return;
  const name = record.dest || `build:${build.id}`;
  invoke('destination', { platform: build.platform, name }).then((path) => {
    if (state.detail === record && record.destPath !== path) {
      record.destPath = path;
      requestRender();
    }
  }, () => {});
}

const FETCH_CANCEL = { text: 'fetch cancelled', notice: 'Fetch cancelled — downloaded chunks are kept for next time' };
// A fetch whose build stands in its folder but whose record could not be
// saved answers so; its notice is shown as a warning, not as a plain success.
const FETCH_UNRECORDED = 'its record could not be saved';

async function startFetch(group, build, dest) {
  if (state.transfer || !group || !build) return;
  const request = { buildId: build.id, platform: build.platform, stream: dest };
  await fetchTransfer(group, request, () => invoke('fetch', { request }));
}

async function fetchTransfer(group, request, call) {
  const record = {
    kind: 'fetch', key: group ? group.key : '', buildId: request.buildId, platform: request.platform,
    dest: request.stream, label: (group && group.version) || short(request.buildId), phase: 'download', done: 0, total: 0,
  };
  await runTransfer(record, call, FETCH_CANCEL,
    (message) => toast(message, String(message).includes(FETCH_UNRECORDED)));
  state.plans = new Map();
  await loadDashboard();
}

// A fetch of an earlier page (`resumeLostTransfer`), with its group found
// again by the build.
function resumeFetch(args, call) {
  const r = args.request && typeof args.request === 'object' ? args.request : {};
  const request = { buildId: String(r.buildId ?? ''), platform: String(r.platform ?? ''), stream: String(r.stream ?? '') };
  const group = allGroups().find((g) => g.builds.some((b) => b.id === request.buildId));
  return fetchTransfer(group, request, call);
}

// Composed for pasting into a POSIX shell: a value with anything outside a
// plain set is single-quoted so it cannot become another command.
function shellWord(value) {
  const text = String(value ?? '');
  if (/^[A-Za-z0-9._/:@%+=,-]+$/.test(text)) return text;
  return `'${text.replace(/'/g, "'\\''")}'`;
}

function fetchCommand(build) {
  if (build.version) {
    return `kovra fetch --version ${shellWord(build.version)} --game ${shellWord(state.game)} ` +
      `--platform ${shellWord(build.platform)}`;
  }
  return `kovra fetch ${shellWord(build.id)}`;
}

function dedupBar(plan) {
  if (plan === undefined || plan === 'loading') return '<div class="empty">checking local store…</div>';
  if (plan.error !== undefined) return `<div class="error">${escape(plan.error)}</div>`;
  return shareBar(plan, 'local', '', '');
}

function destChoice(build, disabled) {
  const options = buildStreams(build).map((s) =>
    `<option value="${escape(s.name)}"${state.detail.dest === s.name ? ' selected' : ''}>${escape(s.name)} checkout — updated in place</option>`);
  options.push(`<option value=""${state.detail.dest === '' ? ' selected' : ''}>pinned copy — builds/${escape(build.id.slice(0, 8))}</option>`);
  return `<div class="dest"><select data-change="dest"${disabled ? ' disabled' : ''}>${options.join('')}</select>` +
    `<span class="dim mono" style="font-size:11px;word-break:break-all">→ ${escape(state.detail.destPath || '…')}</span></div>`;
}

function fetchPanel(group, build) {
  const plan = planOf(build);
  const t = state.transfer;
  const dest = state.detail.dest;
  const path = state.detail.destPath;
  // Only where the fetch writes: a checkout of an earlier build root is not
  // what this fetch would replace.
  const held = path ? checkoutOf(dest || `build:${build.id}`, build.platform) : undefined;
  const existing = held && held.path === path ? held : undefined;
  const isTip = dest !== '' && streamTip(dest, build.platform) === build.id;
  if (isFetching(build.id)) {
    return dedupBar(plan) + destChoice(build, true) + progressRow(t);
  }
  if (existing && existing.build_id === build.id) {
    let newer = '';
    const tipId = dest ? streamTip(dest, build.platform) : undefined;
    const tipGroup = tipId && tipId !== build.id ? groupOfBuild(tipId) : undefined;
    if (tipGroup) {
      // The tip on this platform, into this stream's checkout: the page that offers the update.
      const to = `data-key="${escape(tipGroup.key)}" data-platform="${escape(build.platform)}" data-stream="${escape(dest)}"`;
      newer = `<div class="fetchrow__note" style="color:var(--warn)">A newer build is on ${escape(dest)} — ` +
        `<button type="button" class="linklike" data-action="detail" ${to}>open the tip</button> to update.</div>`;
    }
    const again = ghostButton('', 'Fetch again', 'do-fetch', '', 'refresh-cw', Boolean(t));
    return dedupBar(plan) + destChoice(build, false) +
      '<div class="fetchrow"><div class="fetchrow__text">' +
      `<div class="fetchrow__big fetchrow__ok">${icon('check', 17)}Up to date</div>` +
      '<div class="fetchrow__note dim">This destination already has this build. Fetch again to verify and repair its files.</div>' +
      `${newer}</div>${checkoutButtons(path, again, PANEL_BUTTONS)}</div>`;
  }
  const price = planKnown(plan)
    ? `${escape(size(plan.missing_bytes))} <span class="dim">to transfer</span>` : '…';
  let replaces = '';
  if (existing) {
    replaces = `<div class="fetchrow__note dim">Your ${escape(dest || 'pinned')} checkout has ` +
      `<span class="mono">${escape(short(existing.build_id))}</span> — fetching replaces it${isTip ? ' with the tip' : ''}.</div>`;
  }
  const note = t ? 'Another fetch is running — wait for it to finish.'
    : 'Only missing chunks are downloaded, then the checkout is staged and swapped in.';
  const disabled = !planKnown(plan) || Boolean(t);
  return dedupBar(plan) + destChoice(build, false) +
    '<div class="fetchrow"><div class="fetchrow__text">' +
    `<div class="fetchrow__big mono">${price}</div><div class="fetchrow__note dim">${escape(note)}</div>${replaces}</div>` +
    `<button type="button" class="btn btn--primary" data-action="do-fetch"${disabled ? ' disabled' : ''}>` +
    `${icon('download', 15)}${existing && isTip ? 'Update' : 'Fetch build'}</button></div>`;
}

// The stream the build has fallen behind: the first it is only in the
// history of, when its tip there is a build of the dashboard.
function behindTip(build) {
  const past = buildStreams(build).find((s) => !s.tip);
  if (!past) return null;
  const chain = chainFor(past.name, build.platform);
  const index = chain.findIndex((c) => c.id === build.id);
  if (index < 1) return null;
  const tip = buildById(chain[0].id);
  const tipGroup = tip ? groupOfBuild(tip.id) : undefined;
  return tipGroup ? { name: past.name, index, tip, tipGroup } : null;
}

function newerBanner(behind) {
  if (!behind) return '';
  const { name, index, tip, tipGroup } = behind;
  const plan = planOf(tip);
  const catchUp = planKnown(plan) ? ` — fetch ~${size(plan.missing_bytes)} to catch up` : '';
  return `<button type="button" class="newerbar" data-action="detail" data-key="${escape(tipGroup.key)}">${icon('zap', 15)}` +
    `<span><b>${index} build${index === 1 ? '' : 's'} behind ${escape(name)}.</b> ` +
    `Tip is ${escape(tip.version || short(tip.id))}${escape(catchUp)}.</span>${icon('chevron-right', 15)}</button>`;
}

function detailView() {
  const group = detailGroup();
  if (!group) return '<div class="empty">this build is gone — refresh the feed</div>';
  const build = detailBuild(group);
  const behind = behindTip(build);
  for (const b of behind ? [build, behind.tip] : [build]) ensurePlan(b);
  const sep = '<span class="sep">·</span>';
  const pills = groupStreams(group).map((m) => streamPill(m.name, { small: false, past: !m.tip })).join('');
  const rev = build.rev ? `${sep}${icon('link', 12)}${escape(build.rev)}` : '';
  const notes = build.note ? `<div class="detail__notes">${escape(build.note)}</div>` : '';
  const picks = group.builds.map((b) =>
    `<button type="button" class="platpick__btn" data-action="platform" data-platform="${escape(b.platform)}"` +
    `${b.platform === build.platform ? ' data-active' : ''}${b.broken ? ' data-dead' : ''}>` +
    `<span class="ptag">${escape(b.platform)}</span>` +
    `<span class="platpick__size mono">${escape(b.broken ? 'flagged broken' : size(b.size))}</span></button>`).join('');
  const cmd = fetchCommand(build);
  const streams = buildStreams(build).map((s) => (s.tip ? s.name : `${s.name} (past)`)).join(', ') || 'none';
  const kv = [
    ['Build ID', short(build.id)], ['Size', size(build.size)],
    ['Files', Number(build.files).toLocaleString()], ['Chunks', Number(build.chunks).toLocaleString()],
    ['Revision', build.rev || 'not recorded'], ['Config', build.config || 'not recorded'], ['Streams', streams],
  ].map(([k, v]) => `<div><dt>${escape(k)}</dt><dd title="${escape(v)}">${escape(v)}</dd></div>`).join('');
  return `<button type="button" class="back" data-action="back">${icon('chevron-left', 15)}Back to builds</button>` +
    '<div class="detail__head"><div class="detail__titlerow">' +
    `<h1>${escape(group.version || short(group.rev || build.id))}</h1>${pills}${statusBadge(group)}</div>` +
    `<div class="detail__meta"><span class="mono">${escape(build.id)}</span>` +
    `<button type="button" class="bid-copy" title="Copy build ID" data-action="copy-id" data-id="${escape(build.id)}">${icon('copy', 12)}</button>` +
    `${rev}${sep}${escape(build.uploaded_by)}${sep}${icon('clock', 12)}${escape(fmtDate(build.created_at))}</div>${notes}</div>` +
    newerBanner(behind) +
    '<div class="detail__grid"><div class="detail__left"><div class="panel"><h4 class="panel__h">Get this build</h4>' +
    `<div class="platpick">${picks}</div>${fetchPanel(group, build)}` +
    `<button type="button" class="cmd mono" data-action="copy-cmd" data-cmd="${escape(cmd)}" title="Copy CLI command">` +
    `<span title="${escape(cmd)}">${escape(cmd)}</span><span class="cmd__copy">${icon('copy', 13)}copy</span></button></div></div>` +
    '<div class="detail__right"><div class="panel"><h4 class="panel__h">Manifest</h4>' +
    `<dl class="kv mono">${kv}</dl></div></div></div>`;
}

function openDetail(el) {
  const group = findGroup(el.dataset.key);
  if (!group) return;
  const build = group.builds.find((b) => b.platform === el.dataset.platform) || group.builds[0];
  // An opener that names a stream the build is on keeps it as the destination.
  const names = buildStreams(build).map((s) => s.name);
  const dest = names.includes(el.dataset.stream) ? el.dataset.stream : (names[0] || '');
  state.page = 'detail';
  state.detail = { key: group.key, platform: build.platform, dest, destPath: '' };
  ensureDest(build);
  render();
}

function leaveDetail() {
  const key = state.detail ? state.detail.key : '';
  returningToList = true;
  state.page = 'builds';
  state.detail = null;
  render();
  // The way back ends on the row that was opened, for the keyboard too.
  if (!root.contains(document.activeElement)) {
    const row = Array.from(root.querySelectorAll('#rows .row')).find((r) => r.dataset.key === key);
    if (row) row.focus({ preventScroll: true });
  }
}

function choosePlatform(el) {
  const group = detailGroup();
  if (!group) return;
  state.detail.platform = el.dataset.platform;
  const build = detailBuild(group);
  const names = buildStreams(build).map((s) => s.name);
  if (state.detail.dest !== '' && !names.includes(state.detail.dest)) state.detail.dest = names[0] || '';
  state.detail.destPath = '';
  ensureDest(build);
  render();
}

function doFetch() {
  const group = detailGroup();
  if (group) startFetch(group, detailBuild(group), state.detail.dest);
}

function copyId(el) {
  copyText(el.dataset.id || '');
  toast('Build ID copied');
}

function copyCmd(el) {
  copyText(el.dataset.cmd || '');
  toast('Command copied');
}

function chooseDest(el) {
  const group = detailGroup();
  state.detail.dest = el.value;
  state.detail.destPath = '';
  if (group) ensureDest(detailBuild(group));
  render();
}

/* ---- Streams page ------------------------------------------------------ */

function streamsView() {
  if (!state.data) return '<div class="empty">loading…</div>';
  const byName = new Map();
  for (const s of dashboardStreams()) {
    if (!byName.has(s.name)) byName.set(s.name, []);
    byName.get(s.name).push(s);
  }
  if (byName.size === 0) {
    return `<div class="empty">${escape('no streams yet — publish a build to a stream from the Commit screen or `kovra stream set`')}</div>`;
  }
  return `<div class="stream-grid">${Array.from(byName, ([name, pointers]) => streamCard(name, pointers)).join('')}</div>`;
}

function streamDescription(name, pointers) {
  const edit = state.editDesc;
  if (edit && edit.name === name) {
    return `<form class="descedit" data-submit="desc" data-stream="${escape(name)}">` +
      `<input name="description" value="${escape(edit.value)}" placeholder="What is this stream for?">` +
      '<button type="submit" class="btn btn--ghost">Save</button></form>';
  }
  const found = pointers.find((p) => p.description);
  const description = found ? found.description : '';
  const text = description ? `<span>${escape(description)}</span>` : '<span class="dim">no description</span>';
  return `<p class="streamcard__desc">${text}` +
    `<button type="button" class="iconbtn" title="Edit description" data-action="edit-desc" data-stream="${escape(name)}" ` +
    `data-value="${escape(description)}">${icon('pencil', 12)}</button></p>`;
}

function streamTipBlock(name, pointer) {
  const build = buildById(pointer.build_id);
  const group = build ? groupOfBuild(build.id) : undefined;
  const target = checkoutOf(name, pointer.platform);
  const sep = '<span class="sep">·</span>';
  const title = build
    ? `<b title="${escape(build.version || short(build.id))}">${escape(build.version || short(build.id))}</b>`
    : `<b class="mono">${escape(short(pointer.build_id))}</b>`;
  const top = `<div class="streamcard__tip-top"><span class="ptag">${escape(pointer.platform)}</span>${title}` +
    `<span class="tiptag">TIP</span>${build ? statusBadge({ builds: [build] }) : ''}</div>`;
  const meta = `<div class="streamcard__tip-meta mono dim"><span class="bid">${escape(short(pointer.build_id))}</span>` +
    `${build ? sep + escape(build.uploaded_by) : ''}${sep}${escape(age(pointer.updated_at))}</div>`;
  const foot = `<div class="streamcard__tip-foot">${streamHaveLine(name, pointer.platform, target, pointer.build_id)}` +
    `${build ? streamTipActions(name, pointer.platform, pointer.build_id, target) : ''}</div>`;
  const open = group
    ? ` role="button" tabindex="0" data-action="detail" data-key="${escape(group.key)}" data-platform="${escape(pointer.platform)}"`
    : ' title="build not in the recent list"';
  return `<div class="streamcard__tip"${open}>${top}${meta}${foot}</div>`;
}

function streamCard(name, pointers) {
  const count = `${pointers.length} platform${pointers.length === 1 ? '' : 's'}`;
  return `<div class="streamcard" style="--sc:${escape(streamColor(name))}">` +
    '<div class="streamcard__head">' +
    `<button type="button" class="streamcard__title" data-action="stream-filter" data-stream="${escape(name)}" ` +
    `title="Show builds in this stream"><span class="spill__dot"></span>` +
    `<span class="streamcard__name mono">${escape(name)}</span>${icon('chevron-right', 14)}</button>` +
    `<span class="streamcard__kind mono">${count}</span></div>` +
    streamDescription(name, pointers) +
    pointers.map((p) => streamTipBlock(name, p)).join('') + '</div>';
}

function streamHaveLine(name, platform, target, tipId) {
  if (!target) return '<span class="dim" style="font-size:11px">not downloaded</span>';
  if (target.build_id === tipId) return `<span class="localtag">${icon('check', 11)}you have the latest</span>`;
  const held = buildById(target.build_id);
  const label = held && held.version ? held.version : short(target.build_id);
  const index = chainFor(name, platform).findIndex((c) => c.id === target.build_id);
  const behind = index > 0 ? `<span class="localtag__sub">${index} behind</span>` : '';
  return '<span class="localtag localtag--update localtag--stack">' +
    `<span>${icon('zap', 11)}you have ${escape(label)}</span>${behind}</span>`;
}

function streamTipActions(name, platform, tipId, target) {
  const t = state.transfer;
  if (isFetching(tipId, platform) || (target && isFetching(target.build_id, platform))) {
    return transferBar(t);
  }
  const attrs = `data-id="${escape(tipId)}" data-stream="${escape(name)}"`;
  let fetch;
  if (target && target.build_id === tipId) fetch = qaButton('', refetchTitle(target), 'chain-fetch', attrs, 'refresh-cw', Boolean(t));
  else if (target) fetch = qaButton(' qa__btn--accent', 'Get latest — update this checkout', 'chain-fetch', attrs, 'zap', Boolean(t));
  else fetch = qaButton('', 'Get latest', 'chain-fetch', attrs, 'download', Boolean(t));
  return target ? checkoutButtons(target.path, fetch) : `<div class="qa">${fetch}</div>`;
}

function editDesc(el) {
  state.editDesc = { name: el.dataset.stream || '', value: el.dataset.value || '' };
  render();
  const input = root.querySelector('form[data-submit="desc"] input[name="description"]');
  if (input) input.focus();
}

// What is typed is kept, so a render while the editor is open draws it again.
function onDescriptionInput(el) {
  const edit = state.editDesc;
  if (edit && el.form && edit.name === el.form.dataset.stream) edit.value = el.value;
}

// The text goes as typed: an empty one clears the description.
async function submitDescription(form) {
  const name = form.dataset.stream || '';
  const description = form.elements.description ? form.elements.description.value : '';
  state.editDesc = null;
  try {
    await invoke('describe_stream', { name, description });
  } catch (error) {
    toast(errorText(error), true);
  }
  loadDashboard();
}

/* ---- Commit page -------------------------------------------------------- */

function basename(path) {
  const pieces = String(path).split(/[/\\]/).filter((p) => p !== '');
  return pieces.length ? pieces[pieces.length - 1] : String(path);
}

function commitField(label, field, placeholder, options = {}) {
  const list = options.list ? ` list="${escape(options.list)}"` : '';
  const hint = options.hint ? `<div class="hint">${escape(options.hint)}</div>` : '';
  return `<div class="field"><label for="commit-${field}">${escape(label)}</label>` +
    `<input id="commit-${field}" name="${field}" data-field="${field}" ` +
    `value="${escape(state.commit.form[field])}" placeholder="${escape(placeholder)}"${list}>${hint}</div>`;
}

function negotiatePanel(staged) {
  return shareBar(staged.plan || {}, 'on the server', ' to upload', ' style="margin-top:16px"');
}

// The server keeps one record of a build per platform: a folder it already
// lists for the typed platform is said to be so before the upload.
function publishedAs(staged, platform) {
  const name = String(platform).trim();
  const known = dashboardBuilds().find((b) => b.id === staged.buildId && b.platform === name);
  if (!known) return '';
  return `Already published for ${name} as ${known.version || 'a build without a version'} · `;
}

function uploadNote(form) {
  const staged = state.commit.staged;
  if (!staged) return 'Stage a folder first.';
  const name = String(form.stream).trim();
  return `${publishedAs(staged, form.platform)}${size(staged.plan.missing_bytes)} to upload` +
    `${name ? ` · advances ${name}` : ''}`;
}

function distinct(values) {
  return Array.from(new Set(values));
}

function commitView() {
  const c = state.commit;
  const t = state.transfer;
  if (c.done) {
    const to = c.done.stream ? ` to <span class="mono">${escape(c.done.stream)}</span>` : '';
    return `<div class="published"><div class="published__check">${icon('check', 32)}</div>` +
      `<h2>Committed${to}</h2><div class="published__bid mono">${escape(c.done.buildId)}</div>` +
      `<p class="dim">${escape(c.done.message)}</p><div class="published__actions">` +
      '<button type="button" class="btn btn--primary" data-action="page" data-page="builds">Back to builds</button>' +
      '<button type="button" class="btn btn--ghost" data-action="commit-another">Commit another</button></div></div>';
  }
  let zone;
  if (t && t.kind === 'stage') {
    zone = `<div id="dropzone" class="dropzone dropzone--busy">${progressRow(t)}</div>`;
  } else if (c.staged) {
    const s = c.staged;
    zone = '<button type="button" id="dropzone" class="dropzone dropzone--has" data-action="choose-commit-folder">' +
      `${icon('check', 24)}<b>${escape(basename(c.path))} — ${escape(Number(s.files).toLocaleString())} files · ` +
      `${escape(size(s.bytes))} · ${escape(Number(s.chunks).toLocaleString())} chunks</b>` +
      `<span class="dim mono" style="font-size:11px">${escape(s.buildId)}</span>` +
      '<p>Click to stage a different folder.</p></button>';
  } else {
    zone = `<button type="button" id="dropzone" class="dropzone" data-action="choose-commit-folder"${t ? ' disabled' : ''}>` +
      `${icon('upload', 24)}<b>Drop the build output folder here</b>` +
      '<p>or click to choose — chunked locally, only new data is uploaded</p></button>';
  }
  const builds = dashboardBuilds();
  const streams = dashboardStreams();
  const options = (values) => distinct(values).map((v) => `<option value="${escape(v)}"></option>`).join('');
  const f = c.form;
  const grid = '<div class="form-grid" style="margin-top:20px">' +
    '<div class="field"><label for="commit-game">Game</label>' +
    `<input id="commit-game" value="${escape(state.game)}" disabled title="Set by the game selector in the sidebar"></div>` +
    commitField('Platform *', 'platform', 'e.g. win64', { list: 'dl-platforms' }) +
    commitField('Version', 'version', 'CI-stamped, unique per game+platform') +
    commitField('Source revision', 'rev', 'changelist / commit sha') +
    commitField('Config', 'config', 'e.g. development, shipping') +
    commitField('Advance stream', 'stream', 'e.g. nightly — blank: no stream moves', { list: 'dl-streams' }) +
    '<div class="field field--full"><label for="commit-note">Release notes</label><textarea id="commit-note" rows="3" ' +
    `data-field="note" placeholder="What changed? What should the team test?">${escape(f.note)}</textarea></div>` +
    `<label class="field--check"><input type="checkbox" data-field="pinned"${f.pinned ? ' checked' : ''}>` +
    'Pin this build — never garbage-collected on the server</label></div>';
  const lists = `<datalist id="dl-platforms">${options(builds.map((b) => b.platform))}</datalist>` +
    `<datalist id="dl-streams">${options(streams.map((s) => s.name))}</datalist>`;
  let foot;
  if (t && t.kind === 'publish') {
    foot = progressRow(t);
  } else {
    foot = `<div class="form-foot"><span class="dim mono" id="upload-note">${escape(uploadNote(f))}</span>` +
      `<button type="button" class="btn btn--primary" data-action="do-publish"${publishBlocked() ? ' disabled' : ''}>` +
      `${icon('upload', 15)}Upload &amp; commit</button></div>`;
  }
  return `<div class="commit">${zone}${c.staged ? negotiatePanel(c.staged) : ''}${grid}${lists}${foot}</div>`;
}

function publishBlocked() {
  return !state.commit.staged || state.commit.form.platform.trim() === '' || Boolean(state.transfer);
}

const STAGE_CANCEL = { text: 'cancelled', notice: 'Staging cancelled — chunks already written stay in the local cache' };
const PUBLISH_CANCEL = { text: 'cancelled', notice: 'Upload cancelled — the staged build stays in the local cache' };

async function stageFolder(path) {
  if (state.transfer) return;
  await stageTransfer(path, () => invoke('stage', { directory: path }));
}

async function stageTransfer(path, call) {
  const c = state.commit;
  c.path = path;
  c.staged = null;
  c.done = null;
  const record = { kind: 'stage', label: `staging ${basename(path)}`, phase: 'chunk', done: 0, total: 0 };
  await runTransfer(record, call, STAGE_CANCEL, (staged) => { c.staged = staged; }, () => { c.path = ''; });
  state.plans = new Map();
  render();
}

function resumeStage(args, call) {
  return stageTransfer(String(args.directory ?? ''), call);
}

async function chooseCommitFolder() {
  if (state.transfer) return;
  const path = await pickFolder();
  if (path) stageFolder(path);
}

function commitAnother() {
  state.commit.done = null;
  state.commit.path = '';
  state.commit.staged = null;
  render();
}

async function doPublish() {
  const c = state.commit;
  if (!c.staged || state.transfer) return;
  const f = c.form;
  if (f.platform.trim() === '') {
    toast('platform is required', true);
    return;
  }
  const request = {
    buildId: c.staged.buildId, platform: f.platform, version: f.version, rev: f.rev, config: f.config,
    stream: f.stream, note: f.note, pinned: Boolean(f.pinned),
  };
  await publishTransfer(request, () => invoke('publish', { request }));
}

async function publishTransfer(request, call) {
  const c = state.commit;
  const f = c.form;
  const buildId = request.buildId;
  const record = { kind: 'publish', label: `commit ${short(buildId)}`, phase: 'upload', done: 0, total: 0 };
  await runTransfer(record, call, PUBLISH_CANCEL, (message) => {
    c.done = { message: String(message), buildId, stream: request.stream.trim() };
    c.path = '';
    c.staged = null;
    Object.assign(f, { version: '', rev: '', note: '', pinned: false });
  });
  render();
  loadDashboard();
}

// A publish of an earlier page: its form as it was sent, over the staged
// build the restored place holds.
function resumePublish(args, call) {
  const r = args.request && typeof args.request === 'object' ? args.request : {};
  const text = (value) => String(value ?? '');
  const request = {
    buildId: text(r.buildId), platform: text(r.platform), version: text(r.version), rev: text(r.rev),
    config: text(r.config), stream: text(r.stream), note: text(r.note), pinned: Boolean(r.pinned),
  };
  const c = state.commit;
  if (c.staged && c.staged.buildId !== request.buildId) c.staged = null;
  const { buildId, ...fields } = request;
  Object.assign(c.form, fields);
  return publishTransfer(request, call);
}

// Typing redraws nothing, so focus and caret stay where they are; only the
// note and the publish button follow the fields.
function onCommitFieldInput(el) {
  const key = el.dataset.field;
  if (!Object.hasOwn(state.commit.form, key)) return;
  state.commit.form[key] = key === 'pinned' ? el.checked : el.value;
  if ((key === 'stream' || key === 'platform') && state.commit.staged) setText('upload-note', uploadNote(state.commit.form));
  const publish = root.querySelector('[data-action=do-publish]');
  if (publish) publish.disabled = publishBlocked();
}

/* ---- Settings and storage ---------------------------------------------- */

const CLEAR_CACHE_QUESTION = 'Clear every cached chunk and manifest? Your downloaded checkouts stay on disk, ' +
  'but builds will download again when needed.';
const DELETE_CHECKOUT_QUESTION = 'Delete this managed checkout? This removes its files from disk.';
const OUTSIDE_ROOT = 'refusing to delete a checkout outside the current build root';

// The recorded checkout at `path`, of the selected game or, in the dialog's
// list, of any.
function checkoutAt(path) {
  const listed = state.storage && Array.isArray(state.storage.checkouts) ? state.storage.checkouts : [];
  return targets().find((t) => t.path === path) || listed.find((c) => c.path === path);
}

function settingsCheckoutRow(c) {
  const path = escape(c.path);
  const open = c.exists ?
    `<button type="button" class="btn btn--ghost" data-action="open-checkout" data-path="${path}">Open</button>` : '';
  return '<div style="display:flex;align-items:center;gap:8px;margin-top:6px">' +
    '<div style="flex:1;min-width:0">' +
    `<div style="overflow-wrap:anywhere">${escape(c.game)}/${escape(c.platform)}/${escape(c.name)}</div>` +
    `<div class="dim mono" style="font-size:11px;overflow:hidden;text-overflow:ellipsis" title="${path}">${path}</div></div>` +
    `<span class="mono" style="white-space:nowrap">${c.exists ? size(c.bytes) : 'missing'}</span>` +
    open +
    `<button type="button" class="btn btn--ghost btn--danger" data-action="delete-checkout" data-path="${path}">Delete</button>` +
    '</div>';
}

function settingsStorage() {
  const s = state.storage;
  if (s === null || s === 'loading') return '<p class="dim">Calculating local storage…</p>';
  const cache = s.cache || {};
  const checkouts = Array.isArray(s.checkouts) ? s.checkouts : [];
  const local = checkouts.filter((c) => c.exists === true).length;
  // The unfinished downloads in the store's tmp count as cache too.
  const cacheBytes = (Number(cache.chunk_bytes) || 0) + (Number(cache.manifest_bytes) || 0) +
    (Number(cache.temporary_bytes) || 0);
  const rows = checkouts.length > 0 ? checkouts.map(settingsCheckoutRow).join('') :
    '<p class="dim">No managed checkouts.</p>';
  return '<div class="field modal__storage" style="margin-top:18px"><label>Storage</label><div>' +
    `<div class="folder">Cache: ${size(cacheBytes)} · ${escape(cache.chunks ?? 0)} chunks · ` +
    `${escape(cache.manifests ?? 0)} builds</div>` +
    `<div class="folder" style="margin-top:6px">${escape(s.cachePath)}</div>` +
    `<div class="folder" style="margin-top:6px">Checkouts: ${size(s.checkoutBytes)} · ${local} local builds</div>` +
    '<button type="button" class="btn btn--ghost" data-action="clear-cache" style="margin-top:8px">Clear cached downloads</button>' +
    `<div class="modal__list" style="margin-top:10px">${rows}</div>` +
    '</div></div>';
}

function settingsView() {
  const rootSet = state.buildRoot !== '';
  const buildRoot = rootSet ? escape(state.buildRoot) : '<span class="dim">Not set</span>';
  const rootHint = rootSet ? '' :
    '<div class="dim" style="font-size:11px;margin-top:5px">Choose where fetched builds are materialized.</div>';
  return '<div class="modal-wrap" data-action="close-settings">' +
    '<div class="modal" role="dialog" aria-modal="true" aria-labelledby="settings-title" tabindex="-1">' +
    '<h2 id="settings-title">Settings</h2>' +
    `<p>Signed in to <span class="mono">${escape(serverHost())}</span> as ${escape(state.user)}.</p>` +
    `<div class="field"><label>Build root</label><div><div class="folder">${buildRoot}</div>${rootHint}</div></div>` +
    settingsStorage() +
    '<div class="modal-foot">' +
    '<button type="button" class="btn btn--ghost" data-action="logout">Sign out</button>' +
    '<div style="display:flex;gap:8px">' +
    `<button type="button" class="btn btn--ghost" data-action="change-root">${rootSet ? 'Change' : 'Choose'} build root</button>` +
    '<button type="button" class="btn btn--primary" data-action="close-settings">Done</button>' +
    '</div></div></div></div>';
}

// A failed confirmation dialog counts as a refusal, with its reason shown.
async function confirmed(question) {
  try {
    return await confirmQuestion(question);
  } catch (error) {
    toast(error, true);
    return false;
  }
}

async function refreshStorage() {
  try {
    state.storage = await invoke('storage');
  } catch (error) {
    state.storage = null;
    toast(error, true);
    return;
  }
  render();
}

function openSettings() {
  state.settingsOpen = true;
  state.storage = 'loading';
  render();
  refreshStorage();
}

// A click inside the dialog on something without an action of its own
// bubbles up to the backdrop; only a click on the backdrop itself closes.
function closeSettings(el, event) {
  if (el && el.classList.contains('modal-wrap') && event && event.target !== el) return;
  state.settingsOpen = false;
  render();
  const cog = root.querySelector('[data-action=open-settings]');
  if (cog) cog.focus();
}

// Tab and Shift+Tab go round the dialog's controls and never leave it.
function keepTabInDialog(event) {
  const modal = root.querySelector('.modal');
  if (!modal) return;
  const stops = Array.from(modal.querySelectorAll('button, input, select, textarea, [tabindex="0"]'))
    .filter((e) => !e.disabled && e.getClientRects().length > 0);
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement);
  let next = null;
  if (event.shiftKey && at <= 0) next = stops[stops.length - 1];
  else if (!event.shiftKey && (at === -1 || at === stops.length - 1)) next = stops[0];
  if (next) {
    event.preventDefault();
    next.focus();
  }
}

async function changeRoot() {
  const path = await pickFolder();
  if (!path) return;
  try {
    state.buildRoot = String(await invoke('set_build_root', { buildRoot: path }));
  } catch (error) {
    toast(error, true);
    return;
  }
  // Prices and an open detail page's destination were asked for the old root.
  state.plans = new Map();
  const group = detailGroup();
  if (group) {
    state.detail.destPath = '';
    ensureDest(detailBuild(group));
  }
  render();
  toast(`Build root is now ${state.buildRoot}`);
}

async function logout() {
  try {
    await invoke('logout');
  } catch (error) {
    toast(error, true);
    return;
  }
  state.user = '';
  state.loginError = '';
  state.settingsOpen = false;
  state.view = 'login';
  render();
}

async function clearCache() {
  if (!(await confirmed(CLEAR_CACHE_QUESTION))) return;
  let report;
  try {
    report = await invoke('clear_cache');
  } catch (error) {
    toast(error, true);
    return;
  }
  const freed = (Number(report && report.bytes_freed) || 0) + (Number(report && report.temporary_bytes_freed) || 0);
  toast(`Cleared ${size(freed)} of cached downloads`);
  await refreshStorage();
  // Every price shown counted chunks the store held; asking again brings
  // back the manifests, so only once the figures of the empty store are in.
  state.plans = new Map();
  render();
}

async function openCheckout(el) {
  try {
    await invoke('open_checkout', { path: el.dataset.path || '' });
  } catch (error) {
    toast(error, true);
  }
}

// Offered by the dialog and by the quick actions of every page.
async function deleteCheckout(el) {
  const path = el.dataset.path || '';
  // Deletions stay below the current build root: no question whose yes is refused.
  const target = checkoutAt(path);
  if (target && state.buildRoot.trim() !== '' && !atBuildRoot(target)) {
    toast(OUTSIDE_ROOT, true);
    return;
  }
  if (!(await confirmed(DELETE_CHECKOUT_QUESTION))) return;
  let bytes;
  try {
    bytes = await invoke('delete_checkout', { path });
  } catch (error) {
    toast(error, true);
    return;
  }
  toast(`Deleted checkout (${size(bytes)})`);
  if (state.settingsOpen) await refreshStorage();
  await loadDashboard();
}

/* ==================================================================== */
/* Actions and listeners                                                 */
/* ==================================================================== */

const actions = {
  'method': chooseMethod,
  'choose-login-root': chooseLoginRoot,
  'page': (el) => {
    state.page = el.dataset.page;
    state.detail = null;
    render();
  },
  'refresh': async () => {
    await loadGames();
    loadDashboard();
  },
  'stream-filter': streamFilter,
  'chain-plat': chainPlat,
  'row-fetch': rowFetch,
  'chain-fetch': chainFetch,
  'detail': openDetail,
  'back': leaveDetail,
  'platform': choosePlatform,
  'do-fetch': doFetch,
  'copy-id': copyId,
  'copy-cmd': copyCmd,
  'edit-desc': editDesc,
  'choose-commit-folder': chooseCommitFolder,
  'commit-another': commitAnother,
  'do-publish': doPublish,
  'goto-transfer': gotoTransfer,
  'cancel-op': cancelOp,
  'win-min': () => windowOp('minimize'),
  'win-max': () => windowOp('toggleMaximize'),
  'win-close': () => windowOp('close'),
  'open-settings': openSettings,
  'close-settings': closeSettings,
  'change-root': changeRoot,
  'logout': logout,
  'clear-cache': clearCache,
  'open-checkout': openCheckout,
  'delete-checkout': deleteCheckout,
};

root.addEventListener('pointerdown', onPointerDown);
root.addEventListener('scroll', onScrolled, { capture: true, passive: true });
for (const type of ['pointerup', 'pointercancel', 'pointermove', 'dragstart', 'contextmenu', 'change']) {
  window.addEventListener(type, onPointerReleased, true);
}
window.addEventListener('blur', onPointerReleased);

root.addEventListener('click', (event) => {
  const el = event.target instanceof Element ? event.target.closest('[data-action]') : null;
  if (!el || !root.contains(el)) return;
  runAction(el, event);
});

function runAction(el, event) {
  const handler = Object.hasOwn(actions, el.dataset.action) ? actions[el.dataset.action] : null;
  if (handler) handler(el, event);
}

// Elements drawn with a button's role act on Enter at once and on Space
// when it is released, as buttons do; keys on a button inside them are
// the button's own.
function roleButton(event) {
  const el = event.target;
  return el instanceof Element && el.matches('[role=button][data-action]') && root.contains(el) ? el : null;
}

// The open dialog takes the keys wherever the focus is.
document.addEventListener('keydown', (event) => {
  if (state.view !== 'shell' || !state.settingsOpen) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    closeSettings(null, event);
  } else if (event.key === 'Tab') {
    keepTabInDialog(event);
  }
});

root.addEventListener('keydown', (event) => {
  if (state.view === 'shell' && state.settingsOpen) return;
  const el = roleButton(event);
  if (!el || event.altKey || event.ctrlKey || event.metaKey) return;
  if (event.key === 'Enter') {
    event.preventDefault();
    runAction(el, event);
  } else if (event.key === ' ') {
    event.preventDefault();
  }
});

root.addEventListener('keyup', (event) => {
  const el = roleButton(event);
  if (el && event.key === ' ') runAction(el, event);
});

root.addEventListener('submit', (event) => {
  event.preventDefault();
  const form = event.target;
  if (form.dataset.submit === 'login') submitLogin(form);
  else if (form.dataset.submit === 'desc') submitDescription(form);
});

root.addEventListener('change', (event) => {
  const el = event.target;
  if (el.dataset.change === 'game') switchGame(el.value);
  else if (el.dataset.change === 'dest' && state.detail) chooseDest(el);
});

root.addEventListener('input', (event) => {
  const el = event.target;
  if (el.dataset.field !== undefined) onCommitFieldInput(el);
  else if (el.dataset.input === 'q') onSearchInput(el);
  else if (el.name === 'description' && el.form && el.form.dataset.submit === 'desc') onDescriptionInput(el);
});

boot();
