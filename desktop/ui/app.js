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
// over the title bar.
const isWindows = navigator.userAgent.includes('Windows');
let toastTimer = 0;
let progressFrameHandle = 0;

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
    month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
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

const HOST_EVENTS = {
  progress: 'op-progress',
  dragEnter: 'file-drag-enter',
  dragLeave: 'file-drag-leave',
  drop: 'file-drop',
};

/* ==================================================================== */
/* Render and partial updates                                            */
/* ==================================================================== */

function render() {
  let view;
  if (state.view === 'login') view = loginView();
  else if (state.view === 'shell') view = shellView();
  else view = cardView(`<p>Connecting to ${escape(state.server)}…</p>`);
  let html = `${titlebarView()}<div class="frame">${view}</div>`;
  if (state.toast) {
    html += `<div class="toast${state.toast.error ? ' error' : ''}">${escape(state.toast.message)}</div>`;
  }
  root.innerHTML = html;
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
/* Notices, transfers and window controls                                */
/* ==================================================================== */

function toast(message, error = false) {
  state.toast = { message: String(message), error: Boolean(error) };
  render();
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    state.toast = null;
    render();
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
  const group = groupBuilds(state.data.builds || []).find((g) => g.key === t.key);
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
  if (isWindows) right += windowControls();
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
  const groups = state.data ? groupBuilds(state.data.builds || []).length : 0;
  const items = PAGES.map((p) => {
    const badge = p.id === 'builds' && groups > 0 ? `<span class="navitem__badge mono">${groups}</span>` : '';
    return `<button type="button" class="navitem" data-action="page" data-page="${p.id}"` +
      `${p.id === current ? ' data-active' : ''}>${icon(p.icon, 17)}<span>${p.label}</span>${badge}</button>`;
  }).join('');
  return `<nav class="sidebar__sec">${items}</nav>`;
}

function sidebarStreams() {
  const streams = state.data && Array.isArray(state.data.streams) ? state.data.streams : [];
  if (streams.length === 0) return '';
  const links = streams.map((s) =>
    `<button type="button" class="chanlink" style="--sc:${streamColor(s.name)}" data-action="stream-filter" data-stream="${escape(s.name)}">` +
    '<span class="chanlink__dot"></span>' +
    `<span class="chanlink__name mono">${escape(s.name)}</span>` +
    `<span class="chanlink__ver mono dim">${escape(s.platform)}</span></button>`).join('');
  return `<div class="sidebar__sec sidebar__sec--line"><div class="sidebar__lbl">STREAMS</div>${links}</div>`;
}

// A build id written whole in an activity text is shortened like
// everywhere else; the cut happens on the raw text, before escaping.
function shortenIds(text) {
  return String(text ?? '').replace(/\b[0-9a-f]{32}\b/g, (id) => id.slice(0, 10));
}

function sidebarActivity() {
  const events = state.data && Array.isArray(state.data.events) ? state.data.events : [];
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
      await loadGames();
      loadDashboard();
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
/* Stubs below keep the shell drawable; each section is replaced whole   */
/* by its page. Views return markup text and read the state; actions     */
/* take (element, event).                                                */
/* ==================================================================== */

/* ---- Builds page: build groups, streams, chains, prices -------------- */

// STUB: the list of build groups, newest first ({ key, version, rev,
// uploadedBy, createdAt, builds }).
function groupBuilds(builds) {
  void builds;
  return [];
}

// STUB: asks `preflight` once per build id and cache generation.
function ensurePlan(build) {
  void build;
}

// STUB: the Builds page body.
function buildsView() {
  return rowsView();
}

// STUB: the build list; always an element with id `rows`.
function rowsView() {
  return state.data ? '<div id="rows" class="empty">no builds yet</div>' : '<div id="rows" class="empty">loading…</div>';
}

// STUB
function streamFilter(el) {
  state.streamFilter = el.dataset.stream || '';
  state.chainPlat = '';
  state.page = 'builds';
  render();
}

// STUB
function rowFetch(el) {
  void el;
}

/* ---- Stream chain ------------------------------------------------------ */

// STUB
function chainPlat(el) {
  state.chainPlat = el.dataset.platform || '';
  render();
}

// STUB
function chainFetch(el) {
  void el;
}

/* ---- Build detail and fetch ------------------------------------------- */

// STUB: the member shown on the detail page.
function detailBuild(group) {
  return group && group.builds ? group.builds[0] : undefined;
}

// STUB: resolves `state.detail.destPath` through `destination`.
function ensureDest(build) {
  void build;
}

// STUB: the only way the page starts a fetch.
async function startFetch(group, build, dest) {
  void group; void build; void dest;
}

// STUB
function detailView() {
  return '<div class="empty">this build is gone — refresh the feed</div>';
}

// STUB
function openDetail(el) {
  void el;
}

function leaveDetail() {
  state.page = 'builds';
  state.detail = null;
  render();
}

// STUB
function choosePlatform(el) {
  void el;
}

// STUB
function doFetch() {
}

// STUB
function copyId(el) {
  copyText(el.dataset.id || '');
  toast('Build ID copied');
}

// STUB
function copyCmd(el) {
  copyText(el.dataset.cmd || '');
  toast('Command copied');
}

// STUB: change of the destination select while a detail is open.
function chooseDest(el) {
  void el;
}

/* ---- Streams page ------------------------------------------------------ */

// STUB
function streamsView() {
  return '<div class="empty">loading…</div>';
}

// STUB
function editDesc(el) {
  void el;
}

// STUB: submission of a form with data-submit "desc".
async function submitDescription(form) {
  void form;
}

/* ---- Commit page -------------------------------------------------------- */

// STUB
function commitView() {
  return '<div class="commit"></div>';
}

// STUB: stages a folder; also called for a folder dropped on the window.
async function stageFolder(path) {
  void path;
}

// STUB
async function chooseCommitFolder() {
}

// STUB
function commitAnother() {
}

// STUB
async function doPublish() {
}

// STUB: input in an element with data-field.
function onCommitFieldInput(el) {
  void el;
}

/* ---- Settings and storage ---------------------------------------------- */

// STUB
function settingsView() {
  return '';
}

// STUB
function openSettings() {
}

// STUB
function closeSettings(el, event) {
  void el; void event;
  state.settingsOpen = false;
  render();
}

// STUB
async function changeRoot() {
}

// STUB
async function logout() {
}

// STUB
async function clearCache() {
}

// STUB
async function openCheckout(el) {
  void el;
}

// STUB
async function deleteCheckout(el) {
  void el;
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

root.addEventListener('click', (event) => {
  const el = event.target instanceof Element ? event.target.closest('[data-action]') : null;
  if (!el || !root.contains(el)) return;
  const handler = Object.hasOwn(actions, el.dataset.action) ? actions[el.dataset.action] : null;
  if (handler) handler(el, event);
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
});

boot();
