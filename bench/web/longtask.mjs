// The longest task on the page's main thread (PerformanceObserver
// "longtask": 50 ms or more) while it writes one large save and reads its
// container back, in Chromium; also each conversion's time, from the
// button to the download being ready.
//   node bench/web/longtask.mjs PAGE.html SAVE CONTAINER
// Prints one line of JSON, times in milliseconds and seconds.
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { launchBrowser } from './browser.mjs';

const [pagePath, save, container] = process.argv.slice(2);

const browser = await launchBrowser();
const result = {};
try {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    globalThis.longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) globalThis.longest = Math.max(globalThis.longest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(pathToFileURL(resolve(pagePath)).href);
  await page.waitForSelector('html[data-ready=true]', { state: 'attached' });
  for (const [key, file, button] of [['write', save, '#write'], ['read', container, '#read']]) {
    await page.evaluate(() => { globalThis.longest = 0; });
    await page.setInputFiles('#files', resolve(file));
    const seconds = await page.evaluate(async (id) => {
      const t0 = performance.now();
      document.querySelector(id).click();
      await new Promise((done) => {
        const check = () => (document.querySelector('#pick-files').disabled ? setTimeout(check, 5) : done());
        setTimeout(check, 0);
      });
      return (performance.now() - t0) / 1000;
    }, button);
    // The observer is told of a task once it has ended.
    await page.waitForTimeout(200);
    if (await page.isHidden('#download')) throw new Error(`${key}: ${await page.textContent('#lines')}`);
    result[key] = seconds;
    result[`${key}LongestTaskMs`] = await page.evaluate(() => globalThis.longest);
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
