// The page's Worker: it runs the chosen files through the conversion layer
// (the module, loaded before this script), so that the page itself never
// waits for a save, however large. Another Worker of its own reads the
// files (reader.js). Each result goes back with its CRC-32, for the zip the
// page makes of them; the sentences are the layer's own.
import { reading } from './reader.js';

let layer = null;
let cancelled = false;

// Results go back a few at a time: one message per small file would cost
// the page more than the conversion does. Their bytes are transferred, not
// copied; the small ones are gathered into a few large buffers first, since
// a buffer of its own costs the browser more than a small result's bytes do.
const blobFrom = 1024 * 1024;
const room = 4 * 1024 * 1024;
let pending = [];
let full = [];    // buffers filled with pending results' bytes
let into = null;  // the buffer being filled
let used = 0;
let sent = 0;

// The layer's view of its memory lasts only until its next call. A Blob
// costs the browser a few milliseconds to make: only a large result gets
// one of its own.
function keep(view) {
  if (view.byteLength > blobFrom) return new Blob([view]);
  if (into === null || used + view.byteLength > into.length) {
    if (into !== null && used > 0) full.push(into.buffer);
    into = new Uint8Array(room);
    used = 0;
  }
  into.set(view, used);
  used += view.byteLength;
  return into.subarray(used - view.byteLength, used);
}

function flush(extra = {}) {
  const transfer = full;
  if (used > 0) {
    if (used < room - room / 8) {
      // What the buffer holds goes as a copy, and the buffer stays for the next results.
      const copy = into.slice(0, used).buffer;
      for (const r of pending) {
        if (r.data?.buffer === into.buffer) r.data = new Uint8Array(copy, r.data.byteOffset, r.data.byteLength);
      }
      transfer.push(copy);
    } else {
      transfer.push(into.buffer);
      into = null;
    }
    used = 0;
  }
  postMessage({ type: 'results', results: pending, ...extra }, transfer);
  pending = [];
  full = [];
  sent = performance.now();
}

// The files' bytes, asked for in order, from the reader: it sends them
// ahead in groups, and is told which file the conversion has reached as
// each group is taken up. Should the reader stop, what it has not sent is
// read here, file by file.
let reader = null;  // false where this browser cannot start one, or it stopped
let runs = 0;
let readerStopped = () => {};

function startReader() {
  if (reader === null) {
    try {
      const r = new Worker(URL.createObjectURL(new Blob([`(${reading})()`], { type: 'text/javascript' })));
      r.onerror = (e) => {
        e.preventDefault();
        r.terminate();
        reader = false;
        readerStopped();
      };
      reader = r;
    } catch {
      reader = false;
    }
  }
  return reader;
}

function bytesFor(files) {
  const r = startReader();
  if (!r) return readAhead(files);
  const run = ++runs;
  const got = new Map();
  let waiting = null;
  let stopped = false;
  const alone = (k) => files[k].arrayBuffer().then((b) => new Uint8Array(b));
  const take = (k) => {
    const have = got.get(k);
    got.delete(k);
    return have.error ? Promise.reject(have.error) : Promise.resolve(have.bytes);
  };
  r.onmessage = (e) => {
    const m = e.data;
    if (m.run !== run) return;
    if (m.type === 'read') {
      let at = 0;
      m.sizes.forEach((size, k) => {
        got.set(m.first + k, { bytes: new Uint8Array(m.buffer, at, size), starts: k === 0 });
        at += size;
      });
    } else if (m.type === 'unread') {
      got.set(m.i, { error: new Error(m.message), starts: true });
    }
    if (waiting && got.has(waiting.k)) {
      const w = waiting;
      waiting = null;
      take(w.k).then(w.resolve, w.reject);
    }
  };
  readerStopped = () => {
    stopped = true;
    if (waiting) {
      const w = waiting;
      waiting = null;
      alone(w.k).then(w.resolve, w.reject);
    }
  };
  r.postMessage({ type: 'files', run, files });
  const bytesOf = (k) => {
    const have = got.get(k);
    if (have) {
      if (have.starts && !stopped) r.postMessage({ type: 'at', run, i: k });
      return take(k);
    }
    if (stopped) return alone(k);
    r.postMessage({ type: 'at', run, i: k });
    return new Promise((resolve, reject) => { waiting = { k, resolve, reject }; });
  };
  bytesOf.stop = () => {
    if (!stopped) r.postMessage({ type: 'stop', run });
    got.clear();
  };
  return bytesOf;
}

// Where no reader can be started: the files' bytes, read here a few files
// ahead of the conversion, as the reader reads them. The window ahead widens
// while the files are small and closes to one file the moment a large one
// comes.
function readAhead(files, widest = 64, large = 4 * 1024 * 1024, small = 256 * 1024, group = 4 * 1024 * 1024) {
  const ahead = new Map();
  let next = 0;
  let window = 1;
  const alone = (file) => file.arrayBuffer().then((b) => new Uint8Array(b));
  const widen = (b) => { window = b.byteLength > large ? 1 : Math.min(widest, window * 2); };
  return (i) => {
    // Topped up once half the window is used, so that small files come in groups.
    if (next <= i || next - i <= window / 2) {
      while (next < files.length && next < i + window) {
        const first = next;
        let bytes = 0;
        while (next < files.length && next < i + window && files[next].size <= small &&
               bytes + files[next].size <= group) {
          bytes += files[next++].size;
        }
        if (next - first > 1) {
          const some = files.slice(first, next);
          const all = new Blob(some).arrayBuffer();
          all.then(widen, () => {});
          let at = 0;
          some.forEach((file, k) => {
            const from = at;
            at += file.size;
            ahead.set(first + k, all.then((b) => new Uint8Array(b, from, file.size), () => alone(file)));
          });
          continue;
        }
        if (next === first) next++;
        const read = alone(files[first]);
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
    return { failed: true, mark: layer.failedMark(), sentence: layer.unreadable(entry.path, String(e.message || e)) };
  }
  try {
    const r = call(bytes);
    if (r.bytes) r.data = keep(r.bytes);
    delete r.bytes;
    return r;
  } catch (e) {
    layer = await globalThis.createQuorvane();
    return { failed: true, mark: layer.failedMark(), sentence: layer.tooLarge(entry.path) };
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

const dirOf = (path) => path.slice(0, path.lastIndexOf('/') + 1);

function converterFor(job) {
  const { op, entries, system } = job;
  if (op === 'write') return (entry, b) => ({ ...layer.write(entry.path, b, true, system), name: entry.path });
  if (op === 'headers') {
    return (entry, b) => layer.info(entry.path, b);
  }
  // Output names are settled first: two containers that would give the same
  // name are both refused, as the command line refuses them.
  const names = entries.map((entry) => dirOf(entry.path) + layer.plainName(entry.path, job.ext));
  const refused = layer.sharedOutputs(entries.map((entry) => entry.path), names);
  const index = new Map(entries.map((entry, i) => [entry, i]));
  return (entry, b) => {
    const i = index.get(entry);
    if (refused[i]) return { failed: true, mark: layer.failedMark(), sentence: refused[i] };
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
  // What a walk leaves out is not read.
  const bytesOf = bytesFor(entries.filter((entry) => !why.get(entry)).map((entry) => entry.file));
  let k = 0;
  let i = 0;
  flush({ at: 0, current: entries[0]?.path });
  for (; i < entries.length && !cancelled; i++) {
    const entry = entries[i];
    const r = why.get(entry) ? { failed: false, ok: false, mark: layer.leftMark(), sentence: why.get(entry) }
      : await oneFile(entry, bytesOf(k++), (b) => convert(entry, b));
    r.i = i;
    pending.push(r);
    if (performance.now() - sent > 50) {
      flush({ at: i + 1, current: entries[i + 1]?.path });
      // Before the next file: a Cancel sent meanwhile is seen here.
      await yieldToMessages();
    }
  }
  bytesOf.stop?.();
  flush({ at: i });
  postMessage({ type: 'done', cancelled: cancelled && i < entries.length, begun: i });
}

// Only the first bytes of each file: enough to tell a container from a save.
async function peek({ id, files }) {
  const mine = ++peeking;
  let containers = 0;
  let read = 0;
  let empty = 0;
  for (const file of files) {
    if (peeking !== mine) return;
    if (file.size === 0) empty++;
    try {
      const head = new Uint8Array(await file.slice(0, 24).arrayBuffer());
      read++;
      if (layer.looksLikeContainer(head)) containers++;
    } catch {
      // A file that cannot be read says nothing either way.
    }
  }
  postMessage({ type: 'peeked', id, ...layer.meant(files.length, read, containers, empty) });
}

onmessage = (e) => {
  const m = e.data;
  if (m.type === 'cancel') cancelled = true;
  else if (m.type === 'run') run(m);
  else if (m.type === 'peek') peek(m);
};

globalThis.createQuorvane().then((module) => {
  layer = module;
  startReader();
  postMessage({ type: 'ready' });
}, (e) => postMessage({ type: 'broken', message: String(e && e.message ? e.message : e) }));
