// No page of another site deletes, and no plain click does: in headless
// Chromium, on 127.0.0.1 (which gets fetch metadata) and on share.test (a
// LAN-style name that gets none), the page's own button and form still work;
// a page on evil.test with no-referrer images, fetches, frames, forms and a
// scripted navigation changes nothing, though the browser holds the share's
// cookie; a click on an entry named __delete__ deletes nothing; and an .mp3
// opened directly plays. The environment it reads is harness.mjs's.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  browserTest,
  hostRules,
  navigationTo,
  newPage,
  newRoot,
  otherSite,
  pressDelete,
  recordingProxy,
  skipReason,
  startBrowserAndServer,
  tearDown,
  until,
} from './harness.mjs';

// A silent MPEG-1 Layer III stream, made here rather than kept as a binary
// fixture: frames of 128 kbit/s at 44.1 kHz, mono, no CRC (header FF FB 90
// C0), 417 bytes each, whose side information and main data are all zero, so
// every granule decodes to silence. 100 frames last 100 * 1152 / 44100 s.
const MP3_FRAMES = 100;
function silentMp3() {
  const frame = Buffer.alloc(417);
  Buffer.from([0xff, 0xfb, 0x90, 0xc0]).copy(frame);
  return Buffer.concat(Array(MP3_FRAMES).fill(frame));
}

const victims = ['img.txt', 'fetch.txt', 'frame.txt', 'nav.txt', 'keep.txt'];

function makeRoot() {
  const files = { 'docs/guide.txt': 'the guide\n', 'song.mp3': silentMp3() };
  for (const name of victims) files[`victim/${name}`] = `${name} must stay\n`;
  // Made by other means than an upload, which refuses the name: its link is
  // the delete URL of victim/.
  files['victim/__delete__'] = 'a file named like the delete marker\n';
  return { root: newRoot(files), files };
}

let browser;
let server;
let proxy;
let root;
let files;

before(async () => {
  if (skipReason) return;
  ({ root, files } = makeRoot());
  ({ browser, server } = await startBrowserAndServer(root, { chromium: [hostRules, '--no-proxy-server'] }));
  if (!browser) return;
  proxy = await recordingProxy(server.port);
});

after(() => tearDown(browser, server, proxy));

function onDisk(rel) {
  return path.join(root, rel);
}

function expectUntouched() {
  for (const [rel, bytes] of Object.entries(files)) {
    if (rel.startsWith('docs/')) continue;
    assert.deepEqual(fs.readFileSync(onDisk(rel)), Buffer.from(bytes), rel);
  }
}

// One browsing context per origin: it visits the share first, so it holds
// the share's cookie when the other site's page runs, as a user's would.
function openTab() {
  return newPage(browser, { viewport: { width: 1000, height: 600 } });
}

// The answers the server gave to requests whose path ends in suffix.
function answered(suffix) {
  return proxy.seen.filter((s) => s.status !== 0 && s.url.endsWith(suffix));
}

// What the proxy has seen, for a failure's message.
function seenByProxy() {
  return JSON.stringify(proxy.seen.map((s) => `${s.method} ${s.url} ${s.status}`));
}

for (const [label, host] of [
  ['127.0.0.1', '127.0.0.1'],
  ['share.test, a LAN-style name', 'share.test'],
]) {
  const visit = (name, fn) => browserTest(`${label}: ${name}`, () => fn(`http://${host}:${proxy.port}`));

  visit('the delete button deletes after the confirmation, and the form uploads', async (share) => {
    fs.writeFileSync(onDisk('docs/doomed.txt'), 'to be deleted\n');
    const pg = await openTab();
    try {
      await pg.goto(`${share}/docs/`);
      const back = await pressDelete(pg, 'doomed.txt', `${share}/docs/`);
      assert.equal(back.status(), 200);
      assert.equal(fs.existsSync(onDisk('docs/doomed.txt')), false);
      assert.equal(answered('/docs/doomed.txt/__delete__').at(-1).status, 303);

      const name = `uploaded-${host}.txt`;
      await pg.locator('input[type="file"][name="file"]').setInputFiles({
        name,
        mimeType: 'text/plain',
        buffer: Buffer.from(`uploaded on ${host}\n`),
      });
      await navigationTo(pg, `${share}/docs/`, () => pg.click('input[type="submit"][value="upload"]'));
      assert.equal(fs.readFileSync(onDisk(`docs/${name}`), 'utf8'), `uploaded on ${host}\n`);
    } finally {
      await pg.context().close();
    }
  });

  visit("another site's no-referrer requests change nothing, though the browser holds the cookie", async (share) => {
    const pg = await openTab();
    const from = proxy.seen.length;
    const site = await otherSite(`<!doctype html>
      <meta name="referrer" content="no-referrer">
      <img referrerpolicy="no-referrer" src="${share}/victim/img.txt/__delete__">
      <iframe referrerpolicy="no-referrer" src="${share}/victim/frame.txt/__delete__"></iframe>
      <iframe name="sink"></iframe>
      <form id="f" action="${share}/victim/__upload__" method="post" enctype="multipart/form-data" target="sink">
        <input type="file" name="file">
      </form>
      <script>
        fetch('${share}/victim/fetch.txt/__delete__', { mode: 'no-cors', referrerPolicy: 'no-referrer', credentials: 'include' });
        const planted = new DataTransfer();
        planted.items.add(new File(['<p>planted</p>'], 'formed.html', { type: 'text/html' }));
        document.querySelector('input').files = planted.files;
        document.getElementById('f').submit();
        const body = new FormData();
        body.append('file', new File(['<p>planted</p>'], 'fetched.html'));
        fetch('${share}/victim/__upload__', { method: 'POST', mode: 'no-cors', referrerPolicy: 'no-referrer', credentials: 'include', body });
        if (location.hash === '#go') setTimeout(() => { location = '${share}/victim/nav.txt/__delete__'; }, 300);
      </script>`);
    try {
      // The share first: from here on the browser holds its cookie.
      const page = await pg.goto(`${share}/victim/`);
      assert.match((await page.allHeaders())['set-cookie'] ?? '', /SameSite=Strict/);
      assert.equal((await pg.context().cookies(share)).length, 1);

      await pg.goto(`http://evil.test:${site.port}/#go`);
      await until(
        "the other site's requests",
        () =>
          ['/img.txt/__delete__', '/frame.txt/__delete__', '/fetch.txt/__delete__', '/nav.txt/__delete__'].every((s) => answered(s).length > 0) &&
          answered('/victim/__upload__').length >= 2,
        seenByProxy,
      );
      const sent = proxy.seen.slice(from).filter((s) => s.url.endsWith('__delete__') || s.url.endsWith('__upload__'));
      for (const s of sent) {
        assert.equal(s.status, 403, `${s.method} ${s.url}`);
        // None of them carries anything of the share's page.
        assert.equal(s.headers.cookie, undefined, `${s.method} ${s.url}`);
        assert.equal(s.headers.referer, undefined, `${s.method} ${s.url}`);
      }
    } finally {
      await site.close();
      await pg.context().close();
    }
    expectUntouched();
    assert.equal(fs.existsSync(onDisk('victim/formed.html')), false);
    assert.equal(fs.existsSync(onDisk('victim/fetched.html')), false);
  });

  visit('a plain click on an entry named __delete__ deletes nothing', async (share) => {
    const pg = await openTab();
    try {
      await pg.goto(`${share}/victim/`);
      let dialogs = 0;
      pg.on('dialog', (dialog) => {
        dialogs++;
        dialog.dismiss();
      });
      const response = await navigationTo(pg, `${share}/victim/__delete__`, () =>
        pg.locator('pre > a[href="__delete__"]').click(),
      );
      assert.equal(response.status(), 409);
      assert.match(await pg.locator('body').innerText(), /^refused: an entry named __delete__/);
      assert.equal(dialogs, 0);
    } finally {
      await pg.context().close();
    }
    expectUntouched();
  });

  visit('an .mp3 opened directly plays instead of downloading', async (share) => {
    const pg = await openTab();
    try {
      const response = await pg.goto(`${share}/song.mp3`);
      assert.equal(response.headers()['content-type'], 'audio/mpeg');
      const duration = await pg.evaluate(async () => {
        const media = document.querySelector('video, audio');
        if (!media) return null;
        if (Number.isNaN(media.duration)) await new Promise((r) => media.addEventListener('loadedmetadata', r, { once: true }));
        return media.duration;
      });
      // The player estimates the length from the bit rate and the bytes it
      // has seen, so only roughly the stream's 2.6 s.
      assert.ok(Number.isFinite(duration) && duration > 1 && duration < 4, `duration ${duration}`);
    } finally {
      await pg.context().close();
    }
  });
}
