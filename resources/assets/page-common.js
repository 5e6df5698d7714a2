// The script both pages share, inlined by the build as a script of its own
// before each page's script, whose top-level names it declares: messages to
// the host and the error hooks, requests and the marks kept on them,
// storage, rounding and the version check.
'use strict';

// ---- Host bridge -----------------------------------------------------------
// Messages go through the handler the web view installs; without it (a plain
// browser) they are written to the console. Requests are relative URLs, so
// they reach the program's own origin and nothing else.
function post(m) {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vane;
  if (h) h.postMessage(String(m));
  else console.log('[vane] ' + m);
}
const log = (text) => post('log?' + text);
window.addEventListener('error', (e) => log('ERROR ' + e.message + ' @' + (e.lineno || 0)));
window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  log('ERROR ' + (r && r.message ? r.message : String(r)) + ' @0');
});

// What the page is doing, kept on <html> for whoever watches it (the page
// tests wait on these marks, never on time). data-asked and data-answered
// count the requests started and those whose answer has been read or has
// failed; the code waiting on an answer runs before any other task, so equal
// counts mean every answer has been handled.
const marks = document.documentElement.dataset;
let asked = 0, answered = 0;
marks.asked = marks.answered = '0';
// Every request of the page; read names the body reader ('json', ...). A
// failed answer throws "PATH: HTTP STATUS", the path without its query.
async function ask(path, read) {
  marks.asked = String(++asked);
  try {
    const r = await fetch(path, { cache: 'no-store' });
    if (!r.ok) throw new Error(path.split('?')[0] + ': HTTP ' + r.status);
    return read ? await r[read]() : r;
  } finally {
    marks.answered = String(++answered);
  }
}
function getJSON(path) {
  return ask(path, 'json');
}

function stored(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}
function store(key, value) {
  try { localStorage.setItem(key, value); } catch (e) { /* storage off: nothing is kept */ }
}

const $ = (id) => document.getElementById(id);
const roundHalfUp = (x) => Math.floor(x + 0.5);

// ---- Version notice ----------------------------------------------------------
const DOWNLOAD_PAGE = 'https://zelvane.com/inkra/download';
// Dotted versions compared part by part as numbers; a missing or unreadable
// part counts as 0.
function isNewer(latest, current) {
  const a = String(latest).split('.'), b = String(current == null ? '' : current).split('.');
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = Number(a[i] || 0) || 0, y = Number(b[i] || 0) || 0;
    if (x !== y) return x > y;
  }
  return false;
}
// What the notice's download button opens: the record's https:// address,
// else the download page.
let downloadUrl = DOWNLOAD_PAGE;
// Asks the host for the version record ("update") and, when it names a
// newer version than the running one and skip(latest) does not pass it over,
// writes the notice's title and text into the elements ids.title and
// ids.text, shows ids.box and returns the record; else returns null and
// shows nothing. An unreachable host is no newer version.
async function checkUpdate(ids, skip) {
  let v;
  try {
    v = await getJSON('update');
  } catch (e) {
    return null;
  }
  if (!v || typeof v.latest !== 'string' || !v.latest) return null;
  if (!isNewer(v.latest, v.current) || (skip && skip(v.latest))) return null;
  $(ids.title).textContent = 'Inkra ' + v.latest + ' is available';
  $(ids.text).textContent = v.notes ? String(v.notes) : 'You have ' + v.current + '.';
  downloadUrl = typeof v.url === 'string' && v.url.startsWith('https://') ? v.url : DOWNLOAD_PAGE;
  $(ids.box).hidden = false;
  return v;
}
