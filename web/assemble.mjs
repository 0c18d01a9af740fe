// Puts the page together as one file: the style, the page's script, the
// module (its WebAssembly inside) and the script that drives it in the
// Worker, inlined into the page.
//   node web/assemble.mjs PAGE.html MODULE.js WORKER.js BUNDLE.js STYLE.css OUT.html
import { readFileSync, writeFileSync } from 'node:fs';

const [page, module, worker, bundle, style, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node web/assemble.mjs PAGE.html MODULE.js WORKER.js BUNDLE.js STYLE.css OUT.html');
  process.exit(2);
}
// A script may not hold its own end tag.
const script = (path) => readFileSync(path, 'utf8').replaceAll('</script', '<\\/script');
const parts = {
  '/* STYLE */': readFileSync(style, 'utf8'),
  '/* MODULE */': script(module),
  '/* WORKER */': script(worker),
  '/* PAGE */': script(bundle),
};
let html = readFileSync(page, 'utf8');
for (const [mark, text] of Object.entries(parts)) {
  if (!html.includes(mark)) {
    console.error(`assemble: ${page} has no ${mark}`);
    process.exit(1);
  }
  // A function, so that "$&" and the like in the text stay as they are.
  html = html.replace(mark, () => text);
}
writeFileSync(out, html);
