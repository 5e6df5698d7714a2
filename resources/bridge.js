// Inkra bridge script
//
// This script is only a bridge: it hands the chosen layer to the Inkra
// program and places the layers that Inkra sends back over it. All of the
// separation work happens in the Inkra program, not here.
//
// Requirements:
// - Inkra is installed and running in the background.
// - In Settings > Scripting the script may "Access the file system", and your
//   Desktop folder has been added there (the job folder is Desktop/ZELVANE/job).
//
// Run it with an image layer selected (or none: the first image layer of the
// first spread is taken). Each run sends one job and waits for its answer.
"use strict";

const { Document } = require("/document.js");
const { Dialog, HorizontalAlignment } = require("/dialog");
const { ImageNodeDefinition, ContainerNodeDefinition } = require("/nodes.js");
const { AddChildNodesCommandBuilder } = require("/commands.js");
const { PixelBuffer, NodeRenderingEngine, RasterFormat } = require("/rasterobject.js");
const { Transform } = require("/geometry.js");
const { Buffer } = require("/buffer.js");
const fs = require("/fs.js");
const { setTimeout } = require("/timers.js");
const { app } = require("/application.js");

// ---- Adapter: every call whose exact shape the scripting API leaves open ----
const api = {
  desktopPath() {
    return String(app.userDesktopPath);
  },
  // A collection of the API (array or iterable) as an array.
  list(c) {
    return c ? Array.from(c) : [];
  },
  // Renders a node in RGBA8: {width, height, bytes}; throws when it cannot.
  render(node) {
    const engine = NodeRenderingEngine.createDefault();
    const pb = engine.createCompatibleBuffer(node, RasterFormat.RGBA8);
    return { width: pb.width, height: pb.height, bytes: pb.buffer.bytes };
  },
  // A new transparent RGBA8 pixel buffer and its bytes.
  newPixels(w, h) {
    const pb = PixelBuffer.create(w, h, RasterFormat.RGBA8);
    return { pb: pb, bytes: pb.buffer.bytes };
  },
  imageDefinition(pixels) {
    const def = ImageNodeDefinition.create();
    def.bitmap = pixels.pb.createCompatibleBitmap();
    return def;
  },
  groupDefinition() {
    return ContainerNodeDefinition.createDefault();
  },
  // One add-child-nodes command; selectAdded is the command's true/false.
  addNodes(doc, defs, target, selectAdded) {
    const b = AddChildNodesCommandBuilder.create();
    for (const d of defs) b.addNode(d);
    if (target) b.setInsertionTarget(target);
    doc.executeCommand(b.createCommand(selectAdded));
  },
  readBytes(path) {
    const f = fs.File.create(path, "rb");
    try {
      return f.readAll().bytes;
    } finally {
      f.close();
    }
  },
  // Writes the first n bytes of `bytes` through a buffer of exactly n bytes.
  writeBytes(path, bytes, n) {
    const buf = Buffer.create(n);
    buf.bytes.set(bytes.subarray(0, n));
    const f = fs.File.create(path, "wb");
    try {
      f.write(buf);
    } finally {
      f.close();
    }
  },
  writeText(path, text) {
    const f = fs.File.create(path, "wb");
    try {
      f.writeString(text);
    } finally {
      f.close();
    }
  },
  filesIn(dir) {
    return api.list(new fs.Directory(dir).entries.filePaths);
  },
  later(ms, fn) {
    setTimeout(ms, fn);
  },
  message(title, lines) {
    const dlg = Dialog.create(title);
    dlg.initialWidth = 320;
    const group = dlg.addColumn().addGroup("");
    for (const line of lines) {
      const t = group.addStaticText(line);
      t.setIsFullWidth(true);
      t.setTextHorizontalAlignment(HorizontalAlignment.Centre);
    }
    if (typeof dlg.runModal === "function") dlg.runModal();
    else dlg.show();
  },
};
// ---- end of adapter ----

const VERSION = "1.1";
const ROOT = api.desktopPath() + "/ZELVANE";
const TOOL = "inkra";
const BRIDGE = 1;
const JOB = ROOT + "/job";
// Inkra's film folder, the one its answer names in its "D|" line.
const FILMS = ROOT + "/Film";
const TITLE = "Inkra";

const POLL_MS = 300;
const TAKE_LIMIT_MS = 6000;
// Every wait ends when the host has shown no sign of life for this long: a
// heartbeat older than this, or none at all since the job was sent.
const HEARTBEAT_LIMIT_S = 90;
// A heartbeat further ahead of this clock than this is no sign of life.
const HEARTBEAT_AHEAD_S = 5;
// Largest film raster read from an answer, the same bound that Inkra holds
// every run to; a header beyond it is refused before anything is allocated.
const MAX_FILM_PIXELS = 400000000;
const MAX_FILM_FACTOR = 64;
// Largest layer Inkra takes (its own bound on w * h), checked before writing.
const MAX_SOURCE_PIXELS = 400000000;

const DERIVED_PREFIXES = ["Ink ", "Halftone ", "HALFTONE SEPARATION", "HueSplit", "Inkra ", "VaneTint "];
const CLEAN_NAMES = ["result.txt", "result.tmp", "taken.txt", "alive.txt", "job.txt", "job.tmp",
  "source.rgba", "name.txt"];
const LAYER_FILE = /^L[0-9]+\.a$/;

function errorText(e) {
  return e && e.message !== undefined ? String(e.message) : String(e);
}

function message(lines) {
  try {
    api.message(TITLE, lines);
  } catch (e) {
    console.log(TITLE + ": " + lines.join(" | "));
  }
}

// ---- text ----

// UTF-8 bytes -> string; 4-byte sequences become surrogate pairs, bytes that
// do not form a sequence become U+FFFD.
function decodeUtf8(b) {
  let out = "";
  let i = 0;
  const n = b.length;
  while (i < n) {
    const c = b[i];
    let cp = 0xfffd;
    let len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xc2 && c < 0xe0) {
      len = 2;
    } else if (c >= 0xe0 && c < 0xf0) {
      len = 3;
    } else if (c >= 0xf0 && c < 0xf5) {
      len = 4;
    }
    if (len > 1) {
      let v = c & (0xff >> (len + 1));
      let ok = i + len <= n;
      for (let k = 1; ok && k < len; k++) {
        const t = b[i + k];
        if ((t & 0xc0) !== 0x80) ok = false;
        else v = (v << 6) | (t & 0x3f);
      }
      const min = len === 2 ? 0x80 : len === 3 ? 0x800 : 0x10000;
      if (ok && v >= min && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) cp = v;
      else len = 1;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += String.fromCharCode(0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
    } else {
      out += String.fromCharCode(cp);
    }
    i += len;
  }
  return out;
}

function readText(path) {
  return decodeUtf8(api.readBytes(path));
}

// ---- the job folder ----

// The last part of a path, after its last slash or backslash.
function baseName(filePath) {
  return String(filePath).split(/[\/\\]/).pop();
}

function inCleanSet(filePath) {
  const name = baseName(filePath);
  return LAYER_FILE.test(name) || CLEAN_NAMES.indexOf(name) >= 0;
}

const REQUEST_NAMES = ["job.txt", "job.tmp", "source.rgba", "name.txt"];

// Removes this script's files from the job folder and nothing else. Strict
// (before sending): the first failure throws. Otherwise (when a job ends)
// every file is tried, failures pass, and a request that a later run of the
// script has sent meanwhile is left for Inkra.
function cleanJobFolder(strict, job) {
  let files;
  try {
    files = api.filesIn(JOB);
  } catch (e) {
    if (strict) throw e;
    return;
  }
  let keepRequest = false;
  try {
    keepRequest = !!job && fs.exists(JOB + "/job.txt") && firstLineFields(JOB + "/job.txt").id !== job.id;
  } catch (e) {
    keepRequest = true;
  }
  for (const f of files) {
    if (!inCleanSet(f)) continue;
    if (keepRequest && REQUEST_NAMES.indexOf(baseName(f)) >= 0) continue;
    try {
      fs.remove(f);
    } catch (e) {
      if (strict) throw e;
    }
  }
}

// The fields of the first line of a job-folder file ("k=v&k=v").
function firstLineFields(path) {
  return parseFields(readText(path).split("\n")[0].replace(/\r$/, ""));
}

// The decimal Unix time at the start of alive.txt, or 0.
function heartbeat() {
  const m = /^[0-9]+/.exec(readText(JOB + "/alive.txt"));
  return m ? Number(m[0]) : 0;
}

function liveBeat(beat, nowS) {
  return beat > 0 && beat <= nowS + HEARTBEAT_AHEAD_S && nowS - beat <= HEARTBEAT_LIMIT_S;
}

// True when Inkra holds a job now: claimed, with a fresh heartbeat. Its
// files must not be cleared by another run.
function hostHoldsJob() {
  try {
    return fs.exists(JOB + "/taken.txt") && fs.exists(JOB + "/alive.txt") && liveBeat(heartbeat(), Date.now() / 1000);
  } catch (e) {
    return false;
  }
}

// One name for each job, carried back in Inkra's answer.
function newJobId() {
  return Date.now().toString(36) + "-" + Math.floor(Math.random() * 0x100000000).toString(36);
}

// The first of the script's own names that is still in the job folder after
// the clean-up (something that is not a file, such as a folder), or null.
// Each is removed when it can be.
function blockedName() {
  for (const n of CLEAN_NAMES) {
    const p = JOB + "/" + n;
    if (!fs.exists(p)) continue;
    try {
      fs.remove(p);
    } catch (e) {
      // reported below when it stays
    }
    if (fs.exists(p)) return n;
  }
  return null;
}

// The names of the files in the film folder; none when it cannot be read.
function filmNames() {
  try {
    return api.filesIn(FILMS).map(baseName);
  } catch (e) {
    return [];
  }
}

function removeQuietly(path) {
  try {
    if (fs.exists(path)) fs.remove(path);
  } catch (e) {
    // The dialog that follows matters more than a file left behind.
  }
}

// ---- choosing the source ----

function layerName(node) {
  const d = node.userDescription;
  return d === undefined || d === null ? "" : String(d);
}

function isDerived(node) {
  const name = layerName(node);
  for (const p of DERIVED_PREFIXES) {
    if (name.startsWith(p)) return true;
  }
  return /^Raster [0-9]+ LPI$/.test(name);
}

function isPixelNode(node) {
  const c = node.constructor && node.constructor.name ? String(node.constructor.name) : "";
  return c.indexOf("Image") >= 0 || c.indexOf("Raster") >= 0;
}

function descendants(node, out) {
  for (const c of api.list(node.children ? node.children.all : null)) {
    out.push(c);
    descendants(c, out);
  }
  return out;
}

function candidates(doc) {
  const chosen = api.list(doc.selection ? doc.selection.nodes : null).filter((n) => !isDerived(n));
  if (chosen.length > 0) return chosen;
  const spread = api.list(doc.spreads)[0];
  if (!spread) return [];
  const all = descendants(spread, []).filter((n) => !isDerived(n));
  return all.filter(isPixelNode).concat(all.filter((n) => !isPixelNode(n)));
}

function loadSource(doc) {
  for (const node of candidates(doc)) {
    let r;
    try {
      r = api.render(node);
    } catch (e) {
      continue;
    }
    if (r && r.width > 0 && r.height > 0) {
      return { node: node, width: r.width, height: r.height, bytes: r.bytes };
    }
  }
  return null;
}

// ---- sending ----

function main() {
  const doc = Document.current;
  if (!doc) {
    message(["No document is open."]);
    return;
  }
  const src = loadSource(doc);
  if (!src) {
    message(["Select an image layer first."]);
    return;
  }
  const W = src.width;
  const H = src.height;
  const node = src.node;
  if (W * H > MAX_SOURCE_PIXELS) {
    message(["This layer is too large for Inkra (" + W + "x" + H + " px).",
      "Use a layer of at most 400 million pixels."]);
    return;
  }
  if (hostHoldsJob()) {
    message(["A job is already open in Inkra.", "Finish or cancel it there, then run the script again."]);
    return;
  }
  const bb = node.baseBox;

  // Layers come back at film resolution, F film pixels per source pixel; a
  // layer whose box differs from its pixel size by more than a pixel is
  // scaled so the film covers the box.
  const sx = Math.abs(bb.width - W) > 1 ? bb.width / W : 1;
  const sy = Math.abs(bb.height - H) > 1 ? bb.height / H : 1;

  // Printed width: the box width in spread units is its width times the
  // length of the x axis, which stays true when the layer is rotated.
  let cm = 0;
  try {
    const d = Number(doc.dpi);
    const ax = node.baseToSpreadTransform.xAxis;
    const w = bb.width * Math.sqrt(ax.x * ax.x + ax.y * ax.y);
    if (d > 0 && w > 0) cm = (w / d) * 2.54;
    if (!isFinite(cm)) cm = 0;
  } catch (e) {
    cm = 0;
  }

  // What the film folder holds before this job, so that the end can tell
  // whether this job's answer put films there.
  const films = filmNames();
  const id = newJobId();
  try {
    if (!fs.exists(ROOT)) fs.createDirectory(ROOT);
    if (!fs.exists(JOB)) fs.createDirectory(JOB);
    cleanJobFolder(true);
    const blocked = blockedName();
    if (blocked !== null) {
      message(["Remove the folder " + blocked + " from", JOB + ", then try again."]);
      return;
    }
    api.writeBytes(JOB + "/source.rgba", src.bytes, W * H * 4);
    const name = layerName(node) || "image";
    api.writeText(JOB + "/name.txt", Array.from(name).slice(0, 120).join(""));
    let request = "w=" + W + "&h=" + H + "&v=" + VERSION + "&tool=" + TOOL + "&bridge=" + BRIDGE;
    // One decimal, halves up.
    if (cm > 0) request += "&cm=" + (Math.floor(cm * 10 + 0.5) / 10).toFixed(1);
    request += "&id=" + id;
    api.writeText(JOB + "/job.tmp", request);
    fs.rename(JOB + "/job.tmp", JOB + "/job.txt");
  } catch (e) {
    console.log("Inkra: file access denied (" + errorText(e) + ")");
    message(["Allow file access in Settings › Scripting,", "then add your Desktop folder."]);
    return;
  }

  console.log("Inkra: " + W + "x" + H + " px sent, waiting for the Inkra app…");
  const job = { doc: doc, node: node, bb: bb, sx: sx, sy: sy, t0: Date.now(), id: id, beat: 0, films: films };
  api.later(POLL_MS, () => poll(job));
}

// ---- waiting ----

// A later run of the script sent its own job in place of this one: this
// run ends without touching the folder.
function replaced() {
  console.log("Inkra: this job was replaced by a newer run of the script");
}

// One poll. Only the answer that carries this run's job identity is taken;
// a request or claim of another identity means this job was replaced.
function poll(job) {
  try {
    if (fs.exists(JOB + "/result.txt")) {
      let lines = null;
      try {
        lines = readText(JOB + "/result.txt").split("\n");
        if (parseFields(lines[0]).id === job.id) {
          finish(job, lines);
          return;
        }
      } catch (e) {
        console.log("Inkra finish: " + errorText(e));
        cleanJobFolder(false, job);
        message(["Could not add the layers.", "Try a smaller print width."]);
        return;
      }
    }
    const nowS = Date.now() / 1000;
    if (fs.exists(JOB + "/taken.txt")) {
      if (firstLineFields(JOB + "/taken.txt").id !== job.id) {
        replaced();
        return;
      }
      if (fs.exists(JOB + "/alive.txt")) {
        const beat = heartbeat();
        if (beat > 0 && beat <= nowS + HEARTBEAT_AHEAD_S) job.beat = Math.max(job.beat, beat);
      }
    } else if (fs.exists(JOB + "/job.txt")) {
      if (firstLineFields(JOB + "/job.txt").id !== job.id) {
        replaced();
        return;
      }
      if (Date.now() - job.t0 > TAKE_LIMIT_MS) {
        removeQuietly(JOB + "/job.txt");
        removeQuietly(JOB + "/source.rgba");
        const where = api.desktopPath().charAt(1) === ":" ? "Start menu" : "Applications";
        message(["Open Inkra (" + where + "), or close the", "Inkra window that is still open, then try again."]);
        return;
      }
    }
  } catch (e) {
    console.log("Inkra poll: " + errorText(e));
  }
  // No sign of life for the stale limit: since the last heartbeat, or since
  // the job was sent when there has been none (a host that died at the
  // claim, a full disk, a heartbeat that cannot be read or lies ahead).
  const since = job.beat > 0 ? job.beat : job.t0 / 1000;
  if (Date.now() / 1000 - since > HEARTBEAT_LIMIT_S) {
    cleanJobFolder(false, job);
    message(["Inkra stopped before it finished.", "Open Inkra and run the script again."]);
    return;
  }
  api.later(POLL_MS, () => poll(job));
}

// ---- reading the answer ----

// "k=v&k=v": each field split at its first "="; empty keys are ignored.
function parseFields(line) {
  const out = {};
  for (const f of line.split("&")) {
    const i = f.indexOf("=");
    const k = i < 0 ? f : f.slice(0, i);
    if (k !== "") out[k] = i < 0 ? "" : f.slice(i + 1);
  }
  return out;
}

// A header size: decimal digits only, 1..max. The answer file is outside
// input, so nothing is allocated from a value that fails this.
function headerSize(head, key, max) {
  const v = head[key];
  if (v === undefined || !/^[0-9]{1,10}$/.test(v) || Number(v) < 1 || Number(v) > max) {
    throw new Error("bad answer header: " + key + "=" + (v === undefined ? "(missing)" : v));
  }
  return Number(v);
}

// "X|a|b|rest": the first n-1 fields, then the rest of the line (which may
// itself hold "|") as the last field.
function splitLine(line, n) {
  const out = [];
  let from = 0;
  for (let k = 0; k < n - 1; k++) {
    const i = line.indexOf("|", from);
    if (i < 0) throw new Error("bad answer line: " + line);
    out.push(line.slice(from, i));
    from = i + 1;
  }
  out.push(line.slice(from));
  return out;
}

// Layer files are named by the job folder's own form only, never a path.
function layerFile(name) {
  if (!LAYER_FILE.test(name)) throw new Error("bad layer file name: " + name);
  return JOB + "/" + name;
}

function colourByte(v) {
  if (!/^[0-9]{1,3}$/.test(v) || Number(v) > 255) throw new Error("bad layer colour: " + v);
  return Number(v);
}

function rasterLayer(fields, W2, H2) {
  const data = api.readBytes(layerFile(fields[1]));
  const px = api.newPixels(W2, H2);
  const n = Math.min(data.length, W2 * H2 * 4);
  px.bytes.set(data.subarray(0, n));
  return px;
}

// Coverage bytes painted in the line's colour: byte v gives (r, g, b, v), and
// 0 gives transparent black.
function inkLayer(fields, W2, H2) {
  const r = colourByte(fields[1]);
  const g = colourByte(fields[2]);
  const b = colourByte(fields[3]);
  const data = api.readBytes(layerFile(fields[4]));
  const px = api.newPixels(W2, H2);
  const out = px.bytes;
  const n = Math.min(data.length, W2 * H2);
  for (let i = 0, o = 0; i < n; i++, o += 4) {
    const v = data[i];
    if (v > 0) {
      out[o] = r;
      out[o + 1] = g;
      out[o + 2] = b;
      out[o + 3] = v;
    } else {
      out[o] = out[o + 1] = out[o + 2] = out[o + 3] = 0;
    }
  }
  return px;
}

// Builds the layers of this run's answer (lines of result.txt).
function finish(job, lines) {
  const head = parseFields(lines[0]);
  if (head.ok !== "1") {
    cleanJobFolder(false, job);
    console.log("Inkra: cancelled");
    return;
  }
  const W2 = headerSize(head, "W2", MAX_FILM_PIXELS);
  const H2 = headerSize(head, "H2", MAX_FILM_PIXELS);
  const F = headerSize(head, "F", MAX_FILM_FACTOR);
  if (W2 * H2 > MAX_FILM_PIXELS) throw new Error("film too large: " + W2 + "x" + H2);

  // Film pixel -> source box (scale), -> base coordinates (the box origin),
  // -> spread. Layers take spread coordinates whatever their parent is.
  let place = null;
  let placeError = null;
  try {
    place = job.node.baseToSpreadTransform
      .multiply(Transform.createTranslate(job.bb.x, job.bb.y))
      .multiply(Transform.createScale(job.sx / F, job.sy / F));
  } catch (e) {
    placeError = e;
  }

  let filmFolder = null;
  const warnings = [];
  const defs = [];
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i];
    let px = null;
    let name = "";
    if (line.startsWith("D|")) {
      filmFolder = line.slice(2);
    } else if (line.startsWith("W|")) {
      warnings.push(line.slice(2));
    } else if (line.startsWith("R|")) {
      const f = splitLine(line, 3);
      px = rasterLayer(f, W2, H2);
      name = f[2];
    } else if (line.startsWith("L|")) {
      const f = splitLine(line, 6);
      px = inkLayer(f, W2, H2);
      name = f[5];
    }
    if (!px) continue;
    const def = api.imageDefinition(px);
    def.userDescription = name;
    try {
      if (placeError) throw placeError;
      def.transform = place;
    } catch (e) {
      console.log("could not position layer: " + errorText(e));
    }
    defs.push(def);
  }

  cleanJobFolder(false, job);
  if (defs.length === 0) {
    message(["No result layers."]);
    return;
  }
  const seconds = Math.floor((Date.now() - job.t0) / 1000 + 0.5);
  const doc = job.doc;

  if (head.raster === "1") {
    api.addNodes(doc, defs, null, true);
    console.log("Inkra: raster layer created (" + seconds + " s)");
    if (warnings.length > 0) console.log("Inkra warnings: " + warnings.join(" | "));
    message(["✓ Raster layer added"]);
    return;
  }

  const dpi = Math.round(Number(head.filmDpi));
  const group = api.groupDefinition();
  group.userDescription = "Inkra " + (isFinite(dpi) ? dpi : 0) + "DPI " + (head.lpi || "") + "LPI" +
    (head.film === "1" ? " FILM" : "");
  api.addNodes(doc, [group], null, true);
  const selected = api.list(doc.selection ? doc.selection.nodes : null);
  if (selected.length === 0) {
    message(["The group was created but could not be selected."]);
    return;
  }
  const target = selected[selected.length - 1];
  api.addNodes(doc, defs, target, false);
  const n = api.list(target.children ? target.children.all : null).length;
  // The folder is named only when this job put files there: Inkra names its
  // film folder in every answer, written into or not.
  const newFilms = filmNames().filter((f) => job.films.indexOf(f) < 0);
  console.log("Inkra: " + n + " layers created (" + seconds + " s)" +
    (filmFolder !== null && newFilms.length > 0 ? ", films in " + filmFolder : ""));
  if (warnings.length > 0) console.log("Inkra warnings: " + warnings.join(" | "));
  message(["✓ " + n + " ink layers added"]);
}

main();
