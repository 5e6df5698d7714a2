'use strict';
// Where the returned layers land: film pixels scaled by sx/F and sy/F onto
// the source's box, in spread coordinates.
const test = require('node:test');
const assert = require('node:assert/strict');
const {setup, pixels, sendAndAnswer, HEADER} = require('./helpers.js');
const {Transform} = require('./standin.js');

function near(a, b, what) { assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} vs ${b}`); }

// Sends a w x h layer with the given box and transform, answers with one ink
// layer at film factor F, and returns the added layer's transform.
function placedTransform(t, {w, h, box, transform, F}) {
    const env = setup(t);
    env.doc.select(env.layer({name: 'Src', baseBox: box, transform}, pixels(w, h)));
    sendAndAnswer(env, Object.assign({}, HEADER, {W2: w * F, H2: h * F, F}), ['L|0|0|0|L1.a|Ink Black'],
                  {'L1.a': Buffer.alloc(1)});
    assert.deepEqual(env.dialogs(), [['✓ 1 ink layers added']]);
    const layer = env.s.added().find((n) => n.userDescription === 'Ink Black');
    assert.equal(layer.placed, true);
    return layer.baseToSpreadTransform;
}

test('scale is sx/F and sy/F, with sx = 1 when the box is within one pixel', async (t) => {
    const rows = [
        // [box width, box height, sx, sy] for a 1000 x 10 px layer
        [1000, 10, 1, 1], [1000.5, 10.9, 1, 1], [1001, 9, 1, 1], [999, 11, 1, 1],
        [2000, 30, 2, 3], [1001.5, 8.5, 1.0015, 0.85], [998.9, 10, 0.9989, 1],
    ];
    for (const [bw, bh, sx, sy] of rows) {
        for (const F of [1, 2, 3]) {
            await t.test(`box ${bw} x ${bh}, F ${F}`, (t) => {
                const m = placedTransform(t, {w: 1000, h: 10, box: {width: bw, height: bh}, F});
                near(m.a, sx / F, 'x scale');
                near(m.d, sy / F, 'y scale');
                near(m.b, 0, 'b');
                near(m.c, 0, 'c');
            });
        }
    }
});

test('the film covers the source box of a moved and turned layer', (t) => {
    const base = Transform.createTranslate(100, 50).multiply(Transform.createRotate(Math.PI / 6));
    const box = {x: 10, y: 20, width: 80, height: 60};
    const F = 3;
    // 40 x 30 px in an 80 x 60 box: sx = sy = 2.
    const m = placedTransform(t, {w: 40, h: 30, box, transform: base, F});
    const corners = [[0, 0, box.x, box.y], [40 * F, 0, box.x + box.width, box.y],
                     [0, 30 * F, box.x, box.y + box.height], [40 * F, 30 * F, box.x + box.width, box.y + box.height]];
    for (const [fx, fy, bx, by] of corners) {
        const got = m.apply({x: fx, y: fy});
        const want = base.apply({x: bx, y: by});
        near(got.x, want.x, `x of film corner ${fx},${fy}`);
        near(got.y, want.y, `y of film corner ${fx},${fy}`);
    }
});
