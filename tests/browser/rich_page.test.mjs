// Drives headless Chromium through the rich directory page (setting
// page=rich) of the real tallowbin binary, at a phone's size (390x844) and a
// laptop's (1280x800): sorting, the filter, the delete confirmation with the
// decoded name, three files and a folder of ten uploaded at once with their
// progress, a cancelled upload that leaves nothing, a new folder, the page
// with JavaScript off, and every control reachable by keyboard, named in the
// accessibility tree and at least 44 px square. Screenshots go to the
// artifacts directory (docs/ keeps copies of them).
//
// When Chromium is missing or cannot start, the test is skipped with a message
// that starts with "browser test skipped:"; in CI (CI=true) it fails instead.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  artifacts,
  browserTest,
  newRoot,
  openPage,
  scratch,
  screenshot,
  skipReason,
  startBrowserAndServer,
  tearDown,
  until,
  writeTree,
} from './harness.mjs';

const VIEWPORTS = [
  { name: 'phone', width: 390, height: 844 },
  { name: 'laptop', width: 1280, height: 800 },
];

let browser;
let server;
let base;
let root;

// Entries whose byte order, natural order, size order and date order differ.
const ENTRIES = {
  'a.txt': { size: 300, mtime: 1_700_000_300 },
  'b2.txt': { size: 5, mtime: 1_700_000_100 },
  'b10.txt': { size: 2000, mtime: 1_700_000_000 },
  'c d&e.txt': { size: 40, mtime: 1_700_000_200 },
};
const FOLDERS = ['Alpha', 'zeta'];
const FOLDER_MTIMES = { Alpha: 1_700_000_500, zeta: 1_700_000_400 };

function makeRoot() {
  const dir = newRoot();
  for (const [name, { size, mtime }] of Object.entries(ENTRIES)) {
    fs.writeFileSync(path.join(dir, name), crypto.randomBytes(size));
    fs.utimesSync(path.join(dir, name), mtime, mtime);
  }
  for (const name of FOLDERS) {
    fs.mkdirSync(path.join(dir, name));
    fs.utimesSync(path.join(dir, name), FOLDER_MTIMES[name], FOLDER_MTIMES[name]);
  }
  return dir;
}

before(async () => {
  if (skipReason) return;
  fs.mkdirSync(artifacts, { recursive: true });
  root = makeRoot();
  ({ browser, server, base } = await startBrowserAndServer(root, { env: { PAGE: 'rich' } }));
});

after(() => tearDown(browser, server));

function openRoot(viewport, options = {}) {
  return openPage(browser, `${base}/`, { viewport, ...options });
}

async function names(page) {
  return page.locator('#entries tbody tr:not([hidden])').evaluateAll((rows) => rows.map((r) => r.dataset.name));
}

async function sortBy(page, label) {
  await page.getByRole('button', { name: label, exact: true }).click();
}

// tree lists every entry under dir with a hash of each file's bytes.
function tree(dir) {
  const out = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const r = path.join(rel, e.name);
      if (e.isDirectory()) {
        out.push(`${r}/`);
        walk(r);
      } else {
        out.push(`${r} ${crypto.createHash('sha256').update(fs.readFileSync(path.join(dir, r))).digest('hex')}`);
      }
    }
  };
  walk('');
  return out.sort();
}

for (const viewport of VIEWPORTS) {
  browserTest(`${viewport.name}: sorting (natural, folders first; size; date) and the filter`, async () => {
    const { context, page, errors } = await openRoot(viewport);
    await screenshot(page, `rich-page-${viewport.width}`);
    const files = ['a.txt', 'b2.txt', 'b10.txt', 'c d&e.txt'];
    assert.deepEqual(await names(page), [...FOLDERS, ...files]);
    await sortBy(page, 'Size');
    assert.deepEqual(await names(page), [...FOLDERS, 'b2.txt', 'c d&e.txt', 'a.txt', 'b10.txt']);
    assert.equal(await page.locator('th[data-sort="size"]').getAttribute('aria-sort'), 'ascending');
    await sortBy(page, 'Size');
    assert.deepEqual(await names(page), ['zeta', 'Alpha', 'b10.txt', 'a.txt', 'c d&e.txt', 'b2.txt']);
    await sortBy(page, 'Modified');
    assert.deepEqual(await names(page), ['zeta', 'Alpha', 'b10.txt', 'b2.txt', 'c d&e.txt', 'a.txt']);
    // The exact size is in the tooltip; the time is the visitor's local one.
    const sizeCell = page.locator('tr[data-name="b10.txt"] td.size');
    assert.equal(await sizeCell.getAttribute('title'), '2000 bytes');
    assert.equal((await sizeCell.textContent()).trim(), '2.0 KiB');
    const shown = await page.locator('tr[data-name="a.txt"] time').textContent();
    const local = await page.evaluate(() =>
      new Date(1_700_000_300_000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }));
    assert.equal(shown, local);

    await page.getByRole('searchbox', { name: 'Filter by name' }).fill('B');
    assert.deepEqual((await names(page)).sort(), ['b10.txt', 'b2.txt']);
    assert.equal(await page.locator('#shown').textContent(), '2 of 6 shown');
    await screenshot(page, `rich-page-filtered-${viewport.width}`);
    await page.getByRole('searchbox', { name: 'Filter by name' }).fill('');
    assert.equal((await names(page)).length, 6);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

browserTest('the delete confirmation names the entry decoded, and only "OK" deletes', async () => {
  const { context, page } = await openRoot(VIEWPORTS[1]);
  const victim = 'c d&e.txt';
  const answer = async (accept) => {
    const dialogSeen = page.waitForEvent('dialog');
    const click = page.locator(`summary[aria-label="Delete ${victim}"]`).click();
    const dialog = await dialogSeen;
    const message = dialog.message();
    if (accept) await dialog.accept();
    else await dialog.dismiss();
    await click;
    return message;
  };
  assert.equal(await answer(false), `Delete \u201c${victim}\u201d?`);
  assert.ok(fs.existsSync(path.join(root, victim)));
  await Promise.all([page.waitForNavigation(), answer(true)]);
  assert.equal(fs.existsSync(path.join(root, victim)), false);
  assert.deepEqual(await names(page), [...FOLDERS, 'a.txt', 'b2.txt', 'b10.txt']);
  fs.writeFileSync(path.join(root, victim), crypto.randomBytes(ENTRIES[victim].size));
  await context.close();
});

browserTest('three files and a folder of ten upload at once, with progress, into an identical tree', async () => {
  const { context, page, errors } = await openRoot(VIEWPORTS[0]);
  const source = fs.mkdtempSync(path.join(scratch, 'source-'));
  const folder = {};
  for (let i = 0; i < 10; i++) {
    folder[`tenfold/${i % 3 === 0 ? 'deep/er/' : i % 2 ? 'odd/' : ''}f${i} #%?.bin`] = crypto.randomBytes(
      40_000 + i * 13_001);
  }
  writeTree(source, folder);
  const three = ['one.bin', 'two words.txt', '\u00e9t\u00e9 & co.dat'].map((name, i) => ({
    name,
    mimeType: 'application/octet-stream',
    buffer: crypto.randomBytes(100_000 * (i + 1)),
  }));
  await page.evaluate(() => {
    window.seen = {};
    document.addEventListener('upload-progress', (e) => {
      const d = e.detail;
      (window.seen[d.name] ||= []).push([d.loaded, d.total]);
    });
    window.refreshed = new Promise((r) => document.addEventListener('listing-refreshed', r, { once: true }));
  });
  await page.locator('#files').setInputFiles(three);
  await page.locator('#folder').setInputFiles(path.join(source, 'tenfold'));
  await until('all 13 uploads done', async () =>
    (await page.locator('#uploads li[data-state="done"]').count()) === 13);
  await page.evaluate(() => window.refreshed);
  await screenshot(page, 'rich-page-uploads-390');
  assert.equal(await page.locator('#uploads li:not([data-state="done"])').count(), 0);

  const seen = await page.evaluate(() => window.seen);
  const expected = [...three.map((f) => f.name), ...Object.keys(folder)];
  assert.deepEqual(Object.keys(seen).sort(), expected.sort());
  for (const [name, events] of Object.entries(seen)) {
    const [loaded, total] = events.at(-1);
    assert.equal(loaded, total, `${name}: last progress event`);
  }
  for (const f of three) assert.deepEqual(fs.readFileSync(path.join(root, f.name)), f.buffer);
  assert.deepEqual(tree(path.join(root, 'tenfold')), tree(path.join(source, 'tenfold')));
  // The listing was made anew: the new entries are rows.
  for (const name of ['tenfold', 'one.bin']) assert.equal(await page.locator(`tr[data-name="${name}"]`).count(), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

browserTest('a cancelled upload leaves nothing, not even the folders made for it', async () => {
  const { context, page } = await openRoot(VIEWPORTS[1]);
  // Slow enough to cancel halfway.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: 256 * 1024,
  });
  const source = fs.mkdtempSync(path.join(scratch, 'slow-'));
  writeTree(source, { 'slow/inner/big.bin': crypto.randomBytes(8 * 1024 * 1024) });
  const before = tree(root);
  await page.evaluate(() => {
    window.started = new Promise((r) => document.addEventListener('upload-progress', r, { once: true }));
  });
  await page.locator('#folder').setInputFiles(path.join(source, 'slow'));
  await page.evaluate(() => window.started);
  await screenshot(page, 'rich-page-uploading-1280');
  await page.getByRole('button', { name: 'Cancel upload of slow/inner/big.bin' }).click();
  await until('the upload shown cancelled', async () =>
    (await page.locator('#uploads li[data-state="cancelled"]').count()) === 1);
  // The server learns of it when the connection closes.
  await until('the tree as it was', async () => {
    const now = fs.readdirSync(root);
    return !now.includes('slow') && JSON.stringify(tree(root)) === JSON.stringify(before);
  });
  assert.deepEqual(fs.readdirSync(root).filter((n) => n.startsWith('.tallowbin-upload')), []);
  await context.close();
});

browserTest('a new folder', async () => {
  const { context, page } = await openRoot(VIEWPORTS[0]);
  await page.getByRole('textbox', { name: 'New folder name' }).fill('Fresh & new');
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'New folder' }).click()]);
  assert.ok(fs.statSync(path.join(root, 'Fresh & new')).isDirectory());
  assert.equal(await page.locator('tr[data-name="Fresh & new"][data-kind="dir"]').count(), 1);
  await context.close();
});

browserTest('with JavaScript off the page still uploads, makes a folder and deletes', async () => {
  const { context, page } = await openRoot(VIEWPORTS[1], { javaScriptEnabled: false });
  await screenshot(page, 'rich-page-no-script-1280');
  const files = [
    { name: 'plain one.txt', mimeType: 'text/plain', buffer: Buffer.from('one\n') },
    { name: 'plain two.txt', mimeType: 'text/plain', buffer: Buffer.from('two\n') },
  ];
  await page.locator('#files').setInputFiles(files);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Upload', exact: true }).click()]);
  for (const f of files) assert.deepEqual(fs.readFileSync(path.join(root, f.name)), f.buffer);

  await page.getByRole('textbox', { name: 'New folder name' }).fill('no script');
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'New folder' }).click()]);
  assert.ok(fs.statSync(path.join(root, 'no script')).isDirectory());

  // The disclosure is the confirmation: it names the entry before it deletes.
  await page.getByText('Delete', { exact: true }).and(page.locator('tr[data-name="plain one.txt"] summary')).click();
  const confirm = page.getByRole('button', { name: '\u201cplain one.txt\u201d' });
  await screenshot(page, 'rich-page-no-script-delete-1280');
  await Promise.all([page.waitForNavigation(), confirm.click()]);
  assert.equal(fs.existsSync(path.join(root, 'plain one.txt')), false);
  assert.ok(fs.existsSync(path.join(root, 'plain two.txt')));
  await context.close();
});

for (const viewport of VIEWPORTS) {
  browserTest(`${viewport.name}: every control is named, reachable by keyboard and 44 px at least`, async () => {
    const { context, page } = await openRoot(viewport);
    const cdp = await context.newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const controls = nodes.filter(
      (n) => !n.ignored && ['button', 'link', 'textbox', 'searchbox', 'DisclosureTriangle'].includes(n.role?.value));
    assert.ok(controls.length > 10, `controls found: ${controls.length}`);
    for (const n of controls) assert.ok(n.name?.value?.trim(), `${n.role.value} without a name`);

    // Tab through the page and note every element that takes the focus.
    const reached = new Set();
    await page.evaluate(() => {
      let i = 0;
      for (const el of document.querySelectorAll('a[href], button, input, summary')) el.dataset.focusId = String(i++);
    });
    for (let i = 0; i < 200; i++) {
      await page.keyboard.press('Tab');
      const id = await page.evaluate(() => document.activeElement?.dataset?.focusId ?? null);
      if (id !== null) reached.add(id);
    }
    const wanted = await page.evaluate(() =>
      [...document.querySelectorAll('a[href], button, input, summary')]
        .filter((el) => {
          // A file input hides inside its label, which is what people press.
          const shownBy = el.type === 'file' ? el.closest('label') : el;
          return shownBy.checkVisibility({ visibilityProperty: true });
        })
        .map((el) => {
          const shownBy = el.type === 'file' ? el.closest('label') : el;
          const r = shownBy.getBoundingClientRect();
          return { id: el.dataset.focusId, what: el.outerHTML.slice(0, 80), w: r.width, h: r.height };
        }));
    for (const c of wanted) {
      assert.ok(reached.has(c.id), `not reachable by Tab: ${c.what}`);
      assert.ok(c.w >= 44 && c.h >= 44, `smaller than 44 px (${c.w}x${c.h}): ${c.what}`);
    }
    if (viewport.name === 'phone') {
      await page.emulateMedia({ colorScheme: 'dark' });
      await screenshot(page, `rich-page-dark-${viewport.width}`);
    }
    await context.close();
  });
}
