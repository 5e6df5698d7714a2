'use strict';
// What the script writes into the job folder: the request text, the pixels,
// the name, and which old files it clears first.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {setup, pixels, tempDir} = require('./helpers.js');
const {Transform} = require('./standin.js');

test('request text with and without cm', async (t) => {
    const rows = [
        // 600 px at 300 dpi: 2 in = 5.08 cm.
        {dpi: 300, w: 600, text: 'w=600&h=2&v=1.1&tool=inkra&bridge=1&cm=5.1'},
        {dpi: 72, w: 850, text: 'w=850&h=2&v=1.1&tool=inkra&bridge=1&cm=30.0'},
        // A box twice the pixel width prints twice as wide.
        {dpi: 300, w: 600, box: 1200, text: 'w=600&h=2&v=1.1&tool=inkra&bridge=1&cm=10.2'},
        // One decimal with halves up: 505 units at 254 dpi = 5.05 cm.
        {dpi: 254, w: 505, text: 'w=505&h=2&v=1.1&tool=inkra&bridge=1&cm=5.1'},
        {dpi: 254, w: 3015, text: 'w=3015&h=2&v=1.1&tool=inkra&bridge=1&cm=30.2'},
        {dpi: 0, w: 600, text: 'w=600&h=2&v=1.1&tool=inkra&bridge=1'},
        {dpi: undefined, w: 600, text: 'w=600&h=2&v=1.1&tool=inkra&bridge=1'},
        {dpi: 300, w: 600, box: 0, text: 'w=600&h=2&v=1.1&tool=inkra&bridge=1'},
    ];
    for (const r of rows) {
        await t.test(JSON.stringify(r), (t) => {
            const env = setup(t, {dpi: r.dpi});
            const box = r.box === undefined ? {} : {baseBox: {width: r.box, height: 2}};
            env.doc.select(env.layer(Object.assign({name: 'L'}, box), pixels(r.w, 2)));
            env.run();
            assert.equal(env.host.request(), r.text);
            assert.equal(env.host.has('job.tmp'), false);
        });
    }
});

test('an error in the printed width leaves cm out', (t) => {
    const env = setup(t);
    const node = env.layer({name: 'L'});
    Object.defineProperty(node, 'baseToSpreadTransform', {get() { throw new Error('no transform'); }});
    env.doc.select(node);
    env.run();
    assert.equal(env.host.request(), 'w=4&h=3&v=1.1&tool=inkra&bridge=1');
});

test('the printed width of a rotated layer is the length of its x axis', (t) => {
    // 100 x 50 px, scaled by 2 and turned by 60 degrees, 100 dpi document: the
    // layer is 200 units = 5.08 cm wide whatever its turn (its bounding box
    // would give 186.6 units, 4.7 cm).
    const env = setup(t, {dpi: 100});
    const turn = Transform.createTranslate(30, 40).multiply(Transform.createRotate(Math.PI / 3))
                     .multiply(Transform.createScale(2, 2));
    env.doc.select(env.layer({name: 'L', transform: turn}, pixels(100, 50)));
    env.run();
    assert.equal(env.host.request(), 'w=100&h=50&v=1.1&tool=inkra&bridge=1&cm=5.1');
});

test('source pixels, name and the console line', (t) => {
    const env = setup(t);
    const px = pixels(7, 5, (x, y) => [x, y, x * y, (x + 1) * 30]);
    env.doc.select(env.layer({name: 'Café ☕ logo'}, px));
    env.run();
    assert.deepEqual(new Uint8Array(env.host.read('source.rgba')), px.data);
    assert.equal(env.host.read('name.txt').toString('utf8'), 'Café ☕ logo');
    assert.deepEqual(env.consoleLines(), ['Inkra: 7x5 px sent, waiting for the Inkra app…']);
});

test('the name is cut to 120 characters, never inside a character', (t) => {
    const env = setup(t);
    const name = 'a'.repeat(119) + '😀' + 'tail';
    env.doc.select(env.layer({name}));
    env.run();
    assert.equal(env.host.read('name.txt').toString('utf8'), 'a'.repeat(119) + '😀');
});

test('the job folder is cleared of the script\'s files only', (t) => {
    const env = setup(t);
    fs.mkdirSync(env.job, {recursive: true});
    const old = ['L3.a', 'L12.a', 'result.txt', 'result.tmp', 'taken.txt', 'alive.txt', 'job.tmp', 'job.txt',
                 'source.rgba', 'name.txt'];
    const kept = ['keep.txt', 'L3.b', 'Lx.a', 'L.a', 'l4.a', 'L5.a.bak', 'xL6.a'];
    for (const n of [...old, ...kept]) fs.writeFileSync(path.join(env.job, n), 'old');
    env.doc.select(env.layer({name: 'L'}));
    env.run();
    assert.deepEqual(fs.readdirSync(env.job).sort(), [...kept, 'job.txt', 'name.txt', 'source.rgba'].sort());
    for (const n of kept) assert.equal(fs.readFileSync(path.join(env.job, n), 'utf8'), 'old');
});

test('the folders are made when missing and kept when there', (t) => {
    const env = setup(t);
    env.doc.select(env.layer({name: 'L'}));
    env.run();
    assert.ok(fs.statSync(env.job).isDirectory());
    env.run();  // a second job on the same desktop
    assert.equal(env.s.records.dialogs.length, 0);
    assert.equal(env.s.records.files.filter((f) => f.startsWith('mkdir')).length, 2);
});

test('file access denied', async (t) => {
    const DENIED = ['Allow file access in Settings › Scripting,', 'then add your Desktop folder.'];
    await t.test('file access not allowed', (t) => {
        const env = setup(t, {fileAccess: false});
        env.doc.select(env.layer({name: 'L'}));
        env.run();
        assert.deepEqual(env.consoleLines(),
                         ['Inkra: file access denied (the script may not access the file system)']);
        assert.deepEqual(env.dialogs(), [DENIED]);
    });
    await t.test('job folder leading out of the desktop', (t) => {
        const env = setup(t);
        const outside = tempDir(t);
        fs.symlinkSync(outside, path.join(env.desktop, 'ZELVANE'));
        env.doc.select(env.layer({name: 'L'}));
        env.run();
        assert.match(env.consoleLines()[0], /^Inkra: file access denied \(file access not permitted: .*ZELVANE\)$/);
        assert.deepEqual(env.dialogs(), [DENIED]);
        assert.deepEqual(fs.readdirSync(outside), []);
        assert.equal(env.s.clock.pending(), 0, 'no polling after the failure');
    });
});

// A folder under one of the script's own names (which no clean-up removes)
// would fail every later job: the run names it instead of sending.
test('a folder in the way of the script\'s files is reported', async (t) => {
    for (const name of ['result.txt', 'taken.txt', 'name.txt', 'source.rgba', 'job.tmp']) {
        await t.test(name, (t) => {
            const env = setup(t);
            fs.mkdirSync(path.join(env.job, name, 'inside'), {recursive: true});
            env.doc.select(env.layer({name: 'L'}));
            env.run();
            assert.deepEqual(env.dialogs(), [['Remove the folder ' + name + ' from', env.job + ', then try again.']]);
            assert.deepEqual(env.consoleLines(), []);
            assert.equal(env.host.has('job.txt'), false);
            assert.equal(env.s.clock.pending(), 0, 'nothing sent, no polling');
        });
    }
});
