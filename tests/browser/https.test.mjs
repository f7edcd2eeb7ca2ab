// The page over HTTPS in headless Chromium, which trusts the server's
// certificate by its key (pinned with --ignore-certificate-errors-spki-list,
// made here with the openssl program): the delete button and the upload form
// work, their requests carry the fetch metadata that Chromium sends only to
// trusted origins, a plain-HTTP visit of the port lands on https://, and a
// page on another port of the host cannot delete.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {
  BOUNDED_WAIT_MS,
  browserTest,
  navigationTo,
  newPage,
  newRoot,
  otherSite,
  pressDelete,
  scratch,
  skipReason,
  startBrowserAndServer,
  tearDown,
} from './harness.mjs';

const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });

// A self-signed P-256 certificate for 127.0.0.1, and the base64 SHA-256 of its
// key, which Chromium is told to accept.
function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-addext', 'extendedKeyUsage=serverAuth');
  const spki = openssl('pkey', '-in', key, '-pubout', '-outform', 'der');
  const hash = execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: spki });
  return { cert, key, pin: hash.toString('base64') };
}

let browser;
let server;
let root;

before(async () => {
  if (skipReason) return;
  root = newRoot({ 'docs/guide.txt': 'the guide\n', 'docs/doomed.txt': 'to be deleted\n' });
  const { cert, key, pin } = makeCertificate(fs.mkdtempSync(path.join(scratch, 'pki-')));
  ({ browser, server } = await startBrowserAndServer(root, {
    chromium: [`--ignore-certificate-errors-spki-list=${pin}`],
    args: ['-tlscert', cert, '-tlskey', key],
    announce: (port) => `Port ${port} serves HTTPS`,
  }));
});

after(() => tearDown(browser, server));

function openTab() {
  return newPage(browser, { viewport: { width: 1000, height: 600 } });
}

browserTest('over HTTPS the delete button and the upload form work, with fetch metadata', async () => {
  const share = `https://127.0.0.1:${server.port}`;
  const pg = await openTab();
  const sent = [];
  pg.on('request', (r) => sent.push(r));
  try {
    const page = await pg.goto(`${share}/docs/`);
    assert.equal(page.status(), 200);
    assert.equal(await pg.evaluate(() => window.isSecureContext), true);
    assert.match((await page.securityDetails())?.protocol ?? '', /^TLS 1\.[23]$/);

    const back = await pressDelete(pg, 'doomed.txt', `${share}/docs/`);
    assert.equal(back.status(), 200);
    assert.equal(fs.existsSync(path.join(root, 'docs/doomed.txt')), false);

    await pg.locator('input[type="file"][name="file"]').setInputFiles({
      name: 'uploaded over https.txt',
      mimeType: 'text/plain',
      buffer: Buffer.from('sent through TLS\n'),
    });
    await navigationTo(pg, `${share}/docs/`, () => pg.click('input[type="submit"][value="upload"]'));
    assert.equal(fs.readFileSync(path.join(root, 'docs/uploaded over https.txt'), 'utf8'), 'sent through TLS\n');

    // What the deliberate-request rules saw: the page's own navigations.
    for (const marker of ['/docs/doomed.txt/__delete__', '/docs/__upload__']) {
      const r = sent.find((s) => s.url() === share + marker);
      assert.ok(r, `no request for ${marker}`);
      const h = await r.allHeaders();
      assert.equal(h['sec-fetch-site'], 'same-origin', marker);
      assert.equal(h['sec-fetch-mode'], 'navigate', marker);
      assert.match(h.cookie ?? '', /=/, marker);
    }
  } finally {
    await pg.context().close();
  }
});

browserTest('a plain-HTTP visit of the port is sent to https://', async () => {
  const pg = await openTab();
  try {
    const page = await pg.goto(`http://127.0.0.1:${server.port}/docs/guide.txt?x=1`);
    assert.equal(page.url(), `https://127.0.0.1:${server.port}/docs/guide.txt?x=1`);
    assert.equal(page.status(), 200);
    assert.equal(await page.text(), 'the guide\n');
  } finally {
    await pg.context().close();
  }
});

browserTest("another site's page cannot delete over HTTPS, though the browser holds the cookie", async () => {
  const share = `https://127.0.0.1:${server.port}`;
  fs.writeFileSync(path.join(root, 'docs/kept.txt'), 'must stay\n');
  const site = await otherSite(`<!doctype html>
    <meta name="referrer" content="no-referrer">
    <img src="${share}/docs/kept.txt/__delete__">`);
  const pg = await openTab();
  const seen = [];
  pg.on('request', (r) => seen.push(r));
  try {
    // The share first: from here on the browser holds its cookie.
    await pg.goto(`${share}/docs/`);
    assert.equal((await pg.context().cookies(share)).length, 1);
    // Another port of the same host, as another service of the machine.
    await pg.goto(`http://127.0.0.1:${site.port}/`, { waitUntil: 'load' });
    const status = await pg.evaluate(async (url) => {
      const r = await fetch(url, { credentials: 'include', mode: 'cors' }).catch(() => null);
      return r ? r.status : 0;
    }, `${share}/docs/kept.txt/__delete__`);
    assert.notEqual(status, 303);
    assert.ok(seen.some((r) => r.url() === `${share}/docs/kept.txt/__delete__`), 'the image was not requested');
    // The browser blocks the answers from the page (a text/plain 403 to an
    // image, no CORS): the server's log tells that both came and were refused.
    const deadline = Date.now() + BOUNDED_WAIT_MS;
    const refusals = () => (server.log().match(/delete "docs\/kept.txt\/__delete__" failed from [^:]+:\d+: "refused: this delete was sent by a page of another site/g) ?? []).length;
    while (refusals() < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
    assert.equal(refusals(), 2, server.log());
  } finally {
    await site.close();
    await pg.context().close();
  }
  assert.equal(fs.readFileSync(path.join(root, 'docs/kept.txt'), 'utf8'), 'must stay\n');
});
