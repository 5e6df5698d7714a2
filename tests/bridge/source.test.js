'use strict';
// Which node the script sends: derived layers never, the selection first, else
// the first spread with pixel nodes ahead of the rest; render failures skipped.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {setup, pixels} = require('./helpers.js');

const sentName = (env) => fs.readFileSync(env.host.file('name.txt'), 'utf8');

test('derived layer names', async (t) => {
    const cases = [
        ['Ink 2', true], ['Halftone Cyan', true], ['HALFTONE SEPARATION 3', true], ['HueSplit', true],
        ['HueSplitter', true], ['Inkra 600DPI 45LPI', true], ['VaneTint 1', true], ['Raster 45 LPI', true],
        ['Raster 045 LPI', true], ['Raster 45 LPI copy', false], ['Raster 4.5 LPI', false],
        ['Raster  LPI', false], ['Ink', false], ['ink 2', false], ['Inkwell', false], ['My Ink 2', false],
        ['Logo', false], [null, false],
    ];
    for (const [name, derived] of cases) {
        await t.test(String(name), (t) => {
            const env = setup(t);
            env.doc.select(env.layer({name}));
            env.run();
            if (derived) {
                assert.deepEqual(env.dialogs(), [['Select an image layer first.']]);
                assert.equal(env.host.has('job.txt'), false);
            } else {
                assert.deepEqual(env.dialogs(), []);
                assert.equal(sentName(env), name === null ? 'image' : name);
            }
        });
    }
});

test('a derived node in the selection is passed over for the next one', (t) => {
    const env = setup(t);
    env.doc.select(env.layer({name: 'Ink 2'}), env.layer({name: 'Logo'}));
    env.run();
    assert.deepEqual(env.s.records.renders, ['Logo']);
    assert.equal(sentName(env), 'Logo');
});

test('with only derived nodes selected the first spread is searched, pixel nodes first', (t) => {
    const env = setup(t);
    const derived = env.layer({name: 'Ink 3'});
    env.layer({kind: 'ShapeNode', name: 'Vector'});
    const group = env.layer({kind: 'ContainerNode', name: 'Group'});
    env.layer({kind: 'RasterNode', name: 'Inner', parent: group, renderError: 'cannot render'});
    env.layer({kind: 'ImageNode', name: 'Photo'});
    env.doc.addSpread();  // a second spread is never searched
    env.doc.select(derived);
    env.run();
    // Inner (pixel, fails), Photo (pixel, sent); the others are never reached.
    assert.deepEqual(env.s.records.renders, ['Inner', 'Photo']);
    assert.equal(sentName(env), 'Photo');
});

test('non-pixel nodes are tried after the pixel nodes', (t) => {
    const env = setup(t);
    env.layer({kind: 'ShapeNode', name: 'Vector'});
    env.s.addNode(env.spread, {kind: 'ImageNode', name: 'Empty', pixels: pixels(0, 0)});
    env.run();
    assert.deepEqual(env.s.records.renders, ['Empty', 'Vector']);
    assert.equal(sentName(env), 'Vector');
});

test('render failures and empty renderings are skipped', (t) => {
    const env = setup(t);
    env.doc.select(env.layer({name: 'A', renderError: 'no pixels'}), env.s.addNode(env.spread, {name: 'B', pixels: pixels(0, 3)}),
                   env.layer({name: 'C'}, pixels(5, 2)));
    env.run();
    assert.deepEqual(env.s.records.renders, ['A', 'B', 'C']);
    assert.equal(sentName(env), 'C');
    assert.match(env.host.request(), /^w=5&h=2&/);
});

test('nothing renderable gives the dialog and sends nothing', (t) => {
    const env = setup(t);
    env.doc.select(env.layer({name: 'A', renderError: 'no pixels'}));
    env.layer({kind: 'ShapeNode', name: 'B', renderError: 'no pixels'});
    env.run();
    assert.deepEqual(env.dialogs(), [['Select an image layer first.']]);
    assert.equal(fs.existsSync(env.job), false);
});
