// The Worker that reads the chosen files for the converter's Worker, which
// starts it: handing over a file costs a browser's thread more than a small
// save costs the layer, and here that thread is not the converter's. It
// runs from its own source text, so it uses nothing from outside itself.
//
// It reads a bounded way ahead of the file the converter has reached (it
// says so with {type: 'at', run, i}); a large file only once the converter
// has reached it, so that no two large saves are held at once. Small files
// are read many at a time, as one Blob of them; a group that cannot be read
// is read again file by file, so that only a file that cannot be read fails.
// What it reads goes back transferred, not copied:
//   {type: 'read', run, first, buffer, sizes}   files first, first + 1, ... in buffer
//   {type: 'unread', run, i, message}           file i could not be read
export function reading() {
  const small = 256 * 1024;
  const largest = 4 * 1024 * 1024; // of a group, and the least a file alone counts as large
  const ahead = 32 * 1024 * 1024;  // bytes read past the converter
  let run = 0;
  let files = [];
  let starts = [];                 // starts[k]: the bytes of the files before k
  let next = 0;
  let at = 0;

  const send = (m, transfer = []) => postMessage(m, transfer);

  // Reads in flight are few: the browser answers many at once only together,
  // and the converter would wait for the first of them. The first group is
  // small, so that the converter starts soon.
  const inFlight = 3;
  let busy = 0;

  function done(mine) {
    if (mine !== run) return;
    busy--;
    pump();
  }

  function alone(mine, i) {
    busy++;
    files[i].arrayBuffer().then(
      (buffer) => mine === run && send({ type: 'read', run: mine, first: i, buffer, sizes: [buffer.byteLength] }, [buffer]),
      (e) => mine === run && send({ type: 'unread', run: mine, i, message: String((e && e.message) || e) }))
      .finally(() => done(mine));
  }

  function pump() {
    while (next < files.length && busy < inFlight) {
      const size = files[next].size;
      if (next > at && (size > largest || starts[next] - starts[at] + size > ahead)) return;
      const first = next;
      const widest = first === 0 ? 8 : 64;
      let bytes = 0;
      while (next < files.length && next - first < widest && files[next].size <= small &&
             bytes + files[next].size <= largest) {
        bytes += files[next].size;
        starts[next + 1] = starts[next] + files[next].size;
        next++;
      }
      if (next - first <= 1) {
        next = first + 1;
        starts[next] = starts[first] + size;
        alone(run, first);
        continue;
      }
      const mine = run;
      const group = files.slice(first, next);
      // Read again one by one, in the place this group held.
      const again = () => {
        busy--;
        group.forEach((_, k) => alone(mine, first + k));
      };
      busy++;
      new Blob(group).arrayBuffer().then((buffer) => {
        if (mine !== run) return;
        // A file whose size changed meanwhile would put the others out of place.
        if (buffer.byteLength !== bytes) {
          again();
          return;
        }
        send({ type: 'read', run: mine, first, buffer, sizes: group.map((f) => f.size) }, [buffer]);
        done(mine);
      }, () => mine === run && again());
    }
  }

  onmessage = (e) => {
    const m = e.data;
    if (m.type === 'files') {
      run = m.run;
      files = m.files;
      starts = [0];
      next = 0;
      busy = 0;
      at = 0;
      pump();
    } else if (m.type === 'at' && m.run === run) {
      at = Math.max(at, m.i);
      pump();
    } else if (m.type === 'stop' && m.run === run) {
      run = -1;
      files = [];
    }
  };
}
