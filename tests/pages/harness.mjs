// The pages in Debian's chromium (playwright-core, never a downloaded
// browser) against the real host core: every request to the page origin is
// answered by pagehost, and window.webkit.messageHandlers.vane forwards each
// message to it, as the program's web view does. Anything the page asks of
// another origin is refused and recorded, so a test can check that nothing
// was loaded from outside.
import { execFileSync } from 'node:child_process';
import { writeFileSync, renameSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startHost as spawnHost, tempRoot } from '../harness/pagehost_client.mjs';

export const ORIGIN = 'https://inkra.invalid/';
export const START_SIZE = { width: 560, height: 780 };
export const MAIN_SIZE = { width: 1360, height: 820 };

export function chromiumPath() {
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

// Starts pagehost on a temporary desktop and application-data folder; with
// engine 'test', ink runs use its stand-in engine of known plates.
export async function startHost({ engine = 'real' } = {}) {
  const exe = process.env.PAGEHOST;
  if (!exe || !existsSync(exe)) throw new Error('PAGEHOST is not built');
  const { root, desktop, appdata, job: jobDir } = tempRoot();
  const { child, url: started } = spawnHost(desktop, appdata, ['--engine', engine]);
  const events = [];
  const waiters = [];
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
    let nl;
    while ((nl = err.indexOf('\n')) >= 0) {
      const line = err.slice(0, nl);
      err = err.slice(nl + 1);
      events.push(line);
      for (const w of waiters.slice()) if (w.re.test(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  });
  const url = await started;
  return {
    url,
    root,
    desktop,
    jobDir,
    events,
    // Resolves with the first stderr line (from now on, or already seen
    // since `from`) that matches re.
    waitFor(re, from = events.length, ms = 10000) {
      const seen = events.slice(from).find((l) => re.test(l));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { re, resolve };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error('pagehost never said ' + re));
          }
        }, ms);
      });
    },
    log() {
      const p = join(appdata, 'ZELVANE', 'ZELVANE.log');
      return existsSync(p) ? readFileSync(p, 'utf8') : '';
    },
    // Leaves a job in the job folder as the bridge script does and waits
    // until the tick has taken it.
    async sendJob({ w, h, name = 'Artwork', cm, pixels }) {
      const px = pixels || defaultPixels(w, h);
      const from = events.length;
      writeFileSync(join(jobDir, 'source.rgba'), px);
      writeFileSync(join(jobDir, 'name.txt'), name);
      writeFileSync(join(jobDir, 'job.tmp'), `w=${w}&h=${h}&tool=inkra` + (cm ? `&cm=${cm}` : ''));
      renameSync(join(jobDir, 'job.tmp'), join(jobDir, 'job.txt'));
      await this.waitFor(/^pagehost: job taken$/, from);
    },
    async stop() {
      child.stdin.end();
      await new Promise((r) => {
        if (child.exitCode !== null) r();
        else child.on('exit', r);
        setTimeout(() => {
          child.kill();
          r();
        }, 3000);
      });
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// A small artwork: a colour ramp with a transparent border.
export function defaultPixels(w, h) {
  const px = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      const inside = x > 0 && y > 0 && x < w - 1 && y < h - 1;
      px.set([(x * 255) / Math.max(1, w - 1), (y * 255) / Math.max(1, h - 1), 90, inside ? 255 : 0], i);
    }
  return px;
}

export async function launch() {
  const executablePath = chromiumPath();
  if (!executablePath) return null;
  return chromium.launch({ executablePath, args: ['--disable-gpu', '--font-render-hinting=none'] });
}

// A page of the program: requests to ORIGIN go to the host (unless a test
// routes a path itself: `fixtures` maps a path prefix to a handler), the
// message handler forwards to the host, and every message, request and
// outside request is recorded.
export async function openPage(browser, host, file, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || (file === 'start.html' ? START_SIZE : MAIN_SIZE),
    deviceScaleFactor: opts.deviceScaleFactor || 1,
    reducedMotion: 'reduce',
  });
  const rec = { messages: [], requests: [], outside: [], errors: [], answers: [] };
  const fixtures = opts.fixtures || {};
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (!url.startsWith(ORIGIN)) {
      if (!url.startsWith('data:')) rec.outside.push(url);
      return route.abort();
    }
    const path = url.slice(ORIGIN.length);
    rec.requests.push(path);
    for (const [prefix, handler] of Object.entries(fixtures)) {
      if (path.startsWith(prefix)) return handler(route, path);
    }
    return forward(route, host, path);
  });
  await context.exposeBinding('__vanePost', async (_source, m) => {
    if (m === null) return;  // delivered(): only the round trip counts
    rec.messages.push(m);
    const r = await fetch(host.url + 'message', { method: 'POST', body: m });
    rec.answers.push(await r.json());
  });
  await context.addInitScript(() => {
    window.webkit = { messageHandlers: { vane: { postMessage: (m) => window.__vanePost(String(m)) } } };
    // Every text that ever reached the document, for "never shown" checks.
    window.__seen = [];
    new MutationObserver((list) => {
      for (const m of list) {
        for (const n of m.addedNodes) window.__seen.push(n.textContent);
        if (m.type === 'characterData') window.__seen.push(m.target.data);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => rec.errors.push(e.message));
  // Fake timers that move only when a test says so (clock.runFor).
  if (opts.clock) {
    await page.clock.install({ time: new Date('2026-01-05T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-05T10:00:01Z'));
  }
  if (opts.storage) {
    await context.addInitScript((s) => {
      if (!sessionStorage.getItem('__seeded')) {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
        sessionStorage.setItem('__seeded', '1');
      }
    }, opts.storage);
  }
  await page.goto(ORIGIN + file);
  return { page, context, rec };
}

export async function forward(route, host, path) {
  try {
    const r = await fetch(host.url + path);
    const body = Buffer.from(await r.arrayBuffer());
    return route.fulfill({ status: r.status, contentType: r.headers.get('content-type') || 'text/plain', body });
  } catch {
    return route.abort();
  }
}

export const json = (route, doc) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(doc) });

// The marks a page keeps on <html>: requests asked and answered, and
// whether the preview has a redraw or repaint queued (main page only).
const marksOf = (page) =>
  page.evaluate(() => {
    const d = document.documentElement.dataset;
    return { out: Number(d.asked) - Number(d.answered), queued: d.queued === '1' };
  });

// Waits until every answer the page asked for has been handled, but for
// `out` requests that a test holds back. A request the page makes is
// recorded (rec.requests) before it can be answered, so after this wait a
// check on rec.requests has seen all of them.
export async function answered(page, out = 0, what = 'the answers') {
  return until(async () => (await marksOf(page)).out === out, 15000, what);
}

// answered(), and the preview has no redraw or repaint waiting: whatever the
// last input set off has been asked, answered and painted. Not with fake
// timers, where a queued redraw waits for the test's clock.
export async function quiet(page, out = 0, what = 'the page to settle') {
  return until(async () => {
    const m = await marksOf(page);
    return m.out === out && !m.queued;
  }, 15000, what);
}

// Resolves once every message the page has posted so far is in
// rec.messages: binding calls arrive in order, so a last, empty one
// answered means all before it are in.
export const delivered = (page) => page.evaluate(() => window.__vanePost(null));

// Waits (in real time) until fn() is truthy; fn may be async.
export async function until(fn, ms = 15000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// With fake timers: moves the page's clock in steps of `step` ms until fn()
// holds (real time bounds the wait, since the host answers in real time).
export async function advanceUntil(page, step, fn, what = 'condition', ms = 30000) {
  return until(async () => {
    if (await fn()) return true;
    await page.clock.runFor(step);
    return false;
  }, ms, what);
}
