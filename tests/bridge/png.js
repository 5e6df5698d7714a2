'use strict';
// PNG files <-> straight-alpha RGBA8 pixels {width, height, data}.
const fs = require('node:fs');
const {PNG} = require('pngjs');

function readPng(file) {
    const png = PNG.sync.read(fs.readFileSync(file));
    return {width: png.width, height: png.height, data: new Uint8Array(png.data)};
}

function writePng(file, {width, height, data}) {
    const png = new PNG({width, height});
    png.data = globalThis.Buffer.from(data.buffer, data.byteOffset, width * height * 4);
    fs.writeFileSync(file, PNG.sync.write(png));
}

module.exports = {readPng, writePng};
