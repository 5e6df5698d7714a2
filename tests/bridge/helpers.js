'use strict';
// Shared set-up of the bridge suites: a temporary desktop, the stand-in with a
// document, generated PNG layers, and a scripted host that answers through the
// job folder in the host's file formats.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn} = require('node:child_process');
const {createStandin} = require('./standin.js');
const {writePng} = require('./png.js');

const ROOT_DIR = path.resolve(__dirname, '..', '..');
const SCRIPT_PATH = path.join(ROOT_DIR, 'resources', 'bridge.js');
const SCRIPT = fs.readFileSync(SCRIPT_PATH, 'utf8');

function tempDir(t, prefix = 'inkra-bridge-') {
    const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    t.after(() => fs.rmSync(d, {recursive: true, force: true}));
    return d;
}

// w x h RGBA pixels, fn(x, y) -> [r, g, b, a] (default: a fixed pattern).
function pixels(w, h, fn = (x, y) => [x * 7 & 255, y * 13 & 255, (x + y) & 255, 255]) {
    const data = new Uint8Array(w * h * 4);
    for (let y = 0; y < h; y++)
        for (let x = 0; x < w; x++) data.set(fn(x, y), (y * w + x) * 4);
    return {width: w, height: h, data};
}

// A stand-in on a fresh desktop with an open document of one spread.
// opts go to createStandin (desktop is filled in), plus dpi.
function setup(t, opts = {}) {
    const desktop = tempDir(t);
    const s = createStandin(Object.assign({desktop}, opts));
    const doc = s.openDocument({dpi: 'dpi' in opts ? opts.dpi : 300});
    const spread = doc.addSpread();
    const job = path.join(desktop, 'ZELVANE', 'job');
    let pngCount = 0;
    return {
        s, doc, spread, desktop, job,
        // A node whose rendering comes from a PNG written for it.
        layer(spec, px = pixels(4, 3)) {
            const file = path.join(desktop, `layer${pngCount++}.png`);
            writePng(file, px);
            return s.addNode(spec.parent || spread, Object.assign({png: file}, spec));
        },
        run() { s.run(SCRIPT); },
        dialogs: () => s.records.dialogs.map((d) => d.lines),
        consoleLines: () => s.records.console,
        host: scriptedHost(job),
    };
}

// The request's job identity: the value of its last field "id".
const ID_FIELD = /&id=([A-Za-z0-9_-]+)$/;
const requestId = (text) => (ID_FIELD.exec(text) || [])[1] || null;

// Plays the host's side of the job folder. Like the host it echoes the
// identity of the request it claimed at the end of its answer's first line.
function scriptedHost(job) {
    const file = (n) => path.join(job, n);
    return {
        file,
        id: null,
        has: (n) => fs.existsSync(file(n)),
        read: (n) => fs.readFileSync(file(n)),
        // The request text without its job identity (see requestId).
        request: () => fs.readFileSync(file('job.txt'), 'utf8').replace(ID_FIELD, ''),
        // Claims the job as the host's poll does.
        claim() {
            fs.renameSync(file('job.txt'), file('taken.txt'));
            const text = fs.readFileSync(file('taken.txt'), 'utf8');
            this.id = requestId(text);
            return text;
        },
        beat(unixSeconds) { fs.writeFileSync(file('alive.txt'), String(unixSeconds)); },
        cancel() { this.answerText('ok=0&cancel=1\n'); },
        // The answer: layer files first, then result.tmp renamed to result.txt.
        // The claimed identity goes at the end of the first line unless
        // echo is false (or the text's first line already carries one).
        answerText(text, layerFiles = {}, echo = true) {
            if (echo && this.id && !/^[^\n]*[?&]?\bid=/.test(String(text))) {
                const s = Buffer.isBuffer(text) ? text.toString('latin1') : String(text);
                const at = s.indexOf('\n') < 0 ? s.length : s.indexOf('\n');
                const withId = s.slice(0, at) + '&id=' + this.id + s.slice(at);
                text = Buffer.isBuffer(text) ? Buffer.from(withId, 'latin1') : withId;
            }
            for (const [n, bytes] of Object.entries(layerFiles)) fs.writeFileSync(file(n), bytes);
            fs.writeFileSync(file('result.tmp'), text);
            fs.renameSync(file('result.tmp'), file('result.txt'));
        },
        // header: fields in order; lines: the lines after the header.
        answer(header, lines, layerFiles) {
            const head = Object.entries(header).map(([k, v]) => k + '=' + v).join('&');
            this.answerText([head, ...lines].map((l) => l + '\n').join(''), layerFiles);
        },
    };
}

const HEADER = {ok: 1, W2: 8, H2: 6, F: 2, filmDpi: 600, lpi: 45, film: 0, raster: 0};

// Runs the script, lets the host claim the job, answers, and polls once more.
function sendAndAnswer(env, header, lines, layerFiles) {
    env.run();
    env.s.clock.advance(300);
    env.host.claim();
    env.host.answer(header, lines, layerFiles);
    env.s.clock.advance(300);
}

// Runs tools/send-job; resolves with {code, out, err} when it ends.
function sendJob(args) {
    const child = spawn(process.execPath, [path.join(ROOT_DIR, 'tools', 'send-job'), ...args],
                        {stdio: ['ignore', 'pipe', 'pipe']});
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    return new Promise((resolve) => child.on('close', (code) => resolve({code, out, err})));
}

// Resolves once fn() is true, checking every 20 ms; rejects after ms.
async function waitFor(what, fn, ms = 5000) {
    const end = Date.now() + ms;
    while (!(await fn())) {
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await new Promise((r) => setTimeout(r, 20));
    }
}

module.exports = {requestId, ROOT_DIR, SCRIPT, SCRIPT_PATH, HEADER, tempDir, pixels, setup, sendAndAnswer, sendJob, waitFor};
