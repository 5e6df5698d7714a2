'use strict';
// Reading the host's answer into layers: ink layers in a group, the raster
// layer, short layer files, names with "|", and answers that are refused.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {setup, sendAndAnswer, HEADER} = require('./helpers.js');

const FINISH_FAILED = ['Could not add the layers.', 'Try a smaller print width.'];

function env4x3(t, opts) {
    const env = setup(t, opts);
    env.doc.select(env.layer({name: 'Logo'}));
    return env;
}
// The RGBA of pixel i of an added layer.
const px = (layer, i) => Array.from(layer.pixels.data.subarray(i * 4, i * 4 + 4));

test('ink layers: colours, coverage as alpha, short files, names with "|"', (t) => {
    const env = env4x3(t);
    // 8 x 6 film (48 px). The second file is short: the rest stays transparent.
    const cover = Uint8Array.from({length: 48}, (_, i) => (i * 37) % 256);
    sendAndAnswer(env, HEADER,
                  ['D|/home/ana/Desktop/ZELVANE/Film', 'W|Thin lines may fill in.', 'W|Second|warning',
                   'L|200|30|10|L0.a|Ink Red', 'something the reader ignores', 'L|0|0|255|L7.a|Ink Blue | Navy|x', ''],
                  {'L0.a': cover, 'L7.a': Uint8Array.of(255, 0, 128)});
    // The film folder is named, but nothing was put there: no films line.
    assert.deepEqual(env.consoleLines().slice(1), [
        'Inkra: 2 layers created (1 s)',
        'Inkra warnings: Thin lines may fill in. | Second|warning',
    ]);
    assert.deepEqual(env.dialogs(), [['✓ 2 ink layers added']]);

    const [group] = env.s.records.commands[0].nodes;
    assert.equal(group.constructor.name, 'ContainerNode');
    assert.equal(group.userDescription, 'Inkra 600DPI 45LPI');
    assert.deepEqual(env.doc.spreads[0].children.all.slice(-1), [group]);
    const [red, blue] = group.children.all;
    assert.deepEqual(group.children.all.map((n) => n.userDescription), ['Ink Red', 'Ink Blue | Navy|x']);
    assert.deepEqual([red.pixels.width, red.pixels.height, blue.pixels.width, blue.pixels.height], [8, 6, 8, 6]);
    for (let i = 0; i < 48; i++)
        assert.deepEqual(px(red, i), cover[i] ? [200, 30, 10, cover[i]] : [0, 0, 0, 0], `red pixel ${i}`);
    assert.deepEqual([0, 1, 2, 3, 47].map((i) => px(blue, i)),
                     [[0, 0, 255, 255], [0, 0, 0, 0], [0, 0, 255, 128], [0, 0, 0, 0], [0, 0, 0, 0]]);
    // The group is added selecting it, the layers into it without.
    assert.deepEqual(env.s.records.commands.map((c) => [c.selectAdded, c.target.constructor.name]),
                     [[true, 'SpreadNode'], [false, 'ContainerNode']]);
    assert.deepEqual(fs.readdirSync(env.job), [], 'answer and layer files removed');
});

test('the films part of the line only when this job put files in the film folder', async (t) => {
    // [files there before the job, files the host writes meanwhile, the D line, the films part]
    const D = 'D|C:\\Users\\ana\\Desktop\\ZELVANE\\Film';
    const FILMS = ', films in C:\\Users\\ana\\Desktop\\ZELVANE\\Film';
    for (const [name, before, written, lines, films] of [
        ['no film folder', null, [], [D], ''],
        ['an empty film folder', [], [], [D], ''],
        ['only films of an earlier job', ['Ink 1.tif'], [], [D], ''],
        ['a film of this job', [], ['Ink 1.tif'], [D], FILMS],
        ['a new film beside earlier ones', ['Ink 1.tif'], ['Ink 2.tif'], [D], FILMS],
        ['films but no D line', [], ['Ink 1.tif'], [], ''],
    ]) {
        await t.test(name, (t) => {
            const env = env4x3(t);
            const folder = path.join(env.desktop, 'ZELVANE', 'Film');
            if (before) fs.mkdirSync(folder, {recursive: true});
            for (const f of before || []) fs.writeFileSync(path.join(folder, f), 'old');
            env.run();
            env.s.clock.advance(300);
            env.host.claim();
            fs.mkdirSync(folder, {recursive: true});
            for (const f of written) fs.writeFileSync(path.join(folder, f), 'film');
            env.host.answer(HEADER, [...lines, 'L|0|0|0|L1.a|Ink Black'], {'L1.a': Uint8Array.of(1)});
            env.s.clock.advance(300);
            assert.deepEqual(env.consoleLines().slice(1), ['Inkra: 1 layers created (1 s)' + films]);
            assert.deepEqual(env.dialogs(), [['✓ 1 ink layers added']]);
        });
    }
});

test('group name: film DPI rounded, lpi as written, FILM', async (t) => {
    for (const [dpi, lpi, film, name] of [['600', '45', '0', 'Inkra 600DPI 45LPI'],
                                           ['599.5', '42.5', '1', 'Inkra 600DPI 42.5LPI FILM'],
                                           ['300.49', '55', '2', 'Inkra 300DPI 55LPI']]) {
        await t.test(name, (t) => {
            const env = env4x3(t);
            sendAndAnswer(env, Object.assign({}, HEADER, {filmDpi: dpi, lpi, film}), ['L|0|0|0|L1.a|Ink Black'],
                          {'L1.a': Uint8Array.of(1)});
            assert.equal(env.s.records.commands[0].nodes[0].userDescription, name);
        });
    }
});

test('raster layer: RGBA copied, one command selecting it', (t) => {
    const env = env4x3(t);
    const rgba = Uint8Array.from({length: 48 * 4 - 10}, (_, i) => (i * 11) % 256);  // 10 bytes short
    sendAndAnswer(env, Object.assign({}, HEADER, {raster: 1}), ['D|/films', 'W|Low resolution.', 'R|L3.a|Raster 45 LPI'],
                  {'L3.a': rgba});
    assert.deepEqual(env.consoleLines().slice(1), ['Inkra: raster layer created (1 s)', 'Inkra warnings: Low resolution.']);
    assert.deepEqual(env.dialogs(), [['✓ Raster layer added']]);
    assert.equal(env.s.records.commands.length, 1);
    const {selectAdded, nodes: [layer]} = env.s.records.commands[0];
    assert.equal(selectAdded, true);
    assert.equal(layer.userDescription, 'Raster 45 LPI');
    const want = new Uint8Array(48 * 4);
    want.set(rgba);
    assert.deepEqual(layer.pixels.data, want);
    assert.equal(layer.placed, true);
});

test('cancel answers add nothing and print "Inkra: cancelled"', async (t) => {
    for (const text of ['ok=0&cancel=1\n', 'ok=2&W2=8&H2=6&F=2\nL|0|0|0|L1.a|Ink\n', '\n', '']) {
        await t.test(JSON.stringify(text), (t) => {
            const env = env4x3(t);
            env.run();
            env.host.claim();
            env.host.answerText(text, {'L1.a': Uint8Array.of(5)});
            env.s.clock.advance(300);
            assert.deepEqual(env.consoleLines().slice(1), ['Inkra: cancelled']);
            assert.deepEqual(env.dialogs(), []);
            assert.equal(env.s.records.commands.length, 0);
            assert.deepEqual(fs.readdirSync(env.job), []);
        });
    }
});

test('a layer file is taken only by its job-folder name, never a path', async (t) => {
    const names = ['../secret.a', '/etc/passwd', 'L1.a/../../secret.a', 'sub/L1.a', 'L1\\..\\x.a', 'L.a', 'l1.a',
                   'L1.ab', 'L1.a ', ' L1.a', 'L-1.a', 'L１.a', ''];
    for (const name of names) {
        await t.test(JSON.stringify(name), (t) => {
            const env = env4x3(t);
            fs.mkdirSync(env.job, {recursive: true});
            fs.writeFileSync(path.join(env.desktop, 'ZELVANE', 'secret.a'), 'x');
            sendAndAnswer(env, HEADER, [`L|1|2|3|${name}|Ink A`], {'L1.a': Uint8Array.of(1)});
            assert.deepEqual(env.consoleLines().slice(1), ['Inkra finish: bad layer file name: ' + name]);
            assert.deepEqual(env.dialogs(), [FINISH_FAILED]);
            assert.equal(env.s.records.commands.length, 0);
            // Besides the answer only the script's own request is read (for its identity).
            assert.deepEqual(env.s.records.files.filter((f) => f.startsWith('read') &&
                                                             !/\/(result|job|taken)\.txt$/.test(f)), []);
            assert.deepEqual(fs.readdirSync(env.job), [], 'job folder cleaned');
        });
    }
});

test('a header with a missing, zero or huge size is refused before any allocation', async (t) => {
    const rows = [
        {W2: undefined}, {H2: undefined}, {F: undefined}, {W2: 0}, {H2: 0}, {F: 0}, {W2: ''}, {W2: '-8'},
        {W2: '8.5'}, {W2: '0x10'}, {W2: '8e3'}, {W2: ' 8'}, {W2: '99999999999'}, {W2: 1e21},
        {W2: 400000001, H2: 1}, {W2: 20001, H2: 20000}, {W2: 1, H2: 400000001}, {F: 65}, {F: '1e9'},
    ];
    for (const row of rows) {
        await t.test(JSON.stringify(row), (t) => {
            const env = env4x3(t);
            const header = Object.assign({}, HEADER, row);
            for (const k of Object.keys(row)) if (row[k] === undefined) delete header[k];
            sendAndAnswer(env, header, ['L|1|2|3|L1.a|Ink A'], {'L1.a': Uint8Array.of(1)});
            assert.equal(env.consoleLines().length, 2);
            assert.match(env.consoleLines()[1], /^Inkra finish: (bad answer header: (W2|H2|F)=|film too large: )/);
            assert.deepEqual(env.dialogs(), [FINISH_FAILED]);
            assert.equal(env.s.records.commands.length, 0);
        });
    }
    await t.test('the largest film that is accepted', (t) => {
        // 20000 x 20000 (the limit) with a one-byte layer file: the header passes,
        // so the refusals above come from the limits, not from the format.
        const env = env4x3(t);
        sendAndAnswer(env, Object.assign({}, HEADER, {W2: 20000, H2: 20000, F: 64}), ['W|only warnings'], {});
        assert.deepEqual(env.dialogs(), [['No result layers.']]);
    });
});

test('malformed layer lines are refused', async (t) => {
    for (const [line, error] of [['L|256|0|0|L1.a|Ink', 'bad layer colour: 256'],
                                  ['L|-1|0|0|L1.a|Ink', 'bad layer colour: -1'],
                                  ['L| 1|0|0|L1.a|Ink', 'bad layer colour:  1'],
                                  ['L|1|2|3|L1.a', 'bad answer line: L|1|2|3|L1.a'],
                                  ['R|L1.a', 'bad answer line: R|L1.a']]) {
        await t.test(line, (t) => {
            const env = env4x3(t);
            sendAndAnswer(env, HEADER, [line], {'L1.a': Uint8Array.of(1)});
            assert.deepEqual(env.consoleLines().slice(1), ['Inkra finish: ' + error]);
            assert.deepEqual(env.dialogs(), [FINISH_FAILED]);
        });
    }
});

test('a layer that cannot be positioned is added unplaced', (t) => {
    const env = env4x3(t, {failTransform: 'transform rejected'});
    sendAndAnswer(env, HEADER, ['L|1|2|3|L1.a|Ink A', 'L|1|2|3|L2.a|Ink B'],
                  {'L1.a': Uint8Array.of(1), 'L2.a': Uint8Array.of(2)});
    assert.deepEqual(env.consoleLines().slice(1), [
        'could not position layer: transform rejected', 'could not position layer: transform rejected',
        'Inkra: 2 layers created (1 s)',
    ]);
    assert.deepEqual(env.s.added().slice(1).map((n) => n.placed), [false, false]);
});

test('the answer is decoded as UTF-8', (t) => {
    const env = env4x3(t);
    env.run();
    env.host.claim();
    const head = Buffer.from('ok=1&W2=8&H2=6&F=2&filmDpi=600&lpi=45&film=0&raster=0\nL|0|0|0|L1.a|', 'utf8');
    const names = [Buffer.from('Grün ☕ 😀', 'utf8'), Buffer.from([0x41, 0xff, 0xc3, 0x28, 0xe2, 0x82, 0x42, 0xed, 0xa0,
                                                                   0x80, 0xf4, 0x90, 0x80, 0x80, 0xc0, 0xaf])];
    env.host.answerText(Buffer.concat([head, names[0], Buffer.from('\nL|0|0|0|L1.a|'), names[1], Buffer.from('\n')]),
                        {'L1.a': Uint8Array.of(1)});
    env.s.clock.advance(300);
    assert.deepEqual(env.s.added().slice(1).map((n) => n.userDescription),
                     ['Grün ☕ 😀', 'A\ufffd\ufffd(\ufffd\ufffdB\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd']);
});
