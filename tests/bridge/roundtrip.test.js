'use strict';
// The bridge script against the real host core: the page-test harness
// `pagehost` runs the core on a temporary desktop (its hub tick claims jobs,
// GET answers page requests, POST /message dispatches page messages), and the
// script runs in the stand-in on real time on the same desktop.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const {spawn} = require('node:child_process');
const {createStandin, Transform} = require('./standin.js');
const {ROOT_DIR, SCRIPT, tempDir, pixels, sendJob, waitFor} = require('./helpers.js');
const {readPng, writePng} = require('./png.js');

function findPagehost() {
    const candidates = [process.env.INKRA_PAGEHOST,
                        process.env.INKRA_BUILD_DIR && path.join(process.env.INKRA_BUILD_DIR, 'tests', 'harness', 'pagehost'),
                        path.join(ROOT_DIR, 'build', 'tests', 'harness', 'pagehost')];
    return candidates.find((p) => p && fs.existsSync(p)) || null;
}
const PAGEHOST = findPagehost();
const SKIP = PAGEHOST ? false : 'pagehost is not built (tests/harness/pagehost in the build folder): the host core is absent';

async function startHost(t) {
    const desktop = tempDir(t);
    const appdata = tempDir(t);
    const child = spawn(PAGEHOST, ['--desktop', desktop, '--appdata', appdata], {stdio: ['pipe', 'pipe', 'pipe']});
    let log = '';
    child.stderr.on('data', (d) => (log += d));
    t.after(() => new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        const kill = setTimeout(() => child.kill('SIGKILL'), 3000);
        child.on('exit', () => {
            clearTimeout(kill);
            resolve();
        });
        child.stdin.end();
    }));
    const base = await new Promise((resolve, reject) => {
        const lines = readline.createInterface({input: child.stdout});
        const timer = setTimeout(() => reject(new Error('pagehost printed no address\n' + log)), 10000);
        lines.once('line', (l) => {
            clearTimeout(timer);
            resolve(l.trim());
        });
        child.on('exit', (code) => reject(new Error('pagehost exited with ' + code + '\n' + log)));
    });
    assert.match(base, /^http:\/\/127\.0\.0\.1:[0-9]+\/[^/]+\/$/);
    return {
        desktop,
        job: path.join(desktop, 'ZELVANE', 'job'),
        log: () => log,
        get: async (p) => {
            const r = await fetch(base + p);
            assert.equal(r.status, 200, p);
            return r;
        },
        post: async (message) => {
            const r = await fetch(base + 'message', {method: 'POST', body: message});
            assert.equal(r.status, 200, message);
        },
    };
}

// Runs the script with one 120 x 80 layer at 30 dpi (10.16 cm wide), placed at
// (15, 25) of the spread; resolves once the host has claimed the job.
async function sendLayer(host) {
    const s = createStandin({desktop: host.desktop, clock: 'real'});
    const doc = s.openDocument({dpi: 30});
    const spread = doc.addSpread();
    const node = s.addNode(spread, {
        name: 'Round trip',
        pixels: pixels(120, 80, (x, y) => [(x * 2) & 255, (y * 3) & 255, 90, x < 4 ? 0 : 255]),
        baseBox: {x: 15, y: 25, width: 120, height: 80},
    });
    doc.select(node);
    s.run(SCRIPT);
    assert.deepEqual(s.records.console, ['Inkra: 120x80 px sent, waiting for the Inkra app…']);
    await waitFor('the claim', () => fs.existsSync(path.join(host.job, 'taken.txt')) && !fs.existsSync(path.join(host.job, 'job.txt')));
    return s;
}

// A raster-mode run of the held job; resolves with the finished result.
async function rasterRun(host) {
    assert.equal(await (await host.get('run?mode=2&lpi=45&angle=22.5&knock=0&bg=0')).text(), 'ok');
    let status = null;
    await waitFor('the run', async () => {
        status = await (await host.get('status')).json();
        assert.notEqual(status.state, 'error', JSON.stringify(status));
        return status.state === 'done';
    }, 60000);
    return status.result;
}

test('raster run and apply: one raster layer of the film size over the source', {skip: SKIP}, async (t) => {
    const host = await startHost(t);
    const s = await sendLayer(host);
    const info = await (await host.get('info')).json();
    assert.deepEqual([info.w, info.h, info.name, info.acm], [120, 80, 'Round trip', 10.2]);

    const {W2, H2, F} = await rasterRun(host);
    assert.ok(F >= 1 && W2 === 120 * F && H2 === 80 * F, JSON.stringify({W2, H2, F}));

    await host.post('apply');
    await waitFor('the script', () => s.clock.pending() === 0, 20000);
    assert.deepEqual(s.records.errors, []);
    assert.deepEqual(s.records.dialogs.map((d) => d.lines), [['✓ Raster layer added']]);
    assert.match(s.records.console[1], /^Inkra: raster layer created \([0-9]+ s\)$/);
    assert.match(s.records.console[2] || '', /^Inkra warnings: .*Ink coverage/);

    assert.equal(s.records.commands.length, 1);
    const {selectAdded, nodes} = s.records.commands[0];
    assert.equal(selectAdded, true);
    assert.equal(nodes.length, 1);
    const layer = nodes[0];
    assert.equal(layer.userDescription, 'Raster 45 LPI');
    assert.deepEqual([layer.pixels.width, layer.pixels.height], [W2, H2]);
    const m = layer.baseToSpreadTransform;
    const want = Transform.createTranslate(15, 25).multiply(Transform.createScale(1 / F, 1 / F));
    assert.deepEqual([m.a, m.b, m.c, m.d, m.tx, m.ty], [want.a, want.b, want.c, want.d, want.tx, want.ty]);
    // Printed where the artwork is opaque, never in its transparent left strip.
    const data = layer.pixels.data;
    let dots = 0;
    let leftDots = 0;
    for (let y = 0; y < H2; y++)
        for (let x = 0; x < W2; x++)
            if (data[(y * W2 + x) * 4 + 3] === 255) (x < 3 * F ? leftDots++ : dots++);
    assert.ok(dots > 0, 'some dots');
    assert.equal(leftDots, 0, 'no dots where the source is transparent');
    const left = fs.readdirSync(host.job).filter((n) => /^L[0-9]+\.a$|^result\.|^taken\.txt$/.test(n));
    assert.deepEqual(left, [], 'answer files cleared');
});

test('cancel: "Inkra: cancelled" and no layer', {skip: SKIP}, async (t) => {
    const host = await startHost(t);
    const s = await sendLayer(host);
    await host.post('cancel');
    await waitFor('the script', () => s.clock.pending() === 0, 20000);
    assert.deepEqual(s.records.console.slice(1), ['Inkra: cancelled']);
    assert.deepEqual(s.records.dialogs, []);
    assert.deepEqual(s.records.commands, []);
});

test('send-job through the host: the raster layer as a PNG', {skip: SKIP}, async (t) => {
    const host = await startHost(t);
    const work = tempDir(t);
    const image = path.join(work, 'art.png');
    writePng(image, pixels(60, 40));
    const out = path.join(work, 'out');
    // 60 px at 15 dpi: 10.16 cm, the print width the host takes from the job.
    const run = sendJob([image, '--desktop', host.desktop, '--out', out, '--dpi', '15', '--timeout', '60']);
    await waitFor('the claim', () => fs.existsSync(path.join(host.job, 'taken.txt')), 10000);
    const {W2, H2} = await rasterRun(host);
    await host.post('apply');
    const r = await run;
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, /^Inkra: 60x40 px sent, waiting for the Inkra app…\nInkra: raster layer created/);
    assert.deepEqual(fs.readdirSync(out).sort(), ['01-Raster 45 LPI.png', 'layers.txt']);
    const png = readPng(path.join(out, '01-Raster 45 LPI.png'));
    assert.deepEqual([png.width, png.height], [W2, H2]);
});

// Two runs of the script: the second, through send-job while Inkra holds the
// first job, is told that a job is open and leaves its files; the first run
// then gets its own layer.
test('two runs: the second is told a job is open, the first gets its layer', {skip: SKIP}, async (t) => {
    const host = await startHost(t);
    const s = await sendLayer(host);
    await waitFor('the heartbeat', () => fs.existsSync(path.join(host.job, 'alive.txt')), 10000);
    const held = fs.readdirSync(host.job).sort();
    const work = tempDir(t);
    const image = path.join(work, 'other.png');
    writePng(image, pixels(30, 20));
    const out = path.join(work, 'out');
    const second = await sendJob([image, '--desktop', host.desktop, '--out', out, '--timeout', '20']);
    assert.equal(second.code, 1, second.out + second.err);
    assert.equal(second.out, '[Inkra dialog] A job is already open in Inkra. / ' +
                                 'Finish or cancel it there, then run the script again.\n');
    assert.equal(fs.existsSync(out), false);
    assert.deepEqual(fs.readdirSync(host.job).sort(), held, 'the held job keeps its files');

    const {W2, H2} = await rasterRun(host);
    await host.post('apply');
    await waitFor('the first run', () => s.clock.pending() === 0, 20000);
    assert.deepEqual(s.records.dialogs.map((d) => d.lines), [['✓ Raster layer added']]);
    const layer = s.records.commands[0].nodes[0];
    assert.deepEqual([layer.pixels.width, layer.pixels.height], [W2, H2]);
    assert.deepEqual([W2 % 120, H2 % 80], [0, 0], 'the first layer at its own scale');
});
