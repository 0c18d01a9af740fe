// The page's Worker: it reads the chosen files and runs them through the
// conversion layer (the module, loaded before this script), so that the
// page itself never waits for a save, however large. Each result goes back
// with its CRC-32, and the zip of them all is made here too; the sentences
// are the layer's own.
import { unique, zipParts } from './zip.js';

let layer = null;
let cancelled = false;

// Results go back a few at a time: one message per small file would cost
// the page more than the conversion does.
let pending = [];
let sent = 0;
function flush(extra = {}) {
  postMessage({ type: 'results', results: pending, ...extra });
  pending = [];
  sent = performance.now();
}

// The chosen files' bytes, read a few files ahead of the conversion: the
// browser reads a file in its own time, and one at a time it would wait for
// each. The window ahead widens while the files are small and closes to one
// file the moment a large one comes. Small files are read many at a time,
// as one Blob of them: each read costs the browser more than a small file's
// bytes do. A group that cannot be read is read again file by file, so that
// only a file that cannot be read fails.
function readAhead(entries, widest = 64, large = 4 * 1024 * 1024, small = 256 * 1024, group = 4 * 1024 * 1024) {
  const ahead = new Map();
  let next = 0;
  let window = 1;
  const alone = (file) => file.arrayBuffer().then((b) => new Uint8Array(b));
  const widen = (b) => { window = b.byteLength > large ? 1 : Math.min(widest, window * 2); };
  return (i) => {
    // Topped up once half the window is used, so that small files come in groups.
    if (next <= i || next - i <= window / 2) {
      while (next < entries.length && next < i + window) {
        const first = next;
        let bytes = 0;
        while (next < entries.length && next < i + window && entries[next].file.size <= small &&
               bytes + entries[next].file.size <= group) {
          bytes += entries[next++].file.size;
        }
        if (next - first > 1) {
          const files = entries.slice(first, next).map((entry) => entry.file);
          const all = new Blob(files).arrayBuffer();
          all.then(widen, () => {});
          let at = 0;
          files.forEach((file, k) => {
            const from = at;
            at += file.size;
            ahead.set(first + k, all.then((b) => new Uint8Array(b, from, file.size), () => alone(file)));
          });
          continue;
        }
        if (next === first) next++;
        const read = alone(entries[first].file);
        read.then(widen, () => {});
        ahead.set(first, read);
      }
    }
    const bytes = ahead.get(i);
    ahead.delete(i);
    return bytes;
  };
}

// A browser that cannot hold the file stops the module; the file gets its
// line and the module starts again for the next.
async function oneFile(entry, bytesPromise, call) {
  let bytes;
  try {
    bytes = await bytesPromise;
  } catch (e) {
    return { failed: true, sentence: layer.unreadable(entry.path, String(e.message || e)) };
  }
  try {
    const r = call(bytes);
    // The layer's view of its memory lasts only until the next call. A Blob
    // costs the browser a few milliseconds to make: only a large result gets
    // one of its own, and the small ones go into the zip's one.
    if (r.bytes) r.data = r.bytes.byteLength > blobFrom ? new Blob([r.bytes]) : r.bytes.slice();
    delete r.bytes;
    return r;
  } catch (e) {
    layer = await globalThis.createQuorvane();
    return { failed: true, sentence: layer.tooLarge(entry.path) };
  }
}

// A task, not a timer: timers in a loop are held back to 4 ms each.
const channel = new MessageChannel();
function yieldToMessages() {
  return new Promise((resolve) => {
    channel.port1.onmessage = resolve;
    channel.port2.postMessage(0);
  });
}

const blobFrom = 1024 * 1024;

const dirOf = (path) => path.slice(0, path.lastIndexOf('/') + 1);

function converterFor(job) {
  const { op, entries, system } = job;
  if (op === 'write') return (entry, b) => ({ ...layer.write(entry.path, b, true, system), name: entry.path });
  if (op === 'headers') {
    return (entry, b) => {
      const r = layer.info(entry.path, b);
      return { ...r, sentence: r.sentence.replace(/\n$/, '') };
    };
  }
  // Output names are settled first: two containers that would give the same
  // name are both refused, as the command line refuses them.
  const names = entries.map((entry) => dirOf(entry.path) + layer.plainName(entry.path, job.ext));
  const refused = layer.sharedOutputs(entries.map((entry) => entry.path), names);
  const index = new Map(entries.map((entry, i) => [entry, i]));
  return (entry, b) => {
    const i = index.get(entry);
    if (refused[i]) return { failed: true, sentence: refused[i] };
    return { ...layer.read(entry.path, names[i], b, system), name: names[i] };
  };
}

let peeking = 0;  // a run stops any look at first bytes: its answer would come too late

async function run(job) {
  cancelled = false;
  peeking++;
  const { entries } = job;
  // What came from a folder is gathered as the command line's -r gathers it.
  const fromFolders = entries.filter((entry) => entry.path.includes('/'));
  const why = new Map(layer.leftOut(fromFolders.map((entry) => entry.path)).map((w, k) => [fromFolders[k], w]));
  const convert = converterFor(job);
  const bytesOf = readAhead(entries);
  const outputs = [];
  let i = 0;
  flush({ at: 0, current: entries[0]?.path });
  for (; i < entries.length && !cancelled; i++) {
    const entry = entries[i];
    const r = why.get(entry) ? { failed: false, ok: false, sentence: why.get(entry) }
      : await oneFile(entry, bytesOf(i), (b) => convert(entry, b));
    r.i = i;
    if (r.data) outputs.push({ name: r.name, data: r.data, crc: r.crc });
    pending.push(r);
    if (performance.now() - sent > 50) {
      flush({ at: i + 1, current: entries[i + 1]?.path });
      // Before the next file: a Cancel sent meanwhile is seen here.
      await yieldToMessages();
    }
  }
  flush({ at: i });
  postMessage({ type: 'done', cancelled: cancelled && i < entries.length, begun: i, zip: zipOf(outputs) });
}

// Two results of one name in the zip: the second gets " (2)" before its
// extension. null when there is no zip to make, or it would need Zip64.
function zipOf(outputs) {
  if (outputs.length < 2) return null;
  const taken = new Set();
  return zipParts(outputs.map((o) => {
    const name = unique(o.name, taken);
    taken.add(name);
    return { name, data: o.data, crc: o.crc };
  }), new Date()) ?? 'too large';
}

// Only the first bytes of each file: enough to tell a container from a save.
async function peek({ id, files }) {
  const mine = ++peeking;
  let containers = 0;
  let read = 0;
  for (const file of files) {
    if (peeking !== mine) return;
    try {
      const head = new Uint8Array(await file.slice(0, 24).arrayBuffer());
      read++;
      if (layer.looksLikeContainer(head)) containers++;
    } catch {
      // A file that cannot be read says nothing either way.
    }
  }
  postMessage({ type: 'peeked', id, ...layer.meant(files.length, read, containers) });
}

onmessage = (e) => {
  const m = e.data;
  if (m.type === 'cancel') cancelled = true;
  else if (m.type === 'run') run(m);
  else if (m.type === 'peek') peek(m);
  else if (m.type === 'summary') {
    const text = layer.summary(m.title, m.op === 'headers', m.files, m.converted, m.failed, m.begun, m.cancelled, m.stopped);
    postMessage({ type: 'summary', text });
  }
};

globalThis.createQuorvane().then((module) => {
  layer = module;
  postMessage({ type: 'ready' });
}, (e) => postMessage({ type: 'broken', message: String(e && e.message ? e.message : e) }));
