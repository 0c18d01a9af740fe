// Times the page in Chromium: how soon after it opens a conversion can
// start, and how long it takes to write a folder of saves and to read a
// folder of containers (from the button to the download being ready).
//   node bench/web/page.mjs PAGE.html PLAIN_DIR PACKED_DIR
// Prints one line of JSON, times in seconds.
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { launchBrowser } from './browser.mjs';

const [pagePath, plain, packed] = process.argv.slice(2);

const browser = await launchBrowser();
const result = {};
try {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(resolve(pagePath)).href);
  await page.waitForSelector('html[data-ready=true]', { state: 'attached' });
  result.readyAfter = Number(await page.getAttribute('html', 'data-ready-after-ms')) / 1000;

  for (const [key, dir, button] of [['write', plain, '#write'], ['read', packed, '#read']]) {
    await page.setInputFiles('#folder', resolve(dir));
    const seconds = await page.evaluate(async (id) => {
      const t0 = performance.now();
      document.querySelector(id).click();
      // Done when the buttons come back, the download offered.
      await new Promise((done) => {
        const check = () => (document.querySelector('#pick-files').disabled ? setTimeout(check, 1) : done());
        setTimeout(check, 0);
      });
      return (performance.now() - t0) / 1000;
    }, button);
    const lines = await page.$$eval('#lines li', (l) => l.length);
    const failed = await page.$$eval('#lines li.failed', (l) => l.length);
    if (failed > 0 || (await page.isHidden('#download'))) throw new Error(`${key}: ${failed} of ${lines} failed`);
    result[key] = seconds;
    result[`${key}Files`] = lines;
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
