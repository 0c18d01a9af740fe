// The page: it gathers the files a person chooses, hands their bytes to the
// conversion layer (the module), lists each outcome in the layer's own
// sentence and offers the results as one download. No rule about saves or
// containers lives here.
import { zipSync } from 'fflate';

const $ = (id) => document.getElementById(id);

let layer = null;   // the module, once it has started
let chosen = [];    // {path, file}, in the order of their paths
let busy = false;
let downloadUrl = null;

async function start() {
  layer = await globalThis.createQuorvane();
  enable();
  // For the tests and the benchmark: from here on a conversion can start.
  document.documentElement.dataset.readyAfterMs = String(Math.round(performance.now()));
  document.documentElement.dataset.ready = 'true';
}

function enable() {
  const can = layer !== null && !busy && chosen.length > 0;
  for (const id of ['write', 'read', 'headers']) $(id).disabled = !can;
  for (const id of ['pick-files', 'pick-folder']) $(id).disabled = busy;
}

// ---- choosing -----------------------------------------------------------------

function choose(files) {
  chosen = files.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  const n = chosen.length;
  const some = chosen.slice(0, 3).map((f) => f.path).join(', ');
  $('chosen').textContent = n === 0 ? 'No files chosen yet.'
    : `${n} ${n === 1 ? 'file' : 'files'} chosen: ${some}${n > 3 ? ', …' : ''}`;
  enable();
}

function fromInput(input) {
  return Array.from(input.files, (file) => ({ path: file.webkitRelativePath || file.name, file }));
}

// A dropped folder is walked; its files keep their paths inside it.
async function fromEntry(entry, into) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    into.push({ path: entry.fullPath.replace(/^\//, ''), file });
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) break;
      for (const e of batch) await fromEntry(e, into);
    }
  }
}

async function fromDrop(dataTransfer) {
  const entries = Array.from(dataTransfer.items || [], (item) => item.webkitGetAsEntry?.()).filter(Boolean);
  if (entries.length === 0) return Array.from(dataTransfer.files, (file) => ({ path: file.name, file }));
  const files = [];
  for (const entry of entries) await fromEntry(entry, files);
  return files;
}

// ---- converting ---------------------------------------------------------------

const pause = () => new Promise((resolve) => setTimeout(resolve, 0));

function lineFor(text, kind) {
  const li = document.createElement('li');
  li.textContent = text;
  li.className = kind;
  return li;
}

// The chosen files' bytes, read a few files ahead of the conversion: the
// browser reads a file in its own time, and one at a time it would wait for
// each. File.size is not asked (for a chosen file it costs the browser a
// look at the disk each); instead the window ahead widens while the files
// are small and closes to one file the moment a large one comes.
function readAhead(entries, widest = 64, large = 4 * 1024 * 1024) {
  const pending = new Map();
  let next = 0;
  let window = 1;
  return (i) => {
    while (next < entries.length && next < i + window) {
      const bytes = entries[next].file.arrayBuffer();
      bytes.then((b) => { window = b.byteLength > large ? 1 : Math.min(widest, window * 2); }, () => {});
      pending.set(next++, bytes);
    }
    const bytes = pending.get(i);
    pending.delete(i);
    return bytes;
  };
}

// One file through the layer. A browser that cannot hold the file stops the
// module; the file gets its line and the module starts again for the next.
async function oneFile(entry, bytesPromise, call) {
  let bytes;
  try {
    bytes = new Uint8Array(await bytesPromise);
  } catch (e) {
    return { failed: true, sentence: `${entry.path}: cannot be read (${e.message || e})` };
  }
  try {
    return call(bytes);
  } catch (e) {
    layer = await globalThis.createQuorvane();
    return { failed: true, sentence: `${entry.path}: too large to convert in this browser` };
  }
}

// Runs `convert` on every chosen file and lists what happened; the results
// that carry bytes become the download.
async function run(title, convert) {
  busy = true;
  enable();
  clearDownload();
  const list = $('lines');
  list.replaceChildren();
  const outputs = [];
  let failed = 0;
  let converted = 0;
  let pending = document.createDocumentFragment();
  let shown = performance.now();
  const bytesOf = readAhead(chosen);
  for (let i = 0; i < chosen.length; i++) {
    const r = await convert(chosen[i], bytesOf(i));
    if (r.failed) failed++;
    if (r.bytes) {
      converted++;
      outputs.push({ name: r.name, bytes: r.bytes });
    }
    pending.append(lineFor(r.sentence, r.failed ? 'failed' : r.bytes || r.ok ? 'ok' : 'note'));
    for (const note of r.notes || []) pending.append(lineFor(note, 'note'));
    // Give the page a moment now and then, so that it stays alive and shows progress.
    if (performance.now() - shown > 100) {
      list.append(pending);
      pending = document.createDocumentFragment();
      $('summary').textContent = `${title}: ${i + 1} of ${chosen.length} files…`;
      await pause();
      shown = performance.now();
    }
  }
  list.append(pending);
  const n = chosen.length;
  const left = n - converted - failed;
  const files = `${n} ${n === 1 ? 'file' : 'files'}`;
  $('summary').textContent = title === 'Show headers'
    ? `${title}: ${files}` + (failed > 0 ? `, ${failed} not ${failed === 1 ? 'a container that reads' : 'containers that read'}.` : '.')
    : `${title}: ${files}, ${converted} converted` +
      (left > 0 ? `, ${left} left as ${left === 1 ? 'it was' : 'they were'}` : '') +
      (failed > 0 ? `, ${failed} failed` : '') + '.';
  offer(outputs, title);
  busy = false;
  enable();
  ($('download').hidden ? $('summary') : $('download')).focus();
}

// "As stored" writes the bytes as they are: 8 KiB is a size of many systems.
function writeAll() {
  const system = $('system').value;
  return run('Write as Retron 5 file', async (entry, bytes) => {
    const r = await oneFile(entry, bytes, (b) => layer.write(entry.path, b, true, system));
    return { ...r, name: entry.path };
  });
}

function readAll() {
  const ext = $('ext').value.trim();
  if (/[\/\\]/.test(ext)) {
    clearDownload();  // what an earlier run left must not pass for this one's
    $('lines').replaceChildren();
    $('summary').textContent = `The extension "${ext}" names a folder; give an extension such as .srm.`;
    $('summary').focus();
    return;
  }
  // Output names are settled first: two containers that would give the same
  // name are both refused, as the command line refuses them.
  const names = chosen.map((entry) => {
    const slash = entry.path.lastIndexOf('/');
    return entry.path.slice(0, slash + 1) + layer.plainName(entry.path, ext);
  });
  const system = $('system').value;
  const refusedList = layer.sharedOutputs(chosen.map((entry) => entry.path), names);
  const refused = new Map(chosen.map((entry, i) => [entry, refusedList[i]]));
  const nameOf = new Map(chosen.map((entry, i) => [entry, names[i]]));
  return run('Read from Retron5 file', async (entry, bytes) => {
    if (refused.get(entry)) return { failed: true, sentence: refused.get(entry) };
    const r = await oneFile(entry, bytes, (b) => layer.read(entry.path, nameOf.get(entry), b, system));
    return { ...r, name: nameOf.get(entry) };
  });
}

function showHeaders() {
  return run('Show headers', async (entry, bytes) => {
    const r = await oneFile(entry, bytes, (b) => layer.info(entry.path, b));
    return { ...r, sentence: r.sentence.replace(/\n$/, '') };
  });
}

// ---- the download ---------------------------------------------------------------

function clearDownload() {
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = null;
  $('download').hidden = true;
}

// Two results of one name in the zip: the second gets " (2)" before its extension.
function unique(name, taken) {
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf('.');
  const cut = dot > name.lastIndexOf('/') + 1 ? dot : name.length;
  for (let k = 2; ; k++) {
    const other = `${name.slice(0, cut)} (${k})${name.slice(cut)}`;
    if (!taken.has(other)) return other;
  }
}

function offer(outputs, title) {
  if (outputs.length === 0) return;
  let blob;
  let name;
  if (outputs.length === 1) {
    blob = new Blob([outputs[0].bytes], { type: 'application/octet-stream' });
    name = outputs[0].name.slice(outputs[0].name.lastIndexOf('/') + 1);
  } else {
    const files = {};
    const taken = new Set();
    for (const o of outputs) {
      const n = unique(o.name, taken);
      taken.add(n);
      files[n] = o.bytes;
    }
    // Containers are packed already: stored, the zip is made at once.
    blob = new Blob([zipSync(files, { level: 0 })], { type: 'application/zip' });
    name = title.startsWith('Write') ? 'retron5-files.zip' : 'saves.zip';
  }
  downloadUrl = URL.createObjectURL(blob);
  const a = $('download');
  a.href = downloadUrl;
  a.download = name;
  a.textContent = `Download ${name}`;
  a.hidden = false;
}

// ---- wiring ---------------------------------------------------------------------

$('pick-files').addEventListener('click', () => $('files').click());
$('pick-folder').addEventListener('click', () => $('folder').click());
for (const id of ['files', 'folder']) {
  $(id).addEventListener('change', (e) => {
    choose(fromInput(e.target));
    e.target.value = '';
  });
}
$('write').addEventListener('click', writeAll);
$('read').addEventListener('click', readAll);
$('headers').addEventListener('click', showHeaders);

let dragDepth = 0;
document.addEventListener('dragenter', (e) => {
  e.preventDefault();
  if (!busy && ++dragDepth === 1) document.body.classList.add('dropping');
});
document.addEventListener('dragleave', () => {
  if (--dragDepth <= 0) {
    dragDepth = 0;
    document.body.classList.remove('dropping');
  }
});
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', async (e) => {
  e.preventDefault();
  dragDepth = 0;
  document.body.classList.remove('dropping');
  if (!busy) choose(await fromDrop(e.dataTransfer));
});

start();
