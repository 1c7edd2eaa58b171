'use strict';
// The preview page in headless Chromium (Debian's `chromium` on PATH, through playwright-core):
// opening it, picking in its lists, waiting for its states, and how it lies out in the window.
// Shared by the preview's browser check against the real services and the demo's.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { chromiumPath, chromiumFlags, chromiumEnv, sandboxed } = require('./chromium');

const root = path.join(__dirname, '..', '..');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Why Chromium cannot be driven here, or null.
function browserMissing() {
  if (!chromiumPath()) return 'chromium is not on PATH';
  if (spawnSync(process.execPath, ['-e', 'require.resolve("playwright-core")'], { cwd: root }).status !== 0)
    return 'playwright-core is not installed';
  return null;
}

// Headless Chromium from PATH; the sandbox stays on except for root, where Chromium refuses to
// start with it. Playwright gives it a new, empty profile folder of its own. Answers a page of
// `viewport` size whose script errors fail the test.
async function openBrowser(t, viewport = { width: 1000, height: 900 }) {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    env: chromiumEnv(),
    headless: true,
    chromiumSandbox: sandboxed,
    args: chromiumFlags,
  });
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport, deviceScaleFactor: 1 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  t.after(() => assert.deepEqual(errors, [], 'errors in the page'));
  return page;
}

// Picks the entry whose label contains `text` in the <select> `id`, refreshing the list until
// it shows; answers the entry's value.
async function pick(page, id, text) {
  const until = Date.now() + 10000;
  for (;;) {
    const options = await page.$$eval(`#${id} option`, (list) => list.map((o) => [o.value, o.textContent]));
    const found = options.find(([, label]) => label.includes(text));
    if (found) {
      await page.selectOption(`#${id}`, found[0]);
      return found[0];
    }
    if (Date.now() > until) throw new Error(`${text} is not listed in #${id}: ${JSON.stringify(options)}`);
    await page.click(`#refresh-${id === 'server' ? 'servers' : 'apps'}`);
    await sleep(300);
  }
}

const stateOf = (page, id) => page.getAttribute(`#${id}`, 'data-state');

// Waits until the element `id` is in `state`; answers its text.
async function waitForState(page, id, state) {
  await page.waitForSelector(`#${id}[data-state="${state}"]`, { timeout: 10000 }).catch(async () => {
    throw new Error(`#${id} is ${await stateOf(page, id)} (${await page.textContent(`#${id}`)}), not ${state}`);
  });
  return page.textContent(`#${id}`);
}

/* global document, window, getComputedStyle -- the functions below run in the page */

// Where the page's parts are in the window: { viewport, scrollWidth, boxes: { selector: box } }
// for the cards, the pictures and every mark of the scales, and the waveform canvas's pixel width
// against the width it is shown at.
function layout(page) {
  return page.evaluate(() => {
    const box = (element) => {
      const { left, right, top, bottom, width, height } = element.getBoundingClientRect();
      return { left, right, top, bottom, width, height };
    };
    const boxes = {};
    for (const selector of ['#frames', '#sound', '#frame', '#wave', '#level', '#level-scale', '#wave-scale'])
      boxes[selector] = box(document.querySelector(selector));
    const marks = [...document.querySelectorAll('.scale span')].map((m) => ({
      scale: m.parentElement.id,
      text: m.textContent,
      ...box(m),
    }));
    const wave = document.getElementById('wave');
    return {
      viewport: { width: window.innerWidth, height: window.innerHeight },
      scrollWidth: document.documentElement.scrollWidth,
      boxes,
      marks,
      wavePixels: { canvas: wave.width, shown: Math.round(wave.clientWidth * window.devicePixelRatio) },
      frameOpacity: Number(getComputedStyle(document.getElementById('frame')).opacity),
      frameOverlay:
        getComputedStyle(document.getElementById('frame-overlay')).display === 'none'
          ? null
          : document.getElementById('frame-overlay').textContent,
    };
  });
}

// The problems of a layout in its window: anything wider than the window or outside it, a scale
// mark outside its scale or over the next one, a time axis narrower than the waveform, a waveform
// whose pixels are stretched.
function layoutProblems({ viewport, scrollWidth, boxes, marks, wavePixels }) {
  const problems = [];
  if (scrollWidth > viewport.width) problems.push(`the page scrolls sideways: ${scrollWidth} px in ${viewport.width}`);
  for (const [selector, b] of Object.entries(boxes)) {
    if (b.left < 0 || b.right > viewport.width + 0.5)
      problems.push(`${selector} spans ${b.left}..${b.right} of ${viewport.width}`);
  }
  marks.forEach((mark, i) => {
    const scale = boxes[`#${mark.scale}`];
    if (mark.left < scale.left - 0.5 || mark.right > scale.right + 0.5)
      problems.push(`the mark ${mark.text} reaches out of its scale`);
    const before = marks[i - 1];
    if (before?.scale === mark.scale && before.right > mark.left)
      problems.push(`the marks ${before.text} and ${mark.text} overlap`);
  });

  if (Math.abs(boxes['#wave'].right - boxes['#wave-scale'].right) > 1)
    problems.push('the time axis is not as wide as the waveform');
  if (wavePixels.canvas !== wavePixels.shown)
    problems.push(`the waveform has ${wavePixels.canvas} pixels across, shown at ${wavePixels.shown}`);
  return problems;
}

module.exports = { browserMissing, openBrowser, pick, stateOf, waitForState, layout, layoutProblems, sleep };
