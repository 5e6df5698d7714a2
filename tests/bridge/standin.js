'use strict';
// A stand-in for the design application's scripting facility, for Node.
//
// It offers exactly the modules and calls that resources/bridge.js uses, backed
// by real files, and runs the script unchanged in a `vm` context whose only
// globals are `require` (the module loader below) and `console`.
//
// API shapes this stand-in fixes where the scripting facility leaves them open
// (the script confines these calls to its adapter object `api`):
//
//   "/document.js"  Document.current -> the open document or null.
//                   doc.selection.nodes, doc.spreads, node.children.all -> arrays
//                   in document order; doc.dpi -> number (0 = unknown);
//                   doc.executeCommand(command).
//   "/dialog"       Dialog.create(title) -> dialog; dialog.initialWidth = n;
//                   dialog.addColumn() -> column; column.addGroup(label) -> group;
//                   group.addStaticText(text) -> control;
//                   control.setIsFullWidth(bool); control.setTextHorizontalAlignment(
//                   HorizontalAlignment.Centre); dialog.runModal() (absent with
//                   {modal: false}, then dialog.show()).
//   "/nodes.js"     ImageNodeDefinition.create() -> definition with writable
//                   `bitmap`, `userDescription`, `transform` (the setter throws on
//                   anything that is not a finite Transform);
//                   ContainerNodeDefinition.createDefault() -> definition with
//                   writable `userDescription`.
//   "/commands.js"  AddChildNodesCommandBuilder.create() -> builder;
//                   builder.addNode(definition); builder.setInsertionTarget(node);
//                   builder.createCommand(selectAdded): the true/false argument says
//                   whether the added nodes become the selection. Without an
//                   insertion target nodes are appended to the first spread.
//   "/rasterobject.js"
//                   RasterFormat.RGBA8; PixelBuffer.create(width, height, format)
//                   -> pixel buffer, transparent black; pb.width, pb.height,
//                   pb.buffer -> a "/buffer.js" Buffer over its pixels (RGBA8, rows
//                   top-down, stride width*4, live); pb.createCompatibleBitmap() ->
//                   bitmap (a copy of the pixels).
//                   NodeRenderingEngine.createDefault() -> engine;
//                   engine.createCompatibleBuffer(node, format) -> a PixelBuffer
//                   holding the node rendered at its own pixel size; throws when
//                   the node cannot be rendered.
//   "/geometry.js"  Transform.createTranslate(x, y), Transform.createScale(sx, sy),
//                   t.multiply(u) = t after u (u is applied to a point first);
//                   t.xAxis, t.yAxis, t.translation -> {x, y}.
//   "/buffer.js"    Buffer.create(length) -> buffer; buffer.length;
//                   buffer.bytes -> a Uint8Array over its memory.
//   "/fs.js"        exists(path), createDirectory(path) (one level; throws when it
//                   exists), remove(path), rename(from, to) (replaces `to`),
//                   new Directory(path).entries.filePaths -> full paths of the files;
//                   File.create(path, mode) with mode "wb" (create or truncate) or
//                   "rb"; file.write(buffer), file.writeString(text) (UTF-8),
//                   file.readAll() -> Buffer, file.close().
//   "/timers.js"    setTimeout(delayMs, fn).
//   "/application.js"
//                   app.userDesktopPath -> string.
//
// File access is confined to the desktop folder: a path outside it (after
// resolving "..", and symbolic links of the part that exists) throws, and with
// {fileAccess: false} every file call throws, as when the user has not allowed
// the script to reach the file system. The desktop path that the application
// reports may differ from the real folder ({appDesktopPath}), so a Windows-style
// path such as "C:/Users/me/Desktop" can be shown to the script.
//
// Time: {clock: 'virtual'} (the default) gives a clock that only moves when a
// test calls clock.advance(ms); the context's Date.now reads it, and timers of
// "/timers.js" fire from advance(). {clock: 'real'} uses the process's timers.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const {readPng} = require('./png.js');

// ---------------------------------------------------------------- clocks

function virtualClock(startMs) {
    const timers = [];
    let now = startMs;
    let seq = 0;
    return {
        kind: 'virtual',
        now: () => now,
        pending: () => timers.length,
        setTimeout(delay, fn) {
            timers.push({at: now + Math.max(0, Number(delay) || 0), seq: seq++, fn});
        },
        // Moves time forward by ms, firing every timer that falls due on the way,
        // in due order (timers that those timers set included).
        advance(ms) {
            const end = now + ms;
            for (;;) {
                let best = -1;
                for (let i = 0; i < timers.length; i++) {
                    const t = timers[i];
                    if (t.at > end) continue;
                    if (best < 0 || t.at < timers[best].at ||
                        (t.at === timers[best].at && t.seq < timers[best].seq))
                        best = i;
                }
                if (best < 0) break;
                const t = timers.splice(best, 1)[0];
                now = Math.max(now, t.at);
                t.fn();
            }
            now = end;
        },
    };
}

function realClock(onError) {
    let pending = 0;
    const idle = [];
    return {
        kind: 'real',
        now: () => Date.now(),
        pending: () => pending,
        setTimeout(delay, fn) {
            pending++;
            setTimeout(() => {
                pending--;
                try {
                    fn();
                } catch (e) {
                    onError(e);
                }
                if (pending === 0) idle.splice(0).forEach((f) => f());
            }, Math.max(0, Number(delay) || 0));
        },
        // Resolves when no timer of the script is pending any more.
        whenIdle() {
            return new Promise((resolve) => (pending === 0 ? resolve() : idle.push(resolve)));
        },
    };
}

// ---------------------------------------------------------------- geometry

class Transform {
    // Point mapping: x' = a x + c y + tx, y' = b x + d y + ty.
    constructor(a, b, c, d, tx, ty) {
        Object.assign(this, {a, b, c, d, tx, ty});
        Object.freeze(this);
    }
    static createIdentity() { return new Transform(1, 0, 0, 1, 0, 0); }
    static createTranslate(x, y) { return new Transform(1, 0, 0, 1, x, y); }
    static createScale(sx, sy) { return new Transform(sx, 0, 0, sy, 0, 0); }
    static createRotate(radians) {
        const c = Math.cos(radians), s = Math.sin(radians);
        return new Transform(c, s, -s, c, 0, 0);
    }
    multiply(o) {
        if (!(o instanceof Transform)) throw new TypeError('multiply needs a Transform');
        return new Transform(this.a * o.a + this.c * o.b, this.b * o.a + this.d * o.b,
                             this.a * o.c + this.c * o.d, this.b * o.c + this.d * o.d,
                             this.a * o.tx + this.c * o.ty + this.tx, this.b * o.tx + this.d * o.ty + this.ty);
    }
    get xAxis() { return {x: this.a, y: this.b}; }
    get yAxis() { return {x: this.c, y: this.d}; }
    get translation() { return {x: this.tx, y: this.ty}; }
    apply(p) { return {x: this.a * p.x + this.c * p.y + this.tx, y: this.b * p.x + this.d * p.y + this.ty}; }
    isFinite() { return [this.a, this.b, this.c, this.d, this.tx, this.ty].every(Number.isFinite); }
}

// ---------------------------------------------------------------- buffers and pixels

class ScriptBuffer {
    constructor(bytes) { this.bytes = bytes; }
    static create(length) {
        if (!Number.isInteger(length) || length < 0) throw new RangeError('bad buffer length ' + length);
        return new ScriptBuffer(new Uint8Array(length));
    }
    get length() { return this.bytes.length; }
}

const RasterFormat = Object.freeze({RGBA8: 'RGBA8'});

class Bitmap {
    constructor(width, height, bytes) { Object.assign(this, {width, height, format: 'RGBA8', bytes}); }
}

class PixelBuffer {
    constructor(width, height, bytes) {
        this.width = width;
        this.height = height;
        this.format = RasterFormat.RGBA8;
        this.buffer = new ScriptBuffer(bytes);
    }
    static create(width, height, format) {
        if (format !== RasterFormat.RGBA8) throw new Error('unsupported raster format');
        if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0)
            throw new RangeError('bad pixel buffer size');
        return new PixelBuffer(width, height, new Uint8Array(width * height * 4));
    }
    createCompatibleBitmap() { return new Bitmap(this.width, this.height, this.buffer.bytes.slice()); }
}

// ---------------------------------------------------------------- nodes

class Node {
    constructor(opts = {}) {
        if (opts.name !== undefined && opts.name !== null) this.userDescription = opts.name;
        this.children = {all: []};
        const w = opts.pixels ? opts.pixels.width : 0, h = opts.pixels ? opts.pixels.height : 0;
        this.baseBox = Object.freeze(Object.assign({x: 0, y: 0, width: w, height: h}, opts.baseBox || {}));
        this.baseToSpreadTransform = opts.transform || Transform.createIdentity();
        this.pixels = opts.pixels || null;  // {width, height, data}: what rendering yields
        this.renderError = opts.renderError || null;
        this.parent = null;
    }
}
class ImageNode extends Node {}
class RasterNode extends Node {}
class ContainerNode extends Node {}
class ShapeNode extends Node {}
class SpreadNode extends Node {}
const nodeClasses = {ImageNode, RasterNode, ContainerNode, ShapeNode};

class ImageNodeDefinition {
    constructor(failTransform) {
        this.bitmap = null;
        this.userDescription = '';
        this._transform = null;
        this._failTransform = failTransform;
    }
    get transform() { return this._transform; }
    set transform(t) {
        if (this._failTransform) throw new Error(this._failTransform);
        if (!(t instanceof Transform) || !t.isFinite()) throw new TypeError('not a finite transform');
        this._transform = t;
    }
}
class ContainerNodeDefinition {
    constructor() { this.userDescription = ''; }
}

function walk(node, out) {
    for (const c of node.children.all) {
        out.push(c);
        walk(c, out);
    }
    return out;
}

// ---------------------------------------------------------------- files

function makeFs(opts, records) {
    const realDesktop = path.resolve(opts.desktop);
    const appDesktop = (opts.appDesktopPath || realDesktop).replace(/\\/g, '/').replace(/\/+$/, '');
    const allowed = opts.fileAccess !== false;

    function deny(p) { return new Error('file access not permitted: ' + p); }
    // The script's path -> a real path inside the desktop folder, or throws.
    function real(p) {
        if (!allowed) throw new Error('the script may not access the file system');
        if (typeof p !== 'string') throw deny(String(p));
        const s = p.replace(/\\/g, '/');
        if (s !== appDesktop && !s.startsWith(appDesktop + '/')) throw deny(p);
        const r = path.resolve(realDesktop, '.' + s.slice(appDesktop.length));
        const rel = path.relative(realDesktop, r);
        if (rel.startsWith('..') || path.isAbsolute(rel)) throw deny(p);
        // Symbolic links must not lead out: check the deepest part that exists.
        let probe = r;
        while (!fs.existsSync(probe) && probe !== realDesktop) probe = path.dirname(probe);
        const relReal = path.relative(fs.realpathSync(realDesktop), fs.realpathSync(probe));
        if (relReal.startsWith('..') || path.isAbsolute(relReal)) throw deny(p);
        return r;
    }
    function note(op, p) { records.files.push(op + ' ' + p); }

    class File {
        constructor(fd, p) {
            this._fd = fd;
            this._path = p;
        }
        static create(p, mode) {
            const r = real(p);
            if (mode !== 'wb' && mode !== 'rb') throw new Error('unsupported file mode ' + mode);
            note(mode === 'wb' ? 'write' : 'read', p);
            return new File(fs.openSync(r, mode === 'wb' ? 'w' : 'r'), p);
        }
        _open() {
            if (this._fd === null) throw new Error('file is closed: ' + this._path);
            return this._fd;
        }
        write(buffer) {
            if (!(buffer instanceof ScriptBuffer)) throw new TypeError('write needs a Buffer');
            fs.writeSync(this._open(), buffer.bytes);
        }
        writeString(text) { fs.writeSync(this._open(), globalThis.Buffer.from(String(text), 'utf8')); }
        readAll() {
            const data = fs.readFileSync(this._open());
            return new ScriptBuffer(new Uint8Array(data.buffer, data.byteOffset, data.length));
        }
        close() {
            if (this._fd !== null) fs.closeSync(this._fd);
            this._fd = null;
        }
    }

    class Directory {
        constructor(p) {
            const r = real(p);
            const names = fs.readdirSync(r, {withFileTypes: true}).filter((e) => e.isFile()).map((e) => e.name);
            const base = p.replace(/[\\/]+$/, '');
            this.entries = {filePaths: names.sort().map((n) => base + '/' + n)};
        }
    }

    return {
        exists: (p) => fs.existsSync(real(p)),
        createDirectory(p) {
            const r = real(p);
            note('mkdir', p);
            fs.mkdirSync(r);
        },
        remove(p) {
            const r = real(p);
            note('remove', p);
            fs.unlinkSync(r);
        },
        rename(from, to) {
            const a = real(from), b = real(to);
            note('rename', from + ' -> ' + to);
            fs.renameSync(a, b);
        },
        Directory,
        File,
        appDesktop,
        realDesktop,
    };
}

// ---------------------------------------------------------------- the stand-in

// opts: desktop (real folder, required), appDesktopPath, fileAccess, clock
// ('virtual' | 'real'), startMs (virtual clock start), modal (false: dialogs
// have no runModal), dialogFails (Dialog.create throws), selectAfterAdd (false:
// adding nodes leaves the selection empty), failTransform (error text thrown when
// a definition's transform is set), echo (function called with every console
// line and dialog as they happen).
function createStandin(opts) {
    const records = {console: [], dialogs: [], commands: [], renders: [], files: [], errors: []};
    const echo = opts.echo || (() => {});
    const clock = opts.clock === 'real' ? realClock((e) => records.errors.push(e))
                                        : virtualClock(opts.startMs ?? Date.UTC(2026, 0, 1));
    const files = makeFs(opts, records);
    let current = null;

    class Document {
        static get current() { return current; }
        constructor(dpi) {
            this.dpi = dpi;
            this.spreads = [];
            this.selection = {nodes: []};
        }
        executeCommand(cmd) {
            if (!cmd || !cmd._defs) throw new Error('unknown command');
            const target = cmd._target || this.spreads[0];
            if (!target) throw new Error('document has no spread');
            const added = cmd._defs.map((def) => {
                let n;
                if (def instanceof ImageNodeDefinition) {
                    if (!(def.bitmap instanceof Bitmap)) throw new Error('image definition without bitmap');
                    const b = def.bitmap;
                    n = new ImageNode({name: def.userDescription,
                                       pixels: {width: b.width, height: b.height, data: b.bytes},
                                       transform: def.transform || Transform.createIdentity()});
                    n.placed = def.transform !== null;
                } else if (def instanceof ContainerNodeDefinition) {
                    n = new ContainerNode({name: def.userDescription});
                } else {
                    throw new Error('unknown node definition');
                }
                n.parent = target;
                target.children.all.push(n);
                return n;
            });
            if (cmd._selectAdded) this.selection.nodes = opts.selectAfterAdd === false ? [] : added.slice();
            records.commands.push({selectAdded: cmd._selectAdded, target, nodes: added});
        }
        // Test helpers, not part of the scripting API.
        addSpread() {
            const s = new SpreadNode({});
            this.spreads.push(s);
            return s;
        }
        select(...nodes) { this.selection.nodes = nodes; }
    }

    class NodeRenderingEngine {
        static createDefault() { return new NodeRenderingEngine(); }
        createCompatibleBuffer(node, format) {
            if (format !== RasterFormat.RGBA8) throw new Error('unsupported raster format');
            records.renders.push(node.userDescription === undefined ? null : node.userDescription);
            if (node.renderError) throw new Error(node.renderError);
            const p = node.pixels || {width: 0, height: 0, data: new Uint8Array(0)};
            return new PixelBuffer(p.width, p.height, Uint8Array.from(p.data));
        }
    }

    class AddChildNodesCommandBuilder {
        static create() { return new AddChildNodesCommandBuilder(); }
        constructor() {
            this._defs = [];
            this._target = null;
        }
        addNode(def) { this._defs.push(def); }
        setInsertionTarget(node) { this._target = node; }
        createCommand(selectAdded) {
            if (typeof selectAdded !== 'boolean') throw new TypeError('createCommand needs true or false');
            return {_defs: this._defs.slice(), _target: this._target, _selectAdded: selectAdded};
        }
    }

    class Control {
        constructor(text) { Object.assign(this, {text, fullWidth: false, alignment: null}); }
        setIsFullWidth(v) { this.fullWidth = v; }
        setTextHorizontalAlignment(a) { this.alignment = a; }
    }
    class Dialog {
        static create(title) {
            if (opts.dialogFails) throw new Error('dialogs are not available');
            return new Dialog(title);
        }
        constructor(title) {
            this.title = title;
            this.initialWidth = 0;
            this._controls = [];
            if (opts.modal !== false) this.runModal = () => this._record(true);
        }
        addColumn() {
            return {addGroup: () => ({addStaticText: (text) => {
                        const c = new Control(text);
                        this._controls.push(c);
                        return c;
                    }})};
        }
        show() { this._record(false); }
        _record(modal) {
            const d = {title: this.title, width: this.initialWidth, modal,
                       lines: this._controls.map((c) => c.text),
                       laidOut: this._controls.every((c) => c.fullWidth === true && c.alignment === 'Centre')};
            records.dialogs.push(d);
            echo({dialog: d});
        }
    }

    const modules = {
        '/document.js': {Document},
        '/dialog': {Dialog, HorizontalAlignment: Object.freeze({Centre: 'Centre'})},
        '/nodes.js': {
            ImageNodeDefinition: {create: () => new ImageNodeDefinition(opts.failTransform || null)},
            ContainerNodeDefinition: {createDefault: () => new ContainerNodeDefinition()},
        },
        '/commands.js': {AddChildNodesCommandBuilder},
        '/rasterobject.js': {PixelBuffer, NodeRenderingEngine, RasterFormat},
        '/geometry.js': {Transform},
        '/buffer.js': {Buffer: ScriptBuffer},
        '/fs.js': {
            exists: files.exists,
            createDirectory: files.createDirectory,
            remove: files.remove,
            rename: files.rename,
            Directory: files.Directory,
            File: files.File,
        },
        '/timers.js': {setTimeout: (delay, fn) => clock.setTimeout(delay, fn)},
        '/application.js': {app: Object.freeze({userDesktopPath: files.appDesktop})},
    };
    for (const m of Object.values(modules)) Object.freeze(m);

    const scriptConsole = Object.freeze({
        log: (...args) => {
            const line = args.map(String).join(' ');
            records.console.push(line);
            echo({console: line});
        },
    });

    function makeContext() {
        const ctx = vm.createContext({
            require(name) {
                if (!Object.prototype.hasOwnProperty.call(modules, name)) throw new Error('no module ' + name);
                return modules[name];
            },
            console: scriptConsole,
        });
        if (clock.kind === 'virtual') vm.runInContext('Date', ctx).now = () => clock.now();
        return ctx;
    }

    return {
        records,
        clock,
        modules,
        fs: files,
        // dpi: the document's resolution (default 300; undefined = none).
        openDocument(o = {}) {
            current = new Document('dpi' in o ? o.dpi : 300);
            return current;
        },
        closeDocument() { current = null; },
        // spec: kind ('ImageNode' | 'RasterNode' | 'ContainerNode' | 'ShapeNode'),
        // name, png (file whose pixels are the node's rendering) or pixels,
        // baseBox (defaults to the pixel size at 0, 0), transform (base to
        // spread), renderError (rendering throws this text).
        addNode(parent, spec) {
            const Cls = nodeClasses[spec.kind || 'ImageNode'];
            if (!Cls) throw new Error('unknown node kind ' + spec.kind);
            const n = new Cls(spec.png ? Object.assign({}, spec, {pixels: readPng(spec.png)}) : spec);
            n.parent = parent;
            parent.children.all.push(n);
            return n;
        },
        // Every node that the script's commands added, in the order added.
        added() { return records.commands.flatMap((c) => c.nodes); },
        allNodes(doc) { return doc.spreads.flatMap((s) => walk(s, [])); },
        run(source, filename = 'bridge.js') {
            vm.runInContext(source, makeContext(), {filename});
        },
    };
}

module.exports = {createStandin, Transform};
