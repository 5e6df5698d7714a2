'use strict';
// tools/send-job: the real script in the stand-in on real time, answered by a
// scripted host working on the same desktop folder.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {tempDir, pixels, requestId, sendJob, waitFor} = require('./helpers.js');
const {readPng, writePng} = require('./png.js');

function folders(t) {
    const desktop = tempDir(t);
    const work = tempDir(t);
    const image = path.join(work, 'logo.png');
    writePng(image, pixels(4, 2));
    return {desktop, work, image, job: path.join(desktop, 'ZELVANE', 'job')};
}

test('layers come back as PNG files with the group name', async (t) => {
    const f = folders(t);
    const run = sendJob([f.image, '--desktop', f.desktop, '--dpi', '100', '--timeout', '20']);
    await waitFor('the job', () => fs.existsSync(path.join(f.job, 'job.txt')));
    const request = fs.readFileSync(path.join(f.job, 'job.txt'), 'utf8');
    const id = requestId(request);
    assert.equal(request, 'w=4&h=2&v=1.1&tool=inkra&bridge=1&cm=0.1&id=' + id);
    assert.equal(fs.readFileSync(path.join(f.job, 'name.txt'), 'utf8'), 'logo');
    fs.renameSync(path.join(f.job, 'job.txt'), path.join(f.job, 'taken.txt'));
    fs.writeFileSync(path.join(f.job, 'L0.a'), Uint8Array.from({length: 32}, (_, i) => i * 8));
    fs.writeFileSync(path.join(f.job, 'L1.a'), Buffer.alloc(32, 255));
    fs.writeFileSync(path.join(f.job, 'result.tmp'),
                     'ok=1&W2=8&H2=4&F=2&filmDpi=200&lpi=35&film=0&raster=0&id=' + id + '\nL|255|0|0|L0.a|Ink Red\n' +
                         'L|0|0|0|L1.a|Ink Black/Line\n');
    fs.renameSync(path.join(f.job, 'result.tmp'), path.join(f.job, 'result.txt'));
    const r = await run;
    const outDir = path.join(f.work, 'logo-layers');
    assert.equal(r.code, 0, r.err);
    assert.deepEqual(r.out.split('\n'), [
        'Inkra: 4x2 px sent, waiting for the Inkra app…', r.out.split('\n')[1], '[Inkra dialog] ✓ 2 ink layers added',
        'send-job: 2 layer(s) written to ' + outDir, '',
    ]);
    assert.match(r.out.split('\n')[1], /^Inkra: 2 layers created \([0-9]+ s\)$/);
    assert.deepEqual(fs.readdirSync(outDir).sort(), ['01-Ink Red.png', '02-Ink Black_Line.png', 'group.txt', 'layers.txt']);
    assert.equal(fs.readFileSync(path.join(outDir, 'group.txt'), 'utf8'), 'Inkra 200DPI 35LPI\n');
    const red = readPng(path.join(outDir, '01-Ink Red.png'));
    assert.deepEqual([red.width, red.height], [8, 4]);
    assert.deepEqual(Array.from(red.data.subarray(4, 8)), [255, 0, 0, 8]);
    assert.deepEqual(Array.from(red.data.subarray(0, 4)), [0, 0, 0, 0]);
    assert.equal(fs.readFileSync(path.join(outDir, 'layers.txt'), 'utf8').split('\n')[0],
                 '01-Ink Red.png\tInk Red\t0.5 0 0 0.5 0 0');
});

test('a cancelled job ends with status 1 and no folder', async (t) => {
    const f = folders(t);
    const out = path.join(f.work, 'out');
    const run = sendJob([f.image, '--desktop', f.desktop, '--out', out]);
    await waitFor('the job', () => fs.existsSync(path.join(f.job, 'job.txt')));
    const id = requestId(fs.readFileSync(path.join(f.job, 'job.txt'), 'utf8'));
    fs.renameSync(path.join(f.job, 'job.txt'), path.join(f.job, 'taken.txt'));
    fs.writeFileSync(path.join(f.job, 'result.txt'), 'ok=0&cancel=1&id=' + id + '\n');
    const r = await run;
    assert.equal(r.code, 1);
    assert.match(r.out, /\nInkra: cancelled\n$/);
    assert.equal(fs.existsSync(out), false);
});

test('the time-out and bad arguments', async (t) => {
    const f = folders(t);
    fs.mkdirSync(f.job, {recursive: true});
    fs.writeFileSync(path.join(f.job, 'taken.txt'), '');  // a claim that is never answered
    const slow = sendJob([f.image, '--desktop', f.desktop, '--timeout', '1']);
    await waitFor('the job', () => fs.existsSync(path.join(f.job, 'job.txt')));
    fs.renameSync(path.join(f.job, 'job.txt'), path.join(f.job, 'taken.txt'));
    const r = await slow;
    assert.equal(r.code, 3);
    assert.match(r.err, /no answer within 1 s/);
    for (const args of [[], [f.image, '--timeout'], [f.image, '--bogus'], [path.join(f.work, 'missing.png')]]) {
        const bad = await sendJob(args.concat(['--desktop', f.desktop]));
        assert.equal(bad.code, 2, args.join(' '));
        assert.match(bad.err, /usage: send-job/);
    }
});
